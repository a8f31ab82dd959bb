#pragma once
// The start-up steps of the daemon state's own machinery, registered with the
// entry's start-up sequence (startup_hooks.hpp) in the phases where they
// belong:
//
//   chat_stream         the chat stream scheduler thread "chat-stream-scheduler"
//                       ("failed to spawn chat stream scheduler: ..." ends start-up)
//   event_subscribers   the eight subscribers, their workers and the start-up
//                       reconciliation (startup_subscribers.hpp)
//   background_threads  the memory pressure monitor (fail-open without PSI), the
//                       daemon job runtime, the background job system and the host
//                       resume watcher; the background jobs stop in a shutdown step

#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/startup_subscribers.hpp"

#include <expected>
#include <string>

namespace dovrel::daemon {

inline constexpr std::string_view chat_stream_not_serving = "chat stream server is not serving yet";
inline constexpr std::string_view background_jobs_shutdown_reason = "daemon shutdown";

// Registers the steps; call once, before the entry runs the phases.
void register_state_startup_steps(StartupSubscriberServices services = {});

// The steps themselves, for tests and benchmarks.
std::expected<void, std::string> start_chat_stream(const DaemonState& state);
std::expected<void, std::string> start_event_subscribers(const DaemonState& state, StartupSubscriberServices services);
std::expected<void, std::string> start_background_machinery(const DaemonState& state);

}  // namespace dovrel::daemon
