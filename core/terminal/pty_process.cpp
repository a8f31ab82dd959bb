#include "core/terminal/pty_process.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/services/process_tree_shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace dovrel::terminal {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_send(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u)); }

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool valid_env_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

TerminalLaunchError plan_error(const TerminalLaunchPlan& plan, TerminalLaunchErrorCode code, std::string detail) {
    TerminalLaunchError e;
    e.code = code;
    e.environment_id = plan.environment_id;
    e.purpose = plan.purpose;
    e.set_executable_basename_from(plan.program);
    e.cwd = plan.cwd;
    e.arg_count = plan.args.size();
    e.env_key_count = plan.env.size();
    e.redacted_detail = std::move(detail);
    return e;
}

// Reaps a child that must not outlive a failed start.
void kill_and_reap(pid_t pid, int pidfd) {
    if (pidfd >= 0) pidfd_send(pidfd, SIGKILL);
    else ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// What runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(int slave, int error_pipe, const char* cwd, const char* program, char* const* argv,
                             char* const* envp) {
    auto fail = [&](int err) {
        while (::write(error_pipe, &err, sizeof err) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    };
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    if (::setsid() < 0) fail(errno);
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd) {
        if (::dup2(slave, fd) < 0) fail(errno);
    }
    // Nothing of the daemon beyond 0-2: the error pipe is close-on-exec.
    if (error_pipe > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(error_pipe - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(error_pipe + 1), ~0u, 0u);
    if (cwd[0] != '\0' && ::chdir(cwd) != 0) fail(errno);
    ::execve(program, argv, envp);
    fail(errno);
    ::_exit(127);
}

}  // namespace

bool is_daemon_private_env(std::string_view name) {
    for (std::string_view prefix : {"DOVREL_CORE_DAEMON_", "TAMBERLOW_CORE_DAEMON_"}) {
        if (name.size() >= prefix.size() && iequal(name.substr(0, prefix.size()), prefix)) return true;
    }
    return iequal(name, "DOVREL_WSL_MCP_GATEWAY_TOKEN") || iequal(name, "TAMBERLOW_WSL_MCP_GATEWAY_TOKEN");
}

std::optional<ShellIntegration> shell_integration_of(const EnvEntries& env) {
    std::optional<std::string> kind, nonce;
    for (const auto& [k, v] : env) {
        if (k == "DOVREL_SHELL_INTEGRATION_KIND") kind = v;
        if (k == "DOVREL_SHELL_INTEGRATION_NONCE") nonce = v;
    }
    if (!kind || !nonce) return std::nullopt;
    std::string n = *nonce;
    while (!n.empty() && std::isspace(static_cast<unsigned char>(n.back()))) n.pop_back();
    while (!n.empty() && std::isspace(static_cast<unsigned char>(n.front()))) n.erase(n.begin());
    if (n.empty()) return std::nullopt;
    if (*kind == "powershell") return ShellIntegration{ShellIntegrationKind::power_shell, n};
    if (*kind == "command_prompt") return ShellIntegration{ShellIntegrationKind::command_prompt, n};
    return std::nullopt;
}

ChildKiller::~ChildKiller() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::expected<void, std::string> ChildKiller::kill() const {
    if (pidfd_send(pidfd_, SIGHUP) == 0 || errno == ESRCH) return {};
    return std::unexpected(std::string(std::strerror(errno)));
}

PtyMaster::~PtyMaster() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) const {
    winsize ws{};
    ws.ws_row = std::max<std::uint16_t>(rows, 1);
    ws.ws_col = std::max<std::uint16_t>(cols, 1);
    if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::expected<SpawnedSession, std::string> spawn_terminal_process(SpawnRequest request, const SpawnServices& services) {
    const auto& plan = request.plan;
    const std::string& id = request.session_id;
    auto launch_failure = [&](TerminalLaunchErrorCode code, std::string detail) {
        return std::unexpected(terminal_spawn_error_json(plan_error(plan, code, std::move(detail))));
    };

    // 1.-2. Shell integration and default colours from the plan.
    SpawnedSession out;
    out.shell_integration = shell_integration_of(plan.env);
    std::optional<std::string> fg, bg;
    for (const auto& [k, v] : plan.env) {
        if (iequal(k, default_foreground_key)) fg = v;
        if (iequal(k, default_background_key)) bg = v;
    }
    auto colors = parse_default_colors(fg ? std::optional<std::string_view>(*fg) : std::nullopt,
                                       bg ? std::optional<std::string_view>(*bg) : std::nullopt);

    // 3. The PTY pair, every descriptor close-on-exec from the start.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return launch_failure(TerminalLaunchErrorCode::conpty_unavailable,
                                          std::string("failed to open PTY: ") + std::strerror(errno));
    char slave_name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
        std::string e = std::strerror(errno);
        ::close(master);
        return launch_failure(TerminalLaunchErrorCode::conpty_unavailable, "failed to open PTY: " + e);
    }
    int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::string e = std::strerror(errno);
        ::close(master);
        return launch_failure(TerminalLaunchErrorCode::conpty_unavailable, "failed to open PTY: " + e);
    }
    winsize ws{};
    ws.ws_row = std::max<std::uint16_t>(request.rows, 1);
    ws.ws_col = std::max<std::uint16_t>(request.cols, 1);
    ::ioctl(master, TIOCSWINSZ, &ws);

    // 4. The command: argv, and the plan's environment less the colour
    // variables and the daemon's secrets, then TERM and COLORTERM.
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : plan.env) {
        if (!valid_env_name(k) || is_internal_default_color_key(k) || is_daemon_private_env(k)) continue;
        if (k == "TERM" || k == "COLORTERM") continue;
        if (v.find('\0') != std::string::npos) continue;
        env_strings.push_back(k + "=" + v);
    }
    env_strings.push_back("TERM=xterm-256color");
    env_strings.push_back("COLORTERM=truecolor");
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings;
    arg_strings.push_back(plan.program);
    for (const auto& a : plan.args) arg_strings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string cwd = plan.cwd;

    // 5.-7. Spawn; the exec's errno comes back over a close-on-exec pipe.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(master);
        ::close(slave);
        auto e = plan_error(plan, TerminalLaunchErrorCode::terminal_process_spawn_failed,
                            "The operating system refused process creation (native code " + std::to_string(err) + ").");
        e.process_spawn_resource = (err == EMFILE || err == ENFILE) ? ProcessSpawnResource::file_descriptors
                                   : err == ENOMEM                  ? ProcessSpawnResource::system_memory
                                                                    : ProcessSpawnResource::unknown;
        e.native_error_code = err;
        return std::unexpected(terminal_spawn_error_json(e));
    }
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) exec_child(slave, pipe_fds[1], cwd.c_str(), plan.program.c_str(), argv.data(), envp.data());
    int fork_errno = errno;
    ::close(pipe_fds[1]);
    ::close(slave);
    int exec_errno = 0;
    if (pid > 0) {
        ssize_t n;
        do {
            n = ::read(pipe_fds[0], &exec_errno, sizeof exec_errno);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof exec_errno)) exec_errno = 0;
    }
    ::close(pipe_fds[0]);
    log::debug("rust_pty_process_command_done",
               {{"event", "rust_pty_process_command_done"},
                {"environmentId", json::text_value(plan.environment_id)},
                {"launchPurpose", json::text_value(purpose_name(plan.purpose))},
                {"elapsedMs", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count()},
                {"ok", pid > 0 && exec_errno == 0}});
    if (pid < 0 || exec_errno != 0) {
        int err = pid < 0 ? fork_errno : exec_errno;
        if (pid > 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        ::close(master);
        auto e = plan_error(plan, TerminalLaunchErrorCode::terminal_process_spawn_failed,
                            "The operating system refused process creation (native code " + std::to_string(err) + ").");
        e.process_spawn_resource = (err == EMFILE || err == ENFILE) ? ProcessSpawnResource::file_descriptors
                                   : err == ENOMEM                  ? ProcessSpawnResource::system_memory
                                                                    : ProcessSpawnResource::unknown;
        e.native_error_code = err;
        return std::unexpected(terminal_spawn_error_json(e));
    }

    int pidfd = pidfd_open(pid);
    int killer_fd = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    bool registered_primary = false;
    bool registered_io = false;
    auto fail_after_spawn = [&](std::string message) -> std::unexpected<std::string> {
        if (registered_io) (void)services.reactor->remove_session_blocking(id);
        if (registered_primary) services.registry->release_primary(id);
        kill_and_reap(pid, pidfd);
        if (pidfd >= 0) ::close(pidfd);
        if (killer_fd >= 0) ::close(killer_fd);
        ::close(master);
        return std::unexpected(std::move(message));
    };
    if (pidfd < 0 || killer_fd < 0) return fail_after_spawn(std::string("failed to open child pidfd: ") + std::strerror(errno));

    // 8. Identity and the primary registration.
    auto entry = services::process_tree_shutdown::read_process(pid);
    if (!entry) return fail_after_spawn("failed to read process information of " + std::to_string(pid));
    out.pid = pid;
    out.identity = ProcessIdentity{pid, entry->start_ticks};
    ProcessRecord record{out.identity, entry->pgid.value_or(pid), std::nullopt, std::nullopt};
    if (auto r = services.registry->register_primary(id, record); !r) return fail_after_spawn(r.error());
    registered_primary = true;

    // 9. A non-blocking duplicate of the master for the reactor.
    int io_fd = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    if (io_fd < 0 || ::fcntl(io_fd, F_SETFL, ::fcntl(io_fd, F_GETFL) | O_NONBLOCK) != 0) {
        std::string e = std::strerror(errno);
        if (io_fd >= 0) ::close(io_fd);
        return fail_after_spawn("failed to duplicate PTY master descriptor: " + e);
    }

    // 10. The IO session.
    IoRegistration reg{id, io_fd, colors, services.sink, services.on_io_complete, services.input_queue_capacity};
    if (auto r = services.reactor->register_session_blocking(std::move(reg)); !r) return fail_after_spawn(r.error());
    registered_io = true;

    // 11. The reaper takes over the waiting.
    auto child = std::make_unique<OwnedChild>(pid, pidfd);
    pidfd = -1;  // owned by the child object now
    if (auto r = services.reaper->register_child(id, std::move(child), services.on_child_exit); !r) {
        // The reaper kills and reaps a child it refuses.
        services.reactor->remove_session_blocking(id);
        services.registry->release_primary(id);
        ::close(killer_fd);
        ::close(master);
        return std::unexpected(r.error());
    }
    out.killer = std::make_shared<ChildKiller>(out.pid, killer_fd);
    out.master = std::make_shared<PtyMaster>(master);
    return out;
}

}  // namespace dovrel::terminal
