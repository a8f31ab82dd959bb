// Terminal output over the daemon's terminal data socket: a client says
// `Hello`, subscribes to a session started with `terminal.start`, grants
// credit and reads its output as sequenced `Output` frames.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"
#include "core/terminal_data/frame.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace dovrel::e2e {
namespace {

using namespace dovrel::terminal_data;

class DataClient {
public:
    ~DataClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        reader_.emplace(fd_);
        return true;
    }
    bool send(FrameType type, std::uint8_t flags, std::string_view sid, std::uint64_t seq, std::uint64_t cursor,
              std::string_view payload = {}) {
        auto f = encode_frame(type, flags, sid, seq, cursor, payload);
        return f && send_raw(*f);
    }
    bool send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The next frame within `timeout`; none at the end or on time-out.
    std::optional<Frame> next(std::chrono::milliseconds timeout = 10s) {
        if (reader_->buffered() == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        }
        auto f = reader_->read();
        if (!f || !*f) return std::nullopt;
        return std::move(**f);
    }
    bool hello(const std::string& token) {
        if (!send(FrameType::Hello, 0, {}, 0, 0, token)) return false;
        auto f = next();
        return f && f->frame_type == FrameType::HelloAccepted;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::optional<FrameReader> reader_;
};

class DaemonTerminalData : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        ASSERT_TRUE(daemon_->start());
        ASSERT_TRUE(daemon_->wait_ready());
        ASSERT_TRUE(term_.connect(daemon_->socket("terminal")));
    }

    std::string start_script(const std::string& script) {
        json::object p{{"clientAuthToken", daemon_->client_token()},
                       {"cols", 80},
                       {"rows", 24},
                       {"directExec", json::object{{"command", "/bin/sh"}, {"args", json::array{"-c", script}}}}};
        json::object req{{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", "terminal.start"}, {"params", p}};
        auto reply = term_.call(req, 10s);
        const auto* result = reply ? json::find(*reply, "result") : nullptr;
        if (!result || !result->is_string()) {
            ADD_FAILURE() << (reply ? json::write(*reply) : "no reply");
            return {};
        }
        return std::string(result->as_string());
    }

    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient term_;
    int next_id_ = 0;
};

TEST_F(DaemonTerminalData, HandshakeRefusesAWrongTokenAndASecondHello) {
    DataClient wrong;
    ASSERT_TRUE(wrong.connect(daemon_->socket("terminal-data")));
    std::string token = daemon_->client_token();
    token.back() ^= 1;
    ASSERT_TRUE(wrong.send(FrameType::Hello, 0, {}, 0, 0, token));
    auto refusal = wrong.next();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->frame_type, FrameType::Error);
    EXPECT_EQ(refusal->payload, "AUTH_FAILED");
    EXPECT_FALSE(wrong.next(2s));  // closed

    DataClient first_not_hello;
    ASSERT_TRUE(first_not_hello.connect(daemon_->socket("terminal-data")));
    ASSERT_TRUE(first_not_hello.send(FrameType::Subscribe, 0, "s", 0, 0));
    auto f = first_not_hello.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "AUTH_FAILED");

    DataClient twice;
    ASSERT_TRUE(twice.connect(daemon_->socket("terminal-data")));
    ASSERT_TRUE(twice.hello(daemon_->client_token()));
    ASSERT_TRUE(twice.send(FrameType::Hello, 0, {}, 0, 0, daemon_->client_token()));
    EXPECT_FALSE(twice.next(5s));  // the connection ends
}

TEST_F(DaemonTerminalData, ErrorsNameTheirCause) {
    DataClient c;
    ASSERT_TRUE(c.connect(daemon_->socket("terminal-data")));
    ASSERT_TRUE(c.hello(daemon_->client_token()));
    struct Case {
        FrameType type;
        std::uint8_t flags;
        std::uint64_t seq, cursor;
        std::string payload, code;
    };
    const std::vector<Case> cases = {
        {FrameType::Credit, 0, 0, 10, "", "ROUTE_NOT_FOUND"},
        {FrameType::Input, 0, 7, 0, "ls\n", "ROUTE_NOT_FOUND"},
        {FrameType::ConsumedAck, 0, 0, 1, "", "ROUTE_NOT_FOUND"},
        {FrameType::Output, 0, 1, 0, "x", "INVALID_FRAME_DIRECTION"},
        {FrameType::InputSync, 0, 3, 0, "", "INPUT_SYNC_INVALID"},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(k.type, k.flags, "nobody", k.seq, k.cursor, k.payload));
        auto f = c.next();
        ASSERT_TRUE(f) << frame_type_name(k.type);
        EXPECT_EQ(f->frame_type, FrameType::Error);
        EXPECT_EQ(f->payload, k.code) << frame_type_name(k.type);
        EXPECT_EQ(f->session_id, "nobody");
        EXPECT_EQ(f->sequence, k.type == FrameType::Input ? 7u : 0u);
    }
}

TEST_F(DaemonTerminalData, OutputReachesASubscriberByteExactInSequence) {
    // 4 MiB of text with zero bytes, then an end mark.
    auto id = start_script("head -c 4194304 /dev/zero | tr '\\000' 'a'; printf 'x\\000y'; printf END; sleep 30");
    ASSERT_FALSE(id.empty());

    DataClient c;
    ASSERT_TRUE(c.connect(daemon_->socket("terminal-data")));
    ASSERT_TRUE(c.hello(daemon_->client_token()));
    // A second client subscribes and never grants credit: it stalls only itself.
    DataClient idle;
    ASSERT_TRUE(idle.connect(daemon_->socket("terminal-data")));
    ASSERT_TRUE(idle.hello(daemon_->client_token()));
    ASSERT_TRUE(idle.send(FrameType::Subscribe, 0, id, 0, 0));

    ASSERT_TRUE(c.send(FrameType::Subscribe, 0, id, 0, 0));
    ASSERT_TRUE(c.send(FrameType::Credit, 1, id, 0, 1ull << 40));
    std::string got;
    std::uint64_t expected_seq = 1;
    while (got.find("END") == std::string::npos) {
        auto f = c.next();
        ASSERT_TRUE(f) << "after " << got.size() << " bytes";
        ASSERT_EQ(f->frame_type, FrameType::Output) << f->payload;
        ASSERT_EQ(f->sequence, expected_seq++);
        EXPECT_EQ(f->flags, 0);
        got += f->payload;
        if (expected_seq % 16 == 0) {
            ASSERT_TRUE(c.send(FrameType::ConsumedAck, 0, id, 0, f->sequence));
            ASSERT_TRUE(c.send(FrameType::CheckpointAck, 0, id, 0, f->sequence - 4));
        }
    }
    // The PTY turns nothing in this stream into something else but keeps
    // zero bytes; the line discipline may add no bytes to text without newlines.
    EXPECT_EQ(got.size(), 4194304u + 3 + 3);
    EXPECT_EQ(got.substr(4194304), std::string("x\0yEND", 6));
    EXPECT_EQ(got.find_first_not_of('a'), 4194304u);

    // A replay from the middle delivers the same items again, flagged.
    const std::uint64_t last = expected_seq - 1;
    ASSERT_TRUE(c.send(FrameType::ReplayRequest, 0, id, 0, last - 2));
    for (std::uint64_t s = last - 1; s <= last; ++s) {
        auto f = c.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->frame_type, FrameType::Output);
        EXPECT_EQ(f->sequence, s);
        EXPECT_EQ(f->flags, 1);
    }
    auto done = c.next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->frame_type, FrameType::ReplayComplete);
    EXPECT_EQ(done->sequence, last);
    EXPECT_EQ(done->cursor, last - 2);
    // Below the checkpoint no replay is possible.
    ASSERT_TRUE(c.send(FrameType::ReplayRequest, 0, id, 0, 0));
    auto refused = c.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, "REPLAY_UNAVAILABLE");

    // The idle client got nothing and is still answered.
    ASSERT_TRUE(idle.send(FrameType::InputSync, 0, id, 0, 0));
    auto sync = idle.next();
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->frame_type, FrameType::InputSync);
}

TEST_F(DaemonTerminalData, AnExitedSessionDeliversItsLastBytesThenIsForgotten) {
    DataClient c;
    ASSERT_TRUE(c.connect(daemon_->socket("terminal-data")));
    ASSERT_TRUE(c.hello(daemon_->client_token()));
    auto id = start_script("sleep 0.5; printf bye");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(c.send(FrameType::Subscribe, 0, id, 0, 0));
    ASSERT_TRUE(c.send(FrameType::Credit, 0, id, 0, 1 << 20));
    std::string got;
    std::uint64_t last = 0;
    while (got.find("bye") == std::string::npos) {
        auto f = c.next();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->frame_type, FrameType::Output);
        got += f->payload;
        last = f->sequence;
    }
    // Once finalized the route is gone; a late acknowledgement of what was
    // received is ignored for a while, a credit for it finds no route.
    std::optional<Frame> answer;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(c.send(FrameType::ConsumedAck, 0, id, 0, last));
        ASSERT_TRUE(c.send(FrameType::Credit, 0, id, 0, 1));
        answer = c.next(100ms);
        if (answer) break;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, "ROUTE_NOT_FOUND");
    EXPECT_FALSE(c.next(300ms));  // the acknowledgements went unanswered
}

}  // namespace
}  // namespace dovrel::e2e
