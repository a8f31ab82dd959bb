// `core.invoke`, `core.subscribe`, `core.unsubscribe` and the delivery of
// `core.event` notifications: the adapter's half that runs on an
// established session.

#include "core/daemon/core_api_invocation.hpp"

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "core/daemon/core_api_adapter.hpp"

#include <algorithm>
#include <exception>

namespace dovrel::daemon {
namespace {

using protocol::CoreFailure;
namespace tr = transport;

constexpr std::uint64_t unregistered_command_timeout_ms = 30000;

CoreFailure not_found_error() {
    return protocol::known_failure(command_not_found_message, protocol::CoreErrorCode::not_found,
                         protocol::CoreFailurePhase::validation);
}

CoreFailure permission_denied_error() {
    return protocol::known_failure(permission_denied_message, protocol::CoreErrorCode::permission_denied,
                         protocol::CoreFailurePhase::authorization);
}

bool has_all(const record::TextSet& required, const record::TextSet& granted) {
    return std::ranges::all_of(required, [&](const std::string& c) { return granted.contains(c); });
}

// Where one invocation's result, or the session's end, reaches the thread
// that waits for it.
struct InvocationWait {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<core_api::CoreCommandOutcome> result;
    bool woken = false;

    void finish(core_api::CoreCommandOutcome outcome) {
        {
            std::lock_guard lock(mutex);
            result = std::move(outcome);
        }
        cv.notify_all();
    }
    void wake() {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        cv.notify_all();
    }
};

// A command that throws while it runs: its effect is not known.
CoreFailure command_failed_unexpectedly(std::string_view what) {
    CoreFailure f = protocol::known_failure("command failed unexpectedly", protocol::CoreErrorCode::internal,
                                  protocol::CoreFailurePhase::execution);
    f.outcome = protocol::CoreOutcome::unknown;
    f.details = json::object{{"message", json::text_value(what)}};
    return f;
}

}  // namespace

// ------------------------------------------------------------ the pool

InvocationPool::InvocationPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

InvocationPool::~InvocationPool() {
    std::vector<thread::Thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
}

void InvocationPool::run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
        cv_.notify_one();
        return;
    }
    auto t = thread::spawn("core-api-invoke-" + std::to_string(threads_.size()),
                           [this](std::stop_token stop) { work(stop); });
    if (t) {
        threads_.push_back(std::move(*t));
    } else {
        // The task waits for a thread that exists; with none it never runs and
        // its invocation ends at its deadline.
        log::warn("core API invocation thread could not start",
                  {{"threads", threads_.size()}, {"error", json::text_value(t.error().message())}});
        cv_.notify_one();
    }
}

std::size_t InvocationPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void InvocationPool::work(std::stop_token) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, and everything queued has run
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

// ------------------------------------------------------------ replay

std::optional<std::vector<core_api::NetworkStatusHistoryEntry>> replay_network_status_events(
    const core_api::NetworkStatusHistory& history, const protocol::CoreCursor& cursor) {
    const std::uint64_t sequence = cursor.sequence.value;
    if (cursor.streamId != core_api::network_status_updated_event || cursor.epoch.value != history.epoch ||
        sequence > history.latest_sequence) {
        return std::nullopt;
    }
    if (sequence != history.latest_sequence) {
        // The next event must still be retained (sequence < latest, so + 1
        // cannot overflow).
        if (history.entries.empty() || sequence + 1 < history.entries.front().cursor.sequence.value)
            return std::nullopt;
    }
    std::vector<core_api::NetworkStatusHistoryEntry> replay;
    for (const auto& e : history.entries) {
        if (e.cursor.sequence.value > sequence) replay.push_back(e);
    }
    return replay;
}

json::value core_event_params(std::string_view subscription_id, const core_api::NetworkStatusHistoryEntry& entry) {
    protocol::CoreEventEnvelope envelope{
        .eventId = entry.eventId,
        .subscriptionId = std::string(subscription_id),
        .event = std::string(core_api::network_status_updated_event),
        .cursor = entry.cursor,
        .occurredAtMs = entry.occurredAtMs,
        .resourceScope = json::object(),
        .traceId = "event-trace-" + std::string(subscription_id),
        .payload = record::to_json(entry.snapshot),
    };
    return record::to_json(envelope);
}

// ------------------------------------------------------------ the adapter's session half

CoreApiAdapter::CoreApiAdapter(std::shared_ptr<const core_api::CoreCommandRegistry> registry, std::string schema_hash,
                               std::string policy_revision, core_api::NetworkStatusState& network_status)
    : registry_(std::move(registry)),
      schema_hash_(std::move(schema_hash)),
      policy_revision_(std::move(policy_revision)),
      network_status_(network_status),
      invocations_(std::make_unique<InvocationPool>()) {}

CoreApiAdapter::~CoreApiAdapter() {
    // Running invocations end now; the pool then waits for their commands.
    std::vector<std::shared_ptr<CoreSessionSignal>> signals;
    {
        std::lock_guard lock(sessions_mutex_);
        for (auto& [key, session] : sessions_) signals.push_back(session.cancellation);
    }
    for (auto& s : signals) s->fire();
    invocations_.reset();
}

CoreResponse CoreApiAdapter::invoke(const std::string& id, const core_api::CoreSessionContext& context,
                                    const protocol::CoreInvokeParams& params,
                                    std::chrono::steady_clock::time_point received,
                                    const std::shared_ptr<CoreSessionSignal>& cancellation) {
    const auto* command = registry_->command(params.command);
    std::uint64_t timeout_ms = command ? command->contract.defaultTimeoutMs : unregistered_command_timeout_ms;
    if (params.meta->timeoutMs && *params.meta->timeoutMs <= timeout_ms) timeout_ms = *params.meta->timeoutMs;
    const auto deadline = received + std::chrono::milliseconds(timeout_ms);

    if (!command) return core_failure(id, not_found_error());
    auto input = command->decoder(params.input);
    if (!input) return core_failure(id, input.error());
    if (!has_all(command->contract.requiredCapabilities, context.capabilities)) {
        return core_failure(id, permission_denied_error());
    }
    core_api::CoreInvocationContext invocation{context, deadline, cancellation->signal().child()};
    if (auto guard = core_api::check_execution_guard(invocation); !guard) return core_failure(id, guard.error());

    // The command runs on a pool thread; this thread waits for the first of
    // the session's end, the deadline and the result.
    auto wait = std::make_shared<InvocationWait>();
    const auto waker = cancellation->on_fire([wait] { wait->wake(); });
    invocations_->run([wait, handler = command->handler, invocation, box = std::move(*input)]() mutable {
        // An invocation that ended while its command waited for a thread
        // (its deadline, or its session) never starts the command.
        if (invocation.cancellation.is_cancelled()) {
            wait->finish(std::unexpected(core_api::request_cancelled_error()));
            return;
        }
        core_api::CoreCommandOutcome outcome;
        try {
            outcome = handler(std::move(invocation), std::move(box)).drive();
        } catch (const std::exception& e) {
            outcome = std::unexpected(command_failed_unexpectedly(e.what()));
        } catch (...) {
            outcome = std::unexpected(command_failed_unexpectedly("unknown exception"));
        }
        wait->finish(std::move(outcome));
    });
    std::optional<core_api::CoreCommandOutcome> result;
    {
        std::unique_lock lock(wait->mutex);
        wait->cv.wait_until(lock, deadline, [&] {
            return wait->result.has_value() || wait->woken || invocation.cancellation.is_cancelled();
        });
        result = std::move(wait->result);
    }
    cancellation->forget(waker);

    // When several are ready: cancellation, then the deadline, then the result.
    const auto outcome = command->contract.execution == core_api::CoreExecution::concurrent_read
                             ? protocol::CoreOutcome::known_failed
                             : protocol::CoreOutcome::unknown;
    if (invocation.cancellation.is_cancelled()) return core_failure(id, core_api::request_cancelled_error(outcome));
    if (std::chrono::steady_clock::now() >= deadline) {
        invocation.cancellation.cancel();
        return core_failure(id, core_api::deadline_exceeded_error(outcome));
    }
    if (!result) return core_failure(id, core_api::deadline_exceeded_error(outcome));  // not reached
    if (!*result) return core_failure(id, result->error());
    return core_success(id, std::move(**result));
}

CoreServeResult CoreApiAdapter::subscribe(const std::string& id, const CoreSessionKey& key,
                                          const core_api::CoreSessionContext& context,
                                          const protocol::CoreSubscribeParams& params) {
    const auto* event = registry_->event(params.event);
    if (!event) return {core_failure(id, not_found_error()), {}};
    if (!has_all(event->contract.requiredCapabilities, context.capabilities)) {
        return {core_failure(id, permission_denied_error()), {}};
    }
    std::vector<core_api::NetworkStatusHistoryEntry> replay;
    if (params.fromCursor) {
        auto events = replay_network_status_events(network_status_.history(), *params.fromCursor);
        if (!events) {
            return {core_failure(id, protocol::known_failure(resync_required_message, protocol::CoreErrorCode::resync_required,
                                                   protocol::CoreFailurePhase::transport, true)),
                    {}};
        }
        replay = std::move(*events);
    }
    std::string subscription_id = uuid::v7();
    {
        std::lock_guard sessions(sessions_mutex_);
        if (!established_locked(key)) {
            return {core_failure(id, negotiation_required_error(protocol_version(), schema_hash_)), {}};
        }
        std::lock_guard subscriptions(subscriptions_mutex_);
        auto& count = subscription_counts_[key];
        if (count >= max_subscriptions_per_session) return {core_failure(id, subscription_limit_error()), {}};
        if (subscriptions_.insert_or_assign(subscription_id, CoreSubscription{params.event, key}).second) ++count;
    }
    CoreServeResult served;
    for (const auto& entry : replay) {
        served.notifications.emplace_back(
            key, CoreNotification{std::string(core_event_method), core_event_params(subscription_id, entry)});
    }
    protocol::CoreSubscribeResult result{std::move(subscription_id), params.fromCursor};
    served.response = core_success(id, record::to_json(result));
    return served;
}

CoreResponse CoreApiAdapter::unsubscribe(const std::string& id, const CoreSessionKey& key,
                                         const protocol::CoreUnsubscribeParams& params) {
    bool removed = false;
    {
        std::lock_guard lock(subscriptions_mutex_);
        auto it = subscriptions_.find(params.subscriptionId);
        if (it != subscriptions_.end() && it->second.owner == key) {
            subscriptions_.erase(it);
            forget_subscription_locked(key);
            removed = true;
        }
    }
    return core_success(id, record::to_json(protocol::CoreUnsubscribeResult{removed}));
}

void CoreApiAdapter::forget_subscription_locked(const CoreSessionKey& key) {
    auto it = subscription_counts_.find(key);
    if (it != subscription_counts_.end() && --it->second == 0) subscription_counts_.erase(it);
}

std::vector<std::pair<std::string, CoreSubscription>> CoreApiAdapter::subscriptions() const {
    std::lock_guard lock(subscriptions_mutex_);
    return {subscriptions_.begin(), subscriptions_.end()};
}

// ------------------------------------------------------------ notifications

std::vector<OwnedNotification> CoreApiAdapter::live_event_notifications(
    const core_api::NetworkStatusHistoryEntry& entry) const {
    std::vector<OwnedNotification> out;
    std::lock_guard lock(subscriptions_mutex_);
    for (const auto& [subscription_id, subscription] : subscriptions_) {
        if (subscription.event != core_api::network_status_updated_event) continue;
        out.emplace_back(subscription.owner,
                         CoreNotification{std::string(core_event_method), core_event_params(subscription_id, entry)});
    }
    return out;
}

void CoreApiAdapter::deliver_core_notifications(const std::vector<OwnedNotification>& notifications) {
    for (const auto& [owner, notification] : notifications) {
        if (owner.kind != CoreSessionKey::Kind::local) continue;
        tr::ConnectionWriter writer;
        {
            std::lock_guard lock(sinks_mutex_);
            auto it = sinks_.find(owner.connection_id);
            if (it == sinks_.end()) continue;
            writer = it->second;
        }
        auto line = std::make_shared<std::string>();
        tr::serialize_notification(*line, notification.method, notification.params);
        tr::SerializedNotification queued{notification.method, std::nullopt, std::move(line)};
        if (!tr::queue_notification(writer, std::move(queued))) {
            log::debug("core API notification not queued",
                       {{"connId", owner.connection_id}, {"method", json::text_value(notification.method)}});
        }
    }
}

void CoreApiAdapter::deliver_network_status(const core_api::NetworkStatusHistoryEntry& entry) {
    deliver_core_notifications(live_event_notifications(entry));
}

void CoreApiAdapter::deliver_network_status(const CoreNetworkStatusBridgeRecord& record) {
    if (auto entry = network_status_.find_entry(record.eventId)) {
        deliver_network_status(*entry);
        return;
    }
    // The entry has already left the history: the record carries the same.
    auto number = [](const std::string& s) { return protocol::parse_canonical_decimal(s).value_or(0); };
    auto unsigned_ms = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
    core_api::NetworkStatusHistoryEntry entry{
        .eventId = record.eventId,
        .cursor = protocol::CoreCursor{.streamId = record.cursor.streamId,
                                       .epoch = {number(record.cursor.epoch)},
                                       .sequence = {number(record.cursor.sequence)}},
        .occurredAtMs = unsigned_ms(record.occurredAtMs),
        .snapshot = core_api::NetworkStatusSnapshot{.status = record.snapshot.status,
                                                    .online = record.snapshot.online,
                                                    .reason = record.snapshot.reason,
                                                    .checkedAt = unsigned_ms(record.snapshot.checkedAt),
                                                    .updatedAt = unsigned_ms(record.snapshot.updatedAt)},
    };
    deliver_network_status(entry);
}

}  // namespace dovrel::daemon
