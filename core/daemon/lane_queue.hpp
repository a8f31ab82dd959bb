#pragma once
// The job queue of one domain actor lane: a bounded multi-producer,
// multi-consumer ring whose slots are allocated once. Producers never wait
// and never allocate: a push either takes a free slot or reports the queue
// full (or closed). Consumers sleep until a job is there.
//
// Each slot carries a sequence number that says whose turn it is: a producer
// may fill slot `pos % capacity` when its sequence equals `pos`, a consumer
// may empty it when the sequence equals `pos + 1`.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace dovrel::daemon {

enum class QueuePush : std::uint8_t { pushed, full, closed };

template <class T>
class LaneQueue {
public:
    explicit LaneQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1), slots_(new Slot[capacity_]) {
        for (std::size_t i = 0; i < capacity_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    }
    LaneQueue(const LaneQueue&) = delete;
    LaneQueue& operator=(const LaneQueue&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Moves `value` in when there is room; leaves it untouched otherwise.
    QueuePush try_push(T& value) {
        if (closed_.load(std::memory_order_acquire)) return QueuePush::closed;
        auto pos = enqueue_pos_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[pos % capacity_];
            const auto seq = slot.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
            if (diff == 0) {
                if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    slot.value = std::move(value);
                    slot.sequence.store(pos + 1, std::memory_order_release);
                    available_.release();
                    return QueuePush::pushed;
                }
            } else if (diff < 0) {
                return QueuePush::full;
            } else {
                pos = enqueue_pos_.load(std::memory_order_relaxed);
            }
        }
    }

    // Waits for the next value. Returns nothing once the queue is closed and
    // empty.
    std::optional<T> pop() {
        for (;;) {
            available_.acquire();
            if (auto v = take()) return v;
            if (closed_.load(std::memory_order_acquire)) return std::nullopt;
        }
    }

    // Refuses further pushes and wakes `waiters` consumers so that each of
    // them sees the end once the queue is empty.
    void close(std::size_t waiters) {
        closed_.store(true, std::memory_order_release);
        available_.release(static_cast<std::ptrdiff_t>(waiters));
    }

    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    struct Slot {
        std::atomic<std::size_t> sequence{0};
        T value{};
    };

    // Takes the oldest value. A slot whose producer has claimed it but not yet
    // filled it is waited for (a few instructions of the producer); a queue
    // with no claimed slot gives nothing.
    std::optional<T> take() {
        auto pos = dequeue_pos_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[pos % capacity_];
            const auto seq = slot.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
            if (diff == 0) {
                if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    std::optional<T> out(std::move(slot.value));
                    slot.value = T{};
                    slot.sequence.store(pos + capacity_, std::memory_order_release);
                    return out;
                }
            } else if (diff < 0) {
                if (enqueue_pos_.load(std::memory_order_acquire) == pos) return std::nullopt;  // empty
                std::this_thread::yield();  // claimed, not filled yet
                pos = dequeue_pos_.load(std::memory_order_relaxed);
            } else {
                pos = dequeue_pos_.load(std::memory_order_relaxed);
            }
        }
    }

    const std::size_t capacity_;
    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
    alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
    alignas(64) std::atomic<bool> closed_{false};
    // Filled slots not yet claimed by a consumer (plus wake-ups of close).
    // Consumers sleep on the counter's own futex; a producer makes the wake-up
    // system call only while one of them actually sleeps.
    class Available {
    public:
        void release(std::ptrdiff_t n = 1) {
            count_.fetch_add(static_cast<std::int32_t>(n), std::memory_order_seq_cst);
            if (sleepers_.load(std::memory_order_seq_cst) > 0) futex(FUTEX_WAKE_PRIVATE, n == 1 ? 1 : INT32_MAX);
        }
        void acquire() {
            auto c = count_.load(std::memory_order_acquire);
            int spins = 0;
            for (;;) {
                if (c > 0) {
                    if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire)) return;
                    continue;
                }
                // A worker that has just finished a job looks again briefly
                // before it sleeps: under load the next job is usually there,
                // and its producer is spared the wake-up.
                if (spins++ < spin_limit) {
                    relax();
                } else {
                    // Announce the sleep before the last look, so that a
                    // producer either sees the sleeper or is seen by it.
                    sleepers_.fetch_add(1, std::memory_order_seq_cst);
                    c = count_.load(std::memory_order_seq_cst);
                    if (c <= 0) futex(FUTEX_WAIT_PRIVATE, c);
                    sleepers_.fetch_sub(1, std::memory_order_relaxed);
                }
                c = count_.load(std::memory_order_acquire);
            }
        }

    private:
        static constexpr int spin_limit = 128;
        static void relax() {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        // FUTEX_WAIT returns at once when the counter no longer holds `value`.
        void futex(int op, std::int32_t value) {
            ::syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&count_), op, value, nullptr, nullptr, 0);
        }

        std::atomic<std::int32_t> count_{0};
        std::atomic<std::int32_t> sleepers_{0};
    };
    Available available_;
};

}  // namespace dovrel::daemon
