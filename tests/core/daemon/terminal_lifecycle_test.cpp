#include "core/daemon/terminal_lifecycle.hpp"

#include "core/daemon/terminal_data_plane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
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

TEST(TerminalLifecycleJournal, AnExitIsCompletedByItsCodeAndFinalOutputSequenceInEitherOrder) {
    TerminalLifecycleJournal j("daemon-a");
    FakeConnection c;
    ASSERT_TRUE(j.subscribe(1, c.handle(), "daemon-a", 0));
    j.record(transition("s", State::running));
    auto failed = transition("f", State::exited);
    failed.error_code = "terminal_start_failed";
    j.record(failed);
    j.record(transition("s", State::exited));

    // The final output sequence first, the code the reaper reports later:
    // each amends the record and keeps what the other set.
    auto finished = j.record_exit("s", std::nullopt, 42);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->final_output_seq, 42u);
    EXPECT_FALSE(finished->exit_code);
    auto coded = j.record_exit("s", 3, std::nullopt);
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->exit_code, 3);
    EXPECT_EQ(coded->final_output_seq, 42u);
    EXPECT_EQ(coded->lifecycle_seq, 5u);
    EXPECT_FALSE(j.record_exit("s", 3, 42));  // nothing new: no transition

    // A failed start keeps its error code.
    auto f = j.record_exit("f", std::nullopt, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error_code, "terminal_start_failed");
    EXPECT_EQ(f->final_output_seq, 0u);

    // Nothing for an unknown or a disposed session.
    EXPECT_FALSE(j.record_exit("unknown", 1, 1));
    j.record(transition("s", State::disposed));
    EXPECT_FALSE(j.record_exit("s", 1, 1));
    EXPECT_EQ(c.received.size(), 7u);
    EXPECT_EQ(c.received[4], R"({"jsonrpc":"2.0","method":"terminal.lifecycle","params":{"errorCode":null,"exitCode":3,)"
                             R"("finalOutputSeq":42,"lifecycleSeq":5,"sessionId":"s","state":"exited"}})");
}

TEST(TerminalLifecycleJournal, TheDataServerFinalizesAnExitWithItsLastPublishedSequence) {
    using namespace std::chrono_literals;
    auto journal = std::make_shared<TerminalLifecycleJournal>("daemon-a");
    auto server = terminal_data::TerminalDataServer::create(terminal_data::ServerConfig{}, make_lifecycle_finalizer(journal));
    ASSERT_TRUE(server) << server.error();
    auto& data = **server;
    auto final_seq = [&](const std::string& id) -> std::optional<std::uint64_t> {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = journal->record_of(id); r && r->final_output_seq) return r->final_output_seq;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    };

    // Output published before the exit: the record names its batch.
    data.register_session("s", {});
    journal->record(transition("s", State::running));
    for (std::string_view chunk : {"first ", "last words"}) {
        while (!data.publish_output("s", chunk)) std::this_thread::sleep_for(1ms);
    }
    auto exited = transition("s", State::exited);
    exited.exit_code = 3;
    journal->record(exited);
    data.report_exit("s", terminal_data::ExitRecord{"exited", 3, 0});
    auto seq = final_seq("s");
    ASSERT_TRUE(seq);
    EXPECT_GE(*seq, 1u);
    EXPECT_EQ(journal->record_of("s")->exit_code, 3);  // kept
    EXPECT_EQ(journal->record_of("s")->state, State::exited);
    // Forgotten right after its finalization.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (data.snapshot().replay_sessions != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(data.snapshot().replay_sessions, 0u);

    // A session without output ends at sequence 0.
    data.register_session("quiet", {});
    journal->record(transition("quiet", State::exited));
    data.report_exit("quiet", terminal_data::ExitRecord{"exited", 0, 0});
    EXPECT_EQ(final_seq("quiet"), 0u);

    // With the journal gone the finalizer still succeeds: nothing is retained.
    auto orphan = make_lifecycle_finalizer(std::weak_ptr<TerminalLifecycleJournal>());
    EXPECT_TRUE(orphan->finalize_terminal("s", {}, std::nullopt, 9, 2));
}

}  // namespace
}  // namespace dovrel::daemon
