#include "core/daemon/terminal_lifecycle.hpp"

#include "base/log.hpp"
#include "core/daemon/health.hpp"
#include "core/daemon/transport.hpp"

#include <algorithm>
#include <limits>

namespace dovrel::daemon {

namespace {

void saturating_increment(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

}  // namespace

std::string_view lifecycle_state_name(TerminalLifecycleState state) {
    switch (state) {
        case TerminalLifecycleState::starting: return "starting";
        case TerminalLifecycleState::running: return "running";
        case TerminalLifecycleState::closing: return "closing";
        case TerminalLifecycleState::exited: return "exited";
        case TerminalLifecycleState::retained_output: return "retainedOutput";
        case TerminalLifecycleState::disposed: return "disposed";
    }
    return "disposed";
}

json::value lifecycle_record_json(const TerminalLifecycleRecord& r) {
    json::object o;
    o["errorCode"] = r.error_code ? json::text_value(*r.error_code) : json::value(nullptr);
    o["exitCode"] = r.exit_code ? json::value(*r.exit_code) : json::value(nullptr);
    o["finalOutputSeq"] = r.final_output_seq ? json::value(*r.final_output_seq) : json::value(nullptr);
    o["lifecycleSeq"] = r.lifecycle_seq;
    if (r.scrollback_lines) o["scrollbackLines"] = *r.scrollback_lines;
    o["sessionId"] = json::text_value(r.session_id);
    o["state"] = json::text_value(lifecycle_state_name(r.state));
    return o;
}

json::value lifecycle_snapshot_json(const TerminalLifecycleSnapshot& s) {
    json::array sessions;
    for (const auto& r : s.sessions) sessions.push_back(lifecycle_record_json(r));
    json::object o;
    o["daemonInstanceId"] = json::text_value(s.daemon_instance_id);
    o["sessions"] = std::move(sessions);
    o["throughSeq"] = s.through_seq;
    return o;
}

TerminalLifecycleJournal::TerminalLifecycleJournal(std::string daemon_instance_id, std::size_t tombstone_limit)
    : daemon_instance_id_(std::move(daemon_instance_id)), tombstone_limit_(std::max<std::size_t>(tombstone_limit, 1)) {}

TerminalLifecycleSnapshot TerminalLifecycleJournal::snapshot_locked() {
    saturating_increment(counters_.snapshots_served);
    TerminalLifecycleSnapshot s;
    s.daemon_instance_id = daemon_instance_id_;
    s.through_seq = cursor_;
    s.sessions.reserve(records_.size() - tombstones_);
    for (const auto& [id, r] : records_) {
        if (r.state != TerminalLifecycleState::disposed) s.sessions.push_back(r);
    }
    return s;
}

TerminalLifecycleSnapshot TerminalLifecycleJournal::snapshot() {
    std::lock_guard lock(mutex_);
    auto s = snapshot_locked();
    publish_counters_locked();
    return s;
}

std::expected<LifecycleSubscription, std::string> TerminalLifecycleJournal::subscribe(
    std::uint64_t connection_id, LifecycleConnection connection, const std::optional<std::string>& instance,
    std::uint64_t after_seq) {
    std::lock_guard lock(mutex_);
    if (after_seq > cursor_) {
        return std::unexpected("terminal lifecycle cursor " + std::to_string(after_seq) + " exceeds daemon cursor " +
                               std::to_string(cursor_));
    }
    const bool same_instance = instance && *instance == daemon_instance_id_;
    const bool requires_snapshot = !(same_instance && after_seq == cursor_);
    if (requires_snapshot) {
        saturating_increment(counters_.snapshot_required);
        if (same_instance && after_seq < cursor_) saturating_increment(counters_.behind_cursor);
    }
    subscribers_.insert_or_assign(connection_id, Subscriber{std::move(connection), same_instance ? after_seq : 0});
    publish_counters_locked();
    return LifecycleSubscription{requires_snapshot, cursor_, daemon_instance_id_};
}

std::expected<void, std::string> TerminalLifecycleJournal::acknowledge(std::uint64_t connection_id,
                                                                       std::string_view instance,
                                                                       std::uint64_t through_seq) {
    std::lock_guard lock(mutex_);
    if (instance != daemon_instance_id_) return std::unexpected(std::string("terminal lifecycle daemon instance changed"));
    if (through_seq > cursor_) {
        return std::unexpected("terminal lifecycle ACK " + std::to_string(through_seq) + " exceeds daemon cursor " +
                               std::to_string(cursor_));
    }
    auto it = subscribers_.find(connection_id);
    if (it == subscribers_.end()) return std::unexpected(std::string("terminal lifecycle connection is not subscribed"));
    it->second.acknowledged = std::max(it->second.acknowledged, through_seq);
    prune_locked();
    publish_counters_locked();
    return {};
}

bool TerminalLifecycleJournal::unsubscribe(std::uint64_t connection_id) {
    std::lock_guard lock(mutex_);
    const bool removed = subscribers_.erase(connection_id) > 0;
    prune_locked();
    publish_counters_locked();
    return removed;
}

std::expected<void, std::string> TerminalLifecycleJournal::register_sink(const std::string& subscriber_id,
                                                                         LifecycleSink sink) {
    auto first = subscriber_id.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos || !sink) {
        return std::unexpected(std::string("terminal lifecycle subscriber ID is required"));
    }
    std::lock_guard lock(mutex_);
    auto snap = snapshot_locked();
    if (auto r = sink(LifecycleSinkEvent(std::move(snap))); !r) return std::unexpected(r.error());
    sinks_.insert_or_assign(subscriber_id, std::move(sink));
    return {};
}

void TerminalLifecycleJournal::remove_sink(const std::string& subscriber_id) {
    std::lock_guard lock(mutex_);
    sinks_.erase(subscriber_id);
}

TerminalLifecycleRecord TerminalLifecycleJournal::record(TerminalLifecycleRecord transition) {
    std::lock_guard lock(mutex_);
    return record_locked(std::move(transition));
}

std::optional<TerminalLifecycleRecord> TerminalLifecycleJournal::record_exit(const std::string& session_id,
                                                                             std::optional<std::int32_t> exit_code,
                                                                             std::optional<std::uint64_t> final_output_seq) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(session_id);
    if (it == records_.end() || it->second.state == TerminalLifecycleState::disposed) return std::nullopt;
    TerminalLifecycleRecord next = it->second;
    next.state = TerminalLifecycleState::exited;
    if (exit_code) next.exit_code = exit_code;
    if (final_output_seq) next.final_output_seq = final_output_seq;
    const auto& cur = it->second;
    if (cur.state == next.state && cur.exit_code == next.exit_code && cur.final_output_seq == next.final_output_seq) {
        return std::nullopt;
    }
    return record_locked(std::move(next));
}

TerminalLifecycleRecord TerminalLifecycleJournal::record_locked(TerminalLifecycleRecord transition) {
    transition.lifecycle_seq = ++cursor_;
    auto [it, inserted] = records_.try_emplace(transition.session_id, transition);
    if (!inserted) {
        if (it->second.state == TerminalLifecycleState::disposed) --tombstones_;
        it->second = transition;
    }
    if (transition.state == TerminalLifecycleState::disposed) ++tombstones_;

    // Fan-out under the lock fixes the order on every connection.
    std::string text;
    transport::serialize_notification(text, terminal_lifecycle_method, lifecycle_record_json(transition));
    auto shared = std::make_shared<const std::string>(std::move(text));
    for (auto s = subscribers_.begin(); s != subscribers_.end();) {
        auto next = std::next(s);
        if (!s->second.connection.send || !s->second.connection.send(shared)) {
            log::warn("terminal lifecycle subscriber refused a notification; its connection is closed",
                      {{"connection_id", s->first}, {"lifecycle_seq", transition.lifecycle_seq}});
            drop_subscriber_locked(s);
        }
        s = next;
    }
    for (auto k = sinks_.begin(); k != sinks_.end();) {
        auto next = std::next(k);
        if (auto r = k->second(LifecycleSinkEvent(transition)); !r) {
            log::warn("terminal lifecycle sink ended", {{"subscriber_id", json::text_value(k->first)},
                                                        {"error", json::text_value(r.error())}});
            sinks_.erase(k);
        }
        k = next;
    }
    prune_locked();
    // Too many tombstones wait: the subscribers that hold them back longest go.
    while (tombstones_ > tombstone_limit_ && !subscribers_.empty()) {
        auto laggard = std::min_element(subscribers_.begin(), subscribers_.end(), [](const auto& a, const auto& b) {
            return a.second.acknowledged < b.second.acknowledged;
        });
        log::warn("terminal lifecycle subscriber holds too many tombstones; its connection is closed",
                  {{"connection_id", laggard->first}, {"acknowledged", laggard->second.acknowledged}});
        drop_subscriber_locked(laggard);
        prune_locked();
    }
    publish_counters_locked();
    return transition;
}

std::optional<TerminalLifecycleState> TerminalLifecycleJournal::state_of(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(session_id);
    if (it == records_.end()) return std::nullopt;
    return it->second.state;
}

std::optional<TerminalLifecycleRecord> TerminalLifecycleJournal::record_of(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(session_id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void TerminalLifecycleJournal::drop_subscriber_locked(std::map<std::uint64_t, Subscriber>::iterator it) {
    auto close = std::move(it->second.connection.close);
    subscribers_.erase(it);
    saturating_increment(counters_.dropped_subscribers);
    if (close) close();
}

void TerminalLifecycleJournal::prune_locked() {
    if (tombstones_ == 0) return;
    std::uint64_t watermark = cursor_;
    for (const auto& [id, s] : subscribers_) watermark = std::min(watermark, s.acknowledged);
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->second.state == TerminalLifecycleState::disposed && it->second.lifecycle_seq <= watermark) {
            it = records_.erase(it);
            --tombstones_;
        } else {
            ++it;
        }
    }
}

LifecycleCounters TerminalLifecycleJournal::counters() const {
    std::lock_guard lock(mutex_);
    auto c = counters_;
    c.cursor = cursor_;
    c.subscribers = subscribers_.size();
    c.records = records_.size();
    c.tombstones = tombstones_;
    return c;
}

void TerminalLifecycleJournal::publish_counters_locked() const {
    TerminalLifecycleCounters h;
    h.lifecycleSeq = cursor_;
    h.snapshotCount = counters_.snapshots_served;
    h.forcedReconciliations = counters_.snapshot_required;
    h.gaps = counters_.behind_cursor;
    h.subscriberCount = subscribers_.size();
    terminal_lifecycle_counters().store(h);
}

}  // namespace dovrel::daemon
