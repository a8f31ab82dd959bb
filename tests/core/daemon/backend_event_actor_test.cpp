#include "core/daemon/backend_event_actor.hpp"
#include "tests/core/daemon/fake_sink.hpp"

#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::daemon {
namespace {

using testing::FakeSink;

using namespace std::chrono_literals;

BackendEventsHandle start(std::string instance = "daemon-a") {
    auto h = start_backend_event_actor(std::move(instance));
    EXPECT_TRUE(h.has_value());
    return *h;
}

std::string retained_line(std::string_view channel, std::string_view payload, std::string_view key, int sequence,
                          std::string_view instance = "daemon-a") {
    return R"({"jsonrpc":"2.0","method":"backend.event","params":{"channel":")" + std::string(channel) +
           R"(","payload":)" + std::string(payload) + R"(,"retained":{"daemonInstanceId":")" + std::string(instance) +
           R"(","key":")" + std::string(key) + R"(","sequence":)" + std::to_string(sequence) + "}}}";
}

TEST(BackendEventActor, OneSerialisationPerEventWithSortedParamsForEverySubscriber) {
    auto events = start();
    auto a = std::make_shared<FakeSink>(1), b = std::make_shared<FakeSink>(2), other = std::make_shared<FakeSink>(3);
    ASSERT_TRUE(events.subscribe(a, "task:status:updated"));
    ASSERT_TRUE(events.subscribe(b, "task:status:updated"));
    ASSERT_TRUE(events.subscribe(other, "gitStatus:snapshot"));

    ASSERT_TRUE(events.broadcast("task:status:updated", json::object{{"z", 1}, {"a", json::object{{"y", 2}, {"b", 3}}}}));
    const std::string line =
        R"({"jsonrpc":"2.0","method":"backend.event","params":{"channel":"task:status:updated","payload":{"a":{"b":3,"y":2},"z":1}}})";
    EXPECT_EQ(a->events(), std::vector<std::string>{line});
    EXPECT_EQ(b->events(), std::vector<std::string>{line});
    EXPECT_EQ(a->texts[0], b->texts[0]);  // the same text object
    EXPECT_EQ(a->kinds[0], "task:status");
    EXPECT_TRUE(other->events().empty());
}

TEST(BackendEventActor, EventsWithoutSubscribersAreNeitherSentNorStored) {
    auto events = start();
    ASSERT_TRUE(events.broadcast("task:updated", 1));
    auto late = std::make_shared<FakeSink>(1);
    ASSERT_TRUE(events.subscribe(late, "task:updated"));
    EXPECT_TRUE(late->events().empty());
    EXPECT_TRUE(late->retained().empty());
}

TEST(BackendEventActor, RetainedValuesAreReplayedOldestFirstWithTheirSequences) {
    auto events = start();
    ASSERT_TRUE(events.broadcast_retained("other:state", "x", 0));  // sequence 1: shared by all channels
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(events.broadcast_retained("codingTime:snapshot", "k" + std::to_string(i), i));
    ASSERT_TRUE(events.broadcast_retained("codingTime:snapshot", "k10", "again"));  // moves to the back, evicts nothing

    auto sink = std::make_shared<FakeSink>(7);
    ASSERT_TRUE(events.subscribe(sink, "codingTime:snapshot"));
    auto replay = sink->retained();
    ASSERT_EQ(replay.size(), 64u);
    EXPECT_EQ(replay.front(), retained_line("codingTime:snapshot", "1", "k1", 3));  // k0 (sequence 2) evicted
    EXPECT_EQ(replay[8], retained_line("codingTime:snapshot", "9", "k9", 11));
    EXPECT_EQ(replay[9], retained_line("codingTime:snapshot", "11", "k11", 13));
    EXPECT_EQ(replay.back(), retained_line("codingTime:snapshot", "\"again\"", "k10", 67));

    // Later retained events reach the subscriber live, with higher sequences;
    // subscribing again replays again and leaves one subscription.
    ASSERT_TRUE(events.broadcast_retained("codingTime:snapshot", "k1", 100));
    EXPECT_EQ(sink->retained().back(), retained_line("codingTime:snapshot", "100", "k1", 68));
    ASSERT_TRUE(events.subscribe(sink, "codingTime:snapshot"));
    EXPECT_EQ(sink->retained().size(), 64u + 1 + 64);
    ASSERT_TRUE(events.broadcast("codingTime:snapshot", 5));
    EXPECT_EQ(sink->events().size(), 1u);
}

TEST(BackendEventActor, UnknownInstanceIdAndPlainEventsWithoutRetained) {
    auto events = start("");
    auto sink = std::make_shared<FakeSink>(1);
    ASSERT_TRUE(events.subscribe(sink, "s:x"));
    ASSERT_TRUE(events.broadcast_retained("s:x", "k", nullptr));
    EXPECT_EQ(sink->retained().back(), retained_line("s:x", "null", "k", 1, "unknown-daemon"));
    ASSERT_TRUE(events.broadcast("s:x", nullptr));
    EXPECT_EQ(sink->events().back().find("retained"), std::string::npos);
}

TEST(BackendEventActor, UnsubscribeAndClosedConnectionsRemoveSubscriptions) {
    auto events = start();
    auto a = std::make_shared<FakeSink>(1), b = std::make_shared<FakeSink>(2);
    for (auto ch : {"c:1", "c:2", "c:3"}) {
        ASSERT_TRUE(events.subscribe(a, ch));
        ASSERT_TRUE(events.subscribe(b, ch));
    }
    EXPECT_TRUE(events.unsubscribe("never:subscribed", 1));
    ASSERT_TRUE(events.unsubscribe("c:1", 1));
    ASSERT_TRUE(events.remove_conn(2));
    for (auto ch : {"c:1", "c:2", "c:3"}) ASSERT_TRUE(events.broadcast(ch, 1));
    EXPECT_EQ(a->events().size(), 2u);
    EXPECT_TRUE(b->events().empty());

    // A full queue loses the event but keeps the subscription; a closed
    // writer loses the subscription.
    a->full = true;
    ASSERT_TRUE(events.broadcast("c:2", 2));
    EXPECT_EQ(events.notification_drop_counts(), (std::map<std::string, std::uint64_t>{{"c:2", 1}}));
    a->full = false;
    ASSERT_TRUE(events.broadcast("c:2", 3));
    EXPECT_EQ(a->events().size(), 3u);
    a->closed = true;
    ASSERT_TRUE(events.broadcast("c:2", 4));
    a->closed = false;
    ASSERT_TRUE(events.broadcast("c:2", 5));
    EXPECT_EQ(a->events().size(), 3u);  // gone from c:2
    ASSERT_TRUE(events.broadcast("c:3", 6));
    EXPECT_EQ(a->events().size(), 4u);  // still on c:3
}

TEST(BackendEventActor, FailedRetainedDeliveriesDropTheSubscriberAndFailedReplaysTheSubscription) {
    auto events = start();
    auto failing = std::make_shared<FakeSink>(1), fine = std::make_shared<FakeSink>(2);
    ASSERT_TRUE(events.subscribe(failing, "startup:event"));
    ASSERT_TRUE(events.subscribe(fine, "startup:event"));
    failing->fail_reliable = true;
    ASSERT_TRUE(events.broadcast_retained("startup:event", "k", 1));
    EXPECT_EQ(events.subscriber_drop_counts(), (std::map<std::string, std::uint64_t>{{"startup:event", 1}}));
    failing->fail_reliable = false;
    ASSERT_TRUE(events.broadcast("startup:event", 2));
    EXPECT_TRUE(failing->events().empty());
    EXPECT_EQ(fine->events().size(), 1u);

    auto late = std::make_shared<FakeSink>(3);
    late->fail_reliable = true;
    auto refused = events.subscribe(late, "startup:event");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "failed to replay retained backend event for channel startup:event");
    ASSERT_TRUE(events.broadcast("startup:event", 3));
    EXPECT_TRUE(late->events().empty());  // not registered
}

TEST(BackendEventActor, FlushWaitsForAllSubscribersTogetherAndDropsTheStuckOnes) {
    auto events = start();
    std::vector<std::shared_ptr<FakeSink>> stuck;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        auto s = std::make_shared<FakeSink>(id);
        s->acknowledge_flush = false;
        ASSERT_TRUE(events.subscribe(s, "shutdown:event"));
        stuck.push_back(s);
    }
    auto healthy = std::make_shared<FakeSink>(9);
    ASSERT_TRUE(events.subscribe(healthy, "shutdown:event"));

    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(events.broadcast_and_flush("shutdown:event", json::object{{"reason", "signal"}}));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);  // one budget for all, not one per stuck subscriber

    ASSERT_TRUE(events.broadcast("shutdown:event", 2));  // after the drops were served
    for (const auto& s : stuck) EXPECT_EQ(s->events().size(), 1u);
    EXPECT_EQ(healthy->events().size(), 2u);
    EXPECT_EQ(events.subscriber_drop_counts(), (std::map<std::string, std::uint64_t>{{"shutdown:event", 3}}));
}

TEST(BackendEventActor, FullCommandQueueRefusesAtOnceAndCountsLostBroadcasts) {
    auto events = start();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool holding = false;
    auto slow = std::make_shared<FakeSink>(1);
    ASSERT_TRUE(events.subscribe(slow, "s:x"));
    slow->block_reliable = [&] {
        std::unique_lock lock(m);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    std::thread holder([&] { (void)events.broadcast_retained("s:x", "k", 1); });  // holds the actor
    bool held = false;
    {
        std::unique_lock lock(m);
        held = cv.wait_for(lock, 20s, [&] { return holding; });
        release = !held;
    }
    if (!held) {
        cv.notify_all();
        holder.join();
        FAIL() << "the retained broadcast never reached the slow subscriber";
    }
    for (int i = 0; i < 1100; ++i) events.try_broadcast("s:y", i);
    EXPECT_GE(events.dropped_broadcast_count(), 1100u - backend_event_queue_capacity);
    auto refused = events.broadcast("s:y", 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "queue full");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    // Once the actor drains what it queued, broadcasts are taken again.
    bool accepted = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !accepted && std::chrono::steady_clock::now() < until;) {
        accepted = events.broadcast("s:y", 0).has_value();
        if (!accepted) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(accepted);
}

TEST(BackendEventActor, TaskLaunchEventsReachTheirListener) {
    // The listener stays installed for the life of the process.
    static std::vector<std::string> seen;
    static std::mutex m;
    static const bool installed =
        install_task_launch_event_listener([](const std::string& channel, const json::value& payload) {
            std::lock_guard lock(m);
            seen.push_back(channel + " " + json::write(payload));
        });
    ASSERT_TRUE(installed);
    EXPECT_FALSE(install_task_launch_event_listener([](const std::string&, const json::value&) {}));
    {
        std::lock_guard lock(m);
        seen.clear();
    }
    auto events = start();
    ASSERT_TRUE(events.broadcast("task-launch:event", 1));  // no subscriber needed
    ASSERT_TRUE(events.broadcast("task:updated", 2));
    std::lock_guard lock(m);
    EXPECT_EQ(seen, std::vector<std::string>{"task-launch:event 1"});
}

TEST(BackendEventActor, ActorEndsWhenTheLastHandleGoes) {
    std::weak_ptr<FakeSink> weak;
    {
        auto events = start();
        auto sink = std::make_shared<FakeSink>(1);
        weak = sink;
        ASSERT_TRUE(events.subscribe(sink, "a:b"));
    }
    EXPECT_TRUE(weak.expired());  // the actor's state, and its subscribers, are gone
    BackendEventsHandle none;
    EXPECT_EQ(none.broadcast("a:b", 1).error(), "actor queue disconnected");
}

}  // namespace
}  // namespace dovrel::daemon
