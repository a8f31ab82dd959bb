// Background resource permits: one uncontended acquire and release against a
// counting semaphore (the baseline), and the processor time that 100 jobs
// waiting for a permit burn while they wait, against 100 threads that only
// poll a condition variable at the same interval (the baseline); each
// paired with its baseline repetition by repetition.

#include "base/thread.hpp"
#include "bench/paired.hpp"
#include "core/services/background_job_scheduler.hpp"

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

namespace {

namespace scheduler = dovrel::services::background_job_scheduler;
using scheduler::BackgroundCancelToken;
using scheduler::BackgroundPriority;
using scheduler::BackgroundResource;
using scheduler::BackgroundResourceLimiter;
using namespace std::chrono_literals;

constexpr int waiter_count = 100;
constexpr auto poll_interval = 25ms;
constexpr auto measure_window = 200ms;

double process_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

BackgroundResourceLimiter::Limits db_limit(std::uint64_t n) {
    BackgroundResourceLimiter::Limits limits{};
    limits[static_cast<std::size_t>(BackgroundResource::db)] = n;
    return limits;
}

// One uncontended acquire and release, paired batch by batch with the
// standard library's permit counter.
void BM_PermitAcquireRelease(benchmark::State& state) {
    std::counting_semaphore<> permits(2);
    auto limiter = BackgroundResourceLimiter::create(db_limit(2));
    BackgroundCancelToken token;
    dovrel::bench::run_batched_pairs(
        state, "vs_semaphore", "semaphore_ns", 256,
        [&] {
            permits.acquire();
            permits.release();
        },
        [&] {
            auto permit = limiter->acquire(BackgroundResource::db, BackgroundPriority::normal, token);
            benchmark::DoNotOptimize(permit);
            permit->permit.release();
        });
}
BENCHMARK(BM_PermitAcquireRelease)->UseManualTime();

// The processor time the process spends per second of wall time over one
// window; the benchmark thread itself only sleeps.
double idle_cpu_ms_per_s() {
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_ms();
    std::this_thread::sleep_for(measure_window);
    const double cpu_ms = process_cpu_ms() - cpu_start;
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
    return cpu_ms / wall_ms * 1000.0;
}

// 100 jobs waiting for a permit, against 100 threads waking every 25 ms to
// look at a flag (the baseline). Both sets are there throughout; windows
// alternate between the pollers polling (the baseline's window: the waiters
// only wait) and the pollers parked without a timeout (the waiters' window).
// `cpu_ms_per_s` is the waiters' median, `polling_cpu_ms_per_s` the
// pollers', `vs_polling` the median of the per-pair ratios.
void BM_WaitingPermitsIdleCpu(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    bool polling = false;
    std::vector<dovrel::thread::Thread> pollers;
    for (int i = 0; i < waiter_count; ++i) {
        pollers.push_back(*dovrel::thread::spawn("poller", [&](std::stop_token) {
            std::unique_lock lock(m);
            while (!stop) {
                if (polling) cv.wait_for(lock, poll_interval);
                else cv.wait(lock);
            }
        }));
    }
    auto set_polling = [&](bool on) {
        {
            std::lock_guard lock(m);
            polling = on;
        }
        cv.notify_all();
    };

    auto limiter = BackgroundResourceLimiter::create(db_limit(1));
    BackgroundCancelToken holder_token;
    auto held = limiter->acquire(BackgroundResource::db, BackgroundPriority::high, holder_token);
    std::vector<std::unique_ptr<BackgroundCancelToken>> tokens;
    std::vector<dovrel::thread::Thread> waiters;
    for (int i = 0; i < waiter_count; ++i) {
        tokens.push_back(std::make_unique<BackgroundCancelToken>());
        auto* token = tokens.back().get();
        auto priority = static_cast<BackgroundPriority>(i % 3);
        waiters.push_back(*dovrel::thread::spawn("permit-waiter", [&limiter, token, priority](std::stop_token) {
            auto permit = limiter->acquire(BackgroundResource::db, priority, *token);
            benchmark::DoNotOptimize(permit);
        }));
    }
    while (limiter->waiting() < waiter_count) std::this_thread::sleep_for(1ms);

    dovrel::bench::PairedRatio pairs("vs_polling");
    std::vector<double> waiting;
    for (auto _ : state) {
        auto pair = pairs.run(
            [&] {
                set_polling(true);
                return std::optional<double>(idle_cpu_ms_per_s());
            },
            [&] {
                set_polling(false);
                return std::optional<double>(idle_cpu_ms_per_s());
            });
        if (pair) waiting.push_back(pair->measured);
    }
    std::sort(waiting.begin(), waiting.end());
    if (!waiting.empty()) state.counters["cpu_ms_per_s"] = waiting[waiting.size() / 2];
    pairs.report(state, "polling_cpu_ms_per_s");

    for (auto& t : tokens) t->cancel("benchmark over");
    waiters.clear();
    held->permit.release();
    {
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_all();
    pollers.clear();
}
BENCHMARK(BM_WaitingPermitsIdleCpu)->Iterations(6)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
