// Typing into a PTY session through the daemon: `Input` frames on the
// terminal input socket and on the terminal data socket meet in one input
// service, reach the session's PTY in order, and are answered once each;
// a resend after a reconnect is recognised and never written twice.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"
#include "core/terminal_data/frame.hpp"
#include "core/terminal_data/input_frame.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace dovrel::e2e {
namespace {

using namespace dovrel::terminal_data;

int connect_unix(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class InputClient {
public:
    ~InputClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect(const fs::path& path) { return (fd_ = connect_unix(path)) >= 0; }
    bool send(TerminalInputFrameType t, std::uint8_t flags, std::string_view sid, std::uint64_t seq,
              std::string_view payload) {
        auto f = encode_terminal_input_frame(t, flags, sid, seq, payload);
        return f && send_all(fd_, *f);
    }
    bool send_raw(std::string_view bytes) { return send_all(fd_, bytes); }
    bool input(std::string_view sid, std::uint64_t seq, std::string_view bytes) {
        return send(TerminalInputFrameType::Input, 0, sid, seq, bytes);
    }
    // "InputAccepted <sid>#<seq>[ dup]", "Error <sid>#<seq> <code>[ retry]",
    // "HelloAccepted" or "closed" (end of stream or nothing within the timeout).
    std::string next(std::chrono::milliseconds timeout = 15s) {
        pollfd p{fd_, POLLIN, 0};
        if (buffer_.empty() && ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "closed";
        auto f = read_terminal_input_frame(fd_, buffer_);
        if (!f || !*f) return "closed";
        const auto& x = **f;
        std::string out(input_frame_type_name(x.frame_type));
        if (x.frame_type == TerminalInputFrameType::HelloAccepted) return out;
        out += " " + x.session_id + "#" + std::to_string(x.sequence);
        if (x.frame_type == TerminalInputFrameType::Error) out += " " + x.payload;
        if (x.flags & 1) out += x.frame_type == TerminalInputFrameType::Error ? " retry" : " dup";
        return out;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

class DaemonTerminalInput : public ::testing::Test {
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
        auto reply = term_.call(json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "terminal.start"}, {"params", p}}, 10s);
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
};

TEST_F(DaemonTerminalInput, HandshakeNeedsTheTokenWithinTheDeadline) {
    std::string wrong = daemon_->client_token();
    wrong.back() ^= 1;
    for (const std::string& token : {wrong, daemon_->client_token().substr(1), std::string()}) {
        InputClient c;
        ASSERT_TRUE(c.connect(daemon_->socket("terminal-input")));
        ASSERT_TRUE(c.send(TerminalInputFrameType::Hello, 0, {}, 0, token));
        EXPECT_EQ(c.next(), "Error #0 AUTH_FAILED");
        EXPECT_EQ(c.next(), "closed");
    }
    // A peer that never finishes its `Hello` does not hold the connection.
    InputClient silent;
    ASSERT_TRUE(silent.connect(daemon_->socket("terminal-input")));
    EXPECT_EQ(silent.next(20s), "Error #0 AUTH_FAILED");

    InputClient c;
    ASSERT_TRUE(c.connect(daemon_->socket("terminal-input")));
    ASSERT_TRUE(c.send(TerminalInputFrameType::Hello, 0, {}, 0, daemon_->client_token()));
    EXPECT_EQ(c.next(), "HelloAccepted");
    ASSERT_TRUE(c.input("no-such-session", 1, "x"));
    EXPECT_EQ(c.next(), "Error no-such-session#1 SESSION_NOT_REGISTERED");
    ASSERT_TRUE(c.send(TerminalInputFrameType::Hello, 0, {}, 0, daemon_->client_token()));
    EXPECT_EQ(c.next(), "Error #0 INVALID_FRAME");
    EXPECT_EQ(c.next(), "closed");
}

TEST_F(DaemonTerminalInput, BothSocketsTypeIntoThePtyOnceEachInOrder) {
    // No echo from the line discipline: what comes back is what `cat` read.
    auto id = start_script("stty -echo; printf READY; exec cat");
    ASSERT_FALSE(id.empty());

    int data_fd = connect_unix(daemon_->socket("terminal-data"));
    ASSERT_GE(data_fd, 0);
    FrameReader data(data_fd);
    auto data_send = [&](FrameType t, std::uint8_t flags, std::uint64_t seq, std::uint64_t cursor, std::string_view p) {
        auto f = encode_frame(t, flags, id, seq, cursor, p);
        return f && send_all(data_fd, *f);
    };
    auto data_next = [&]() -> std::optional<Frame> {
        for (;;) {
            if (data.buffered() == 0) {
                pollfd p{data_fd, POLLIN, 0};
                if (::poll(&p, 1, 15'000) <= 0) return std::nullopt;
            }
            auto f = data.read();
            if (!f || !*f) return std::nullopt;
            if ((*f)->frame_type == FrameType::Error && (*f)->payload == "CHECKPOINT_REQUIRED") continue;
            return std::move(**f);
        }
    };
    std::string output;
    // Reads the data socket until `what` has come out of the PTY; other
    // frames are returned in order for the caller to check.
    std::vector<Frame> others;
    auto wait_output = [&](std::string_view what) {
        while (output.find(what) == std::string::npos) {
            auto f = data_next();
            if (!f) return false;
            if (f->frame_type == FrameType::Output) output += f->payload;
            else others.push_back(std::move(*f));
        }
        return true;
    };
    auto token = encode_frame(FrameType::Hello, 0, {}, 0, 0, daemon_->client_token());
    ASSERT_TRUE(send_all(data_fd, *token));
    auto hello = data_next();
    ASSERT_TRUE(hello && hello->frame_type == FrameType::HelloAccepted);
    ASSERT_TRUE(data_send(FrameType::Subscribe, 1, 0, 0, {}));  // with input confirmations
    ASSERT_TRUE(data_send(FrameType::Credit, 1, 0, 1 << 20, {}));
    ASSERT_TRUE(wait_output("READY"));

    {
        InputClient c;
        ASSERT_TRUE(c.connect(daemon_->socket("terminal-input")));
        ASSERT_TRUE(c.send(TerminalInputFrameType::Hello, 0, {}, 0, daemon_->client_token()));
        ASSERT_EQ(c.next(), "HelloAccepted");
        ASSERT_TRUE(c.input(id, 1, "one\n"));
        EXPECT_EQ(c.next(), "InputAccepted " + id + "#1");
        ASSERT_TRUE(c.input(id, 3, "three\n"));
        EXPECT_EQ(c.next(), "Error " + id + "#3 INPUT_SEQUENCE_OUT_OF_ORDER");
        auto zero = *encode_terminal_input_frame(TerminalInputFrameType::Input, 0, id, 1, "zero\n");
        zero.replace(14, 8, std::string(8, '\0'));  // sequence 0: no encoder writes it
        ASSERT_TRUE(c.send_raw(zero));
        EXPECT_EQ(c.next(), "Error #0 INVALID_FRAME");  // sequence 0 is not a valid frame: the connection ends
        EXPECT_EQ(c.next(), "closed");
    }
    ASSERT_TRUE(wait_output("one"));

    // After a reconnect the numbering continues: a resend is a duplicate.
    InputClient again;
    ASSERT_TRUE(again.connect(daemon_->socket("terminal-input")));
    ASSERT_TRUE(again.send(TerminalInputFrameType::Hello, 0, {}, 0, daemon_->client_token()));
    ASSERT_EQ(again.next(), "HelloAccepted");
    ASSERT_TRUE(again.input(id, 1, "one\n"));
    EXPECT_EQ(again.next(), "InputAccepted " + id + "#1 dup");

    // The data socket's `Input` continues the same session's sequence.
    ASSERT_TRUE(data_send(FrameType::Input, 0, 2, 0, "two\n"));
    ASSERT_TRUE(data_send(FrameType::InputSync, 0, 0, 0, {}));
    ASSERT_TRUE(wait_output("two"));
    ASSERT_TRUE(again.input(id, 3, "three\n"));
    EXPECT_EQ(again.next(), "InputAccepted " + id + "#3");
    ASSERT_TRUE(wait_output("three"));
    while (others.size() < 2) {
        auto f = data_next();
        ASSERT_TRUE(f);
        if (f->frame_type == FrameType::Output) output += f->payload;
        else others.push_back(std::move(*f));
    }
    EXPECT_EQ(others[0].frame_type, FrameType::InputAccepted);
    EXPECT_EQ(others[0].sequence, 2u);
    EXPECT_EQ(others[1].frame_type, FrameType::InputSync);
    EXPECT_EQ(others[1].sequence, 2u);

    // Each line reached the PTY exactly once, in submission order.
    std::string lines;
    for (char ch : output.substr(output.find("READY") + 5)) {
        if (ch != '\r') lines.push_back(ch);
    }
    EXPECT_EQ(lines, "one\ntwo\nthree\n");
    ::close(data_fd);
}

}  // namespace
}  // namespace dovrel::e2e
