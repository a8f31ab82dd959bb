// Time from a daemon job start request to its first "async:job:updated"
// record, against the bare cost of starting a thread that signals back
// (the baseline, measured the same way beside it in every iteration;
// `vs_thread_start` is the median of the per-iteration ratios).

#include "base/thread.hpp"
#include "bench/paired.hpp"
#include "core/runtime/daemon_jobs.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

// A one-shot signal carrying the instant it was raised.
class Signal {
public:
    void raise() {
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex_);
            at_ = now;
            raised_ = true;
        }
        cv_.notify_all();
    }
    Clock::time_point wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return raised_; });
        raised_ = false;
        return at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
    Clock::time_point at_{};
};

// Start a job whose body reports at once; stop the clock at the first
// record. Paired in every iteration with the baseline: start a named thread
// that signals at once, until the signal.
void BM_JobStartToFirstRecord(benchmark::State& state) {
    Signal started;
    Signal ended;
    auto thread_start = [&]() -> std::optional<double> {
        const auto t0 = Clock::now();
        auto thread = dovrel::thread::spawn("bench-thread", [&](std::stop_token) {
            started.raise();
            ended.raise();
        });
        if (!thread) return std::nullopt;
        const auto t1 = started.wait();
        ended.wait();
        thread->join();
        return std::chrono::duration<double>(t1 - t0).count();
    };

    Signal first;
    Signal final;
    dovrel::runtime::DaemonJobRuntimeConfig config;
    config.publish = [&](std::string_view, std::string payload) {
        if (payload.find(R"("status":"running")") != std::string::npos) first.raise();
        else final.raise();
    };
    dovrel::runtime::DaemonJobRuntime jobs(std::move(config));
    auto job_start = [&]() -> std::optional<double> {
        const auto t0 = Clock::now();
        auto id = jobs.spawn_daemon_job(
            "git:fetch", [](const dovrel::runtime::JobProgress& progress, std::stop_token) -> dovrel::runtime::DaemonJobResult {
                progress(10, "Fetching from remote");
                return dovrel::json::value("done");
            });
        if (!id) return std::nullopt;
        const auto t1 = first.wait();
        final.wait();
        jobs.wait_idle(std::chrono::seconds(10));
        return std::chrono::duration<double>(t1 - t0).count();
    };

    dovrel::bench::PairedRatio pairs("vs_thread_start");
    for (auto _ : state) {
        auto pair = pairs.run(thread_start, job_start);
        if (!pair) {
            state.SkipWithError("thread or job start failed");
            return;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "thread_start_us", 1e6);
}
BENCHMARK(BM_JobStartToFirstRecord)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
