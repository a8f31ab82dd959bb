// Backend event subscriptions on the real daemon's events sockets.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

namespace dovrel::e2e {
namespace {

class DaemonEvents : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        ASSERT_TRUE(daemon_->start());
        ASSERT_TRUE(daemon_->wait_ready());
    }

    json::object request(int id, std::string_view method, json::object params) {
        params["clientAuthToken"] = daemon_->client_token();
        return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    }

    // Reads lines until the answer to `id`, keeping the notifications seen
    // on the way.
    json::value answer(NdjsonClient& c, int id, std::vector<json::value>& notifications) {
        for (;;) {
            auto v = c.read_json();
            if (!v) return "no reply";
            const auto* rid = json::find(*v, "id");
            if (rid && *rid == id) return *v;
            notifications.push_back(std::move(*v));
        }
    }

    static bool is_startup_event(const json::value& n) {
        return n.at("method") == "backend.event" && n.at("params").at("channel") == "startup:event";
    }

    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonEvents, SubscribersReceiveTheChannelUntilTheyLeave) {
    NdjsonClient first, second;
    ASSERT_TRUE(first.connect(daemon_->socket("events")));
    ASSERT_TRUE(second.connect(daemon_->socket("events")));

    std::vector<json::value> seen;
    ASSERT_TRUE(first.send(request(1, "backend.subscribe", {{"channel", "startup:event"}})));
    auto subscribed = answer(first, 1, seen);
    EXPECT_EQ(json::write(subscribed.at("result")), R"({"channel":"startup:event","subscribed":true})");
    // Subscribing publishes the start-up snapshot to the channel, written
    // before the answer.
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(is_startup_event(seen.back())) << json::write(seen.back());
    EXPECT_EQ(seen.back().at("params").at("payload").at("snapshot").at("phase"), "coldStart");

    // A second subscriber's snapshot reaches both.
    std::vector<json::value> second_seen;
    ASSERT_TRUE(second.send(request(2, "backend.subscribe", {{"channel", "startup:event"}})));
    EXPECT_TRUE(answer(second, 2, second_seen).as_object().contains("result"));
    auto to_first = first.read_json();
    ASSERT_TRUE(to_first.has_value());
    EXPECT_TRUE(is_startup_event(*to_first));

    // Once the first leaves, only the second hears the channel.
    std::vector<json::value> ignored;
    ASSERT_TRUE(first.send(request(3, "backend.unsubscribe", {{"channel", "startup:event"}})));
    EXPECT_EQ(json::write(answer(first, 3, ignored).at("result")), R"({"channel":"startup:event","unsubscribed":true})");
    NdjsonClient third;
    ASSERT_TRUE(third.connect(daemon_->socket("events")));
    ASSERT_TRUE(third.send(request(4, "backend.subscribe", {{"channel", "startup:event"}})));
    EXPECT_TRUE(answer(third, 4, ignored).as_object().contains("result"));
    auto to_second = second.read_json();
    ASSERT_TRUE(to_second.has_value());
    EXPECT_TRUE(is_startup_event(*to_second));
    EXPECT_FALSE(first.read_json(std::chrono::milliseconds(200)).has_value());

    // A closed subscriber is dropped; the others keep receiving.
    second.close();
    NdjsonClient fourth;
    ASSERT_TRUE(fourth.connect(daemon_->socket("events")));
    ASSERT_TRUE(fourth.send(request(5, "backend.subscribe", {{"channel", "startup:event"}})));
    EXPECT_TRUE(answer(fourth, 5, ignored).as_object().contains("result"));
    auto to_third = third.read_json();
    ASSERT_TRUE(to_third.has_value());
    EXPECT_TRUE(is_startup_event(*to_third));
}

TEST_F(DaemonEvents, EachEventsSocketCarriesOnlyItsKindOfChannel) {
    NdjsonClient events, terminal;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    ASSERT_TRUE(terminal.connect(daemon_->socket("terminal")));
    std::vector<json::value> ignored;
    ASSERT_TRUE(terminal.send(request(1, "backend.subscribe", {{"channel", "startup:event"}})));
    auto refused = answer(terminal, 1, ignored);
    ASSERT_TRUE(refused.as_object().contains("error")) << json::write(refused);
    EXPECT_EQ(refused.at("error").at("code").to_number<int>(), -32001);
}

}  // namespace
}  // namespace dovrel::e2e
