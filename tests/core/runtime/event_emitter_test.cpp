#include "core/runtime/event_emitter.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::runtime::event_emitter {
namespace {

struct Seen {
    std::string channel;
    std::string payload;
    std::optional<std::string> key;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Registers a keyed listener that records what it is given.
std::vector<Seen> replayed(EventEmitter& e) {
    std::vector<Seen> seen;
    auto id = e.add_keyed_listener(
        [&](const EmittedEvent& ev, const std::optional<std::string>& key) { seen.push_back({ev.channel, ev.payload, key}); });
    e.remove_listener(id);
    return seen;
}

TEST(EventEmitter, ListenersReceiveEventsOnTheEmittingThread) {
    EventEmitter e;
    std::vector<Seen> keyed;
    std::vector<std::string> plain;
    e.add_keyed_listener([&](const EmittedEvent& ev, const std::optional<std::string>& key) {
        keyed.push_back({ev.channel, ev.payload, key});
    });
    e.add_listener([&](const EmittedEvent& ev) { plain.push_back(ev.payload); });
    e.emit({"task:updated", "1"});
    e.emit_retained("codingTime:snapshot", "  current ", "2");
    EXPECT_EQ(keyed, (std::vector<Seen>{{"task:updated", "1", std::nullopt}, {"codingTime:snapshot", "2", "current"}}));
    EXPECT_EQ(plain, (std::vector<std::string>{"1", "2"}));
}

TEST(EventEmitter, RetainedStoreKeepsTheLastSixtyFourKeysInWriteOrder) {
    EventEmitter e;
    e.emit_retained("c", "   ", "blank key is a plain event");
    EXPECT_TRUE(replayed(e).empty());

    for (int i = 0; i < 65; ++i) e.emit_retained("c", "k" + std::to_string(i), std::to_string(i));
    auto seen = replayed(e);
    ASSERT_EQ(seen.size(), 64u);
    EXPECT_EQ(seen.front(), (Seen{"c", "1", "k1"}));  // k0 was written least recently
    EXPECT_EQ(seen.back(), (Seen{"c", "64", "k64"}));

    e.emit_retained("c", "k5", "new");
    seen = replayed(e);
    ASSERT_EQ(seen.size(), 64u);
    EXPECT_EQ(seen.front(), (Seen{"c", "1", "k1"}));  // nothing evicted
    EXPECT_EQ(seen.back(), (Seen{"c", "new", "k5"}));

    for (int i = 1; i <= 64; ++i) e.clear_retained("c", "k" + std::to_string(i));
    EXPECT_TRUE(replayed(e).empty());
}

TEST(EventEmitter, EmitFromInsideAListenerIsQueuedNotDeliveredRecursively) {
    EventEmitter e;
    std::vector<std::string> order;
    // A keyed listener emitting would deadlock on the delivery lock if it
    // were delivered recursively; a plain one would interleave.
    e.add_keyed_listener([&](const EmittedEvent& ev, const std::optional<std::string>&) {
        order.push_back("keyed " + ev.payload);
        if (ev.payload == "a") e.emit({"x", "b"});
    });
    e.add_listener([&](const EmittedEvent& ev) {
        order.push_back("plain " + ev.payload);
        if (ev.payload == "b") e.emit_retained("x", "k", "c");
    });
    e.emit({"x", "a"});
    EXPECT_EQ(order, (std::vector<std::string>{"keyed a", "plain a", "keyed b", "plain b", "keyed c", "plain c"}));
    EXPECT_EQ(replayed(e), (std::vector<Seen>{{"x", "c", "k"}}));

    // A listener that emits while being replayed to is not deadlocked either.
    std::vector<std::string> late;
    e.add_keyed_listener([&](const EmittedEvent& ev, const std::optional<std::string>&) {
        late.push_back(ev.payload);
        if (ev.payload == "c") e.emit({"x", "d"});
    });
    EXPECT_EQ(late, (std::vector<std::string>{"c", "d"}));
}

TEST(EventEmitter, KeyedListenersSeeOneOrderAcrossEmittingThreads) {
    EventEmitter e;
    std::vector<std::string> first, second;
    e.add_keyed_listener([&](const EmittedEvent& ev, const std::optional<std::string>&) { first.push_back(ev.payload); });
    e.add_keyed_listener([&](const EmittedEvent& ev, const std::optional<std::string>&) { second.push_back(ev.payload); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) e.emit({"c", std::to_string(t) + ":" + std::to_string(i)});
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(first.size(), 800u);
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace dovrel::runtime::event_emitter
