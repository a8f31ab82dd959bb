#pragma once
// Running a short-lived helper program as a child process, for code that
// needs a command's output and exit status (agent CLIs and the like).
//
// The program is started directly with an argument vector (never through a
// shell), with the exact environment given, standard input on the null
// device, both outputs on pipes, and in a process group of its own. The
// deadline is watched on a pidfd together with the pipes. When the limit
// passes, or the caller's stop token fires, the whole process group gets
// SIGTERM, SIGKILL after the grace period, and the child is reaped, so that
// grandchildren (a Node script's native binary, say) never outlive the run.
// A child that exits while members of its group still run takes them with
// it. Each output keeps at most `output_limit` bytes; the rest is read and
// discarded.
//
//   child_command::Command cmd{.program = "/usr/bin/env", .args = {"true"},
//                              .environment = child_command::inherited_environment({})};
//   auto ran = child_command::run(cmd);

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::child_command {

inline constexpr std::size_t default_output_limit = 1024 * 1024;

struct Command {
    std::string program;                      // a path; started as given
    std::vector<std::string> args;            // after argv[0]
    std::vector<std::string> environment;     // "NAME=value" entries, exactly these
    std::optional<std::string> working_directory;
    std::chrono::milliseconds time_limit{15'000};
    std::size_t output_limit = default_output_limit;
    std::chrono::milliseconds terminate_grace{250};
};

struct Outcome {
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    std::optional<int> exit_code;  // a normal exit
    std::optional<int> signal;     // ended by this signal
    bool timed_out = false;        // the limit passed; the group was killed
    bool cancelled = false;        // the stop token fired; the group was killed
    std::optional<std::string> wait_error;

    bool success() const { return exit_code && *exit_code == 0 && !timed_out && !cancelled; }
};

// Runs `command` to its end. Fails only when the child cannot be started,
// with the operating system's error text.
std::expected<Outcome, std::string> run(const Command& command, std::stop_token stop = {});

// The daemon's own environment as "NAME=value" entries, without the
// variables whose name starts with one of `dropped_prefixes` or equals one of
// `dropped_names`.
std::vector<std::string> inherited_environment(const std::vector<std::string_view>& dropped_prefixes,
                                               const std::vector<std::string_view>& dropped_names = {});

// Sets NAME to `value` in `environment`, replacing an earlier entry.
void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value);

// "signal N (NAME)" for a signal number.
std::string signal_description(int signal);

}  // namespace dovrel::child_command
