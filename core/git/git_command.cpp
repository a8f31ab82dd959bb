#include "base/fd.hpp"
#include "base/spawn.hpp"
#include "core/git/git_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace dovrel::git {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_error_text(int error) { return std::strerror(error); }

// The fixed child environment: ours, with the prompt- and pager-related
// variables replaced, then the caller's overrides applied.
std::vector<std::string> git_environment(const std::vector<GitEnvironmentOverride>& overrides) {
    static constexpr std::array<std::string_view, 5> replaced = {"LC_ALL", "LANGUAGE", "GIT_PAGER",
                                                                 "GIT_TERMINAL_PROMPT", "GIT_ASKPASS"};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        bool drop = false;
        for (auto r : replaced) drop = drop || name == r;
        for (const auto& o : overrides) drop = drop || name == o.name;
        if (!drop) env.emplace_back(entry);
    }
    auto fixed = [&](std::string_view name, std::string_view value) {
        for (const auto& o : overrides) {
            if (o.name == name) return;
        }
        env.emplace_back(std::string(name) + "=" + std::string(value));
    };
    fixed("LC_ALL", "en_US.UTF-8");
    fixed("LANGUAGE", "en");
    fixed("GIT_PAGER", "cat");
    fixed("GIT_TERMINAL_PROMPT", "0");
    for (const auto& o : overrides) {
        if (o.value) env.emplace_back(o.name + "=" + *o.value);
    }
    return env;
}

// Waits until the child has ended or `deadline` passes; true once it has
// ended. With `reap` false the child stays a zombie, which keeps its process
// group id from being reused while the group is signalled.
bool wait_for_exit(pid_t pid, int& status, Clock::time_point deadline, bool reap) {
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | (reap ? 0 : WNOWAIT));
        if (r == 0 && info.si_pid == pid) {
            status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
            return true;
        }
        if (r < 0 && errno != EINTR) return true;  // nothing left to wait for (ECHILD)
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

// SIGTERM to the process group, SIGKILL to the group after the grace period,
// then the child reaped, so that nothing outlives the run.
void kill_git_process_group(pid_t pid) {
    int status = 0;
    ::kill(-pid, SIGTERM);
    wait_for_exit(pid, status, Clock::now() + git_terminate_grace, false);
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string args_text(const std::vector<std::string>& args) {
    std::string out = "git";
    for (const auto& a : args) {
        out += ' ';
        out += a;
    }
    return out;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::expected<GitCommandOutput, GitRunError> run_git_command(const std::optional<std::filesystem::path>& program,
                                                             const std::filesystem::path& repository_dir,
                                                             const std::vector<std::string>& args,
                                                             const GitRunOptions& options) {
    auto spawn_failed = [](std::string what, int error) {
        return std::unexpected(GitRunError{GitRunErrorKind::spawn_failed, what + system_error_text(error), 0});
    };
    // A relative path with a directory part names a file relative to our own
    // working directory, not the repository's the child changes into.
    std::string program_text = program ? program->string() : std::string(default_git_program);
    if (program && program->is_relative() && program_text.find('/') != std::string::npos) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(*program, ec);
        if (!ec) program_text = absolute.string();
    }

    auto out_pipe = make_pipe();
    if (!out_pipe) return spawn_failed("Failed to spawn git: ", out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return spawn_failed("Failed to spawn git: ", err_pipe.error());

    std::vector<std::string> env = git_environment(options.environment_overrides);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_storage;
    argv_storage.reserve(args.size() + 1);
    argv_storage.push_back(program_text);
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_storage.size() + 1);
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), 2);
    const std::string dir = repository_dir.string();
    ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    const ChildSpawnAttributes attr;

    pid_t pid = 0;
    int rc = program_text.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, program_text.c_str(), &actions, attr.get(), argv.data(), envp.data())
                 : ::posix_spawn(&pid, program_text.c_str(), &actions, attr.get(), argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return spawn_failed("Failed to spawn git: ", rc);
    out_pipe->write.reset();
    err_pipe->write.reset();

    const auto deadline = Clock::now() + options.timeout;
    GitCommandOutput output;
    std::array<pollfd, 2> fds{pollfd{out_pipe->read.get(), POLLIN, 0}, pollfd{err_pipe->read.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&output.stdout_bytes, &output.stderr_bytes};
    std::array<bool, 2> open{true, true};
    char buffer[65536];
    auto timed_out = [&] {
        kill_git_process_group(pid);
        return std::unexpected(GitRunError{
            GitRunErrorKind::timed_out,
            args_text(args) + " timed out after " + std::to_string(options.timeout.count()) + " ms", 0});
    };
    while (open[0] || open[1]) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return timed_out();
        for (std::size_t i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? out_pipe->read.get() : err_pipe->read.get()) : -1;
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1'000'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            kill_git_process_group(pid);
            return spawn_failed("Failed to read git stdout: ", error);
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (!open[i] || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                open[i] = false;
            } else if (errno != EINTR && errno != EAGAIN) {
                int error = errno;
                kill_git_process_group(pid);
                return spawn_failed(i == 0 ? "Failed to read git stdout: " : "Failed to read git stderr: ", error);
            }
        }
    }
    int status = 0;
    if (!wait_for_exit(pid, status, deadline, true)) return timed_out();
    output.exit_code = exit_code_of(status);
    return output;
}

std::expected<std::string, GitRunError> run_git_in_repository(const std::optional<std::filesystem::path>& program,
                                                              const std::filesystem::path& repository_dir,
                                                              const std::vector<std::string>& args,
                                                              const GitRunOptions& options) {
    auto output = run_git_command(program, repository_dir, args, options);
    if (!output) return std::unexpected(std::move(output).error());
    if (output->exit_code != 0) {
        std::string message(trim_ascii_whitespace(decode_lossy_utf8(output->stderr_bytes)));
        if (message.empty()) {
            message = output->exit_code < 0 ? args_text(args) + " was ended by a signal"
                                            : args_text(args) + " exited with status " +
                                                  std::to_string(output->exit_code);
        }
        return std::unexpected(GitRunError{GitRunErrorKind::non_zero_exit, std::move(message), output->exit_code});
    }
    return std::string(trim_ascii_whitespace(decode_lossy_utf8(output->stdout_bytes)));
}

}  // namespace dovrel::git
