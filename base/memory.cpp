#include "base/memory.hpp"

#include "base/thread.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

namespace dovrel::memory {

namespace {

constexpr auto coalesce_window = std::chrono::milliseconds(200);
constexpr auto follow_up_delay = std::chrono::seconds(2);

class Trimmer {
public:
    ~Trimmer() {
        std::optional<thread::Thread> t;
        {
            std::lock_guard lock(mutex_);
            t = std::move(thread_);
        }
        if (t) {
            t->request_stop();
            cv_.notify_all();
            t->join();
        }
    }

    void request() {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (!thread_) {
            auto t = thread::spawn("memory-trim", [this](std::stop_token stop) { run(stop); });
            if (!t) {
                ::malloc_trim(0);  // no helper: do it here
                return;
            }
            thread_ = std::move(*t);
        }
        cv_.notify_all();
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        std::uint64_t served = 0;
        bool follow_up = false;
        while (!stop.stop_requested()) {
            if (requests_ == served) {
                if (follow_up) {
                    // No new request for a while: one last pass for what was
                    // freed after the previous one.
                    if (!cv_.wait_for(lock, stop, follow_up_delay, [&] { return requests_ != served; })) {
                        if (stop.stop_requested()) return;
                        follow_up = false;
                        lock.unlock();
                        ::malloc_trim(0);
                        lock.lock();
                    }
                    continue;
                }
                cv_.wait(lock, stop, [&] { return requests_ != served; });
                continue;
            }
            // Let requests that come close together share one pass.
            cv_.wait_for(lock, stop, coalesce_window, [] { return false; });
            served = requests_;
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
            follow_up = true;
        }
    }

    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::uint64_t requests_ = 0;
    std::optional<thread::Thread> thread_;
};

Trimmer& trimmer() {
    // The thread name registry must outlive the trimmer, whose thread uses
    // it on the way out: make sure it is built first.
    static const bool registry_ready = (thread::current_name(), true);
    (void)registry_ready;
    static Trimmer t;
    return t;
}

}  // namespace

void configure_allocator() {
    ::mallopt(M_ARENA_MAX, allocator_arena_limit);
    // A fixed threshold also turns off the allocator's habit of raising it
    // after large blocks are freed, which kept later large blocks in arenas.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(allocator_mmap_threshold_bytes));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * allocator_mmap_threshold_bytes));
}

void release_free_memory() { trimmer().request(); }

std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    if (n != 2) return 0;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace dovrel::memory
