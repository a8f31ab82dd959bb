// The daemon's chat stream socket: the token handshake, the runtime
// registry, refused subscriptions and one active connection at a time.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace dovrel::e2e {
namespace {

class ChatClient {
public:
    ~ChatClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool send(const json::object& message) {
        std::string body = json::write(json::value(message));
        std::string bytes;
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        bytes += body;
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next message, or none at the end of the stream or after `timeout`.
    std::optional<json::value> next(std::chrono::milliseconds timeout = 15s) {
        while (buffer_.size() < 4 || buffer_.size() < 4 + length()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
            char chunk[65536];
            auto n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        auto v = json::read(std::string_view(buffer_).substr(4, length()));
        buffer_.erase(0, 4 + length());
        if (!v) return std::nullopt;
        return *v;
    }
    bool hello(const std::string& token) {
        if (!send({{"type", "hello"}, {"protocolVersion", 4}, {"clientAuthToken", token}})) return false;
        auto ack = next();
        return ack && ack->at("type").as_string() == "helloAck";
    }

private:
    std::size_t length() const {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(buffer_[i]);
        return n;
    }
    int fd_ = -1;
    std::string buffer_;
};

class DaemonChatStream : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        ASSERT_TRUE(daemon_->start());
        ASSERT_TRUE(daemon_->wait_ready());
    }
    fs::path socket() const { return daemon_->socket("chat-stream"); }

    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonChatStream, HandshakeRefusesWrongTokensVersionsAndSilence) {
    std::string wrong = daemon_->client_token();
    wrong.back() ^= 1;
    const std::vector<json::object> hellos = {
        {{"type", "hello"}, {"protocolVersion", 4}, {"clientAuthToken", wrong}},
        {{"type", "hello"}, {"protocolVersion", 3}, {"clientAuthToken", daemon_->client_token()}},
        {{"type", "subscribeRegistry"}},
    };
    for (const auto& h : hellos) {
        ChatClient c;
        ASSERT_TRUE(c.connect(socket()));
        ASSERT_TRUE(c.send(h));
        auto refusal = c.next();
        ASSERT_TRUE(refusal) << json::write(json::value(h));
        EXPECT_EQ(json::write(*refusal), R"({"type":"error","code":"AUTH_FAILED"})");
        EXPECT_FALSE(c.next(3s));
    }
    ChatClient silent;
    ASSERT_TRUE(silent.connect(socket()));
    auto refusal = silent.next(20s);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->at("code").as_string(), "AUTH_FAILED");

    // The health snapshot counts both kinds of refusal.
    NdjsonClient rpc;
    ASSERT_TRUE(rpc.connect(daemon_->socket("rpc")));
    auto reply = rpc.call(json::object{{"jsonrpc", "2.0"},
                                       {"id", 1},
                                       {"method", "rpc.healthSnapshot"},
                                       {"params", json::object{{"clientAuthToken", daemon_->client_token()}}}},
                          10s);
    ASSERT_TRUE(reply && json::find(*reply, "result"));
    const auto& chat = reply->at("result").at("chatRuntime");
    EXPECT_EQ(chat.at("authenticationFailures").to_number<int>(), 3);
    EXPECT_EQ(chat.at("authenticationTimedOut").to_number<int>(), 1);
    EXPECT_EQ(chat.at("authenticationAccepted").to_number<int>(), 0);
}

TEST_F(DaemonChatStream, OneActiveClientGetsTheRegistryAndBadSubscriptionsEndIt) {
    ChatClient first;
    ASSERT_TRUE(first.connect(socket()));
    ASSERT_TRUE(first.send({{"type", "hello"}, {"protocolVersion", 4}, {"clientAuthToken", daemon_->client_token()}}));
    auto ack = first.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->at("type").as_string(), "helloAck");
    EXPECT_EQ(ack->at("protocolVersion").to_number<int>(), 4);
    const std::string instance(ack->at("daemonInstanceId").as_string());
    EXPECT_FALSE(instance.empty());

    ASSERT_TRUE(first.send({{"type", "subscribeRegistry"}}));
    auto snapshot = first.next();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->at("type").as_string(), "registrySnapshot");
    EXPECT_EQ(snapshot->at("daemonInstanceId").as_string(), instance);
    EXPECT_EQ(snapshot->at("chunkCount").to_number<int>(), 1);
    EXPECT_TRUE(snapshot->at("runtimes").as_array().empty());

    // A newer client replaces the first, whose next control ends it.
    ChatClient second;
    ASSERT_TRUE(second.connect(socket()));
    ASSERT_TRUE(second.hello(daemon_->client_token()));
    // The acknowledgement goes out before the connection takes over; an
    // answered control of the second shows it has.
    ASSERT_TRUE(second.send({{"type", "subscribeRegistry"}}));
    auto taken_over = second.next();
    ASSERT_TRUE(taken_over);
    EXPECT_EQ(taken_over->at("type").as_string(), "registrySnapshot");
    ASSERT_TRUE(first.send({{"type", "registryResync"}}));
    EXPECT_FALSE(first.next(5s));

    // No runtime has generation 1: the subscription fails and the
    // connection closes without an error message.
    ASSERT_TRUE(second.send({{"type", "subscribe"}, {"runtimeId", "r"}, {"runtimeGeneration", "1"}}));
    EXPECT_FALSE(second.next(5s));
}

}  // namespace
}  // namespace dovrel::e2e
