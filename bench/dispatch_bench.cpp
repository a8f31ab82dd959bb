// Domain dispatch costs.
//
// In-process: one lane submit plus its dequeue, uncontended and with 16
// producers, against a mutex-and-condition-variable queue (the usual way to
// hand work to a thread); and the hand-off of one job from a submitting
// thread to a waiting lane worker against the same hand-off through the
// mutex queue. Each is paired with its baseline repetition by repetition:
// `vs_mutex_queue` is the median of the per-pair ratios (with `_min` and
// `_max`).
//
// Over sockets: the built daemon on a temporary namespace; the round trip of
// `backend.invoke` to a domain whose handler answers at once (it runs on a
// lane worker) against `rpc.ping` (answered on the connection thread), on one
// connection and on 64 at once, the two paired round by round (`vs_ping`).
// p50 and p99 are reported in microseconds; the difference of the two p50 is
// what the lane hand-off adds.

#include "core/daemon/domain_actor.hpp"
#include "core/daemon/lane_queue.hpp"
#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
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

struct SizedMutexQueue : MutexQueue {
    explicit SizedMutexQueue(std::size_t) {}
};

// One submit plus its dequeue, uncontended, paired batch by batch with the
// mutex queue.
void BM_LaneQueueSubmitDequeue(benchmark::State& state) {
    LaneQueue<Item> lane(capacity);
    SizedMutexQueue mutex(capacity);
    auto lane_item = std::make_unique<int>(1);
    auto mutex_item = std::make_unique<int>(1);
    dovrel::bench::run_batched_pairs(
        state, "vs_mutex_queue", "mutex_queue_ns", 256,
        [&] {
            mutex.try_push(mutex_item);
            mutex_item = std::move(*mutex.pop());
        },
        [&] {
            lane.try_push(lane_item);
            lane_item = std::move(*lane.pop());
        });
}
BENCHMARK(BM_LaneQueueSubmitDequeue)->UseManualTime();

// Producer threads submit into one queue; one consumer thread drains it. A
// producer that finds the queue full yields and tries again. A round
// releases every producer to submit its share and ends when the consumer
// has taken every item, so its time is the sustained throughput of submit
// plus dequeue.
template <class Q>
class ProducerRig {
public:
    ProducerRig(int producers, int per_round)
        : queue_(capacity), per_round_(per_round), total_(static_cast<std::uint64_t>(producers) * per_round),
          start_(producers + 1) {
        consumer_ = std::thread([this] {
            while (auto v = queue_.pop()) consumed_.fetch_add(1, std::memory_order_release);
        });
        for (int i = 0; i < producers; ++i) {
            producers_.emplace_back([this] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (stop_.load(std::memory_order_acquire)) return;
                    for (int n = 0; n < per_round_; ++n) {
                        auto item = std::make_unique<int>(1);
                        while (queue_.try_push(item) != QueuePush::pushed) std::this_thread::yield();
                    }
                }
            });
        }
    }
    ~ProducerRig() {
        stop_.store(true, std::memory_order_release);
        start_.arrive_and_wait();
        for (auto& t : producers_) t.join();
        queue_.close(1);
        consumer_.join();
    }

    std::optional<double> round() {
        const auto target = consumed_.load(std::memory_order_acquire) + total_;
        return dovrel::bench::timed([&] {
            start_.arrive_and_wait();
            while (consumed_.load(std::memory_order_acquire) < target) std::this_thread::yield();
            return true;
        });
    }

private:
    Q queue_;
    const int per_round_;
    const std::uint64_t total_;
    std::barrier<> start_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> consumed_{0};
    std::thread consumer_;
    std::vector<std::thread> producers_;
};

// 1 or 16 producers, 256 items each per round; paired round by round with
// the same rig over the mutex queue.
void BM_LaneQueueProducers(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr int per_round = 256;
    ProducerRig<LaneQueue<Item>> lane(producers, per_round);
    ProducerRig<SizedMutexQueue> mutex(producers, per_round);
    dovrel::bench::PairedRatio pairs("vs_mutex_queue");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return mutex.round(); }, [&] { return lane.round(); });
        if (!pair) break;
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "mutex_queue_us", 1e6);
    state.SetItemsProcessed(state.iterations() * producers * per_round);
}
BENCHMARK(BM_LaneQueueProducers)->ArgName("producers")->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One job from submission until a waiting worker has run it, through a lane
// of the domain actor pool, paired job by job with the same hand-off through
// the mutex queue. state.range(0) 1: the worker has gone to sleep before each
// job (each side is preceded by an untimed 200 us pause), so the figure
// includes waking it; 0: back to back.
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

    SizedMutexQueue q(capacity);
    std::atomic<std::uint64_t> mutex_done{0};
    std::thread worker([&] {
        while (auto v = q.pop()) mutex_done.fetch_add(1, std::memory_order_release);
    });
    std::uint64_t mutex_expected = 0;

    auto pause = [&] {
        if (asleep) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    auto through_mutex = [&] {
        pause();
        return dovrel::bench::timed([&] {
            auto item = std::make_unique<int>(1);
            q.try_push(item);
            ++mutex_expected;
            while (mutex_done.load(std::memory_order_acquire) != mutex_expected) {
            }
            return true;
        });
    };
    auto through_lane = [&] {
        pause();
        return dovrel::bench::timed([&] {
            (*pool)->submit(lane, std::make_unique<dovrel::daemon::DomainJob>());
            ++expected;
            while (done.load(std::memory_order_acquire) != expected) {
            }
            return true;
        });
    };
    dovrel::bench::PairedRatio pairs("vs_mutex_queue");
    for (auto _ : state) {
        auto pair = pairs.run(through_mutex, through_lane);
        if (!pair) break;
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "mutex_queue_ns", 1e9);
    q.close(1);
    worker.join();
}
BENCHMARK(BM_LaneHandOff)->ArgName("asleep")->Arg(0)->Arg(1)->UseManualTime();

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

// state.range(0): 1 backend.invoke, every connection to the filesystem
// domain (four workers); 2 backend.invoke, each connection to a domain of
// its own. state.range(1): connections. Every iteration is a round of
// backend.invoke and a round of rpc.ping (the baseline) on every
// connection, which goes first alternating; a round ends when every
// connection has its answer. `vs_ping` is the median of the per-round
// ratios (with `_min` and `_max`); p50 and p99 of the single round trips
// are reported for both.
void BM_RoundTrip(benchmark::State& state) {
    auto* running = daemon_instance();
    if (!running) {
        state.SkipWithError("the daemon executable is not built or did not start");
        return;
    }
    const auto mode = state.range(0);
    auto domain_of = [mode](std::size_t connection) -> std::string_view {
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
    std::vector<double> ping_samples, invoke_samples;
    std::mutex samples_mutex;
    std::atomic<bool> invoke_round{false};
    std::atomic<bool> failed{false};
    auto one = [&](e2e::NdjsonClient& c, std::size_t connection, std::uint64_t rid) {
        const bool invoke = invoke_round.load();
        auto t0 = std::chrono::steady_clock::now();
        auto out = c.call(request(rid, invoke ? domain_of(connection) : std::string_view{}, token),
                          std::chrono::seconds(10));
        auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (!out) {
            failed = true;
            return;
        }
        std::lock_guard lock(samples_mutex);
        (invoke ? invoke_samples : ping_samples).push_back(us);
    };

    // With several connections, one thread each sends one request per round
    // and waits for its answer, all at once.
    std::barrier start(static_cast<std::ptrdiff_t>(connections + 1));
    std::barrier end(static_cast<std::ptrdiff_t>(connections + 1));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    if (connections > 1) {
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
    }
    std::uint64_t id = 0;
    auto round = [&](bool invoke) {
        invoke_round = invoke;
        auto took = dovrel::bench::timed([&] {
            if (connections == 1) {
                one(*clients[0], 0, ++id);
            } else {
                start.arrive_and_wait();
                end.arrive_and_wait();
            }
            return !failed.load();
        });
        return took;
    };
    dovrel::bench::PairedRatio pairs("vs_ping");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return round(false); }, [&] { return round(true); });
        if (!pair) {
            state.SkipWithError("a request went unanswered");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    if (connections > 1) {
        stop = true;
        start.arrive_and_wait();
        for (auto& t : threads) t.join();
    }
    pairs.report(state);
    if (!invoke_samples.empty() && !ping_samples.empty()) {
        state.counters["p50_us"] = percentile(invoke_samples, 0.50);
        state.counters["p99_us"] = percentile(invoke_samples, 0.99);
        state.counters["ping_p50_us"] = percentile(ping_samples, 0.50);
        state.counters["ping_p99_us"] = percentile(ping_samples, 0.99);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(invoke_samples.size()));
}
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"mode", "conns"})
    ->Args({1, 1})
    ->Args({1, 64})
    ->Args({2, 64})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
