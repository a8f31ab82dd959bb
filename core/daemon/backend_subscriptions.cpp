#include "core/daemon/backend_subscriptions.hpp"

#include "base/record.hpp"
#include "base/time.hpp"

#include <utility>

namespace dovrel::daemon {
namespace {

struct BackendSubscribeParams {
    std::string channel;
};
DOVREL_RECORD(BackendSubscribeParams, (channel), .closed = false, .positional = true)

json::value text_value(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

class WriterSink final : public SubscriptionNotificationSink {
public:
    explicit WriterSink(transport::ConnectionWriter writer) : writer_(std::move(writer)) {}

    std::uint64_t connection_id() const override { return writer_.connection_id(); }
    bool writer_closed() const override { return writer_.closed(); }

    bool offer_notification(const SharedNotification& n) override {
        return transport::queue_notification(
            writer_, transport::SerializedNotification{std::string(n.method), n.channel_kind, n.text});
    }

    bool send_reliable_notification(const SharedNotification& n) override {
        if (n.text) {
            return transport::queue_reliable_notification(
                writer_, transport::SerializedNotification{std::string(n.method), n.channel_kind, n.text});
        }
        if (!n.params) return false;
        return transport::queue_reliable_notification(writer_, std::string(n.method), *n.params);
    }

    std::shared_ptr<FlushAcknowledgement> offer_flush_marker() override {
        auto signal = std::make_shared<transport::FlushSignal>();
        if (!transport::queue_flush_marker(writer_, signal)) return nullptr;
        return std::make_shared<Ack>(std::move(signal));
    }

private:
    struct Ack final : FlushAcknowledgement {
        explicit Ack(std::shared_ptr<transport::FlushSignal> s) : signal(std::move(s)) {}
        bool wait_until(std::chrono::steady_clock::time_point deadline) override {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            return signal->wait_for(std::max(left, std::chrono::milliseconds(0)));
        }
        std::shared_ptr<transport::FlushSignal> signal;
    };

    transport::ConnectionWriter writer_;
};

void refresh_startup_state(const BackendEventsHandle& events, const StartupEventHooks& hooks) {
    std::optional<json::value> snapshot;
    if (hooks.startup_snapshot) snapshot = hooks.startup_snapshot();
    json::object event;
    event["type"] = "snapshot";
    event["snapshot"] = snapshot ? std::move(*snapshot) : default_startup_snapshot();
    (void)events.broadcast(std::string(startup_event_channel), std::move(event));  // the subscription stands either way

    if (hooks.current_startup_presentation) {
        if (auto presentation = hooks.current_startup_presentation()) {
            (void)events.broadcast(std::string(startup_event_channel), std::move(*presentation));
        }
    }
}

}  // namespace

json::value default_startup_snapshot() {
    const auto unknown = json::value("unknown");
    json::object services;
    for (auto name : {"mcpRegistry", "browserMcp", "simulatorMcp", "appMcp", "remoteMcp", "taskEvents", "agentRegistry",
                      "explorationMcp"}) {
        services[name] = unknown;
    }
    json::object o;
    o["version"] = 1;
    o["phase"] = "coldStart";
    o["auth"] = json::object{{"status", "unknown"},
                             {"verificationStatus", "idle"},
                             {"userId", nullptr},
                             {"organizationId", nullptr},
                             {"message", nullptr}};
    o["database"] = json::object{{"status", "unknown"}, {"dbPath", nullptr}, {"message", nullptr}};
    o["workspace"] = json::object{{"status", "unknown"}, {"workspaceId", nullptr}, {"message", nullptr}};
    o["services"] = std::move(services);
    o["capabilities"] = json::object{{"canUseWorkspace", false},
                                     {"canStartAgent", false},
                                     {"canStartSystemExploration", false},
                                     {"blockReason", "workspace_not_ready"}};
    o["failure"] = nullptr;
    o["updatedAtMs"] = time::unix_ms_now();
    return o;
}

std::expected<json::value, SubscriptionError> handle_backend_subscription(const BackendEventsHandle& events,
                                                                          const SubscriptionConnection& connection,
                                                                          std::string_view method,
                                                                          const json::value* params,
                                                                          const StartupEventHooks& hooks) {
    const bool subscribe = method == subscribe_method;
    if (!subscribe && method != unsubscribe_method) {
        return std::unexpected(SubscriptionError{method_not_found_code, "Method not found: " + std::string(method)});
    }
    static const json::value absent;
    auto decoded = record::from_json<BackendSubscribeParams>(params ? *params : absent);
    if (!decoded) return std::unexpected(SubscriptionError{subscription_error_code, std::move(decoded.error().message)});
    auto channel = std::move(decoded->channel);

    const bool terminal_channel = channel.starts_with(terminal_event_prefix);
    if (terminal_channel && !connection.terminal_transport) {
        return std::unexpected(
            SubscriptionError{subscription_error_code, std::string(terminal_channel_needs_terminal_transport)});
    }
    if (!terminal_channel && connection.terminal_transport) {
        return std::unexpected(
            SubscriptionError{subscription_error_code, std::string(terminal_transport_needs_terminal_channel)});
    }

    if (!subscribe) {
        if (auto r = events.unsubscribe(channel, connection.connection_id); !r) {
            return std::unexpected(SubscriptionError{subscription_error_code, std::move(r.error())});
        }
        return json::object{{"channel", text_value(channel)}, {"unsubscribed", true}};
    }

    if (auto r = events.subscribe(connection.sink, channel); !r) {
        return std::unexpected(SubscriptionError{subscription_error_code, std::move(r.error())});
    }
    if (channel == startup_event_channel) {
        refresh_startup_state(events, hooks);
        // The writer serves answers before notifications: wait (briefly) until
        // what the refresh queued here is written, so the client reads the
        // start-up state before the answer.
        if (auto written = connection.sink->offer_flush_marker()) {
            (void)written->wait_until(std::chrono::steady_clock::now() + flush_acknowledgement_budget);
        }
    }
    return json::object{{"channel", text_value(channel)}, {"subscribed", true}};
}

std::shared_ptr<SubscriptionNotificationSink> connection_writer_sink(transport::ConnectionWriter writer) {
    return std::make_shared<WriterSink>(std::move(writer));
}

RpcRequestHandler make_backend_subscription_handler(BackendEventsHandle events, bool terminal_transport,
                                                    StartupEventHooks hooks) {
    return [events = std::move(events), terminal_transport, hooks = std::move(hooks)](
               const DaemonState&, const DomainRouting&, const RpcConnection& connection,
               RequestContext& context) -> transport::JsonRpcResponse {
        const auto* request = context.request.if_object();
        auto id = request && json::find(*request, "id") ? *json::find(*request, "id") : json::value(nullptr);
        std::string_view method;
        const json::value* params = nullptr;
        if (request) {
            if (const auto* m = json::find(*request, "method"); m && m->is_string()) method = m->get_string();
            params = json::find(*request, "params");
        }
        SubscriptionConnection facts{connection.id, terminal_transport, connection_writer_sink(connection.writer)};
        auto result = handle_backend_subscription(events, facts, method, params, hooks);
        if (!result) return transport::jsonrpc_error_response(std::move(id), result.error().code, std::move(result.error().message));
        return transport::jsonrpc_result_response(std::move(id), std::move(*result));
    };
}

}  // namespace dovrel::daemon
