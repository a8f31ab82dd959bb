// What careless or hostile local clients can take from the daemon: outbound
// bytes of clients that never read, partial request lines, descriptors.
// Each probe ends with the owner still answered and the counters of the
// health snapshot telling what was refused.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace dovrel::e2e {
namespace {

class DaemonBounds : public ::testing::Test {
protected:
    void start(DaemonOptions options = {}) {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        ASSERT_TRUE(daemon_->start(options));
        ASSERT_TRUE(daemon_->wait_ready());
        ASSERT_TRUE(owner_.connect(daemon_->socket("rpc")));
    }

    json::value call(std::string method, std::chrono::milliseconds timeout = 5s) {
        json::object req{{"jsonrpc", "2.0"},
                         {"id", ++id_},
                         {"method", method},
                         {"params", json::object{{"clientAuthToken", daemon_->client_token()}}}};
        auto reply = owner_.call(req, timeout);
        return reply ? *reply : json::value("no reply");
    }
    json::value connections() { return call("rpc.healthSnapshot").at("result").at("connections"); }
    static std::uint64_t count(const json::value& v, std::string_view key) {
        return v.at(key).to_number<std::uint64_t>();
    }
    bool pong() {
        auto r = call("rpc.ping", 15s);
        const auto* result = json::find(r, "result");
        return result && json::write(*result) == R"({"pong":true})";
    }

    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient owner_;
    int id_ = 0;
};

// Clients that send many requests with large answers and never read are
// closed once past their share; the owner is answered throughout.
TEST_F(DaemonBounds, ClientsThatNeverReadAreClosedAndTheOwnerIsStillAnswered) {
    start();
    constexpr int clients = 40;
    std::string burst;
    for (int i = 0; i < 20000; ++i) {
        burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"terminal.protocol"})" + "\n";
    }
    std::vector<std::unique_ptr<NdjsonClient>> hogs;
    std::vector<std::jthread> senders;
    for (int i = 0; i < clients; ++i) {
        hogs.push_back(std::make_unique<NdjsonClient>());
        ASSERT_TRUE(hogs.back()->connect(daemon_->socket("rpc")));
        int fd = hogs.back()->fd();
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        senders.emplace_back([fd, &burst] {
            std::string_view rest = burst;
            while (!rest.empty()) {
                ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) return;  // closed by the daemon, or it stopped reading
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(pong()) << i;
        std::this_thread::sleep_for(200ms);
    }
    senders.clear();
    auto c = connections();
    EXPECT_GE(count(c, "slowClientDisconnects"), 1u);
    EXPECT_LE(count(c, "outboundHighWaterBytes"), count(c, "outboundTotalLimitBytes"));
    EXPECT_EQ(count(c, "outboundConnectionLimitBytes"), 16u << 20);
    EXPECT_EQ(count(c, "outboundTotalLimitBytes"), 256u << 20);
    hogs.clear();
    // Once they are gone, nothing stays queued.
    for (int i = 0; i < 100 && count(connections(), "outboundQueuedBytes") > 4096; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_LE(count(connections(), "outboundQueuedBytes"), 4096u);
    EXPECT_TRUE(pong());
}

// Partial request lines are bounded in total, not only each; a long line
// that is done gives its buffer back.
TEST_F(DaemonBounds, PartialRequestLinesAreBoundedInTotal) {
    start();
    const std::string chunk(1 << 20, ' ');
    // A complete 8 MiB line is answered, and its buffer goes back.
    {
        NdjsonClient big;
        ASSERT_TRUE(big.connect(daemon_->socket("rpc")));
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping","params":{"pad":")" + std::string(8 << 20, 'p') + "\"}}";
        ASSERT_TRUE(big.send_line(line));
        auto reply = big.read_json(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(json::write(reply->at("result")), R"({"pong":true})");
        // The answer goes out just before the reader lets the buffer go.
        for (int i = 0; i < 100 && count(connections(), "pendingInputBytes") >= (1u << 20); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_LT(count(connections(), "pendingInputBytes"), 1u << 20);
    }
    std::vector<std::unique_ptr<NdjsonClient>> partial;
    std::optional<std::string> refusal;
    for (int client = 0; client < 6 && !refusal; ++client) {
        partial.push_back(std::make_unique<NdjsonClient>());
        ASSERT_TRUE(partial.back()->connect(daemon_->socket("rpc")));
        const int fd = partial.back()->fd();
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        for (int mib = 0; mib < 60; ++mib) {
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
        }
        // A refused connection reads its refusal; the others have nothing to read.
        refusal = partial.back()->read_line(client < 3 ? 200ms : 5s);
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: pending request lines of all connections exceed 268435456 bytes"}})");
    auto c = connections();
    EXPECT_EQ(count(c, "pendingInputRejections"), 1u);
    EXPECT_LE(count(c, "pendingInputBytes"), count(c, "pendingInputLimitBytes"));
    EXPECT_TRUE(pong());
    partial.clear();
    for (int i = 0; i < 100 && count(connections(), "pendingInputBytes") > (1u << 20); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_LT(count(connections(), "pendingInputBytes"), 1u << 20);
}

// Started with the usual soft limit of 1,024 descriptors, the daemon raises
// it to the hard limit and serves its owner beside 2,000 idle clients.
TEST_F(DaemonBounds, RaisesTheDescriptorLimitAndServesTheOwnerBesideManyIdleClients) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 8192) GTEST_SKIP() << "hard descriptor limit too low";
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    auto c = connections();
    ASSERT_TRUE(c.at("fdSoftLimit").is_number());
    EXPECT_EQ(count(c, "fdSoftLimit"), count(c, "fdHardLimit"));
    EXPECT_GT(count(c, "fdSoftLimit"), 1024u);

    std::vector<std::unique_ptr<NdjsonClient>> idle;
    for (int i = 0; i < 2000; ++i) {
        idle.push_back(std::make_unique<NdjsonClient>());
        ASSERT_TRUE(idle.back()->connect(daemon_->socket("rpc"))) << i;
    }
    NdjsonClient fresh;
    ASSERT_TRUE(fresh.connect(daemon_->socket("rpc")));
    auto reply = fresh.call(json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "rpc.ping"}}, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::write(reply->at("result")), R"({"pong":true})");
    EXPECT_TRUE(pong());
    EXPECT_EQ(count(connections(), "acceptFailures"), 0u);
}

// Out of descriptors, the listener logs the run of failed accepts once and
// counts it; the owner's connection is still answered, and once descriptors
// are free again new clients are served.
TEST_F(DaemonBounds, AcceptFailuresAreLoggedOncePerRun) {
    DaemonOptions options;
    options.descriptor_limit = 160;
    start(options);
    // The owner's connection is accepted and set up before the flood: a
    // connection still waiting in the backlog would compete with the idle
    // ones for descriptors and could be refused.
    ASSERT_TRUE(pong());
    std::vector<std::unique_ptr<NdjsonClient>> idle;
    for (int i = 0; i < 80; ++i) {
        idle.push_back(std::make_unique<NdjsonClient>());
        ASSERT_TRUE(idle.back()->connect(daemon_->socket("rpc"))) << i;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(pong());
    idle.clear();
    NdjsonClient fresh;
    ASSERT_TRUE(fresh.connect(daemon_->socket("rpc")));
    auto reply = fresh.call(json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "rpc.ping"}}, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::write(reply->at("result")), R"({"pong":true})");
    auto c = connections();
    EXPECT_EQ(count(c, "fdSoftLimit"), 160u);
    EXPECT_GE(count(c, "acceptFailures"), 1u);  // accepts, or connections that could not be set up
    EXPECT_EQ(count(c, "acceptFailureEpisodes"), 1u);
    const auto log = daemon_->stderr_text();
    std::size_t warnings = 0;
    for (auto pos = log.find("daemon listener cannot accept connections"); pos != std::string::npos;
         pos = log.find("daemon listener cannot accept connections", pos + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace dovrel::e2e
