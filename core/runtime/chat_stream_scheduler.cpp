#include "core/runtime/chat_stream_scheduler.hpp"

#include "base/log.hpp"

#include <boost/json/string_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace dovrel::runtime::chat_stream {

std::string baseline_too_large_message() {
    return fmt::format("chat runtime baseline exceeds {} bytes", max_baseline_bytes);
}

namespace {

using Work = ChatDeltaScheduler::Work;

boost::json::value text(std::string_view s) { return boost::json::string_view(s.data(), s.size()); }

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t saturating_inc(std::uint64_t a) { return a == std::numeric_limits<std::uint64_t>::max() ? a : a + 1; }

// What a baseline frame costs the subscription's credit.
std::uint64_t baseline_charge(const std::string& frame) { return saturating_sub(frame.size(), frame_header_bytes); }

std::uint64_t free_connection_credit(const ChatStreamShared& shared) {
    const auto& writer = shared.state.writer;
    if (!writer || !writer->writer) return 0;
    return saturating_sub(shared.connection_credit.load(), writer->writer->bytes_in_flight());
}

void count_written(ChatStreamShared& shared, std::uint64_t bytes, std::uint64_t cost) {
    shared.frames_written.fetch_add(1, std::memory_order_relaxed);
    shared.bytes_written.fetch_add(bytes, std::memory_order_relaxed);
    if (cost) shared.cost_written.fetch_add(cost, std::memory_order_relaxed);
}

void forget_queued(ChatStreamState& state, const std::string& key) {
    if (state.queued_keys.erase(key)) state.queued_batches = saturating_sub(state.queued_batches, 1);
}

// Drops a runtime's queued deltas (a baseline supersedes them).
void drop_queued_deltas(ChatStreamState& state, const std::string& runtime_id) {
    for (auto& work : state.scheduler.remove_owner(runtime_id)) forget_queued(state, work.payload.batch.key);
}

Work make_work(ChatStreamState& state, ChatDeltaBatch batch, Clock::time_point queued_at) {
    ResourceOwnerMetadata owner = batch.owner;
    owner.focus_key.reset();  // a chat runtime is never "focused"
    Work work;
    work.owner_id = batch.runtime_id;
    work.priority_class = classify(state.scheduler.active_context(), owner);
    work.metadata = std::move(owner);
    work.kind = WorkKind::ChatDelta;
    work.cost = std::max<std::uint64_t>(batch.frame.size(), 1);
    work.payload = QueuedChatDelta{std::move(batch), queued_at};
    return work;
}

std::expected<void, ScheduleRejection> record_queued(ChatStreamState& state, const std::string& key,
                                                     std::expected<void, ScheduleRejection> result) {
    if (!result) {
        state.rejected_enqueues = saturating_inc(state.rejected_enqueues);
        return result;
    }
    state.queued_keys.insert(key);
    state.queued_batches = saturating_inc(state.queued_batches);
    return result;
}

// ---- step 3: publish the pending deltas that have waited out the coalescing delay

void publish_due_deltas(ChatStreamState& state, ChatStreamServerPort& server, Clock::time_point now) {
    std::vector<std::pair<Clock::time_point, std::string>> due;
    for (const auto& [runtime_id, pending] : state.pending_deltas) {
        if (now >= pending.since && now - pending.since >= state.coalescing_delay) due.emplace_back(pending.since, runtime_id);
    }
    std::sort(due.begin(), due.end());
    for (auto& [since, runtime_id] : due) {
        auto node = state.pending_deltas.extract(runtime_id);
        auto published = server.publish_delta_batch(state, runtime_id, std::move(node.mapped().deltas), now);
        if (!published) {
            log::warn("chat delta batch could not be published",
                      {{"runtime_id", text(runtime_id)}, {"error", text(published.error())}});
            server.mark_runtime_for_resync(state, runtime_id, ResyncReason::publish_failed);
        }
    }
}

// ---- step 4: registry chunks; false when a chunk does not fit

bool write_registry_chunks(ChatStreamShared& shared) {
    auto& state = shared.state;
    while (state.writer && state.writer->writer && state.registry_subscription_writer == state.writer->generation &&
           !state.registry_chunks.empty()) {
        const std::uint64_t length = state.registry_chunks.front().size();
        if (!state.writer->writer->try_send(state.registry_chunks.front())) return false;
        state.registry_chunks.pop_front();
        count_written(shared, length, 0);
    }
    return true;
}

// ---- step 5: ready baselines

enum class Step { nothing, acted, blocked };

Step write_ready_baseline(ChatStreamShared& shared, ChatStreamServerPort& server, Clock::time_point now) {
    auto& state = shared.state;
    auto chosen = state.pending_baselines.end();
    for (auto it = state.pending_baselines.begin(); it != state.pending_baselines.end(); ++it) {
        const auto& pending = it->second;
        if (!pending.ready) continue;
        auto sub = state.subscriptions.find(it->first);
        const bool eligible = sub == state.subscriptions.end() ||
                              sub->second.generation != pending.subscription_generation ||
                              sub->second.credit >= baseline_charge(pending.ready->frame);
        // Ties on the ordering number go to the smaller runtime id (map order).
        if (eligible && (chosen == state.pending_baselines.end() || pending.order < chosen->second.order)) chosen = it;
    }
    if (chosen == state.pending_baselines.end()) return Step::nothing;

    const std::string runtime_id = chosen->first;
    auto sub = state.subscriptions.find(runtime_id);
    if (sub == state.subscriptions.end()) {
        state.pending_baselines.erase(chosen);
        drop_queued_deltas(state, runtime_id);
        return Step::acted;
    }
    if (sub->second.generation != chosen->second.subscription_generation) {
        state.pending_baselines.erase(chosen);
        return Step::acted;
    }
    if (!state.writer || !state.writer->writer) return Step::blocked;

    EncodedBaseline& baseline = *chosen->second.ready;
    const std::uint64_t length = baseline.frame.size();
    const std::uint64_t charge = baseline_charge(baseline.frame);
    const std::uint64_t revision = baseline.revision;
    // A refused frame keeps its place; the pass waits for credit rather than
    // letting deltas overtake the baseline.
    if (!state.writer->writer->try_send(baseline.frame)) return Step::blocked;
    count_written(shared, length, 0);
    state.pending_baselines.erase(chosen);

    auto& subscription = sub->second;
    subscription.credit = saturating_sub(subscription.credit, charge);
    subscription.active = true;
    subscription.delivered_revision = revision;
    drop_queued_deltas(state, runtime_id);

    // Replay what was published after the baseline's revision, oldest first.
    if (auto retained = state.retained.find(runtime_id); retained != state.retained.end()) {
        for (const auto& batch : retained->second) {
            if (batch.last_revision <= revision) continue;
            if (!enqueue_chat_delta(state, batch, now)) {
                server.mark_runtime_for_resync(state, runtime_id, ResyncReason::delivery_failed);
                break;
            }
        }
    }
    return Step::acted;
}

// ---- step 6: acquire a baseline from the runtime registry

enum class Acquire { none, done, stopped };

std::expected<EncodedBaseline, std::string> read_and_encode(ChatStreamServerPort& server,
                                                            ChatRuntimeRegistryPort& registry,
                                                            const std::string& runtime_id) {
    auto baseline = registry.read_runtime_baseline(runtime_id);
    if (!baseline) return std::unexpected(std::string(baseline_unavailable));
    if (baseline->runtime_id != runtime_id) return std::unexpected(std::string(baseline_identity_changed));
    auto frame = server.encode_baseline(*baseline);
    if (!frame) return std::unexpected(std::string(baseline_encode_failed_prefix) + frame.error());
    if (baseline_charge(*frame) > max_baseline_bytes) return std::unexpected(baseline_too_large_message());
    return EncodedBaseline{std::move(*frame), baseline->revision};
}

Acquire acquire_baseline(ChatStreamShared& shared, ChatStreamServerPort& server, ChatRuntimeRegistryPort& registry,
                         std::unique_lock<std::mutex>& lock) {
    auto& state = shared.state;
    if (!state.writer || !state.writer->writer) return Acquire::none;
    if (free_connection_credit(shared) < baseline_connection_credit) return Acquire::none;

    auto chosen = state.pending_baselines.end();
    for (auto it = state.pending_baselines.begin(); it != state.pending_baselines.end(); ++it) {
        const auto& pending = it->second;
        if (pending.acquiring || pending.ready) continue;
        auto sub = state.subscriptions.find(it->first);
        if (sub == state.subscriptions.end() || sub->second.generation != pending.subscription_generation ||
            sub->second.credit < baseline_subscription_credit) {
            continue;
        }
        if (chosen == state.pending_baselines.end() || pending.order < chosen->second.order) chosen = it;
    }
    if (chosen == state.pending_baselines.end()) return Acquire::none;

    const std::string runtime_id = chosen->first;
    const std::uint64_t generation = chosen->second.subscription_generation;
    const std::uint64_t writer_generation = state.writer->generation;
    chosen->second.acquiring = true;

    lock.unlock();
    auto result = read_and_encode(server, registry, runtime_id);
    lock.lock();
    if (shared.stopping.load()) return Acquire::stopped;

    if (!result) log::warn(result.error(), {{"runtime_id", text(runtime_id)}});
    auto it = state.pending_baselines.find(runtime_id);
    if (it == state.pending_baselines.end() || it->second.subscription_generation != generation) return Acquire::done;
    auto& pending = it->second;
    const bool same_writer = state.writer && state.writer->generation == writer_generation;
    if (!same_writer) {
        // Made for a writer that is gone: discard it, but let the baseline be
        // acquired again for the writer attached now.
        pending.acquiring = false;
        return Acquire::done;
    }
    if (!result) {
        state.pending_baselines.erase(it);
        return Acquire::done;
    }
    pending.acquiring = false;
    pending.ready = std::move(*result);
    return Acquire::done;
}

// ---- step 7: deltas

enum class Delta { sent, idle };

Delta write_delta(ChatStreamShared& shared, ChatStreamServerPort& server, Clock::time_point now) {
    auto& state = shared.state;
    if (!state.writer || !state.writer->writer) return Delta::idle;
    const std::uint64_t free = free_connection_credit(shared);
    if (free < delta_reserved_credit + 1) return Delta::idle;
    const std::uint64_t budget = free - delta_reserved_credit;

    auto work = state.scheduler.select_next([&](const Work& w) -> std::uint64_t {
        auto sub = state.subscriptions.find(w.owner_id);
        if (sub == state.subscriptions.end() || !sub->second.active) return 0;
        return std::min(budget, sub->second.credit);
    });
    if (!work) return Delta::idle;

    const std::string key = work->payload.batch.key;
    forget_queued(state, key);
    const std::uint64_t length = work->payload.batch.frame.size();
    if (!state.writer->writer->try_send(work->payload.batch.frame)) {
        // Back at the front of its runtime's queue, so its later batches
        // cannot overtake it; the subscription was not charged.
        const std::string runtime_id = work->owner_id;
        if (!record_queued(state, key, state.scheduler.requeue_front(std::move(*work)))) {
            server.mark_runtime_for_resync(state, runtime_id, ResyncReason::delivery_failed);
        }
        return Delta::idle;
    }

    const std::uint64_t cost = work->cost;
    if (auto sub = state.subscriptions.find(work->owner_id); sub != state.subscriptions.end()) {
        sub->second.credit = saturating_sub(sub->second.credit, cost);
        sub->second.delivered_revision = std::max(sub->second.delivered_revision, work->payload.batch.last_revision);
    }
    auto& stats = state.class_stats[static_cast<std::size_t>(work->priority_class)];
    stats.bytes_delivered += cost;
    if (now > work->payload.queued_at) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - work->payload.queued_at).count();
        stats.longest_wait_ms = std::max<std::uint64_t>(stats.longest_wait_ms, static_cast<std::uint64_t>(waited));
    }
    count_written(shared, length, cost);
    return Delta::sent;
}

}  // namespace

std::expected<void, ScheduleRejection> enqueue_chat_delta(ChatStreamState& state, ChatDeltaBatch batch,
                                                          Clock::time_point now) {
    if (state.queued_keys.contains(batch.key)) return {};
    std::string key = batch.key;
    return record_queued(state, key, state.scheduler.enqueue(make_work(state, std::move(batch), now)));
}

void apply_active_context(ChatStreamShared& shared, SchedulerActiveContext context) {
    {
        std::lock_guard lock(shared.mutex);
        shared.state.scheduler.reclassify_work(std::move(context));
    }
    shared.notify();
}

PassEnd run_delivery_pass(ChatStreamShared& shared, ChatStreamServerPort& server, ChatRuntimeRegistryPort& registry,
                          std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    if (shared.stopping.load()) return PassEnd::stopped;
    publish_due_deltas(shared.state, server, now);
    for (;;) {
        if (!write_registry_chunks(shared)) return PassEnd::idle;
        switch (write_ready_baseline(shared, server, now)) {
            case Step::acted: continue;
            case Step::blocked: return PassEnd::idle;
            case Step::nothing: break;
        }
        switch (acquire_baseline(shared, server, registry, lock)) {
            case Acquire::stopped: return PassEnd::stopped;
            case Acquire::done: continue;
            case Acquire::none: break;
        }
        if (write_delta(shared, server, now) == Delta::idle) return PassEnd::idle;
    }
}

ChatStreamScheduler& ChatStreamScheduler::operator=(ChatStreamScheduler&& other) noexcept {
    if (this != &other) {
        stop();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ChatStreamScheduler::~ChatStreamScheduler() { stop(); }

void ChatStreamScheduler::stop() {
    if (shared_) shared_->stop();
    thread_.join();
}

std::expected<ChatStreamScheduler, TextError> ChatStreamScheduler::start(
    std::shared_ptr<ChatStreamShared> shared, std::shared_ptr<ChatStreamServerPort> server,
    std::shared_ptr<ChatRuntimeRegistryPort> registry) {
    auto body = [shared, server = std::move(server), registry = std::move(registry)](std::stop_token) {
        std::unique_lock lock(shared->mutex);
        while (run_delivery_pass(*shared, *server, *registry, lock, Clock::now()) != PassEnd::stopped) {
            shared->wakeup.wait_for(lock, shared->idle_wait);
        }
    };
    auto thread = thread::spawn(std::string(scheduler_thread_name), std::move(body));
    if (!thread) return text_error(std::string(spawn_failure_prefix) + thread.error().message());
    ChatStreamScheduler scheduler;
    scheduler.shared_ = std::move(shared);
    scheduler.thread_ = std::move(*thread);
    return scheduler;
}

}  // namespace dovrel::runtime::chat_stream
