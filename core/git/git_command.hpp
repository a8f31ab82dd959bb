#pragma once
// Running the git command-line program in a repository.
//
// git is started directly with an argument vector (never through a shell),
// with standard input empty, in a process group of its own, and with one
// fixed environment: the daemon's own, with LC_ALL=en_US.UTF-8, LANGUAGE=en,
// GIT_PAGER=cat and GIT_TERMINAL_PROMPT=0 set and GIT_ASKPASS removed, so
// git never waits for a pager or a password prompt. Both output streams are
// drained completely while git runs. A run that outlives its time limit gets
// SIGTERM on its whole process group, SIGKILL 250 ms later, and is reaped.
//
//   auto top = git::run_git_in_repository(std::nullopt, repo, {"rev-parse", "--show-toplevel"});
//   if (!top) return std::unexpected(top.error().message);

#include "base/text.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::git {

inline constexpr std::string_view default_git_program = "git";
inline constexpr std::chrono::milliseconds default_git_timeout{60'000};
// How long a timed-out git gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds git_terminate_grace{250};

// One change to git's environment on top of the fixed one: `value` set
// replaces (or adds) the variable, `value` absent removes it.
struct GitEnvironmentOverride {
    std::string name;
    std::optional<std::string> value;
};

struct GitRunOptions {
    std::chrono::milliseconds timeout = default_git_timeout;
    std::vector<GitEnvironmentOverride> environment_overrides;
};

enum class GitRunErrorKind {
    spawn_failed,   // git could not be started, or its output not collected
    timed_out,      // the time limit elapsed; git's process group was killed
    non_zero_exit,  // git ran and exited unsuccessfully (or was killed by a signal)
};

struct GitRunError {
    GitRunErrorKind kind = GitRunErrorKind::spawn_failed;
    // For a non-zero exit: git's standard error, decoded and trimmed (or
    // "git exited with status N" when git said nothing); otherwise a sentence
    // naming the cause.
    std::string message;
    // The exit code of a non-zero exit; -1 when git was ended by a signal.
    int exit_code = 0;

    friend bool operator==(const GitRunError&, const GitRunError&) = default;
};

// A finished run, whatever its exit status.
struct GitCommandOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    int exit_code = 0;  // -1 when ended by a signal
};

// Runs `program` (default "git", looked up on PATH) with `args` in
// `repository_dir` and waits for it. Does not look at the exit status.
std::expected<GitCommandOutput, GitRunError> run_git_command(const std::optional<std::filesystem::path>& program,
                                                             const std::filesystem::path& repository_dir,
                                                             const std::vector<std::string>& args,
                                                             const GitRunOptions& options = {});

// Runs git and, on exit status 0, yields its standard output decoded as
// UTF-8 (invalid bytes replaced) and trimmed of white space at both ends.
// Never retries.
std::expected<std::string, GitRunError> run_git_in_repository(const std::optional<std::filesystem::path>& program,
                                                              const std::filesystem::path& repository_dir,
                                                              const std::vector<std::string>& args,
                                                              const GitRunOptions& options = {});

using text::decode_lossy_utf8;
inline std::string_view trim_ascii_whitespace(std::string_view s) { return text::trim(s); }

}  // namespace dovrel::git
