#include "base/fd.hpp"
#include "base/spawn.hpp"
#include "core/shared/child_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace dovrel::child_command {
namespace {

using Clock = std::chrono::steady_clock;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True once the child has ended, without reaping it: a zombie leader keeps
// its process group id from being reused while the group is signalled.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return (r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD);
}

// SIGTERM to the group, SIGKILL after the grace period (watched on the pidfd).
void kill_group(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
    ::kill(-pid, SIGTERM);
    if (!has_exited(pid) && pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const auto until = Clock::now() + grace;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) break;
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0 || (r < 0 && errno != EINTR)) break;
        }
    }
    ::kill(-pid, SIGKILL);
}

void reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string signal_description(int sig) {
    const char* name = ::sigabbrev_np(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

std::vector<std::string> inherited_environment(const std::vector<std::string_view>& dropped_prefixes,
                                               const std::vector<std::string_view>& dropped_names) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool drop = std::ranges::any_of(dropped_prefixes, [&](auto p) { return name.starts_with(p); }) ||
                    std::ranges::any_of(dropped_names, [&](auto n) { return name == n; });
        if (!drop) env.emplace_back(entry);
    }
    return env;
}

void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
    std::erase_if(environment, [&](const std::string& e) {
        return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
    std::string entry(name);
    entry += '=';
    entry += value;
    environment.push_back(std::move(entry));
}

std::expected<Outcome, std::string> run(const Command& command, std::stop_token stop) {
    auto fail = [](int error) { return std::unexpected(std::string(std::strerror(error))); };
    auto out_pipe = make_pipe();
    if (!out_pipe) return fail(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return fail(err_pipe.error());
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return fail(errno);

    std::vector<std::string> env = command.environment;
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_storage;
    argv_storage.reserve(command.args.size() + 1);
    argv_storage.push_back(command.program);
    argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    argv.reserve(argv_storage.size() + 1);
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), 2);
    if (command.working_directory) {
        ::posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
    }
    const ChildSpawnAttributes attr;
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, attr.get(), argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(rc);
    out_pipe->write.reset();
    err_pipe->write.reset();

    Fd pidfd(pidfd_open(pid));
    std::stop_callback on_stop(stop, [fd = wake.get()] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });

    Outcome outcome;
    const auto deadline = Clock::now() + command.time_limit;
    std::array<std::string*, 2> sinks{&outcome.stdout_bytes, &outcome.stderr_bytes};
    std::array<bool*, 2> truncated{&outcome.stdout_truncated, &outcome.stderr_truncated};
    std::array<int, 2> pipes{out_pipe->read.get(), err_pipe->read.get()};
    std::array<bool, 2> open{true, true};
    bool exited = false;
    bool killed = false;
    char buffer[65536];
    auto abandon = [&](bool& flag) {
        flag = true;
        kill_group(pid, pidfd.get(), command.terminate_grace);
        killed = true;
    };

    while (open[0] || open[1] || !exited) {
        if (stop.stop_requested() && !killed) {
            abandon(outcome.cancelled);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 && !killed) {
            abandon(outcome.timed_out);
            break;
        }
        std::array<pollfd, 4> fds{pollfd{open[0] ? pipes[0] : -1, POLLIN, 0}, pollfd{open[1] ? pipes[1] : -1, POLLIN, 0},
                                  pollfd{exited ? -1 : pidfd.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
        // Without a pidfd (an old kernel) the exit is polled every 10 ms.
        int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1'000'000));
        if (pidfd.get() < 0 && !exited) wait_ms = std::min(wait_ms, 10);
        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            outcome.wait_error = std::strerror(errno);
            kill_group(pid, pidfd.get(), command.terminate_grace);
            killed = true;
            break;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (!open[i] || fds[i].revents == 0) continue;
            ssize_t got = ::read(pipes[i], buffer, sizeof buffer);
            if (got > 0) {
                auto room = command.output_limit - std::min(command.output_limit, sinks[i]->size());
                auto take = std::min<std::size_t>(room, static_cast<std::size_t>(got));
                sinks[i]->append(buffer, take);
                if (take < static_cast<std::size_t>(got)) *truncated[i] = true;
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                open[i] = false;
            }
        }
        if (!exited && (pidfd.get() < 0 || fds[2].revents != 0) && has_exited(pid)) {
            exited = true;
            // The leader is gone: whatever it left in its group goes too, so
            // nothing outlives the run and the pipes reach their end.
            ::kill(-pid, SIGKILL);
        }
    }
    int status = 0;
    reap(pid, status);
    if (outcome.timed_out || outcome.cancelled || outcome.wait_error) {
        outcome.stdout_bytes.clear();
        outcome.stderr_bytes.clear();
        return outcome;
    }
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

}  // namespace dovrel::child_command
