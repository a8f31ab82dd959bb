// Event fan-out: `backend.event` notifications delivered per second to 1, 10
// and 100 subscribers through the backend event actor, once to in-memory
// subscribers (the actor's own cost) and once to real connection writers
// over socket pairs (what a client sees). The in-memory ones are paired,
// repetition by repetition, with a baseline that builds the notification
// once per subscriber, as a fan-out without shared serialisation would
// (`vs_serialize_per_subscriber`: the median of the per-pair ratios, with
// `_min` and `_max`). items_per_second counts deliveries (events x
// subscribers); the cost of one more subscriber is the growth of the time
// per event from 1 to 100 subscribers, divided by 99.

#include "bench/paired.hpp"
#include "core/daemon/backend_event_actor.hpp"
#include "core/daemon/backend_subscriptions.hpp"
#include "core/daemon/transport.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace daemon = dovrel::daemon;
namespace json = dovrel::json;

json::value payload() {
    json::object o;
    o["taskId"] = "0190a6f2-3b4c-7d8e-9f01-23456789ab10";
    o["status"] = "running";
    o["title"] = "Fix the \"flaky\" test in src/parser.rs";
    o["position"] = 3;
    o["tags"] = json::array{"a", "b", "c"};
    return o;
}

class CountingSink final : public daemon::SubscriptionNotificationSink {
public:
    explicit CountingSink(std::uint64_t id) : id_(id) {}
    std::uint64_t connection_id() const override { return id_; }
    bool writer_closed() const override { return false; }
    bool offer_notification(const daemon::SharedNotification& n) override {
        bytes_ += n.text->size();
        return true;
    }
    bool send_reliable_notification(const daemon::SharedNotification&) override { return true; }
    std::shared_ptr<daemon::FlushAcknowledgement> offer_flush_marker() override { return nullptr; }

private:
    std::uint64_t id_;
    std::uint64_t bytes_ = 0;
};

// The baseline of both actor benchmarks: the notification built once per
// subscriber, as a fan-out without shared serialisation would.
void serialize_per_subscriber(std::uint64_t subscribers, const json::value& p) {
    for (std::uint64_t i = 0; i < subscribers; ++i) {
        auto text = daemon::serialize_backend_event("task:status:updated", p, std::nullopt);
        benchmark::DoNotOptimize(text);
    }
}

// Publishers that wait for each event (`broadcast`), 16 per side and
// iteration.
void BM_ActorFanOut(benchmark::State& state) {
    const auto subscribers = static_cast<std::uint64_t>(state.range(0));
    auto events = daemon::start_backend_event_actor("bench").value();
    for (std::uint64_t i = 1; i <= subscribers; ++i) {
        (void)events.subscribe(std::make_shared<CountingSink>(i), "task:status:updated");
    }
    const auto p = payload();
    constexpr int batch = 16;
    bool failed = false;
    dovrel::bench::run_batched_pairs(
        state, "vs_serialize_per_subscriber", "serialize_per_subscriber_ns", batch,
        [&] { serialize_per_subscriber(subscribers, p); },
        [&] { failed = !events.broadcast("task:status:updated", p) || failed; });
    if (failed) state.SkipWithError("broadcast");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch * subscribers));
}
BENCHMARK(BM_ActorFanOut)->Arg(1)->Arg(10)->Arg(100)->UseManualTime();

// Publishers that do not wait for each event (`try_broadcast`): the actor's
// own throughput. One side of an iteration is a batch of 256 events closed
// by one waiting broadcast.
void BM_ActorFanOutPipelined(benchmark::State& state) {
    const auto subscribers = static_cast<std::uint64_t>(state.range(0));
    auto events = daemon::start_backend_event_actor("bench").value();
    for (std::uint64_t i = 1; i <= subscribers; ++i) {
        (void)events.subscribe(std::make_shared<CountingSink>(i), "task:status:updated");
    }
    constexpr std::uint64_t batch = 256;
    const auto p = payload();
    auto baseline = [&] {
        return dovrel::bench::timed([&] {
            for (std::uint64_t e = 0; e < batch; ++e) serialize_per_subscriber(subscribers, p);
            return true;
        });
    };
    auto pipelined = [&] {
        return dovrel::bench::timed([&] {
            for (std::uint64_t e = 1; e < batch; ++e) events.try_broadcast("task:status:updated", p);
            return events.broadcast("task:status:updated", p).has_value();
        });
    };
    dovrel::bench::PairedRatio pairs("vs_serialize_per_subscriber");
    for (auto _ : state) {
        auto pair = pairs.run(baseline, pipelined);
        if (!pair) {
            state.SkipWithError("broadcast");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    if (events.dropped_broadcast_count() != 0) state.SkipWithError("events were dropped");
    pairs.report(state, "serialize_per_subscriber_us", 1e6);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch * subscribers));
}
BENCHMARK(BM_ActorFanOutPipelined)->Arg(1)->Arg(10)->Arg(100)->UseManualTime();

// Real connection writers: each subscriber is a socket pair whose far end a
// thread reads and counts lines.
struct SocketSubscriber {
    int far = -1;
    std::thread reader;
    std::atomic<std::uint64_t> lines{0};
};

void BM_FanOutToSockets(benchmark::State& state) {
    const auto subscribers = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<SocketSubscriber>> subs;
    std::uint64_t expected = 0;
    {
        auto events = daemon::start_backend_event_actor("bench").value();
        for (std::size_t i = 0; i < subscribers; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
                state.SkipWithError("socketpair");
                return;
            }
            auto s = std::make_unique<SocketSubscriber>();
            s->far = fds[1];
            s->reader = std::thread([raw = s.get()] {
                char buf[1 << 16];
                for (;;) {
                    auto n = ::read(raw->far, buf, sizeof(buf));
                    if (n <= 0) return;
                    std::uint64_t count = 0;
                    for (ssize_t j = 0; j < n; ++j) count += buf[j] == '\n';
                    raw->lines.fetch_add(count, std::memory_order_relaxed);
                }
            });
            auto writer = daemon::transport::start_connection_writer(i + 1, fds[0], -1);
            if (!writer) {
                state.SkipWithError("writer");
                return;
            }
            (void)events.subscribe(daemon::connection_writer_sink(std::move(*writer)), "task:status:updated");
            subs.push_back(std::move(s));
        }
        // One iteration: a batch of events, timed until every line has been
        // read on the far end of every socket.
        constexpr std::uint64_t batch = 500;  // well below a writer's queue
        const auto p = payload();
        std::uint64_t delivered_before = 0;
        for (auto _ : state) {
            const auto begin = std::chrono::steady_clock::now();
            for (std::uint64_t e = 1; e < batch; ++e) events.try_broadcast("task:status:updated", p);
            if (!events.broadcast("task:status:updated", p)) state.SkipWithError("broadcast");
            const auto target = delivered_before + batch * subscribers;
            const auto deadline = begin + std::chrono::seconds(30);
            for (;;) {
                std::uint64_t got = 0;
                for (const auto& s : subs) got += s->lines.load(std::memory_order_relaxed);
                if (got >= target) break;
                if (std::chrono::steady_clock::now() > deadline) {
                    state.SkipWithError("notifications were lost");
                    break;
                }
                std::this_thread::yield();
            }
            delivered_before = target;
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        }
        expected = delivered_before;
        std::uint64_t dropped = 0;
        for (const auto& [kind, n] : events.notification_drop_counts()) dropped += n;
        state.counters["dropped"] = static_cast<double>(dropped);
    }  // the actor ends, the writers end and close their sockets
    for (auto& s : subs) {
        s->reader.join();
        ::close(s->far);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(expected));
}
BENCHMARK(BM_FanOutToSockets)->Arg(1)->Arg(10)->Arg(100)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
