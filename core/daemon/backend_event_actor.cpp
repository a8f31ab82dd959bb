#include "core/daemon/backend_event_actor.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/daemon/transport.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace dovrel::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;

json::value text_value(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

// ------------------------------------------------------------ replies

// A one-shot reply slot shared by the requester and the command.
struct Reply {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Outcome> value;

    void set(Outcome v) {
        std::lock_guard lock(m);
        if (!value) value = std::move(v);
        cv.notify_all();
    }
};

// The actor's end of a reply: a command dropped without an answer answers
// "actor reply channel disconnected".
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<Reply> r) : reply_(std::move(r)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ~ReplySender() {
        if (reply_) reply_->set(std::unexpected(std::string(actor_reply_disconnected)));
    }
    void send(Outcome v) {
        if (reply_) std::exchange(reply_, nullptr)->set(std::move(v));
    }

private:
    std::shared_ptr<Reply> reply_;
};

// ------------------------------------------------------------ commands

// Flush markers the actor queued for one broadcast, handed to the requester,
// which waits for them off the actor thread.
struct FlushPlan {
    struct Pending {
        std::uint64_t connection_id;
        std::shared_ptr<FlushAcknowledgement> ack;
    };
    std::string channel;
    std::vector<Pending> pending;
};

struct Subscribe {
    std::shared_ptr<SubscriptionNotificationSink> sink;
    std::string channel;
};
struct Unsubscribe {
    std::string channel;
    std::uint64_t connection_id;
};
struct RemoveConnection {
    std::uint64_t connection_id;
};
struct Broadcast {
    std::string channel;
    json::value payload;
};
struct BroadcastAndFlush {
    std::string channel;
    json::value payload;
    std::shared_ptr<FlushPlan> plan;
};
struct BroadcastRetained {
    std::string channel;
    std::string key;
    json::value payload;
};
struct TryBroadcast {
    std::string channel;
    json::value payload;
};
// A subscriber that did not confirm a flush within its budget.
struct DropSubscriber {
    std::string channel;
    std::uint64_t connection_id;
};

using CommandBody =
    std::variant<Subscribe, Unsubscribe, RemoveConnection, Broadcast, BroadcastAndFlush, BroadcastRetained, TryBroadcast,
                 DropSubscriber>;

struct Command {
    CommandBody body;
    ReplySender reply;
};

std::mutex task_launch_mutex;
TaskLaunchEventListener task_launch_listener;  // installed at most once
constexpr std::string_view task_launch_channel = "task-launch:event";

}  // namespace

// ------------------------------------------------------------ shared core

struct BackendEventActorCore {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Command> queue;
    bool closed = false;

    std::atomic<std::uint64_t> dropped_broadcasts{0};
    mutable std::mutex counts_mutex;
    std::map<std::string, std::uint64_t> notification_drops;
    std::map<std::string, std::uint64_t> subscriber_drops;

    Outcome push(Command command) {
        {
            std::lock_guard lock(m);
            if (closed) return std::unexpected(std::string(actor_queue_disconnected));
            if (queue.size() >= backend_event_queue_capacity) return std::unexpected(std::string(actor_queue_full));
            queue.push_back(std::move(command));
        }
        cv.notify_one();
        return {};
    }

    std::optional<Command> pop() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return std::nullopt;
        auto c = std::move(queue.front());
        queue.pop_front();
        return c;
    }

    void close() {
        std::lock_guard lock(m);
        closed = true;
        cv.notify_all();
    }

    void count(std::map<std::string, std::uint64_t>& counts, const std::string& kind) {
        std::lock_guard lock(counts_mutex);
        ++counts[kind];
    }
};

namespace {

// ------------------------------------------------------------ the actor

struct Subscriber {
    std::shared_ptr<SubscriptionNotificationSink> sink;
    std::uint64_t connection_id;
};

struct RetainedEvent {
    std::string key;
    std::uint64_t sequence = 0;
    SharedNotification notification;  // serialised once, for live delivery and every replay
};

struct RetainedChannel {
    std::deque<std::string> order;  // least recently written first
    std::map<std::string, RetainedEvent> events;
};

class Actor {
public:
    Actor(std::shared_ptr<BackendEventActorCore> core, std::string instance_id)
        : core_(std::move(core)), instance_id_(std::move(instance_id)) {}

    void run() {
        while (auto command = core_->pop()) handle(std::move(*command));
    }

private:
    void handle(Command command) {
        std::visit([&](auto& body) { serve(body, command.reply); }, command.body);
    }

    void serve(Subscribe& c, ReplySender& reply) {
        if (auto it = retained_.find(c.channel); it != retained_.end()) {
            for (const auto& key : it->second.order) {
                const auto& event = it->second.events.at(key);
                if (!deliver_reliable(*c.sink, event.notification)) {
                    reply.send(std::unexpected(std::string(replay_failed_prefix) + c.channel));
                    return;
                }
            }
        }
        auto& list = subscriptions_[c.channel];
        std::erase_if(list, [&](const Subscriber& s) { return s.connection_id == c.sink->connection_id(); });
        const auto id = c.sink->connection_id();
        list.push_back(Subscriber{std::move(c.sink), id});
        reply.send({});
    }

    void serve(Unsubscribe& c, ReplySender& reply) {
        if (auto it = subscriptions_.find(c.channel); it != subscriptions_.end()) {
            std::erase_if(it->second, [&](const Subscriber& s) { return s.connection_id == c.connection_id; });
            if (it->second.empty()) subscriptions_.erase(it);
        }
        reply.send({});
    }

    void serve(RemoveConnection& c, ReplySender& reply) {
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            std::erase_if(it->second, [&](const Subscriber& s) { return s.connection_id == c.connection_id; });
            it = it->second.empty() ? subscriptions_.erase(it) : std::next(it);
        }
        reply.send({});
    }

    void serve(Broadcast& c, ReplySender& reply) {
        publish(c.channel, c.payload);
        reply.send({});
    }

    void serve(TryBroadcast& c, ReplySender&) { publish(c.channel, c.payload); }

    void serve(BroadcastAndFlush& c, ReplySender& reply) {
        publish(c.channel, c.payload);
        c.plan->channel = c.channel;
        if (auto it = subscriptions_.find(c.channel); it != subscriptions_.end()) {
            const auto kind = transport::channel_kind_of(c.channel);
            auto& list = it->second;
            for (std::size_t i = list.size(); i-- > 0;) {
                auto ack = list[i].sink->offer_flush_marker();
                if (ack) {
                    c.plan->pending.push_back({list[i].connection_id, std::move(ack)});
                } else {
                    // A marker the writer refuses can never be confirmed.
                    if (!list[i].sink->writer_closed()) core_->count(core_->subscriber_drops, kind);
                    swap_remove(list, i);
                }
            }
            if (list.empty()) subscriptions_.erase(it);
        }
        reply.send({});
    }

    void serve(DropSubscriber& c, ReplySender&) {
        auto it = subscriptions_.find(c.channel);
        if (it == subscriptions_.end()) return;
        auto& list = it->second;
        for (std::size_t i = list.size(); i-- > 0;) {
            if (list[i].connection_id != c.connection_id) continue;
            core_->count(core_->subscriber_drops, transport::channel_kind_of(c.channel));
            swap_remove(list, i);
        }
        if (list.empty()) subscriptions_.erase(it);
    }

    void serve(BroadcastRetained& c, ReplySender& reply) {
        const auto sequence = next_sequence_;
        if (next_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++next_sequence_;

        auto params = std::make_shared<const json::value>(
            backend_event_params(c.channel, c.payload, RetainedMark{instance_id_, c.key, sequence}));
        SharedNotification n{
            .method = backend_event_method,
            .channel_kind = transport::channel_kind_of(c.channel),
            .text = std::make_shared<const std::string>(
                serialize_backend_event(c.channel, c.payload, RetainedMark{instance_id_, c.key, sequence})),
            .params = std::move(params),
        };

        auto& store = retained_[c.channel];
        std::erase(store.order, c.key);
        store.order.push_back(c.key);
        store.events.insert_or_assign(c.key, RetainedEvent{c.key, sequence, n});
        while (store.order.size() > retained_keys_per_channel) {
            store.events.erase(store.order.front());
            store.order.pop_front();
        }

        if (auto it = subscriptions_.find(c.channel); it != subscriptions_.end()) {
            auto& list = it->second;
            for (std::size_t i = list.size(); i-- > 0;) {
                if (deliver_reliable(*list[i].sink, n)) continue;
                core_->count(core_->subscriber_drops, n.channel_kind);
                swap_remove(list, i);
            }
            if (list.empty()) subscriptions_.erase(it);
        }
        reply.send({});
    }

    // Best-effort fan-out of one plain event: serialised once, offered to
    // every subscriber without waiting.
    void publish(const std::string& channel, const json::value& payload) {
        {
            std::lock_guard lock(task_launch_mutex);
            if (task_launch_listener && channel == task_launch_channel) task_launch_listener(channel, payload);
        }
        auto it = subscriptions_.find(channel);
        if (it == subscriptions_.end()) return;
        SharedNotification n{
            .method = backend_event_method,
            .channel_kind = transport::channel_kind_of(channel),
            .text = std::make_shared<const std::string>(serialize_backend_event(channel, payload, std::nullopt)),
            .params = nullptr,
        };
        auto& list = it->second;
        std::vector<std::size_t> closed;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].sink->offer_notification(n)) continue;
            if (list[i].sink->writer_closed()) {
                closed.push_back(i);
            } else {
                core_->count(core_->notification_drops, n.channel_kind);
            }
        }
        for (auto i = closed.rbegin(); i != closed.rend(); ++i) swap_remove(list, *i);
        if (list.empty()) subscriptions_.erase(it);
    }

    // A reliable delivery that fails, or takes longer than its budget, costs
    // the subscriber its subscription.
    static bool deliver_reliable(SubscriptionNotificationSink& sink, const SharedNotification& n) {
        const auto start = Clock::now();
        const bool ok = sink.send_reliable_notification(n);
        return ok && Clock::now() - start <= retained_delivery_budget;
    }

    static void swap_remove(std::vector<Subscriber>& list, std::size_t i) {
        if (i + 1 != list.size()) list[i] = std::move(list.back());
        list.pop_back();
    }

    std::shared_ptr<BackendEventActorCore> core_;
    std::string instance_id_;
    std::map<std::string, std::vector<Subscriber>> subscriptions_;
    std::map<std::string, RetainedChannel> retained_;
    std::uint64_t next_sequence_ = 1;
};

Outcome wait_reply(const std::shared_ptr<Reply>& reply) {
    const auto start = Clock::now();
    std::unique_lock lock(reply->m);
    if (!reply->cv.wait_for(lock, backend_event_reply_timeout, [&] { return reply->value.has_value(); })) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return std::unexpected("actor request timed out after " + std::to_string(ms) + " ms");
    }
    return *reply->value;
}

}  // namespace

// ------------------------------------------------------------ handle

struct BackendEventsHandle::Senders {
    std::shared_ptr<BackendEventActorCore> core;
    thread::Thread thread;

    ~Senders() {
        core->close();
        thread.join();  // on the actor thread itself (a sink held the last handle) this detaches
    }
};

namespace {

template <class Body>
Outcome request(BackendEventActorCore& core, std::string_view operation, Body body) {
    auto reply = std::make_shared<Reply>();
    auto queued = core.push(Command{CommandBody(std::move(body)), ReplySender(reply)});
    if (!queued) {
        log::debug("backend event actor request failed",
                   {{"actor", text_value(backend_events_actor_name)}, {"operation", text_value(operation)},
                    {"error", text_value(queued.error())}});
        return queued;
    }
    return wait_reply(reply);
}

}  // namespace

Outcome BackendEventsHandle::subscribe(std::shared_ptr<SubscriptionNotificationSink> subscriber,
                                       std::string channel) const {
    if (!senders_) return std::unexpected(std::string(actor_queue_disconnected));
    return request(*senders_->core, "subscribe", Subscribe{std::move(subscriber), std::move(channel)});
}

Outcome BackendEventsHandle::unsubscribe(std::string channel, std::uint64_t connection_id) const {
    if (!senders_) return std::unexpected(std::string(actor_queue_disconnected));
    return request(*senders_->core, "unsubscribe", Unsubscribe{std::move(channel), connection_id});
}

Outcome BackendEventsHandle::remove_conn(std::uint64_t connection_id) const {
    if (!senders_) return std::unexpected(std::string(actor_queue_disconnected));
    return request(*senders_->core, "remove_conn", RemoveConnection{connection_id});
}

Outcome BackendEventsHandle::broadcast(std::string channel, json::value payload) const {
    if (!senders_) return std::unexpected(std::string(actor_queue_disconnected));
    return request(*senders_->core, "broadcast", Broadcast{std::move(channel), std::move(payload)});
}

Outcome BackendEventsHandle::broadcast_and_flush(std::string channel, json::value payload) const {
    if (!senders_) return std::unexpected(std::string(actor_queue_disconnected));
    auto plan = std::make_shared<FlushPlan>();
    auto sent = request(*senders_->core, "broadcast_and_flush",
                        BroadcastAndFlush{std::move(channel), std::move(payload), plan});
    if (!sent) return sent;
    // The subscribers are waited for here, together, so that the actor goes
    // on serving everybody else meanwhile.
    const auto deadline = Clock::now() + flush_acknowledgement_budget;
    for (const auto& p : plan->pending) {
        if (p.ack->wait_until(deadline)) continue;
        // Not confirmed in time: the subscriber is dropped. A full queue only
        // loses this request's bookkeeping, which is fine: the flush is over.
        (void)senders_->core->push(Command{DropSubscriber{plan->channel, p.connection_id}, {}});
    }
    return {};
}

Outcome BackendEventsHandle::broadcast_retained(std::string channel, std::string key, json::value payload) const {
    if (!senders_) return std::unexpected(std::string(actor_queue_disconnected));
    return request(*senders_->core, "broadcast_retained",
                   BroadcastRetained{std::move(channel), std::move(key), std::move(payload)});
}

void BackendEventsHandle::try_broadcast(std::string channel, json::value payload) const {
    if (!senders_) return;
    if (!senders_->core->push(Command{TryBroadcast{std::move(channel), std::move(payload)}, {}})) {
        senders_->core->dropped_broadcasts.fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint64_t BackendEventsHandle::dropped_broadcast_count() const {
    return senders_ ? senders_->core->dropped_broadcasts.load(std::memory_order_relaxed) : 0;
}

std::map<std::string, std::uint64_t> BackendEventsHandle::notification_drop_counts() const {
    if (!senders_) return {};
    std::lock_guard lock(senders_->core->counts_mutex);
    return senders_->core->notification_drops;
}

std::map<std::string, std::uint64_t> BackendEventsHandle::subscriber_drop_counts() const {
    if (!senders_) return {};
    std::lock_guard lock(senders_->core->counts_mutex);
    return senders_->core->subscriber_drops;
}

std::expected<BackendEventsHandle, std::string> start_backend_event_actor(std::string daemon_instance_id) {
    if (daemon_instance_id.empty()) daemon_instance_id = std::string(unknown_daemon_instance);
    auto core = std::make_shared<BackendEventActorCore>();
    auto senders = std::make_shared<BackendEventsHandle::Senders>();
    senders->core = core;
    // The thread holds the core only, never a handle: it ends once the last
    // handle is gone and the queue is drained.
    auto t = thread::spawn("dovrel-backend-event-actor",
                           [core, id = std::move(daemon_instance_id)](std::stop_token) {
                               Actor(core, id).run();
                           });
    if (!t) {
        log::error("spawn backend event actor", {{"error", text_value(t.error().message())}});
        return std::unexpected(std::string("spawn backend event actor"));
    }
    senders->thread = std::move(*t);
    BackendEventsHandle handle;
    handle.senders_ = std::move(senders);
    return handle;
}

bool install_task_launch_event_listener(TaskLaunchEventListener listener) {
    std::lock_guard lock(task_launch_mutex);
    if (task_launch_listener) return false;
    task_launch_listener = std::move(listener);
    return true;
}

// ------------------------------------------------------------ notifications

json::value backend_event_params(std::string_view channel, const json::value& payload,
                                 const std::optional<RetainedMark>& retained) {
    json::object params;
    params["channel"] = text_value(channel);
    params["payload"] = payload;
    if (retained) {
        params["retained"] = json::object{{"daemonInstanceId", text_value(retained->daemon_instance_id)},
                                          {"key", text_value(retained->key)},
                                          {"sequence", retained->sequence}};
    }
    return params;
}

std::string serialize_backend_event(std::string_view channel, const json::value& payload,
                                    const std::optional<RetainedMark>& retained) {
    // The params members "channel" < "payload" < "retained" are already in
    // byte order; the payload's objects are sorted by the writer.
    std::string out = R"({"jsonrpc":"2.0","method":"backend.event","params":{"channel":)";
    json::write_string(out, channel);
    out += R"(,"payload":)";
    json::write_sorted(out, payload);
    if (retained) {
        out += R"(,"retained":{"daemonInstanceId":)";
        json::write_string(out, retained->daemon_instance_id);
        out += R"(,"key":)";
        json::write_string(out, retained->key);
        out += R"(,"sequence":)";
        out += std::to_string(retained->sequence);
        out += '}';
    }
    out += "}}";
    return out;
}

}  // namespace dovrel::daemon
