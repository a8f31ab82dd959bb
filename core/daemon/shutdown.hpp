#pragma once
// How the daemon ends: the termination signal handler and its watcher, the
// one shutdown job with its ordered shutdown runner, and the emergency exit
// taken when the owner is lost.

#include "base/record.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

enum class ShutdownTrigger : std::uint8_t {
    account_logout,
    before_quit,
    power_monitor_shutdown,
    window_query_session_end,
    window_session_end,
    daemon_host_stop,
    termination_signal,
};
DOVREL_TEXT_ENUM(ShutdownTrigger, "account-logout", "before-quit", "power-monitor-shutdown", "window-query-session-end",
                 "window-session-end", "daemon-host-stop", "termination-signal")

struct ShutdownRequest {
    std::optional<std::uint64_t> observed_at_ms;
    std::optional<std::uint64_t> host_deadline_ms;
    std::optional<std::string> source;
    ShutdownTrigger trigger = ShutdownTrigger::before_quit;
};

// --- termination signals

// One handler for SIGTERM, SIGINT and SIGHUP (in this order) that only sets
// the termination flag; stops at the first signal that cannot be installed.
// Returns how many were installed.
int install_termination_signal_handler();
bool termination_flag_set();

// Starts "core-daemon-termination-watch": checks the termination flag every
// 100 ms and starts the shutdown job (trigger "termination-signal") once set.
std::expected<void, std::string> spawn_termination_watcher(DaemonState state);

// --- the shutdown job

// Starts the shutdown job at most once per process, on the detached thread
// "dovrel-daemon-shutdown-job"; false when it had already been started. When
// the thread cannot be started the runner runs on the calling thread.
bool start_shutdown_job(DaemonState state, ShutdownRequest request);

// A step of the ordered shutdown; later subsystems add theirs. Steps run in
// registration order, before the daemon's sockets are removed.
struct ShutdownStep {
    std::string name;   // "terminate-host-processes"
    std::string label;  // "Stopping host processes"
    std::function<void(const DaemonState&, const ShutdownRequest&)> run;
};
void register_shutdown_step(ShutdownStep step);

// Runs the ordered shutdown and ends the process with status 0.
[[noreturn]] void shutdown_runner(DaemonState state, ShutdownRequest request);

// The "remove-socket" step: removes the daemon's socket files, then its
// namespace lease record when it still names this daemon. Errors ignored.
void remove_daemon_sockets(const DaemonRuntimeState& state);

// --- emergency exit

// Cleanup of the processes the daemon owns, run when the owner is lost.
void register_emergency_cleanup(std::string name, std::function<void(const DaemonState&)> cleanup);

// Ends the daemon after the loss of its owner: the first caller runs the
// emergency cleanup under a 1.5 s deadline, records the lifecycle events,
// removes the socket files and exits with status 0; later callers wait forever.
[[noreturn]] void emergency_exit(DaemonState state, std::string_view reason);

}  // namespace dovrel::daemon
