// The chat stream delivery loop against small in-process stand-ins for the
// chat stream server, the connection writer and the runtime registry.

#include "core/runtime/chat_stream_scheduler.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace dovrel::runtime::chat_stream {
namespace {

using namespace std::chrono_literals;
using dovrel::testing::for_each_case;

const std::string header = "HDR!";  // stands in for the 4-byte frame header

class FakeWriter : public ChatStreamWriter {
public:
    explicit FakeWriter(const std::atomic<std::uint64_t>& credit) : credit_(credit) {}
    bool try_send(std::string& frame) override {
        if (refuse_next > 0) {
            --refuse_next;
            return false;
        }
        const std::uint64_t credit = credit_.load();
        if (credit < in_flight || credit - in_flight < frame.size()) return false;
        in_flight += frame.size();
        frames.push_back(std::move(frame));
        return true;
    }
    std::uint64_t bytes_in_flight() const override { return in_flight; }

    std::vector<std::string> frames;
    std::uint64_t in_flight = 0;
    int refuse_next = 0;

private:
    const std::atomic<std::uint64_t>& credit_;
};

// Batches are "<runtime>:<first>-<last>"; a delta's payload is its text.
class FakeServer : public ChatStreamServerPort {
public:
    std::expected<void, std::string> publish_delta_batch(ChatStreamState& state, const std::string& runtime_id,
                                                         std::vector<ChatRuntimeDelta> deltas,
                                                         Clock::time_point now) override {
        published.push_back(runtime_id);
        if (deltas.empty()) return std::unexpected(std::string("chat batch must contain deltas"));
        ChatDeltaBatch batch = make_batch(runtime_id, deltas.front().revision, deltas.back().revision);
        state.retained[runtime_id].push_back(batch);
        auto queued = enqueue_chat_delta(state, std::move(batch), now);
        if (!queued) return std::unexpected(queued.error().message());
        return {};
    }
    void mark_runtime_for_resync(ChatStreamState&, const std::string& runtime_id, ResyncReason reason) override {
        resyncs.emplace_back(runtime_id, reason);
    }
    std::expected<std::string, std::string> encode_baseline(const ChatRuntimeBaseline& baseline) override {
        if (baseline.snapshot == "unencodable") return std::unexpected(std::string("snapshot is not valid"));
        return header + baseline.snapshot;
    }

    ChatDeltaBatch make_batch(const std::string& runtime_id, std::uint64_t first, std::uint64_t last,
                              std::size_t size = 0) const {
        ChatDeltaBatch batch;
        batch.runtime_id = runtime_id;
        batch.key = runtime_id + ":" + std::to_string(first) + "-" + std::to_string(last);
        batch.owner = owners.contains(runtime_id) ? owners.at(runtime_id) : ResourceOwnerMetadata{};
        batch.first_revision = first;
        batch.last_revision = last;
        batch.frame = batch.key;
        if (size) batch.frame.resize(size, '.');
        return batch;
    }

    std::map<std::string, ResourceOwnerMetadata> owners;
    std::vector<std::string> published;
    std::vector<std::pair<std::string, ResyncReason>> resyncs;
};

class FakeRegistry : public ChatRuntimeRegistryPort {
public:
    std::optional<ChatRuntimeBaseline> read_runtime_baseline(const std::string& runtime_id) override {
        ++reads;
        if (during_read) during_read();
        auto it = baselines.find(runtime_id);
        if (it == baselines.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, ChatRuntimeBaseline> baselines;
    std::function<void()> during_read;
    int reads = 0;
};

struct ChatStreamFixture : ::testing::Test {
    std::shared_ptr<ChatStreamShared> shared = std::make_shared<ChatStreamShared>();
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>(shared->connection_credit);
    ChatStreamState& state = shared->state;
    Clock::time_point t0 = Clock::now();

    void attach(std::uint64_t credit, std::uint64_t generation = 1) {
        shared->connection_credit = credit;
        state.writer = AttachedWriter{generation, writer};
    }
    void subscribe(const std::string& id, std::uint64_t credit, bool active = true, std::uint64_t generation = 1) {
        state.subscriptions[id] = ChatSubscription{generation, credit, 0, active};
    }
    void queue(const std::string& id, std::uint64_t first, std::uint64_t last, std::size_t size = 0) {
        auto batch = server->make_batch(id, first, last, size);
        state.retained[id].push_back(batch);
        ASSERT_TRUE(enqueue_chat_delta(state, std::move(batch), t0));
    }
    void request_baseline(const std::string& id, std::uint64_t revision, std::string snapshot,
                          std::uint64_t order = 1, std::uint64_t generation = 1) {
        state.pending_baselines[id] = PendingBaseline{generation, order, false, std::nullopt};
        registry->baselines[id] = ChatRuntimeBaseline{id, 7, revision, std::move(snapshot)};
    }
    PassEnd pass(Clock::time_point now) {
        std::unique_lock lock(shared->mutex);
        return run_delivery_pass(*shared, *server, *registry, lock, now);
    }
    PassEnd pass() { return pass(t0); }
};

TEST_F(ChatStreamFixture, SelectsDeltasOnlyWithFiveBytesOfFreeConnectionCredit) {
    subscribe("r", 100);
    queue("r", 1, 1, 1);
    struct Case {
        std::string_view name;
        std::uint64_t credit;
        std::uint64_t in_flight;
        std::size_t frames;
    };
    for_each_case<Case>({{"four free", 4, 0, 0}, {"five in flight of nine", 9, 5, 0}, {"five free", 5, 0, 1}},
                        [&](const Case& c) {
                            attach(c.credit);
                            writer->in_flight = c.in_flight;
                            EXPECT_EQ(pass(), PassEnd::idle);
                            EXPECT_EQ(writer->frames.size(), c.frames);
                        });
    EXPECT_EQ(state.subscriptions["r"].credit, 99u);
    EXPECT_EQ(state.subscriptions["r"].delivered_revision, 1u);
    EXPECT_EQ(state.queued_batches, 0u);
    EXPECT_EQ(shared->cost_written.load(), 1u);
}

TEST_F(ChatStreamFixture, ARuntimeWithoutCreditWaitsWithoutGainingAllowance) {
    attach(1 << 20);
    subscribe("starved", 0);
    subscribe("inactive", 1000, false);
    queue("starved", 1, 1, 100);
    queue("inactive", 1, 1, 100);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pass(), PassEnd::idle);
    EXPECT_TRUE(writer->frames.empty());
    EXPECT_EQ(state.scheduler.find_owner("starved")->deficit, 0u);
    EXPECT_EQ(state.queued_batches, 2u);

    state.subscriptions["starved"].credit = 100;
    pass();
    EXPECT_EQ(writer->frames, (std::vector<std::string>{std::string("starved:1-1").append(89, '.')}));
}

TEST_F(ChatStreamFixture, AcceptsBaselinesUpToOneMebibyte) {
    struct Case {
        std::string_view name;
        std::size_t snapshot_size;
        bool written;
    };
    for_each_case<Case>({{"exactly the limit", max_baseline_bytes, true}, {"one byte over", max_baseline_bytes + 1, false}},
                        [&](const Case& c) {
                            writer->frames.clear();
                            writer->in_flight = 0;
                            attach(baseline_connection_credit);
                            subscribe("r", baseline_subscription_credit, false);
                            request_baseline("r", 4, std::string(c.snapshot_size, 's'));
                            pass();
                            EXPECT_TRUE(state.pending_baselines.empty());
                            ASSERT_EQ(writer->frames.size(), c.written ? 1u : 0u);
                            EXPECT_EQ(state.subscriptions["r"].active, c.written);
                            if (c.written) {
                                EXPECT_EQ(writer->frames[0].size(), baseline_connection_credit);
                                EXPECT_EQ(state.subscriptions["r"].credit, 0u);
                                EXPECT_EQ(state.subscriptions["r"].delivered_revision, 4u);
                            }
                        });
    EXPECT_EQ(baseline_too_large_message(), "chat runtime baseline exceeds 1048576 bytes");
}

TEST_F(ChatStreamFixture, WaitsForRoomForAWholeBaselineBeforeReadingIt) {
    attach(baseline_connection_credit - 1);
    subscribe("r", baseline_subscription_credit, false);
    request_baseline("r", 1, "snapshot");
    pass();
    EXPECT_EQ(registry->reads, 0);
    shared->connection_credit = baseline_connection_credit;
    state.subscriptions["r"].credit = baseline_subscription_credit - 1;
    pass();
    EXPECT_EQ(registry->reads, 0);
    state.subscriptions["r"].credit = baseline_subscription_credit;
    pass();
    EXPECT_EQ(registry->reads, 1);
    EXPECT_EQ(writer->frames, (std::vector<std::string>{header + "snapshot"}));
}

TEST_F(ChatStreamFixture, ABaselineSupersedesQueuedDeltasAndReplaysLaterBatchesInOrder) {
    attach(4 << 20);
    subscribe("r", 2 << 20, false);
    queue("r", 1, 2);
    queue("r", 3, 4);
    queue("r", 5, 6);
    queue("r", 7, 8);
    request_baseline("r", 4, "snapshot@4");
    pass();
    EXPECT_EQ(writer->frames, (std::vector<std::string>{header + "snapshot@4", "r:5-6", "r:7-8"}));
    EXPECT_EQ(state.subscriptions["r"].delivered_revision, 8u);
    EXPECT_EQ(state.queued_batches, 0u);
    EXPECT_TRUE(state.queued_keys.empty());
}

TEST_F(ChatStreamFixture, ReadyBaselinesForGoneOrStaleSubscriptionsAreDiscarded) {
    attach(4 << 20);
    subscribe("stale", 2 << 20, false, 2);
    queue("gone", 1, 1);
    state.pending_baselines["gone"] = PendingBaseline{1, 1, false, EncodedBaseline{header + "g", 1}};
    state.pending_baselines["stale"] = PendingBaseline{1, 2, false, EncodedBaseline{header + "s", 1}};
    pass();
    EXPECT_TRUE(writer->frames.empty());
    EXPECT_TRUE(state.pending_baselines.empty());
    EXPECT_EQ(state.scheduler.find_owner("gone"), nullptr);
    EXPECT_EQ(state.queued_batches, 0u);
}

TEST_F(ChatStreamFixture, FailedAcquisitionsDiscardThePendingBaseline) {
    struct Case {
        std::string_view name;
        std::function<void(FakeRegistry&)> setup;
    };
    for_each_case<Case>(
        {
            {"identity changed", [](FakeRegistry& r) { r.baselines["r"].runtime_id = "other"; }},
            {"not encodable", [](FakeRegistry& r) { r.baselines["r"].snapshot = "unencodable"; }},
            {"runtime gone", [](FakeRegistry& r) { r.baselines.clear(); }},
        },
        [&](const Case& c) {
            attach(4 << 20);
            subscribe("r", 2 << 20, false);
            request_baseline("r", 1, "snapshot");
            c.setup(*registry);
            pass();
            EXPECT_TRUE(state.pending_baselines.empty());
            EXPECT_TRUE(writer->frames.empty());
        });
}

TEST_F(ChatStreamFixture, ABaselineReadForADetachedWriterIsAcquiredAgainForTheNextOne) {
    attach(4 << 20, 1);
    subscribe("r", 2 << 20, false);
    request_baseline("r", 3, "snapshot");
    registry->during_read = [&] {
        if (registry->reads > 1) return;
        std::lock_guard lock(shared->mutex);
        state.writer = AttachedWriter{2, writer};  // the client reconnected meanwhile
    };
    pass();
    EXPECT_EQ(registry->reads, 2);
    EXPECT_EQ(writer->frames, (std::vector<std::string>{header + "snapshot"}));
}

TEST_F(ChatStreamFixture, ARefusedSendKeepsTheCreditAndTheRevisionOrder) {
    attach(1 << 20);
    subscribe("r", 1000);
    queue("r", 1, 1);
    queue("r", 2, 2);
    writer->refuse_next = 1;
    EXPECT_EQ(pass(), PassEnd::idle);
    EXPECT_TRUE(writer->frames.empty());
    EXPECT_EQ(state.subscriptions["r"].credit, 1000u);
    EXPECT_EQ(state.subscriptions["r"].delivered_revision, 0u);
    EXPECT_EQ(state.queued_batches, 2u);
    pass();
    EXPECT_EQ(writer->frames, (std::vector<std::string>{"r:1-1", "r:2-2"}));
    EXPECT_EQ(state.subscriptions["r"].credit, 1000u - 10u);
}

TEST_F(ChatStreamFixture, RegistryChunksGoFirstAndAChunkThatDoesNotFitEndsThePass) {
    attach(100);
    subscribe("r", 1000);
    queue("r", 1, 1);
    state.registry_subscription_writer = 1;
    state.registry_chunks = {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')};
    pass();
    ASSERT_EQ(writer->frames.size(), 2u);
    EXPECT_EQ(state.registry_chunks.size(), 1u);
    EXPECT_EQ(state.queued_batches, 1u);  // the delta waits behind the chunk

    // A registry subscription of an earlier writer gets nothing.
    writer->in_flight = 0;
    state.registry_subscription_writer = 0;
    pass();
    EXPECT_EQ(writer->frames.back(), "r:1-1");
    EXPECT_EQ(state.registry_chunks.size(), 1u);
}

TEST_F(ChatStreamFixture, PublishesCoalescedDeltasOldestFirstAndResyncsFailures) {
    attach(1 << 20);
    state.coalescing_delay = 10ms;
    for (auto id : {"a", "b", "c", "late"}) subscribe(id, 1000);
    state.pending_deltas["b"] = PendingChatDeltas{t0 - 20ms, {{1, "x"}}};
    state.pending_deltas["a"] = PendingChatDeltas{t0 - 20ms, {{1, "x"}, {2, "y"}}};
    state.pending_deltas["c"] = PendingChatDeltas{t0 - 30ms, {}};
    state.pending_deltas["late"] = PendingChatDeltas{t0 - 5ms, {{1, "x"}}};
    pass();
    EXPECT_EQ(server->published, (std::vector<std::string>{"c", "a", "b"}));
    ASSERT_EQ(server->resyncs.size(), 1u);
    EXPECT_EQ(server->resyncs[0].first, "c");
    EXPECT_EQ(server->resyncs[0].second, ResyncReason::publish_failed);
    EXPECT_EQ(state.pending_deltas.size(), 1u);
    EXPECT_EQ(writer->frames.size(), 2u);
}

TEST_F(ChatStreamFixture, EnqueueSkipsQueuedKeysAndCountsRejections) {
    auto batch = server->make_batch("r", 1, 1);
    ASSERT_TRUE(enqueue_chat_delta(state, batch, t0));
    ASSERT_TRUE(enqueue_chat_delta(state, batch, t0));
    EXPECT_EQ(state.queued_batches, 1u);
    EXPECT_EQ(state.scheduler.total_queued_cost(), batch.frame.size());

    auto huge = server->make_batch("r", 2, 2, 3 << 20);
    auto rejected = enqueue_chat_delta(state, huge, t0);
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().is<rejection::OwnerCapacity>());
    EXPECT_EQ(state.rejected_enqueues, 1u);
    EXPECT_EQ(state.queued_batches, 1u);
}

TEST_F(ChatStreamFixture, ChatRuntimesFollowTheActiveContextButAreNeverFocused) {
    server->owners["here"] = {"p", "w", "focus"};
    server->owners["there"] = {"p", "v", {}};
    apply_active_context(*shared, {"p", "w", "focus"});
    queue("here", 1, 1);
    queue("there", 1, 1);
    EXPECT_EQ(state.scheduler.find_owner("here")->priority_class, PriorityClass::currentWorkspace);
    EXPECT_EQ(state.scheduler.find_owner("there")->priority_class, PriorityClass::currentProject);
    apply_active_context(*shared, {"p", "v", {}});
    EXPECT_EQ(state.scheduler.find_owner("here")->priority_class, PriorityClass::currentProject);
    EXPECT_EQ(state.scheduler.find_owner("there")->priority_class, PriorityClass::currentWorkspace);

    attach(1 << 20);
    subscribe("here", 1000);
    subscribe("there", 1000);
    pass();
    EXPECT_EQ(writer->frames, (std::vector<std::string>{"there:1-1", "here:1-1"}));
    EXPECT_EQ(state.class_stats[1].bytes_delivered, 9u);
    EXPECT_EQ(state.class_stats[2].bytes_delivered, 8u);
}

TEST_F(ChatStreamFixture, TheThreadDeliversOnWakeUpAndStops) {
    shared->idle_wait = 10s;  // only a wake-up can make it write quickly
    auto scheduler = ChatStreamScheduler::start(shared, server, registry);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    {
        std::lock_guard lock(shared->mutex);
        attach(1 << 20);
        subscribe("r", 1000);
        queue("r", 1, 1);
    }
    shared->notify();
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard lock(shared->mutex);
            if (!writer->frames.empty()) break;
        }
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    const auto stop_started = Clock::now();
    scheduler->stop();
    EXPECT_LT(Clock::now() - stop_started, 5s);
    EXPECT_TRUE(shared->stopping.load());
    EXPECT_EQ(shared->frames_written.load(), 1u);
}

}  // namespace
}  // namespace dovrel::runtime::chat_stream
