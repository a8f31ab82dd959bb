// Time from a daemon job start request to its first "async:job:updated"
// record, against the bare cost of starting a thread that signals back
// (the baseline, measured the same way in the same run).

#include "base/thread.hpp"
#include "core/runtime/daemon_jobs.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

// Baseline: start a detached named thread that signals at once.
void BM_ThreadStartToSignal(benchmark::State& state) {
    Signal started;
    Signal ended;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto thread = dovrel::thread::spawn("bench-thread", [&](std::stop_token) {
            started.raise();
            ended.raise();
        });
        if (!thread) {
            state.SkipWithError("spawn failed");
            return;
        }
        thread->detach();
        const auto t1 = started.wait();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        ended.wait();
    }
}
BENCHMARK(BM_ThreadStartToSignal)->UseManualTime();

// Start a job whose body reports at once; stop the clock at the first record.
void BM_JobStartToFirstRecord(benchmark::State& state) {
    Signal first;
    Signal final;
    dovrel::runtime::DaemonJobRuntimeConfig config;
    config.publish = [&](std::string_view, std::string payload) {
        if (payload.find(R"("status":"running")") != std::string::npos) first.raise();
        else final.raise();
    };
    dovrel::runtime::DaemonJobRuntime jobs(std::move(config));
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto id = jobs.spawn_daemon_job(
            "git:fetch", [](const dovrel::runtime::JobProgress& progress, std::stop_token) -> dovrel::runtime::DaemonJobResult {
                progress(10, "Fetching from remote");
                return dovrel::json::value("done");
            });
        if (!id) {
            state.SkipWithError(id.error().message.c_str());
            return;
        }
        const auto t1 = first.wait();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        final.wait();
        jobs.wait_idle(std::chrono::seconds(10));
    }
}
BENCHMARK(BM_JobStartToFirstRecord)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
