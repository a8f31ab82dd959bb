#pragma once
// Visibility leases of the runtime lifecycle: while the desktop shows a
// runtime (a task's agent terminal, a terminal on screen), each viewer holds
// a lease on it. A lease keeps the runtime from being evicted as idle and
// asks for it to be resumed when it was suspended; releasing the last lease
// of an active runtime schedules its idle deadline again.
//
// `RuntimeLifecycleState` is the part of the lifecycle manager these leases
// change: the registrations by runtime key, the heap of scheduled deadlines,
// the keys waiting to be resumed and the counters. A deadline is stale once
// its registration's generation moved on. The manager's scheduler consumes
// the deadlines and the resume set after it is woken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::runtime::runtime_lifecycle {

enum class ActivityState : std::uint8_t { active, suspended, suspending, resuming, evicted };
enum class DeadlineKind : std::uint8_t { task_idle, default_idle, lease };

struct ScheduledDeadline {
    std::string runtime_key;
    std::string viewer_id;  // empty for idle deadlines
    std::uint64_t due_ms = 0;
    DeadlineKind kind = DeadlineKind::lease;
    std::uint64_t generation = 0;  // the lease count for lease deadlines
    std::uint64_t sequence = 0;
};

struct RuntimeRegistration {
    ActivityState state = ActivityState::active;
    std::uint64_t generation = 0;
    bool task_runtime = false;
    std::uint64_t last_activity_ms = 0;
    std::set<std::string, std::less<>> viewers;
    std::map<std::string, std::uint64_t, std::less<>> lease_counts;
};

// Runtimes registered at once, and viewers per runtime; past them a lease
// is not recorded.
inline constexpr std::size_t max_registrations = 8192;
inline constexpr std::size_t max_viewers_per_runtime = 64;
// Deadlines waiting in the heap; past it the oldest stale ones are dropped
// first and then new lease deadlines are refused.
inline constexpr std::size_t max_scheduled_deadlines = 65536;

class RuntimeLifecycleState {
public:
    struct Settings {
        std::chrono::milliseconds lease_ttl{std::chrono::seconds(90)};
        std::chrono::milliseconds task_idle{std::chrono::minutes(30)};
        std::chrono::milliseconds default_idle{std::chrono::minutes(10)};
        std::function<std::uint64_t()> now_ms;  // the system clock when empty
        std::function<void()> wake;             // wakes the scheduler (optional)
    };
    explicit RuntimeLifecycleState(Settings settings);

    // Registers a runtime (or refreshes its kind); true when it is registered.
    bool register_runtime(std::string_view key, bool task_runtime, ActivityState state = ActivityState::active);
    void shutdown();

    // Acquire (`visible`) or release one viewer's lease. Nothing happens
    // once shutting down or for a key without registration.
    void set_visibility_lease(std::string_view key, std::string_view viewer, bool visible);

    // The due time of `deadline` when it is a live idle deadline of `key`:
    // an idle kind, the registration's current generation, and the runtime
    // active; none otherwise.
    std::optional<std::uint64_t> live_idle_deadline(std::string_view key, const ScheduledDeadline& deadline) const;

    // Views for the scheduler and tests.
    std::optional<RuntimeRegistration> registration(std::string_view key) const;
    std::vector<ScheduledDeadline> deadlines() const;
    std::set<std::string, std::less<>> resume_set() const;
    std::uint64_t cancelled_idle_deadlines() const;
    std::uint64_t renewed_leases() const;

private:
    struct Later {
        bool operator()(const ScheduledDeadline& a, const ScheduledDeadline& b) const {
            return a.due_ms != b.due_ms ? a.due_ms > b.due_ms : a.sequence > b.sequence;
        }
    };
    bool has_live_idle_deadline_locked(std::string_view key, const RuntimeRegistration& r) const;
    void schedule_locked(ScheduledDeadline deadline);
    std::uint64_t now() const;

    Settings settings_;
    mutable std::mutex mutex_;
    bool shutting_down_ = false;
    std::map<std::string, RuntimeRegistration, std::less<>> registrations_;
    std::priority_queue<ScheduledDeadline, std::vector<ScheduledDeadline>, Later> heap_;
    std::set<std::string, std::less<>> resume_;
    std::uint64_t sequence_ = 0;
    std::uint64_t scheduled_ = 0;
    std::uint64_t cancelled_idle_ = 0;
    std::uint64_t renewed_ = 0;
};

}  // namespace dovrel::runtime::runtime_lifecycle
