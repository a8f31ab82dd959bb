#pragma once
// The task lifecycle leases: changes of one task's lifecycle (its agent
// status, its termination, an agent switch) run one at a time, each under
// the task's lease. A lease is granted to one holder at a time; the others
// wait for it, in no particular order, up to a bound. Dropping the lease
// releases it.
//
// A thread that already holds a task's lease must not ask again (it would
// wait for itself): it counts its entries per task with
// `TaskLifecycleScope`, and asks only on the first.
//
//   TaskLifecycleScope scope(task_id);
//   std::optional<TaskLifecycleLease> lease;
//   if (!scope.already_held()) {
//       auto acquired = acquire_task_lifecycle(task_id);
//       if (!acquired) return std::unexpected(acquired.error());
//       lease = std::move(*acquired);
//   }
//
// Leases of several tasks are taken in ascending task id order.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dovrel::daemon {

inline constexpr std::string_view task_lifecycle_disconnected_text = "task lifecycle actor disconnected";
inline constexpr std::string_view task_lifecycle_cancelled_text = "task lifecycle actor acquire cancelled";
inline constexpr std::string_view task_lifecycle_unavailable_text = "task lifecycle actor unavailable";

// Tasks whose lease is held or waited for at once; one more is refused.
inline constexpr std::size_t max_task_lifecycle_entries = 4096;
// How long an acquire waits for the lease before it is cancelled.
inline constexpr auto task_lifecycle_acquire_timeout = std::chrono::seconds(60);

class TaskLifecycleTable;

// A granted lease; released when dropped.
class TaskLifecycleLease {
public:
    TaskLifecycleLease(TaskLifecycleLease&& other) noexcept = default;
    TaskLifecycleLease& operator=(TaskLifecycleLease&& other) noexcept;
    TaskLifecycleLease(const TaskLifecycleLease&) = delete;
    TaskLifecycleLease& operator=(const TaskLifecycleLease&) = delete;
    ~TaskLifecycleLease();

    const std::string& task_id() const { return task_id_; }

private:
    friend class TaskLifecycleTable;
    TaskLifecycleLease(std::shared_ptr<TaskLifecycleTable> table, std::string task_id)
        : table_(std::move(table)), task_id_(std::move(task_id)) {}
    void release();
    std::shared_ptr<TaskLifecycleTable> table_;
    std::string task_id_;
};

// Waits until the task's lease is granted. Errors: "task lifecycle actor
// acquire cancelled" after `timeout`; "task lifecycle actor disconnected"
// when the table is full.
std::expected<TaskLifecycleLease, std::string> acquire_task_lifecycle(
    std::string_view task_id, std::chrono::milliseconds timeout = task_lifecycle_acquire_timeout);

// The lease's count of holders and waiters (for tests and health).
std::size_t task_lifecycle_entry_count();

// The calling thread's nesting of a task's lease.
class TaskLifecycleScope {
public:
    explicit TaskLifecycleScope(std::string task_id);
    ~TaskLifecycleScope();
    TaskLifecycleScope(const TaskLifecycleScope&) = delete;
    TaskLifecycleScope& operator=(const TaskLifecycleScope&) = delete;
    // True when this thread was inside a scope of the task before this one.
    bool already_held() const { return already_held_; }

private:
    std::string task_id_;
    bool already_held_ = false;
};

}  // namespace dovrel::daemon
