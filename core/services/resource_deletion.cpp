#include "core/services/resource_deletion.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace dovrel::services::resource_deletion {

namespace {

struct SweepThread {
    thread::Thread thread;
    bool done = false;  // set under the mutex as the thread's last act
};

struct State {
    std::mutex mutex;
    std::condition_variable idle;
    RecoverySweep sweep;
    std::list<SweepThread> threads;
    std::size_t live = 0;
    bool rerun = false;
    bool stopped = false;
    SweepCounters counters;
};

State& state() {
    static State s;
    return s;
}

// Takes the finished threads out of the list, to be joined outside the lock.
std::list<SweepThread> take_finished(State& s) {
    std::list<SweepThread> finished;
    for (auto it = s.threads.begin(); it != s.threads.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), s.threads, it);
        it = next;
    }
    return finished;
}

void sweep_loop(SweepThread* self) {
    auto& s = state();
    for (;;) {
        run_recovery_sweep();
        std::lock_guard lock(s.mutex);
        ++s.counters.passes_run;
        if (s.rerun && !s.stopped) {
            s.rerun = false;
            continue;
        }
        self->done = true;
        --s.live;
        s.idle.notify_all();
        return;
    }
}

}  // namespace

void set_recovery_sweep(RecoverySweep sweep) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sweep = std::move(sweep);
}

void run_recovery_sweep() {
    RecoverySweep sweep;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        sweep = s.sweep;
    }
    if (!sweep) {
        log::debug("resource deletion recovery sweep skipped: no deletion runner is installed");
        return;
    }
    if (auto done = sweep(); !done) log::error(sweep_failed_message, {{"error", json::value(done.error())}});
}

void start_recovery_sweep_thread() {
    auto& s = state();
    std::list<SweepThread> finished;
    {
        std::lock_guard lock(s.mutex);
        ++s.counters.requested;
        if (s.stopped) return;
        finished = take_finished(s);
        if (s.live >= max_sweep_threads) {
            // A running thread checks this flag under the lock before it ends.
            s.rerun = true;
        } else {
            auto& slot = s.threads.emplace_back();
            SweepThread* self = &slot;
            auto spawned = thread::spawn(std::string(sweep_thread_name), [self](std::stop_token) { sweep_loop(self); });
            if (!spawned) {
                s.threads.pop_back();
                log::warn("failed to start the resource deletion sweep thread",
                          {{"error", json::value(spawned.error().message())}});
            } else {
                slot.thread = std::move(*spawned);
                ++s.live;
                ++s.counters.threads_started;
            }
        }
    }
    // Dropping a finished thread joins it; it has returned already.
}

void stop_recovery_sweep_threads() {
    auto& s = state();
    std::list<SweepThread> all;
    {
        std::lock_guard lock(s.mutex);
        s.stopped = true;
        s.rerun = false;
        all.swap(s.threads);
    }
    for (auto& t : all) {
        if (t.thread.joinable()) t.thread.join();
    }
}

SweepCounters sweep_counters() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.counters;
}

void wait_for_sweeps_idle() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.idle.wait(lock, [&] { return s.live == 0; });
}

}  // namespace dovrel::services::resource_deletion
