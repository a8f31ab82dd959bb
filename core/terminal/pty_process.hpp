#pragma once
// The PTY spawn: a launch plan becomes a child on a fresh PTY, wired into
// the process registry, the IO reactor and the child reaper. Runs on a start
// worker thread (it waits for the reactor's and the reaper's replies).
// Failures before the child exists are launch error texts
// ("dovrel-terminal-error:" JSON); later failures are plain messages and
// leave nothing behind: the child is killed and reaped, its registrations
// removed.
//
// The child gets a new session with the PTY as its controlling terminal,
// descriptors 0 to 2 only, an empty signal mask with default dispositions,
// and only the plan's environment, less the daemon's own secrets.

#include "core/terminal/child_reaper.hpp"
#include "core/terminal/io_reactor.hpp"
#include "core/terminal/launch.hpp"
#include "core/terminal/process_registry.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace dovrel::terminal {

// Asks the child to end (a hang-up through its pidfd).
class ChildKiller {
public:
    ChildKiller(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ChildKiller();
    ChildKiller(const ChildKiller&) = delete;
    ChildKiller& operator=(const ChildKiller&) = delete;
    std::expected<void, std::string> kill() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    int pidfd_;
};

enum class ShellIntegrationKind : std::uint8_t { power_shell, command_prompt };
struct ShellIntegration {
    ShellIntegrationKind kind;
    std::string nonce;
};

// The PTY master kept by the runtime for resizing.
class PtyMaster {
public:
    explicit PtyMaster(int fd) : fd_(fd) {}
    ~PtyMaster();
    PtyMaster(const PtyMaster&) = delete;
    PtyMaster& operator=(const PtyMaster&) = delete;
    int fd() const { return fd_; }
    std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols) const;

private:
    int fd_;
};

struct SpawnServices {
    std::shared_ptr<IoReactor> reactor;
    std::shared_ptr<ChildReaper> reaper;
    std::shared_ptr<ProcessRegistry> registry;
    std::shared_ptr<TerminalOutputSink> sink;
    IoCompletion on_io_complete;
    ChildExitCallback on_child_exit;
    std::size_t input_queue_capacity = 1024;
};

struct SpawnRequest {
    std::string session_id;
    TerminalLaunchPlan plan;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};

struct SpawnedSession {
    pid_t pid = 0;
    ProcessIdentity identity;
    std::shared_ptr<ChildKiller> killer;
    std::shared_ptr<PtyMaster> master;
    std::optional<ShellIntegration> shell_integration;
};

std::expected<SpawnedSession, std::string> spawn_terminal_process(SpawnRequest request, const SpawnServices& services);

// True for names that never reach a child: the daemon's own variables
// (DOVREL_CORE_DAEMON_* and their legacy form) and the gateway token.
bool is_daemon_private_env(std::string_view name);
std::optional<ShellIntegration> shell_integration_of(const EnvEntries& env);

}  // namespace dovrel::terminal
