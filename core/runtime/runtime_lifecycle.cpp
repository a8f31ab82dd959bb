#include "core/runtime/runtime_lifecycle.hpp"

#include <limits>

namespace dovrel::runtime::runtime_lifecycle {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t next(std::uint64_t v) { return saturating_add(v, 1); }

}  // namespace

RuntimeLifecycleState::RuntimeLifecycleState(Settings settings) : settings_(std::move(settings)) {}

std::uint64_t RuntimeLifecycleState::now() const {
    if (settings_.now_ms) return settings_.now_ms();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

bool RuntimeLifecycleState::register_runtime(std::string_view key, bool task_runtime, ActivityState state) {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return false;
    auto it = registrations_.find(key);
    if (it == registrations_.end()) {
        if (registrations_.size() >= max_registrations) return false;
        it = registrations_.emplace(std::string(key), RuntimeRegistration{}).first;
        it->second.last_activity_ms = now();
    }
    it->second.task_runtime = task_runtime;
    it->second.state = state;
    return true;
}

void RuntimeLifecycleState::shutdown() {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
}

bool RuntimeLifecycleState::has_live_idle_deadline_locked(std::string_view key, const RuntimeRegistration& r) const {
    if (r.state != ActivityState::active) return false;
    // The heap cannot be walked; copy it (it is bounded).
    auto copy = heap_;
    while (!copy.empty()) {
        const auto& d = copy.top();
        if (d.runtime_key == key && d.kind != DeadlineKind::lease && d.generation == r.generation) return true;
        copy.pop();
    }
    return false;
}

void RuntimeLifecycleState::schedule_locked(ScheduledDeadline deadline) {
    if (heap_.size() >= max_scheduled_deadlines) {
        // Drop the stale deadlines first; refuse when all are current.
        std::vector<ScheduledDeadline> kept;
        while (!heap_.empty()) {
            auto d = heap_.top();
            heap_.pop();
            auto it = registrations_.find(d.runtime_key);
            if (it == registrations_.end()) continue;
            if (d.kind != DeadlineKind::lease && d.generation != it->second.generation) continue;
            if (d.kind == DeadlineKind::lease && !it->second.viewers.contains(d.viewer_id)) continue;
            kept.push_back(std::move(d));
        }
        for (auto& d : kept) heap_.push(std::move(d));
        if (heap_.size() >= max_scheduled_deadlines) return;
    }
    sequence_ = next(sequence_);
    deadline.sequence = sequence_;
    scheduled_ = next(scheduled_);
    heap_.push(std::move(deadline));
}

void RuntimeLifecycleState::set_visibility_lease(std::string_view key, std::string_view viewer, bool visible) {
    {
        std::lock_guard lock(mutex_);
        if (shutting_down_) return;
        auto it = registrations_.find(key);
        if (it == registrations_.end()) return;
        auto& r = it->second;
        const bool suspended = r.state == ActivityState::suspended;
        if (visible) {
            const bool had_idle = has_live_idle_deadline_locked(key, r);
            const bool held = r.viewers.contains(viewer);
            if (!held && r.viewers.size() >= max_viewers_per_runtime) return;
            r.viewers.emplace(viewer);
            auto& count = r.lease_counts[std::string(viewer)];
            count = next(count);
            if (!suspended) r.generation = next(r.generation);
            const auto expiry = saturating_add(now(), static_cast<std::uint64_t>(settings_.lease_ttl.count()));
            if (had_idle && !suspended) cancelled_idle_ = next(cancelled_idle_);
            if (held) renewed_ = next(renewed_);
            schedule_locked(ScheduledDeadline{std::string(key), std::string(viewer), expiry, DeadlineKind::lease, count, 0});
            if (suspended) resume_.emplace(key);
        } else {
            auto seen = r.viewers.find(viewer);
            const bool present = seen != r.viewers.end();
            if (present) r.viewers.erase(seen);
            if (auto c = r.lease_counts.find(viewer); c != r.lease_counts.end()) r.lease_counts.erase(c);
            if (!present) return;
            if (r.viewers.empty() && r.state == ActivityState::active) {
                r.generation = next(r.generation);
                const auto idle = r.task_runtime ? settings_.task_idle : settings_.default_idle;
                schedule_locked(ScheduledDeadline{std::string(key), "",
                                                  saturating_add(r.last_activity_ms, static_cast<std::uint64_t>(idle.count())),
                                                  r.task_runtime ? DeadlineKind::task_idle : DeadlineKind::default_idle,
                                                  r.generation, 0});
            } else if (!r.viewers.empty()) {
                return;
            }
        }
    }
    if (settings_.wake) settings_.wake();
}

std::optional<std::uint64_t> RuntimeLifecycleState::live_idle_deadline(std::string_view key,
                                                                       const ScheduledDeadline& deadline) const {
    std::lock_guard lock(mutex_);
    if (deadline.runtime_key != key || deadline.kind == DeadlineKind::lease) return std::nullopt;
    auto it = registrations_.find(key);
    if (it == registrations_.end() || it->second.state != ActivityState::active) return std::nullopt;
    if (deadline.generation != it->second.generation) return std::nullopt;
    return deadline.due_ms;
}

std::optional<RuntimeRegistration> RuntimeLifecycleState::registration(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(key);
    if (it == registrations_.end()) return std::nullopt;
    return it->second;
}

std::vector<ScheduledDeadline> RuntimeLifecycleState::deadlines() const {
    std::lock_guard lock(mutex_);
    std::vector<ScheduledDeadline> out;
    auto copy = heap_;
    while (!copy.empty()) {
        out.push_back(copy.top());
        copy.pop();
    }
    return out;
}

std::set<std::string, std::less<>> RuntimeLifecycleState::resume_set() const {
    std::lock_guard lock(mutex_);
    return resume_;
}

std::uint64_t RuntimeLifecycleState::cancelled_idle_deadlines() const {
    std::lock_guard lock(mutex_);
    return cancelled_idle_;
}

std::uint64_t RuntimeLifecycleState::renewed_leases() const {
    std::lock_guard lock(mutex_);
    return renewed_;
}

}  // namespace dovrel::runtime::runtime_lifecycle
