#include "core/daemon/task_lifecycle_leases.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace dovrel::daemon {

// One entry per task whose lease is held or waited for.
class TaskLifecycleTable : public std::enable_shared_from_this<TaskLifecycleTable> {
public:
    static const std::shared_ptr<TaskLifecycleTable>& global() {
        static const auto table = std::make_shared<TaskLifecycleTable>();
        return table;
    }

    std::expected<TaskLifecycleLease, std::string> acquire(std::string_view task_id, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        auto it = entries_.find(task_id);
        if (it == entries_.end()) {
            if (entries_.size() >= max_task_lifecycle_entries) {
                return std::unexpected(std::string(task_lifecycle_disconnected_text));
            }
            it = entries_.emplace(std::string(task_id), Entry{}).first;
        }
        ++it->second.interested;
        const bool granted = released_.wait_for(lock, timeout, [&] { return !it->second.held; });
        if (!granted) {
            forget_locked(it);
            return std::unexpected(std::string(task_lifecycle_cancelled_text));
        }
        it->second.held = true;
        return TaskLifecycleLease(shared_from_this(), std::string(task_id));
    }

    void release(const std::string& task_id) {
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(task_id);
            if (it == entries_.end()) return;
            it->second.held = false;
            forget_locked(it);
        }
        released_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        bool held = false;
        std::size_t interested = 0;  // the holder and the waiters
    };
    using Entries = std::map<std::string, Entry, std::less<>>;

    void forget_locked(Entries::iterator it) {
        if (--it->second.interested == 0) entries_.erase(it);
    }

    mutable std::mutex mutex_;
    std::condition_variable released_;
    Entries entries_;
};

TaskLifecycleLease& TaskLifecycleLease::operator=(TaskLifecycleLease&& other) noexcept {
    if (this != &other) {
        release();
        table_ = std::move(other.table_);
        task_id_ = std::move(other.task_id_);
    }
    return *this;
}

TaskLifecycleLease::~TaskLifecycleLease() { release(); }

void TaskLifecycleLease::release() {
    if (!table_) return;
    table_->release(task_id_);
    table_.reset();
}

std::expected<TaskLifecycleLease, std::string> acquire_task_lifecycle(std::string_view task_id,
                                                                      std::chrono::milliseconds timeout) {
    return TaskLifecycleTable::global()->acquire(task_id, timeout);
}

std::size_t task_lifecycle_entry_count() { return TaskLifecycleTable::global()->size(); }

namespace {
thread_local std::map<std::string, std::size_t, std::less<>> lifecycle_scopes;
}

TaskLifecycleScope::TaskLifecycleScope(std::string task_id) : task_id_(std::move(task_id)) {
    auto& count = lifecycle_scopes[task_id_];
    already_held_ = count > 0;
    ++count;
}

TaskLifecycleScope::~TaskLifecycleScope() {
    auto it = lifecycle_scopes.find(task_id_);
    if (it == lifecycle_scopes.end()) return;
    if (--it->second == 0) lifecycle_scopes.erase(it);
}

}  // namespace dovrel::daemon
