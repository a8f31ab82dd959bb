// The Core API on the daemon's RPC socket, as a desktop client speaks it:
// hello, authenticated requests, capabilities, the network status snapshot
// and a subscription from its cursor.

#include "tests/e2e/daemon_fixture.hpp"

#include "tests/core/core_api/http_test_server.hpp"

#include "base/json.hpp"
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace dovrel::e2e {
namespace {

class DaemonCoreApi : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        ASSERT_TRUE(daemon_->start());
        ASSERT_TRUE(daemon_->wait_ready());
        ASSERT_TRUE(rpc_.connect(daemon_->socket("rpc")));
    }

    json::value call(std::string_view method, json::object params, bool with_token = true,
                     std::string id = uuid::v7()) {
        if (with_token) params["clientAuthToken"] = daemon_->client_token();
        json::object req{{"jsonrpc", "2.0"},
                         {"id", json::value(id)},
                         {"method", json::value(method)},
                         {"params", std::move(params)}};
        auto reply = rpc_.call(req);
        return reply ? *reply : json::value("no reply");
    }

    static json::object hello(std::string_view hash) {
        return json::object{{"protocolVersion", "0.1.0-dev.2"},
                            {"schemaHash", json::value(hash)},
                            {"clientApplicationVersion", "1.0.0"},
                            {"clientBuildVersion", "1"},
                            {"transportFeatures", json::array()}};
    }

    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient rpc_;
};

TEST_F(DaemonCoreApi, ServesASessionOnTheRpcSocket) {
    // The client learns the expected hash from a refused hello.
    auto refused = call("core.hello", hello("not-the-hash"), false);
    const auto* error = json::find(refused, "error");
    ASSERT_TRUE(error) << json::write(refused);
    ASSERT_EQ(error->at("message"), "protocol negotiation required");
    const std::string hash(error->at("data").at("details").at("expectedSchemaHash").as_string());
    ASSERT_EQ(hash.size(), 64u);

    auto ok = call("core.hello", hello(hash), false);
    ASSERT_TRUE(ok.as_object().contains("result")) << json::write(ok);

    // Authentication is per request.
    auto no_token = call("core.capabilities", {}, false);
    EXPECT_EQ(no_token.at("error").at("message"), "authenticated session required");
    auto capabilities = call("core.capabilities", {});
    ASSERT_TRUE(capabilities.as_object().contains("result")) << json::write(capabilities);
    EXPECT_EQ(capabilities.at("result").at("value").at("eventIds"), (json::array{"networkStatusRuntime.updated"}));

    // The snapshot, then a subscription from its cursor.
    auto snapshot = call("core.invoke", {{"command", "networkStatusRuntime.getSnapshot"}, {"input", json::object()}});
    ASSERT_TRUE(snapshot.as_object().contains("result")) << json::write(snapshot);
    const auto& value = snapshot.at("result").at("value");
    EXPECT_EQ(value.at("snapshot").at("reason"), "startup");
    auto subscribed = call(
        "core.subscribe",
        {{"event", "networkStatusRuntime.updated"}, {"selector", json::object()}, {"fromCursor", value.at("cursor")}});
    ASSERT_TRUE(subscribed.as_object().contains("result")) << json::write(subscribed);
    EXPECT_EQ(subscribed.at("result").at("value").at("acceptedCursor"), value.at("cursor"));

    // The daemon runs without a database here: the workspace reads are unavailable.
    auto listed = call("core.invoke", {{"command", "workspaceMutationRuntime.listWorkspaces"},
                                       {"input", json::object{{"projectId", "p1"}}}});
    EXPECT_EQ(listed.at("error").at("data").at("code"), "unavailable") << json::write(listed);

    // An id that is not a canonical UUIDv7 gets the bare answer.
    ASSERT_TRUE(rpc_.send(json::object{{"jsonrpc", "2.0"},
                                       {"id", "0190A6F2-3B4C-7D8E-9F01-23456789ABCD"},
                                       {"method", "core.capabilities"},
                                       {"params", json::object()}}));
    EXPECT_EQ(rpc_.read_line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})");
}

TEST_F(DaemonCoreApi, TheNetworkStatusDomainStartsTheProbeLoopOnLoopback) {
    testing::HttpTestServer server;
    auto invoke = [&](std::string_view command, json::value args) {
        return call("backend.invoke",
                    {{"domain", "networkStatusRuntime"}, {"command", json::value(command)}, {"args", std::move(args)}});
    };
    auto first = invoke("getSnapshot", nullptr);
    ASSERT_FALSE(json::find(first, "error")) << json::write(first);
    EXPECT_EQ(first.at("result").at("reason"), "startup");
    auto started = invoke(
        "start", json::object{{"pollMs", 1000}, {"probeUrls", json::array{json::value(server.url("/status/204"))}}});
    ASSERT_TRUE(started.as_object().contains("result")) << json::write(started);
    // The first cycle replaces the start-up snapshot (online through the
    // loopback server, or offline on a machine without a usable interface).
    std::string reason = "startup";
    for (int i = 0; i < 100 && reason == "startup"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reason = std::string(invoke("getSnapshot", nullptr).at("result").at("reason").as_string());
    }
    EXPECT_TRUE(reason == "probe_succeeded" || reason == "interface_unavailable") << reason;
    auto unknown = invoke("stop", nullptr);
    EXPECT_EQ(unknown.at("error").at("message"), "unknown networkStatusRuntime command: stop") << json::write(unknown);
}

TEST_F(DaemonCoreApi, ASessionSubscribesUpToItsCap) {
    auto refused = call("core.hello", hello("not-the-hash"), false);
    const std::string hash(refused.at("error").at("data").at("details").at("expectedSchemaHash").as_string());
    ASSERT_TRUE(call("core.hello", hello(hash), false).as_object().contains("result"));
    json::value last;
    for (int i = 0; i <= 256; ++i) {
        last = call("core.subscribe", {{"event", "networkStatusRuntime.updated"}, {"selector", json::object()}});
        if (!last.as_object().contains("result")) break;
        ASSERT_LT(i, 256) << "the 257th subscription was accepted";
    }
    ASSERT_TRUE(json::find(last, "error")) << json::write(last);
    EXPECT_EQ(last.at("error").at("message"), "subscription limit reached");
    EXPECT_EQ(last.at("error").at("data").at("details").at("maxSubscriptionsPerSession"), 256);
}

TEST_F(DaemonCoreApi, FloodsOfUnauthenticatedHellosLeaveOtherSessionsServed) {
    auto refused = call("core.hello", hello("not-the-hash"), false);
    ASSERT_TRUE(json::find(refused, "error")) << json::write(refused);
    const std::string hash(refused.at("error").at("data").at("details").at("expectedSchemaHash").as_string());

    // Two clients pipeline hellos with a wrong hash, in large writes so that
    // the daemon reads them faster than it answers, until the test is done;
    // they read whatever comes back.
    std::atomic<bool> stop{false};
    std::atomic<int> limited{0};
    std::atomic<int> flood_answers{0};
    std::vector<std::jthread> floods;
    for (int f = 0; f < 2; ++f) {
        floods.emplace_back([&, f] {
            NdjsonClient client;
            ASSERT_TRUE(client.connect(daemon_->socket("rpc")));
            std::jthread reader([&] {
                while (auto line = client.read_json(std::chrono::seconds(5))) {
                    ++flood_answers;
                    if (const auto* e = json::find(*line, "error");
                        e && e->at("message") == "too many unauthenticated requests") {
                        EXPECT_EQ(e->at("data").at("code"), "rate_limited");
                        ++limited;
                    }
                }
            });
            std::string batch;
            for (int i = 0; i < 2000; ++i) {
                json::object req{{"jsonrpc", "2.0"},
                                 {"id", json::value(uuid::v7())},
                                 {"method", "core.hello"},
                                 {"params", hello("wrong-hash-" + std::to_string(f))}};
                batch += json::write(req) + "\n";
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stop && std::chrono::steady_clock::now() < until) {
                for (std::size_t done = 0; done < batch.size();) {
                    auto n = ::write(client.fd(), batch.data() + done, batch.size() - done);
                    if (n <= 0) return;
                    done += static_cast<std::size_t>(n);
                }
            }
            ::shutdown(client.fd(), SHUT_WR);
        });
    }
    while (flood_answers.load() < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Meanwhile another client opens its session and pipelines 200 invocations.
    auto ok = call("core.hello", hello(hash), false);
    ASSERT_TRUE(ok.as_object().contains("result")) << json::write(ok);
    constexpr int invocations = 200;
    for (int i = 0; i < invocations; ++i) {
        ASSERT_TRUE(rpc_.send(json::object{
            {"jsonrpc", "2.0"},
            {"id", json::value(uuid::v7())},
            {"method", "core.invoke"},
            {"params", json::object{{"command", "networkStatusRuntime.getSnapshot"},
                                    {"input", json::object()},
                                    {"clientAuthToken", json::value(daemon_->client_token())}}}}));
    }
    int served = 0;
    for (int i = 0; i < invocations; ++i) {
        auto answer = rpc_.read_json(std::chrono::seconds(30));
        ASSERT_TRUE(answer);
        if (answer->as_object().contains("result")) ++served;
        else ADD_FAILURE() << json::write(*answer);
    }
    stop = true;
    floods.clear();
    EXPECT_EQ(served, invocations);
    EXPECT_GT(limited.load(), 0);  // the floods ran past their share and were answered at once
}

}  // namespace
}  // namespace dovrel::e2e
