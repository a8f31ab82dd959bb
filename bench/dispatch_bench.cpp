// Domain dispatch costs.
//
// In-process: one lane submit plus its dequeue, uncontended and with 16
// producers, against a mutex-and-condition-variable queue (the usual way to
// hand work to a thread) measured in the same run; and the hand-off of one
// job from a submitting thread to a waiting lane worker against the same
// hand-off through the mutex queue.
//
// Over sockets: the built daemon on a temporary namespace; the round trip of
// `backend.invoke` to a domain whose handler answers at once (it runs on a
// lane worker) against `rpc.ping` (answered on the connection thread), on one
// connection and on 64 at once. p50 and p99 are reported in microseconds; the
// difference of the two p50 is what the lane hand-off adds.

#include "core/daemon/domain_actor.hpp"
#include "core/daemon/lane_queue.hpp"
#include "bench/leftovers.hpp"
#include "tests/e2e/daemon_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using dovrel::daemon::LaneQueue;
using dovrel::daemon::QueuePush;
using Item = std::unique_ptr<int>;

constexpr std::size_t capacity = 1024;

// The baseline: a bounded queue under one mutex, consumers wait on a
// condition variable.
class MutexQueue {
public:
    QueuePush try_push(Item& v) {
        {
            std::lock_guard lock(m_);
            if (q_.size() >= capacity) return QueuePush::full;
            q_.push_back(std::move(v));
        }
        cv_.notify_one();
        return QueuePush::pushed;
    }
    std::optional<Item> pop() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return std::nullopt;
        auto v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    void close(std::size_t) {
        std::lock_guard lock(m_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> q_;
    bool closed_ = false;
};

template <class Q>
void push_pop_uncontended(benchmark::State& state) {
    Q q(capacity);
    auto item = std::make_unique<int>(1);
    for (auto _ : state) {
        q.try_push(item);
        item = std::move(*q.pop());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LaneQueueSubmitDequeue(benchmark::State& state) { push_pop_uncontended<LaneQueue<Item>>(state); }
BENCHMARK(BM_LaneQueueSubmitDequeue);

struct SizedMutexQueue : MutexQueue {
    explicit SizedMutexQueue(std::size_t) {}
};
void BM_MutexQueueSubmitDequeue(benchmark::State& state) { push_pop_uncontended<SizedMutexQueue>(state); }
BENCHMARK(BM_MutexQueueSubmitDequeue);

// Producers (the benchmark threads) submit; one consumer thread drains. A
// producer that finds the queue full yields and tries again, so the figure is
// the sustained throughput of submit plus dequeue.
template <class Q>
struct Shared {
    std::unique_ptr<Q> queue;
    std::thread consumer;
    std::atomic<std::uint64_t> consumed{0};
};

template <class Q>
Shared<Q>& shared() {
    static Shared<Q> s;
    return s;
}

template <class Q>
void producers(benchmark::State& state) {
    auto& s = shared<Q>();
    if (state.thread_index() == 0) {
        s.queue = std::make_unique<Q>(capacity);
        s.consumed = 0;
        s.consumer = std::thread([&s] {
            while (auto v = s.queue->pop()) s.consumed.fetch_add(1, std::memory_order_relaxed);
        });
    }
    // The first thread's set-up finishes before any thread enters the loop.
    for (auto _ : state) {
        auto item = std::make_unique<int>(1);
        while (s.queue->try_push(item) != QueuePush::pushed) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LaneQueueProducers(benchmark::State& state) { producers<LaneQueue<Item>>(state); }
void BM_MutexQueueProducers(benchmark::State& state) { producers<SizedMutexQueue>(state); }

template <class Q>
void stop_consumer() {
    auto& s = shared<Q>();
    if (!s.queue) return;
    s.queue->close(1);
    if (s.consumer.joinable()) s.consumer.join();
    s.queue.reset();
}

BENCHMARK(BM_LaneQueueProducers)->Threads(1)->Threads(16)->UseRealTime()->Teardown([](const benchmark::State&) {
    stop_consumer<LaneQueue<Item>>();
});
BENCHMARK(BM_MutexQueueProducers)->Threads(1)->Threads(16)->UseRealTime()->Teardown([](const benchmark::State&) {
    stop_consumer<SizedMutexQueue>();
});

// One job from submission until a waiting worker has run it. state.range(0)
// 1: the worker has gone to sleep before each job (the submitter pauses
// 200 us, untimed), so the figure includes waking it; 0: back to back.
void BM_LaneHandOff(benchmark::State& state) {
    const bool asleep = state.range(0) == 1;
    std::atomic<std::uint64_t> done{0};
    auto pool = dovrel::daemon::build_domain_actor_pool(
        std::vector{dovrel::daemon::DomainId::auth},
        [&](std::unique_ptr<dovrel::daemon::DomainJob>, const dovrel::daemon::JobStart&) {
            done.fetch_add(1, std::memory_order_release);
        });
    if (!pool) {
        state.SkipWithError("pool");
        return;
    }
    const auto lane = dovrel::daemon::domain_lane(dovrel::daemon::DomainId::auth);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        if (asleep) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            state.ResumeTiming();
        }
        (*pool)->submit(lane, std::make_unique<dovrel::daemon::DomainJob>());
        ++expected;
        while (done.load(std::memory_order_acquire) != expected) {
        }
    }
}
BENCHMARK(BM_LaneHandOff)->ArgName("asleep")->Arg(0)->Arg(1)->UseRealTime();

void BM_MutexQueueHandOff(benchmark::State& state) {
    const bool asleep = state.range(0) == 1;
    SizedMutexQueue q(capacity);
    std::atomic<std::uint64_t> done{0};
    std::thread worker([&] {
        while (auto v = q.pop()) done.fetch_add(1, std::memory_order_release);
    });
    std::uint64_t expected = 0;
    for (auto _ : state) {
        if (asleep) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            state.ResumeTiming();
        }
        auto item = std::make_unique<int>(1);
        q.try_push(item);
        ++expected;
        while (done.load(std::memory_order_acquire) != expected) {
        }
    }
    q.close(1);
    worker.join();
}
BENCHMARK(BM_MutexQueueHandOff)->ArgName("asleep")->Arg(0)->Arg(1)->UseRealTime();

// ------------------------------------------------------------ over sockets

namespace e2e = dovrel::e2e;
namespace json = dovrel::json;

// Lives until the program ends; the daemon is stopped and the directory
// removed then.
struct RunningDaemon {
    std::unique_ptr<dovrel::bench::ScratchDir> dir;
    std::unique_ptr<e2e::Daemon> daemon;
};

std::filesystem::path build_dir() {
    if (const char* d = std::getenv("DOVREL_BUILD_DIR")) return d;
    // bench binaries live in <build>/bench
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

RunningDaemon* daemon_instance() {
    static RunningDaemon* running = [] {
        auto* r = new RunningDaemon;
        r->dir = std::make_unique<dovrel::bench::ScratchDir>("dovrel-dispatch-bench");
        r->daemon = std::make_unique<e2e::Daemon>(r->dir->path() / "ns");
        e2e::DaemonOptions options;
        options.executable = build_dir() / "bin" / "dovrel-core-daemon";
        const bool started = *r->dir && std::filesystem::exists(options.executable) && r->daemon->start(options);
        if (started) dovrel::bench::track_child(r->daemon->pid());
        if (!started || !r->daemon->wait_ready()) {
            delete r;
            return static_cast<RunningDaemon*>(nullptr);
        }
        return r;
    }();
    return running;
}

// Domains served by placeholder handlers that answer at once; a connection
// of the spread mode uses the domain of its index.
constexpr std::string_view spread_domains[] = {
    "git", "fs", "appSessionRuntime", "browserSessionRuntime", "networkStatusRuntime", "agentFn", "chat",
    "chatSessionRuntime", "contextGeneration", "cicdRuntime", "cliCommands", "codingTime", "execution",
    "feedback", "browserMcp", "computerMcp", "github", "appLifecycle", "linear", "linearConnectRuntime", "mcp",
    "repoManagement", "workspaceIntegration", "plugin", "remoteFs", "remoteGit", "session", "settings", "tutorial",
    "skills", "ssh", "speech", "taskQueueRuntime", "worktree"};

json::value request(std::uint64_t id, std::string_view domain, const std::string& token) {
    json::object params;
    params["clientAuthToken"] = json::value(boost::json::string_view(token));
    if (!domain.empty()) {
        params["domain"] = json::value(boost::json::string_view(domain));
        params["command"] = "bench:noop";
        params["args"] = json::object();
    }
    return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", domain.empty() ? "rpc.ping" : "backend.invoke"},
                        {"params", std::move(params)}};
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// state.range(0): 0 rpc.ping; 1 backend.invoke, every connection to the
// filesystem domain (four workers); 2 backend.invoke, each connection to a
// domain of its own. state.range(1): connections.
void BM_RoundTrip(benchmark::State& state) {
    auto* running = daemon_instance();
    if (!running) {
        state.SkipWithError("the daemon executable is not built or did not start");
        return;
    }
    const auto mode = state.range(0);
    auto domain_of = [mode](std::size_t connection) -> std::string_view {
        if (mode == 0) return {};
        if (mode == 1) return "fs";
        return spread_domains[connection % std::size(spread_domains)];
    };
    const auto connections = static_cast<std::size_t>(state.range(1));
    std::vector<std::unique_ptr<e2e::NdjsonClient>> clients;
    for (std::size_t i = 0; i < connections; ++i) {
        auto c = std::make_unique<e2e::NdjsonClient>();
        if (!c->connect(running->daemon->socket("rpc"))) {
            state.SkipWithError("connect");
            return;
        }
        clients.push_back(std::move(c));
    }
    const auto& token = running->daemon->client_token();
    std::vector<double> samples;
    std::mutex samples_mutex;
    auto one = [&](e2e::NdjsonClient& c, std::size_t connection, std::uint64_t rid) {
        auto t0 = std::chrono::steady_clock::now();
        auto out = c.call(request(rid, domain_of(connection), token), std::chrono::seconds(10));
        auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        std::lock_guard lock(samples_mutex);
        if (out) samples.push_back(us);
    };
    if (connections == 1) {
        std::uint64_t id = 0;
        for (auto _ : state) one(*clients[0], 0, ++id);
    } else {
        // One round per iteration: every connection sends one request and
        // waits for its answer, all connections at once.
        std::barrier start(static_cast<std::ptrdiff_t>(connections + 1));
        std::barrier end(static_cast<std::ptrdiff_t>(connections + 1));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            threads.emplace_back([&, i, client = clients[i].get()] {
                std::uint64_t id = 0;
                for (;;) {
                    start.arrive_and_wait();
                    if (stop.load()) return;
                    one(*client, i, ++id);
                    end.arrive_and_wait();
                }
            });
        }
        for (auto _ : state) {
            start.arrive_and_wait();
            end.arrive_and_wait();
        }
        stop = true;
        start.arrive_and_wait();
        for (auto& t : threads) t.join();
    }
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"mode", "conns"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 64})
    ->Args({1, 64})
    ->Args({2, 64})
    ->UseRealTime();

}  // namespace

DOVREL_BENCHMARK_MAIN()
