#pragma once
// What runs Core API commands and replays their events: the pool of threads
// that drive command futures while the requesting thread waits for the
// first of cancellation, deadline and result; and the replay rule of the
// network status stream.

#include "base/thread.hpp"
#include "core/core_api/pilot.hpp"
#include "protocol/wire.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace dovrel::daemon {

// Threads ("core-api-invoke-<n>") that run command futures. A task starts at
// once on an idle thread, or on a new one while fewer than `max_threads`
// exist; past that it waits for a thread. Threads stay until the pool is
// destroyed, which runs what is queued and joins them.
class InvocationPool {
public:
    explicit InvocationPool(std::size_t max_threads = 64);
    ~InvocationPool();
    InvocationPool(const InvocationPool&) = delete;
    InvocationPool& operator=(const InvocationPool&) = delete;

    void run(std::function<void()> task);
    std::size_t thread_count() const;

private:
    void work(std::stop_token stop);

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<thread::Thread> threads_;
};

// The retained network status events after `cursor`, oldest first; nothing
// when the history cannot continue from it (another stream or epoch, a
// sequence beyond the latest, or one whose successor has already left the
// history).
std::optional<std::vector<core_api::NetworkStatusHistoryEntry>> replay_network_status_events(
    const core_api::NetworkStatusHistory& history, const protocol::CoreCursor& cursor);

// The params of the `core.event` notification of `entry` for one subscription.
json::value core_event_params(std::string_view subscription_id, const core_api::NetworkStatusHistoryEntry& entry);

}  // namespace dovrel::daemon
