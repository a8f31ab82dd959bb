#pragma once
// Start-up steps that belong to later subsystems. The entry runs the start-up
// sequence in a fixed order; each subsystem that starts something at start-up
// registers its step for the phase where it belongs, before the entry runs.

#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"

#include <expected>
#include <functional>
#include <string>

namespace dovrel::daemon {

enum class StartupPhase : std::uint8_t {
    terminal_data_server,  // after the daemon state is built
    chat_stream,           // the chat stream server and its scheduler
    event_subscribers,     // between event_subscribers_start and _complete
    background_threads,    // between background_threads_start and _complete
    child_process_audit,   // after background_threads_complete
    domain_actor_pools,    // before the listener threads start
};

// A failing hook ends start-up with its error text.
using StartupHook = std::function<std::expected<void, std::string>(const DaemonState&)>;

void register_startup_hook(StartupPhase phase, std::string name, StartupHook hook);

// Runs the phase's hooks in registration order; the first error stops.
std::expected<void, std::string> run_startup_hooks(StartupPhase phase, const DaemonState& state);

}  // namespace dovrel::daemon
