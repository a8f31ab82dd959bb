#pragma once
// `backend.subscribe` and `backend.unsubscribe`: which `backend.event`
// channels reach a connection of the events or terminal events endpoint.
// The terminal events endpoint takes only "terminal:event:" channels, the
// events endpoint only the others. When a connection closes, its
// subscriptions go as a whole (see connection_close.hpp).

#include "base/json.hpp"
#include "core/daemon/backend_event_actor.hpp"
#include "core/daemon/router.hpp"
#include "core/daemon/subscription_sink.hpp"
#include "core/daemon/transport.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

inline constexpr std::string_view subscribe_method = "backend.subscribe";
inline constexpr std::string_view unsubscribe_method = "backend.unsubscribe";
inline constexpr std::string_view terminal_event_prefix = "terminal:event:";
inline constexpr std::string_view startup_event_channel = "startup:event";
inline constexpr int subscription_error_code = -32001;
inline constexpr int method_not_found_code = -32601;
inline constexpr std::string_view terminal_channel_needs_terminal_transport =
    "terminal event channel must use terminal transport";
inline constexpr std::string_view terminal_transport_needs_terminal_channel =
    "terminal transport only accepts terminal event channels";

// The connection a subscription request came from.
struct SubscriptionConnection {
    std::uint64_t connection_id = 0;
    bool terminal_transport = false;
    std::shared_ptr<SubscriptionNotificationSink> sink;
};

struct SubscriptionError {
    int code = 0;
    std::string message;
};

// What subscribing to "startup:event" publishes. Empty hooks: the app
// runtime does not answer, so the default start-up snapshot is published and
// no presentation.
struct StartupEventHooks {
    std::function<std::optional<json::value>()> startup_snapshot;
    std::function<std::optional<json::value>()> current_startup_presentation;
};

// The start-up readiness snapshot of a daemon that has just started:
// version 1, phase "coldStart", every status unknown, no failure.
json::value default_startup_snapshot();

// Serves one request. Result: {"channel","subscribed":true} or
// {"channel","unsubscribed":true}; errors -32601 "Method not found: <method>"
// and -32001 for bad params, a channel the transport does not carry, or a
// failed actor request.
std::expected<json::value, SubscriptionError> handle_backend_subscription(const BackendEventsHandle& events,
                                                                          const SubscriptionConnection& connection,
                                                                          std::string_view method,
                                                                          const json::value* params,
                                                                          const StartupEventHooks& hooks = {});

// The connection's writer as a subscriber.
std::shared_ptr<SubscriptionNotificationSink> connection_writer_sink(transport::ConnectionWriter writer);

// The domain handler of the backend-events domain on the events endpoint
// (`terminal_transport` false) or the terminal events endpoint (true).
RpcRequestHandler make_backend_subscription_handler(BackendEventsHandle events, bool terminal_transport,
                                                    StartupEventHooks hooks = {});

}  // namespace dovrel::daemon
