// The RPC-kind sockets as a desktop client sees them: NDJSON JSON-RPC, the
// client token, the control plane, routing, lifecycle signals.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

namespace dovrel::e2e {
namespace {

class DaemonRpc : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        ASSERT_TRUE(daemon_->start());
        ASSERT_TRUE(daemon_->wait_ready());
        ASSERT_TRUE(rpc_.connect(daemon_->socket("rpc")));
    }

    json::object params(json::object p = {}) {
        p["clientAuthToken"] = daemon_->client_token();
        return p;
    }
    json::value call(NdjsonClient& c, int id, std::string method, json::value p = nullptr) {
        json::object req{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!p.is_null()) req["params"] = std::move(p);
        auto reply = c.call(req);
        return reply ? *reply : json::value("no reply");
    }
    static std::string error_of(const json::value& reply) {
        const auto* e = json::find(reply, "error");
        if (!e) return "no error: " + json::write(reply);
        return std::to_string(e->at("code").to_number<int>()) + " " + std::string(e->at("message").as_string());
    }

    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient rpc_;
};

TEST_F(DaemonRpc, AnswersTheControlPlaneAndChecksTheToken) {
    EXPECT_EQ(json::write(call(rpc_, 1, "rpc.ping")), R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");
    EXPECT_EQ(call(rpc_, 2, "backend.protocol").at("result").at("transport").as_string(), "ndjson-jsonrpc-over-stream");
    EXPECT_EQ(call(rpc_, 3, "terminal.protocol").at("result").at("methods").as_array().size(), 81u);
    EXPECT_EQ(error_of(call(rpc_, 4, "rpc.identity")), "-32003 Unauthorized daemon client");
    auto identity = call(rpc_, 5, "rpc.identity", params());
    const auto& r = identity.at("result");
    EXPECT_EQ(r.at("pid").to_number<int>(), daemon_->pid());
    EXPECT_EQ(r.at("ownerPid").to_number<int>(), ::getpid());
    EXPECT_EQ(r.at("ownerDeathFdStatus").as_string(), "watching");
    EXPECT_EQ(r.at("ownerMode").as_string(), "desktop");
    EXPECT_EQ(r.at("ownerHealth").at("ownerHeartbeatStatus").as_string(), "unknown");
    EXPECT_EQ(error_of(call(rpc_, 6, "backend.invoke", params({{"domain", "git"}}))),
              "-32602 missing field `command`");
    EXPECT_EQ(error_of(call(rpc_, 7, "backend.invoke", params({{"domain", "Git"}, {"command", "x"}}))),
              "-32601 Method not found for daemon domain: unknown");
    EXPECT_EQ(error_of(call(rpc_, 8, "backend.invoke", json::object{{"domain", "git"}, {"command", "x"}})),
              "-32003 Unauthorized daemon client");
    EXPECT_EQ(error_of(call(rpc_, 9, "terminal.listSessions", params())),
              "-32601 Method not found for daemon domain: terminal");
    json::object old{{"jsonrpc", "1.0"}, {"id", 10}, {"method", "rpc.identity"}};
    EXPECT_EQ(error_of(*rpc_.call(old)), "-32600 Invalid JSON-RPC version");
}

TEST_F(DaemonRpc, ParseErrorsKeepTheConnectionAndNotificationsGetNoAnswer) {
    ASSERT_TRUE(rpc_.send_line("    "));
    ASSERT_TRUE(rpc_.send_line(R"({"jsonrpc":"2.0","method":"rpc.ping"})"));  // no id: no answer
    ASSERT_TRUE(rpc_.send_line(R"({"jsonrpc":"2.0","id":1})"));
    auto missing = rpc_.read_json();
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->at("id").is_null());
    EXPECT_EQ(error_of(*missing).substr(0, 40), "-32700 Parse error: missing field `metho");
    ASSERT_TRUE(rpc_.send_line(R"({"jsonrpc":"2.0","id":2,"method":"rpc.ping"} {})"));
    EXPECT_NE(error_of(*rpc_.read_json()).find("trailing characters"), std::string::npos);
    // The next answer on the connection is the next request's.
    EXPECT_EQ(call(rpc_, 3, "rpc.ping").at("id").to_number<int>(), 3);
}

TEST_F(DaemonRpc, PipelinedRequestsAreAnsweredInOrder) {
    std::string batch;
    for (int i = 0; i < 2000; ++i) {
        batch += i % 2 ? R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"rpc.ping"})"
                       : R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"method":"backend.invoke","params":{"domain":"nope","command":"x","clientAuthToken":")" +
                             daemon_->client_token() + "\"}}";
        batch += '\n';
    }
    ASSERT_TRUE(rpc_.send_line(batch.substr(0, batch.size() - 1)));
    // Control answers and routing refusals are produced on the reader thread
    // in request order, and the writer keeps the order it was given.
    for (int i = 0; i < 2000; ++i) {
        auto reply = rpc_.read_json();
        ASSERT_TRUE(reply.has_value()) << i;
        ASSERT_EQ(reply->at("id").to_number<int>(), i);
    }
}

TEST_F(DaemonRpc, EndpointsAnswerOnlyTheirControlMethods) {
    NdjsonClient events, terminal;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    ASSERT_TRUE(terminal.connect(daemon_->socket("terminal")));
    EXPECT_EQ(call(events, 1, "rpc.identity", params()).at("result").at("daemonRole").as_string(), "default");
    EXPECT_EQ(error_of(call(events, 2, "rpc.ping")), "-32601 Method not found for daemon domain: unknown");
    EXPECT_EQ(error_of(call(terminal, 3, "rpc.identity", params())), "-32601 Method not found for daemon domain: unknown");
    // Subscriptions are the events endpoints' own domain.
    EXPECT_EQ(error_of(call(events, 4, "backend.subscribe", params())), "-32001 missing field `channel`");
}

TEST_F(DaemonRpc, HeartbeatsAreClampedToTheDaemonClockAndShowInTheHealthSnapshot) {
    auto before = time::unix_ms_now();
    EXPECT_EQ(json::write(call(rpc_, 1, "rpc.ownerHeartbeat", params({{"observedAtMs", 5}}))),
              R"({"jsonrpc":"2.0","id":1,"result":{"accepted":true}})");
    auto health = call(rpc_, 2, "rpc.healthSnapshot", params()).at("result");
    auto at = health.at("lastOwnerHeartbeatAtMs").to_number<std::uint64_t>();
    EXPECT_GE(at + 300000, before);
    EXPECT_LE(at + 300000, time::unix_ms_now());
    EXPECT_EQ(health.at("ownerHeartbeatStatus").as_string(), "stale");
    // 100 s ago: the heartbeat reads stale after 60 s, the lease holds for 300 s.
    call(rpc_, 5, "rpc.ownerHeartbeat", params({{"observedAtMs", time::unix_ms_now() - 100000}}));
    health = call(rpc_, 6, "rpc.healthSnapshot", params()).at("result");
    EXPECT_EQ(health.at("ownerHeartbeatStatus").as_string(), "stale");
    EXPECT_EQ(health.at("ownerLeaseStatus").as_string(), "healthy");
    call(rpc_, 3, "rpc.lifecycleSignal", params({{"kind", "suspend"}}));
    EXPECT_EQ(call(rpc_, 4, "rpc.healthSnapshot", params()).at("result").at("ownerLeaseStatus").as_string(), "paused");
}

TEST_F(DaemonRpc, ABurstOfResumeSignalsRecoversInOneBurstWithOneLogLine) {
    Daemon daemon(dir_.path() / "ns-burst");
    DaemonOptions options;
    options.env["DOVREL_LOG"] = "info";
    ASSERT_TRUE(daemon.start(options));
    ASSERT_TRUE(daemon.wait_ready());
    NdjsonClient client;
    ASSERT_TRUE(client.connect(daemon.socket("rpc")));
    constexpr int signals = 5000;
    std::string batch;
    for (int i = 0; i < signals; ++i) {
        json::object req{{"jsonrpc", "2.0"},
                         {"id", i},
                         {"method", "rpc.lifecycleSignal"},
                         {"params", json::object{{"kind", "resume"}, {"clientAuthToken", daemon.client_token()}}}};
        batch += json::write(req) + "\n";
    }
    std::jthread writer([&] { ::send(client.fd(), batch.data(), batch.size(), MSG_NOSIGNAL); });
    for (int i = 0; i < signals; ++i) {
        auto reply = client.read_json(10s);
        ASSERT_TRUE(reply);
        ASSERT_EQ(json::write(reply->at("result")), R"({"accepted":true})");
    }
    // The burst ends a short quiet time after its last run.
    std::uint64_t logged_signals = 0;
    std::size_t lines = 0;
    for (int attempt = 0; attempt < 100 && logged_signals < signals; ++attempt) {
        std::this_thread::sleep_for(50ms);
        logged_signals = 0;
        lines = 0;
        const auto text = daemon.stderr_text();
        for (auto at = text.find("daemon lifecycle recovery"); at != std::string::npos;
             at = text.find("daemon lifecycle recovery", at + 1)) {
            ++lines;
            auto field = text.find("signals=", at);
            if (field != std::string::npos) logged_signals += std::stoull(text.substr(field + 8, 12));
        }
    }
    EXPECT_EQ(logged_signals, static_cast<std::uint64_t>(signals));
    EXPECT_LE(lines, 3u) << "one line per burst";
}

TEST_F(DaemonRpc, OverlongLineIsRefusedAndTheConnectionClosed) {
    std::string chunk(1 << 20, 'x');
    bool sent = true;
    for (int i = 0; i <= 64 && sent; ++i) sent = ::send(rpc_.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
    auto reply = rpc_.read_json(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(error_of(*reply), "-32700 Parse error: request line exceeds 67108864 bytes");
    EXPECT_FALSE(rpc_.read_line(5s).has_value());  // closed
    NdjsonClient again;
    ASSERT_TRUE(again.connect(daemon_->socket("rpc")));
    EXPECT_EQ(call(again, 1, "rpc.ping").at("result").at("pong").as_bool(), true);
}

TEST_F(DaemonRpc, ShutdownSignalEndsTheDaemonInOrder) {
    EXPECT_EQ(json::write(call(rpc_, 1, "rpc.lifecycleSignal", params({{"kind", "shutdown"}, {"source", "e2e"}}))),
              R"({"jsonrpc":"2.0","id":1,"result":{"accepted":true}})");
    EXPECT_EQ(daemon_->wait_exit(5s), 0);
    EXPECT_FALSE(fs::exists(daemon_->socket("rpc")));
    EXPECT_FALSE(fs::exists(daemon_->root() / "namespace.lease.json"));
}

}  // namespace
}  // namespace dovrel::e2e
