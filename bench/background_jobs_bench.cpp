// Background resource permits: one uncontended acquire and release against a
// counting semaphore (the baseline), and the processor time that 100 jobs
// waiting for a permit burn while they wait, against 100 threads that only
// poll a condition variable at the same interval (the baseline).

#include "base/thread.hpp"
#include "core/services/background_job_scheduler.hpp"

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// Baseline: the standard library's permit counter.
void BM_SemaphoreAcquireRelease(benchmark::State& state) {
    std::counting_semaphore<> permits(2);
    for (auto _ : state) {
        permits.acquire();
        permits.release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SemaphoreAcquireRelease);

void BM_PermitAcquireRelease(benchmark::State& state) {
    auto limiter = BackgroundResourceLimiter::create(db_limit(2));
    BackgroundCancelToken token;
    for (auto _ : state) {
        auto permit = limiter->acquire(BackgroundResource::db, BackgroundPriority::normal, token);
        benchmark::DoNotOptimize(permit);
        permit->permit.release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PermitAcquireRelease);

// Reports the processor time the process spends per second of wall time
// while the waiters wait; the benchmark thread itself only sleeps.
void measure_idle_cpu(benchmark::State& state) {
    double cpu_ms = 0;
    double wall_ms = 0;
    for (auto _ : state) {
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_ms();
        std::this_thread::sleep_for(measure_window);
        cpu_ms += process_cpu_ms() - cpu_start;
        wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
    }
    state.counters["cpu_ms_per_s"] = cpu_ms / wall_ms * 1000.0;
}

// Baseline: 100 threads waking every 25 ms to look at a flag.
void BM_PollingThreadsIdleCpu(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::vector<dovrel::thread::Thread> threads;
    for (int i = 0; i < waiter_count; ++i) {
        threads.push_back(*dovrel::thread::spawn("poller", [&](std::stop_token) {
            std::unique_lock lock(m);
            while (!stop) cv.wait_for(lock, poll_interval);
        }));
    }
    measure_idle_cpu(state);
    {
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_all();
    threads.clear();
}
BENCHMARK(BM_PollingThreadsIdleCpu)->Iterations(5)->UseRealTime();

void BM_WaitingPermitsIdleCpu(benchmark::State& state) {
    auto limiter = BackgroundResourceLimiter::create(db_limit(1));
    BackgroundCancelToken holder_token;
    auto held = limiter->acquire(BackgroundResource::db, BackgroundPriority::high, holder_token);
    std::vector<std::unique_ptr<BackgroundCancelToken>> tokens;
    std::vector<dovrel::thread::Thread> threads;
    for (int i = 0; i < waiter_count; ++i) {
        tokens.push_back(std::make_unique<BackgroundCancelToken>());
        auto* token = tokens.back().get();
        auto priority = static_cast<BackgroundPriority>(i % 3);
        threads.push_back(*dovrel::thread::spawn("permit-waiter", [&limiter, token, priority](std::stop_token) {
            auto permit = limiter->acquire(BackgroundResource::db, priority, *token);
            benchmark::DoNotOptimize(permit);
        }));
    }
    while (limiter->waiting() < waiter_count) std::this_thread::sleep_for(1ms);
    measure_idle_cpu(state);
    for (auto& t : tokens) t->cancel("benchmark over");
    threads.clear();
    held->permit.release();
}
BENCHMARK(BM_WaitingPermitsIdleCpu)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
