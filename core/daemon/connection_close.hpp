#pragma once
// What the three endpoints with a domain actor pool do when one of their
// connections closes: drop everything the connection registered elsewhere,
// so that no event, terminal notification or conversation frame is sent to a
// connection that is gone. Nothing here reports a failure; removing what a
// connection never registered is no error.

#include "core/daemon/backend_event_actor.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace dovrel::daemon {

// The registries of later subsystems. An empty hook: that registry does not
// exist yet, there is nothing to remove.
struct ConnectionCloseHooks {
    // The terminal session registry.
    std::function<void(std::uint64_t connection_id)> remove_terminal_session_connection;
    // Whether the task conversation broker serves daemon peers, and the
    // release of one such peer (run later on the shared asynchronous
    // runtime; nobody waits for it).
    std::function<bool()> broker_serves_daemon_peers;
    std::function<void(const std::string& peer)> release_broker_peer;
    // The task conversation registrations of the connection and those it owns.
    std::function<void(std::uint64_t connection_id)> remove_task_conversation_registrations;
    // The daemon state's per-connection entry of the main endpoint.
    std::function<void(std::uint64_t connection_id)> remove_connection_entry;
};

// "daemon-peer:" followed by the connection id in decimal.
std::string daemon_peer_name(std::uint64_t connection_id);

void events_connection_closed(const BackendEventsHandle& events, std::uint64_t connection_id);
void terminal_connection_closed(const BackendEventsHandle& events, const ConnectionCloseHooks& hooks,
                                std::uint64_t connection_id);
void rpc_endpoint_connection_closed(const ConnectionCloseHooks& hooks, std::uint64_t connection_id);

}  // namespace dovrel::daemon
