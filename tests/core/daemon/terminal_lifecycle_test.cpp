#include "core/daemon/terminal_lifecycle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace dovrel::daemon {
namespace {

using State = TerminalLifecycleState;

// A connection that keeps what it is sent and can be told to refuse.
struct FakeConnection {
    std::vector<std::string> received;
    bool refuse = false;
    bool closed = false;
    LifecycleConnection handle() {
        return {[this](const std::shared_ptr<const std::string>& n) {
                    if (refuse) return false;
                    received.push_back(*n);
                    return true;
                },
                [this] { closed = true; }};
    }
};

TerminalLifecycleRecord transition(std::string id, State state) {
    TerminalLifecycleRecord r;
    r.session_id = std::move(id);
    r.state = state;
    return r;
}

std::vector<std::string> snapshot_ids(TerminalLifecycleJournal& j) {
    std::vector<std::string> out;
    for (const auto& r : j.snapshot().sessions) out.push_back(r.session_id + ":" + std::string(lifecycle_state_name(r.state)));
    return out;
}

TEST(TerminalLifecycleJournal, SnapshotAndLaterNotificationsHoldEveryTransitionOnceInOrder) {
    TerminalLifecycleJournal j("daemon-a");
    j.record(transition("b", State::starting));
    j.record(transition("a", State::running));
    auto snap = j.snapshot();
    EXPECT_EQ(snap.through_seq, 2u);
    ASSERT_EQ(snap.sessions.size(), 2u);
    EXPECT_EQ(snap.sessions[0].session_id, "a");  // ascending id

    FakeConnection c;
    auto sub = j.subscribe(7, c.handle(), "daemon-a", snap.through_seq);
    ASSERT_TRUE(sub.has_value());
    EXPECT_FALSE(sub->requires_snapshot);
    auto exited = transition("b", State::exited);
    exited.exit_code = 3;
    j.record(exited);
    j.record(transition("a", State::closing));
    ASSERT_EQ(c.received.size(), 2u);
    EXPECT_EQ(c.received[0],
              R"({"jsonrpc":"2.0","method":"terminal.lifecycle","params":{"errorCode":null,"exitCode":3,)"
              R"("finalOutputSeq":null,"lifecycleSeq":3,"sessionId":"b","state":"exited"}})");
    EXPECT_NE(c.received[1].find(R"("lifecycleSeq":4)"), std::string::npos);
    EXPECT_EQ(snapshot_ids(j), (std::vector<std::string>{"a:closing", "b:exited"}));
}

TEST(TerminalLifecycleJournal, SubscribeTellsWhenASnapshotIsNeeded) {
    TerminalLifecycleJournal j("daemon-a");
    j.record(transition("a", State::running));
    j.record(transition("a", State::exited));
    FakeConnection c;
    struct Case {
        std::optional<std::string> instance;
        std::uint64_t after;
        bool requires_snapshot;
    };
    for (const auto& k : std::vector<Case>{{"daemon-a", 2, false}, {"daemon-a", 1, true}, {std::nullopt, 2, true},
                                           {"daemon-b", 2, true}}) {
        auto sub = j.subscribe(1, c.handle(), k.instance, k.after);
        ASSERT_TRUE(sub.has_value());
        EXPECT_EQ(sub->requires_snapshot, k.requires_snapshot) << k.instance.value_or("-") << " " << k.after;
        EXPECT_EQ(sub->through_seq, 2u);
    }
    EXPECT_EQ(j.counters().subscribers, 1u);  // one connection, replaced each time
    auto ahead = j.subscribe(2, c.handle(), "daemon-a", 9);
    EXPECT_EQ(ahead.error(), "terminal lifecycle cursor 9 exceeds daemon cursor 2");
    EXPECT_EQ(j.counters().subscribers, 1u);
}

TEST(TerminalLifecycleJournal, AcknowledgementsCheckInstanceCursorAndSubscription) {
    TerminalLifecycleJournal j("daemon-a");
    j.record(transition("a", State::running));
    EXPECT_EQ(j.acknowledge(1, "daemon-b", 1).error(), "terminal lifecycle daemon instance changed");
    EXPECT_EQ(j.acknowledge(1, "daemon-a", 5).error(), "terminal lifecycle ACK 5 exceeds daemon cursor 1");
    EXPECT_EQ(j.acknowledge(1, "daemon-a", 1).error(), "terminal lifecycle connection is not subscribed");
    FakeConnection c;
    ASSERT_TRUE(j.subscribe(1, c.handle(), "daemon-a", 1));
    EXPECT_TRUE(j.acknowledge(1, "daemon-a", 1).has_value());
    EXPECT_TRUE(j.acknowledge(1, "daemon-a", 0).has_value());  // never lowered
    EXPECT_TRUE(j.unsubscribe(1));
    EXPECT_FALSE(j.unsubscribe(1));
}

TEST(TerminalLifecycleJournal, TombstonesGoOnceEverySubscriberAcknowledgedThem) {
    TerminalLifecycleJournal j("daemon-a");
    FakeConnection fast, slow;
    ASSERT_TRUE(j.subscribe(1, fast.handle(), "daemon-a", 0));
    ASSERT_TRUE(j.subscribe(2, slow.handle(), std::nullopt, 0));
    j.record(transition("a", State::exited));
    auto disposed = j.record(transition("a", State::disposed));
    EXPECT_TRUE(j.snapshot().sessions.empty());  // never listed
    EXPECT_EQ(j.counters().tombstones, 1u);
    ASSERT_TRUE(j.acknowledge(1, "daemon-a", disposed.lifecycle_seq));
    EXPECT_EQ(j.counters().tombstones, 1u);  // the slow one has not seen it
    ASSERT_TRUE(j.acknowledge(2, "daemon-a", disposed.lifecycle_seq - 1));
    EXPECT_EQ(j.counters().tombstones, 1u);
    ASSERT_TRUE(j.acknowledge(2, "daemon-a", disposed.lifecycle_seq));
    EXPECT_EQ(j.counters().tombstones, 0u);
    EXPECT_EQ(j.counters().records, 0u);

    // Without subscribers a tombstone goes at once; a session that comes
    // back after its tombstone starts a new record.
    TerminalLifecycleJournal k("daemon-a");
    k.record(transition("x", State::disposed));
    EXPECT_EQ(k.counters().records, 0u);
}

TEST(TerminalLifecycleJournal, ARefusingOrLaggingConnectionIsDroppedAndClosed) {
    TerminalLifecycleJournal j("daemon-a", 2);
    FakeConnection full, healthy, lagging;
    ASSERT_TRUE(j.subscribe(1, full.handle(), "daemon-a", 0));
    ASSERT_TRUE(j.subscribe(2, healthy.handle(), "daemon-a", 0));
    full.refuse = true;
    j.record(transition("a", State::running));
    EXPECT_TRUE(full.closed);
    EXPECT_FALSE(healthy.closed);
    EXPECT_EQ(j.counters().subscribers, 1u);
    EXPECT_EQ(j.acknowledge(1, "daemon-a", 1).error(), "terminal lifecycle connection is not subscribed");

    // A subscriber that never acknowledges holds at most the limit of tombstones.
    ASSERT_TRUE(j.subscribe(3, lagging.handle(), "daemon-a", 1));
    for (const char* id : {"t1", "t2", "t3"}) {
        j.record(transition(id, State::disposed));
        ASSERT_TRUE(j.acknowledge(2, "daemon-a", j.counters().cursor));
    }
    EXPECT_TRUE(lagging.closed);
    EXPECT_EQ(j.counters().tombstones, 0u);
    EXPECT_EQ(healthy.received.size(), 4u);
}

TEST(TerminalLifecycleJournal, SinksStartFromASnapshotAndEndOnFailure) {
    TerminalLifecycleJournal j("daemon-a");
    j.record(transition("a", State::running));
    EXPECT_EQ(j.register_sink("  ", [](const LifecycleSinkEvent&) -> std::expected<void, std::string> { return {}; })
                  .error(),
              "terminal lifecycle subscriber ID is required");
    auto refusing = [](const LifecycleSinkEvent&) -> std::expected<void, std::string> { return std::unexpected("no"); };
    EXPECT_EQ(j.register_sink("phone", refusing).error(), "no");

    std::vector<std::uint64_t> first, second;
    auto collector = [](std::vector<std::uint64_t>& into, bool fail_records) {
        return [&into, fail_records](const LifecycleSinkEvent& e) -> std::expected<void, std::string> {
            if (auto* s = std::get_if<TerminalLifecycleSnapshot>(&e)) into.push_back(s->through_seq);
            else into.push_back(std::get<TerminalLifecycleRecord>(e).lifecycle_seq);
            if (fail_records && std::holds_alternative<TerminalLifecycleRecord>(e)) return std::unexpected("gone");
            return {};
        };
    };
    ASSERT_TRUE(j.register_sink("phone", collector(first, false)));
    ASSERT_TRUE(j.register_sink("phone", collector(second, true)));  // replaces the first
    j.record(transition("a", State::exited));
    j.record(transition("a", State::disposed));
    EXPECT_EQ(first, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(second, (std::vector<std::uint64_t>{1, 2}));  // ended by its failure
}

}  // namespace
}  // namespace dovrel::daemon
