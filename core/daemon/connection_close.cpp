#include "core/daemon/connection_close.hpp"

#include "base/log.hpp"
#include "core/runtime/shared_async.hpp"

namespace dovrel::daemon {
namespace {

void remove_subscriptions(const BackendEventsHandle& events, std::uint64_t connection_id) {
    // The connection is gone either way; a refused request only means the
    // actor drops the subscriptions at the next delivery to the closed writer.
    if (auto r = events.remove_conn(connection_id); !r) {
        log::debug("backend event subscriptions of a closed connection not removed",
                   {{"connId", connection_id}, {"error", json::value(boost::json::string_view(r.error()))}});
    }
}

}  // namespace

std::string daemon_peer_name(std::uint64_t connection_id) { return "daemon-peer:" + std::to_string(connection_id); }

void events_connection_closed(const BackendEventsHandle& events, std::uint64_t connection_id) {
    remove_subscriptions(events, connection_id);
}

void terminal_connection_closed(const BackendEventsHandle& events, const ConnectionCloseHooks& hooks,
                                std::uint64_t connection_id) {
    if (hooks.remove_terminal_session_connection) hooks.remove_terminal_session_connection(connection_id);
    remove_subscriptions(events, connection_id);
}

void rpc_endpoint_connection_closed(const ConnectionCloseHooks& hooks, std::uint64_t connection_id) {
    if (hooks.remove_terminal_session_connection) hooks.remove_terminal_session_connection(connection_id);
    if (hooks.broker_serves_daemon_peers && hooks.release_broker_peer && hooks.broker_serves_daemon_peers()) {
        runtime::shared_async_runtime().spawn(
            [release = hooks.release_broker_peer, peer = daemon_peer_name(connection_id)] { release(peer); });
    }
    if (hooks.remove_task_conversation_registrations) hooks.remove_task_conversation_registrations(connection_id);
    if (hooks.remove_connection_entry) hooks.remove_connection_entry(connection_id);
}

}  // namespace dovrel::daemon
