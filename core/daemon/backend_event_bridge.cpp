#include "core/daemon/backend_event_bridge.hpp"

#include "base/log.hpp"
#include "core/daemon/text.hpp"

#include <charconv>
#include <utility>

namespace dovrel::daemon {
namespace {

constexpr std::string_view structural_reconcile_channel = "git.structuralReconcileRequested";
constexpr std::string_view repo_set_channel = "gitStatus:repoSet";
constexpr std::string_view palette_snapshot_channel = "palette:runtime-snapshot";
constexpr std::string_view network_status_channel = "core-bridge:network-status:update";

std::string retained_slot(std::string_view channel, std::string_view key) {
    std::string s(channel);
    s += '\0';
    s += key;
    return s;
}

bool is_u64_decimal(std::string_view s) {
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::optional<std::string_view> text_member(const json::object& o, std::string_view key) {
    if (const auto* v = json::find(o, key); v && v->is_string()) return std::string_view(v->get_string());
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const json::object& o, std::string_view key) {
    const auto* v = json::find(o, key);
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

}  // namespace

std::optional<CoreNetworkStatusBridgeRecord> decode_network_status_record(std::string_view payload) {
    auto record = record::from_text<CoreNetworkStatusBridgeRecord>(payload);
    if (!record) return std::nullopt;
    if (!is_u64_decimal(record->cursor.epoch) || !is_u64_decimal(record->cursor.sequence)) return std::nullopt;
    return std::move(*record);
}

BackendEventBridge::BackendEventBridge(BackendEventsHandle events, std::string daemon_role,
                                       BackendEventBridgeHooks hooks)
    : events_(std::move(events)), daemon_role_(std::move(daemon_role)), hooks_(std::move(hooks)) {}

std::expected<std::shared_ptr<BackendEventBridge>, std::string> BackendEventBridge::start(
    BackendEventsHandle events, std::string daemon_role, BackendEventBridgeHooks hooks) {
    std::shared_ptr<BackendEventBridge> bridge(
        new BackendEventBridge(std::move(events), std::move(daemon_role), std::move(hooks)));
    auto t = thread::spawn("backend-event-bridge", [b = bridge.get()](std::stop_token) { b->run(); });
    if (!t) {
        log::error("spawn backend event bridge", {{"error", json::value(boost::json::string_view(t.error().message()))}});
        return std::unexpected(std::string("spawn backend event bridge"));
    }
    bridge->thread_ = std::move(*t);
    return bridge;
}

BackendEventBridge::~BackendEventBridge() {
    stop();
    thread_.join();
}

std::uint64_t BackendEventBridge::attach(runtime::event_emitter::EventEmitter& emitter) {
    std::weak_ptr<BackendEventBridge> weak = weak_from_this();
    return emitter.add_keyed_listener(
        [weak](const runtime::event_emitter::EmittedEvent& event, const std::optional<std::string>& key) {
            if (auto bridge = weak.lock()) bridge->forward(event, key);
        });
}

void BackendEventBridge::forward(const runtime::event_emitter::EmittedEvent& event,
                                 const std::optional<std::string>& key) {
    if (event.channel == structural_reconcile_channel) return;  // another listener serves it
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            if (!key) ++dropped_;
            return;
        }
        if (key) {
            // Latest wins: a value still waiting for the same key is replaced,
            // and the new one goes to the back like a fresh write.
            auto slot = retained_slot(event.channel, *key);
            if (auto it = retained_waiting_.find(slot); it != retained_waiting_.end()) queue_.erase(it->second);
            queue_.push_back(BridgeEvent{event.channel, event.payload, key});
            retained_waiting_.insert_or_assign(std::move(slot), std::prev(queue_.end()));
        } else {
            if (plain_waiting_ >= bridge_queue_capacity) {
                ++dropped_;
                return;
            }
            queue_.push_back(BridgeEvent{event.channel, event.payload, std::nullopt});
            ++plain_waiting_;
        }
    }
    cv_.notify_one();
}

void BackendEventBridge::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

std::uint64_t BackendEventBridge::dropped_event_count() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::optional<BridgeEvent> BackendEventBridge::take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto event = std::move(queue_.front());
    queue_.pop_front();
    if (event.retention_key) {
        retained_waiting_.erase(retained_slot(event.channel, *event.retention_key));
    } else {
        --plain_waiting_;
    }
    return event;
}

void BackendEventBridge::run() {
    while (auto event = take()) process(std::move(*event));
}

bool BackendEventBridge::repo_set_is_current(const json::value& payload) const {
    const auto* o = payload.if_object();
    if (!o) return false;
    auto project = text_member(*o, "projectId");
    auto workspace = text_member(*o, "workspaceId");
    auto scope = text_member(*o, "scope");
    auto generation = unsigned_member(*o, "contextGeneration");
    if (!project || !workspace || !scope || !generation) return false;
    if (*scope != "workspace" && *scope != "project") return false;
    const RepoSetFacts facts{std::string(*project), std::string(*workspace), std::string(*scope), *generation};

    const auto* target = json::find(*o, "target");
    if (target && target->is_object() && text_member(target->get_object(), "kind") == "task") {
        if (facts.scope == "project") return false;
        auto task_id = trim(text_member(target->get_object(), "id").value_or(""));
        if (task_id.empty()) return false;
        return !hooks_.task_route_matches || hooks_.task_route_matches(task_id, facts);
    }
    if (auto projection = text_member(*o, "activeContextProjectionId")) {
        return !hooks_.projection_is_current || hooks_.projection_is_current(*projection, facts);
    }
    auto environment = text_member(*o, "environmentId");
    auto route_generation = unsigned_member(*o, "routeGeneration");
    if (environment && !environment->empty() && route_generation) {
        return !hooks_.environment_route_matches ||
               hooks_.environment_route_matches(*environment, *route_generation, facts);
    }
    return !hooks_.active_context_matches || hooks_.active_context_matches(facts);
}

void BackendEventBridge::process(BridgeEvent event) {
    if (event.channel == repo_set_channel) {
        auto parsed = json::read(event.payload);
        if (!parsed || !repo_set_is_current(*parsed)) return;
    } else if (event.channel == palette_snapshot_channel && daemon_role_ == "default") {
        if (hooks_.start_palette_aggregate_refresh) hooks_.start_palette_aggregate_refresh();
        return;
    } else if (event.channel == network_status_channel) {
        auto record = decode_network_status_record(event.payload);
        if (record && hooks_.deliver_network_status) hooks_.deliver_network_status(*record);
        return;
    }

    auto parsed = json::read(event.payload);
    json::value payload;
    if (parsed) {
        payload = std::move(*parsed);
        if (hooks_.active_context_projection) {
            if (auto projection = hooks_.active_context_projection(); projection && payload.is_object()) {
                auto& o = payload.get_object();
                if (text_member(o, "projectId") == projection->project_id &&
                    text_member(o, "workspaceId") == projection->workspace_id &&
                    text_member(o, "scope") == projection->scope) {
                    o["activeContextProjectionId"] = json::value(boost::json::string_view(projection->projection_id));
                }
            }
        }
    } else {
        // Not JSON: clients get the text as a JSON string.
        payload = json::value(boost::json::string_view(event.payload));
    }
    publish(event.channel, std::move(payload), event.retention_key);
}

void BackendEventBridge::publish(const std::string& channel, json::value payload,
                                 const std::optional<std::string>& key) {
    if (hooks_.publish) {
        hooks_.publish(channel, std::move(payload), key);
        return;
    }
    // Failures (a full actor queue, a timeout) are not the emitter's concern;
    // the bridge goes on with the next event.
    auto sent = key ? events_.broadcast_retained(channel, *key, std::move(payload))
                    : events_.broadcast(channel, std::move(payload));
    if (!sent) {
        log::debug("backend event bridge publish failed",
                   {{"channel", json::value(boost::json::string_view(channel))},
                    {"error", json::value(boost::json::string_view(sent.error()))}});
    }
}

std::expected<BackendEventFanOut, std::string> start_backend_event_fan_out(std::string daemon_instance_id,
                                                                          std::string daemon_role,
                                                                          BackendEventBridgeHooks hooks) {
    auto events = start_backend_event_actor(std::move(daemon_instance_id));
    if (!events) return std::unexpected(events.error());
    auto bridge = BackendEventBridge::start(*events, std::move(daemon_role), std::move(hooks));
    if (!bridge) return std::unexpected(bridge.error());
    (*bridge)->attach(runtime::event_emitter::emitter());
    return BackendEventFanOut{std::move(*events), std::move(*bridge)};
}

}  // namespace dovrel::daemon
