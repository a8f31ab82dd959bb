#include "core/daemon/backend_subscriptions.hpp"

#include "core/daemon/connection_close.hpp"
#include "tests/core/daemon/fake_sink.hpp"
#include "tests/core/daemon/socket_server.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;
using testing::FakeSink;
using testing::SocketServer;
using namespace std::chrono_literals;

BackendEventsHandle start_actor() {
    auto h = start_backend_event_actor("daemon-s");
    EXPECT_TRUE(h.has_value());
    return *h;
}

TEST(BackendSubscriptions, AnswersAndErrors) {
    struct Case {
        std::string_view name;
        bool terminal_transport;
        std::string method;
        std::optional<std::string> params;
        std::string expected;  // the result, or "<code> <message>"
    };
    auto events = start_actor();
    for_each_case<Case>(
        {
            {"subscribe object", false, "backend.subscribe", R"({"channel":"gitStatus:snapshot"})",
             R"({"channel":"gitStatus:snapshot","subscribed":true})"},
            {"subscribe array", false, "backend.subscribe", R"(["gitStatus:snapshot"])",
             R"({"channel":"gitStatus:snapshot","subscribed":true})"},
            {"unsubscribe of a channel never subscribed", false, "backend.unsubscribe", R"({"channel":"x:y"})",
             R"({"channel":"x:y","unsubscribed":true})"},
            {"no params", false, "backend.subscribe", std::nullopt,
             "-32001 invalid type: null, expected struct BackendSubscribeParams"},
            {"longer array", false, "backend.subscribe", R"(["a:b","c:d"])",
             "-32001 invalid length 2, expected struct BackendSubscribeParams with 1 element"},
            {"channel not text", false, "backend.subscribe", R"({"channel":5})",
             "-32001 invalid type: integer `5`, expected a string"},
            {"terminal channel on the events endpoint", false, "backend.subscribe", R"({"channel":"terminal:event:1"})",
             "-32001 terminal event channel must use terminal transport"},
            {"other channel on the terminal endpoint", true, "backend.subscribe", R"({"channel":"task:updated"})",
             "-32001 terminal transport only accepts terminal event channels"},
            {"terminal channel on the terminal endpoint", true, "backend.unsubscribe", R"({"channel":"terminal:event:1"})",
             R"({"channel":"terminal:event:1","unsubscribed":true})"},
            {"other method", false, "backend.other", R"({"channel":"a:b"})", "-32601 Method not found: backend.other"},
        },
        [&](const Case& c) {
            std::optional<json::value> params;
            if (c.params) params = json::read(*c.params).value();
            SubscriptionConnection connection{1, c.terminal_transport, std::make_shared<FakeSink>(1)};
            auto out = handle_backend_subscription(events, connection, c.method, params ? &*params : nullptr);
            const auto got = out ? json::write(*out) : std::to_string(out.error().code) + " " + out.error().message;
            EXPECT_EQ(got, c.expected);
        });
}

TEST(BackendSubscriptions, SubscribingToStartupEventsReplaysThenPublishesAFreshSnapshot) {
    auto events = start_actor();
    ASSERT_TRUE(events.broadcast_retained("startup:event", "phase", json::object{{"type", "phase"}}));
    const auto startup = json::read(R"({"channel":"startup:event"})").value();
    auto sink = std::make_shared<FakeSink>(4);
    auto out = handle_backend_subscription(events, {4, false, sink}, "backend.subscribe", &startup);
    ASSERT_TRUE(out.has_value());
    // Both arrived before the answer was produced.
    ASSERT_EQ(sink->retained().size(), 1u);
    ASSERT_EQ(sink->events().size(), 1u);
    auto snapshot = json::read(sink->events()[0]).value();
    const auto& payload = *json::find(*json::find(snapshot, "params"), "payload");
    EXPECT_EQ(json::find(payload, "type")->as_string(), "snapshot");
    const auto& s = *json::find(payload, "snapshot");
    EXPECT_EQ(json::find(s, "phase")->as_string(), "coldStart");
    EXPECT_EQ(json::find(*json::find(s, "capabilities"), "blockReason")->as_string(), "workspace_not_ready");
    EXPECT_EQ(json::find(*json::find(s, "services"), "explorationMcp")->as_string(), "unknown");

    // With the app runtime answering, its snapshot and presentation are published.
    StartupEventHooks hooks;
    hooks.startup_snapshot = [] { return std::optional<json::value>(json::object{{"phase", "ready"}}); };
    hooks.current_startup_presentation = [] { return std::optional<json::value>(json::object{{"type", "presentation"}}); };
    auto other = std::make_shared<FakeSink>(5);
    ASSERT_TRUE(handle_backend_subscription(events, {5, false, other}, "backend.subscribe", &startup, hooks));
    auto seen = other->events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find(R"("payload":{"snapshot":{"phase":"ready"},"type":"snapshot"})"), std::string::npos) << seen[0];
    EXPECT_NE(seen[1].find(R"("payload":{"type":"presentation"})"), std::string::npos) << seen[1];
}

// ------------------------------------------------------------ over sockets

std::optional<json::value> read_event(e2e::NdjsonClient& c, std::chrono::milliseconds timeout = 5s) {
    return c.read_json(timeout);
}

json::value channel_params(std::string_view channel) {
    return json::object{{"channel", json::value(boost::json::string_view(channel))}};
}

class EventsEndpoint : public ::testing::Test {
protected:
    EventsEndpoint() : events_(start_actor()) {}

    std::unique_ptr<SocketServer> serve(bool terminal) {
        auto dispatcher = std::make_shared<RequestDispatcher>();
        dispatcher->set(DomainId::backend_events, make_backend_subscription_handler(events_, terminal));
        auto closed = [this](const DaemonState&, std::uint64_t id) {
            events_connection_closed(events_, id);
            ++closed_count_;
        };
        return std::make_unique<SocketServer>(std::vector<DomainId>{DomainId::backend_events}, dispatcher, closed);
    }

    json::value call(e2e::NdjsonClient& c, std::string_view method, std::string_view channel) {
        auto r = c.call(SocketServer::request(++id_, method, channel_params(channel).as_object()));
        EXPECT_TRUE(r.has_value());
        return r ? *r : json::value();
    }

    BackendEventsHandle events_;
    std::atomic<int> closed_count_{0};
    std::int64_t id_ = 0;
};

TEST_F(EventsEndpoint, SubscribersReceiveReplayEventsAndStopAfterUnsubscribeOrClose) {
    auto server = serve(false);
    ASSERT_TRUE(events_.broadcast_retained("codingTime:snapshot", "current", json::object{{"minutes", 1}}));

    e2e::NdjsonClient a, b;
    ASSERT_TRUE(a.connect(server->path()));
    ASSERT_TRUE(b.connect(server->path()));

    // The retained value comes first, then the answer.
    ASSERT_TRUE(a.send(SocketServer::request(++id_, "backend.subscribe", channel_params("codingTime:snapshot").as_object())));
    auto replay = read_event(a);
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(json::write(*replay),
              R"({"jsonrpc":"2.0","method":"backend.event","params":{"channel":"codingTime:snapshot","payload":{"minutes":1},"retained":{"daemonInstanceId":"daemon-s","key":"current","sequence":1}}})");
    auto answer = read_event(a);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json::write(*json::find(*answer, "result")), R"({"channel":"codingTime:snapshot","subscribed":true})");

    for (auto* c : {&a, &b}) {
        auto r = call(*c, "backend.subscribe", "task:updated");
        EXPECT_EQ(json::write(*json::find(r, "result")), R"({"channel":"task:updated","subscribed":true})");
    }
    ASSERT_TRUE(events_.broadcast("task:updated", json::object{{"id", "t1"}}));
    const std::string event =
        R"({"jsonrpc":"2.0","method":"backend.event","params":{"channel":"task:updated","payload":{"id":"t1"}}})";
    for (auto* c : {&a, &b}) {
        auto line = c->read_line();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, event);
    }

    // a unsubscribes: only b gets the next event.
    auto r = call(a, "backend.unsubscribe", "task:updated");
    EXPECT_EQ(json::write(*json::find(r, "result")), R"({"channel":"task:updated","unsubscribed":true})");
    ASSERT_TRUE(events_.broadcast("task:updated", 2));
    EXPECT_TRUE(b.read_line().has_value());
    EXPECT_FALSE(a.read_line(200ms).has_value());

    // b closes: its subscriptions go with it; a, subscribed again, still hears.
    call(a, "backend.subscribe", "task:updated");
    b.close();
    for (int i = 0; i < 500 && closed_count_ == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(closed_count_.load(), 1);
    ASSERT_TRUE(events_.broadcast("task:updated", 3));
    auto last = a.read_json();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(json::find(*json::find(*last, "params"), "payload")->to_number<int>(), 3);
    EXPECT_TRUE(events_.notification_drop_counts().empty());
    a.close();
}

TEST_F(EventsEndpoint, StartupStateIsWrittenBeforeTheSubscribeAnswer) {
    auto server = serve(false);
    ASSERT_TRUE(events_.broadcast_retained("startup:event", "phase", json::object{{"type", "phase"}}));
    ASSERT_TRUE(events_.broadcast_retained("startup:event", "auth", json::object{{"type", "auth"}}));
    e2e::NdjsonClient client;
    ASSERT_TRUE(client.connect(server->path()));
    // Many rounds, since the answer overtaking the snapshot is a race.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(client.send(SocketServer::request(++id_, "backend.subscribe", channel_params("startup:event").as_object())));
        std::vector<std::string> kinds;
        for (;;) {
            auto line = read_event(client);
            ASSERT_TRUE(line.has_value());
            if (json::find(*line, "result")) break;
            const auto& payload = *json::find(*json::find(*line, "params"), "payload");
            kinds.push_back(std::string(json::find(payload, "type")->as_string()));
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"phase", "auth", "snapshot"}));
        auto left = call(client, "backend.unsubscribe", "startup:event");
        ASSERT_NE(json::find(left, "result"), nullptr);
    }
}

TEST_F(EventsEndpoint, EachEndpointTakesOnlyItsKindOfChannel) {
    auto events_server = serve(false);
    auto terminal_server = serve(true);
    e2e::NdjsonClient ev, term;
    ASSERT_TRUE(ev.connect(events_server->path()));
    ASSERT_TRUE(term.connect(terminal_server->path()));

    auto refused = call(ev, "backend.subscribe", "terminal:event:abc");
    EXPECT_EQ(json::write(*json::find(refused, "error")),
              R"({"code":-32001,"message":"terminal event channel must use terminal transport"})");
    refused = call(term, "backend.subscribe", "task:updated");
    EXPECT_EQ(json::write(*json::find(refused, "error")),
              R"({"code":-32001,"message":"terminal transport only accepts terminal event channels"})");
    auto ok = call(term, "backend.subscribe", "terminal:event:abc");
    ASSERT_NE(json::find(ok, "result"), nullptr);
    ASSERT_TRUE(events_.broadcast("terminal:event:abc", json::object{{"exit", 0}}));
    auto line = term.read_json();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(json::find(*json::find(*line, "params"), "channel")->as_string(), "terminal:event:abc");
    ev.close();
    term.close();
}

}  // namespace
}  // namespace dovrel::daemon

namespace dovrel::daemon {
namespace {

TEST(ConnectionClose, EachEndpointDropsWhatItsConnectionRegistered) {
    auto events = start_actor();
    auto a = std::make_shared<FakeSink>(1), b = std::make_shared<FakeSink>(2);
    for (auto ch : {"c:1", "c:2", "c:3"}) {
        ASSERT_TRUE(events.subscribe(a, ch));
        ASSERT_TRUE(events.subscribe(b, ch));
    }
    events_connection_closed(events, 1);
    events_connection_closed(events, 42);  // never subscribed: no effect
    for (auto ch : {"c:1", "c:2", "c:3"}) ASSERT_TRUE(events.broadcast(ch, 1));
    EXPECT_TRUE(a->events().empty());
    EXPECT_EQ(b->events().size(), 3u);

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> steps;
    auto record = [&](std::string step) {
        std::lock_guard lock(m);
        steps.push_back(std::move(step));
        cv.notify_all();
    };
    ConnectionCloseHooks hooks;
    hooks.remove_terminal_session_connection = [&](std::uint64_t id) { record("terminal " + std::to_string(id)); };
    hooks.broker_serves_daemon_peers = [] { return true; };
    hooks.release_broker_peer = [&](const std::string& peer) { record("release " + peer); };
    hooks.remove_task_conversation_registrations = [&](std::uint64_t id) { record("conversation " + std::to_string(id)); };
    hooks.remove_connection_entry = [&](std::uint64_t id) { record("entry " + std::to_string(id)); };

    terminal_connection_closed(events, hooks, 2);
    ASSERT_TRUE(events.broadcast("c:1", 2));
    EXPECT_EQ(b->events().size(), 3u);

    rpc_endpoint_connection_closed(hooks, 7);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return steps.size() == 5; }));
    // The broker release runs later, on the shared runtime; the rest in order.
    std::vector<std::string> in_order;
    for (const auto& s : steps) {
        if (!s.starts_with("release")) in_order.push_back(s);
    }
    EXPECT_EQ(in_order, (std::vector<std::string>{"terminal 2", "terminal 7", "conversation 7", "entry 7"}));
    EXPECT_NE(std::find(steps.begin(), steps.end(), "release daemon-peer:7"), steps.end());
}

}  // namespace
}  // namespace dovrel::daemon
