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
#include <thread>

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

// The next frame that is not a checkpoint notice (a subscriber whose
// acknowledgements trail may cause them).
std::optional<Frame> skip_notices(DataClient& client) {
    auto f = client.next();
    while (f && f->frame_type == FrameType::Error && f->payload == "CHECKPOINT_REQUIRED") f = client.next();
    return f;
}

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
    // 64 MiB of text and zero bytes ("abc\0" over and over; no newline the
    // line discipline would expand), then an end mark.
    constexpr std::size_t total = 64u << 20;
    auto id = start_script("yes abc | tr '\\n' '\\000' | head -c " + std::to_string(total) + "; printf END; sleep 30");
    ASSERT_FALSE(id.empty());

    DataClient c;
    ASSERT_TRUE(c.connect(daemon_->socket("terminal-data")));
    ASSERT_TRUE(c.hello(daemon_->client_token()));
    // Two more subscribers stall only themselves: one grants no credit, the
    // other grants plenty and never reads its socket. Both acknowledge what
    // the reader has, so the replay store may drop it.
    DataClient idle, unread;
    for (DataClient* other : {&idle, &unread}) {
        ASSERT_TRUE(other->connect(daemon_->socket("terminal-data")));
        ASSERT_TRUE(other->hello(daemon_->client_token()));
        ASSERT_TRUE(other->send(FrameType::Subscribe, 0, id, 0, 0));
    }
    ASSERT_TRUE(unread.send(FrameType::Credit, 1, id, 0, 1ull << 40));

    ASSERT_TRUE(c.send(FrameType::Subscribe, 0, id, 0, 0));
    ASSERT_TRUE(c.send(FrameType::Credit, 1, id, 0, 1ull << 40));
    std::string got;
    got.reserve(total + 16);
    std::uint64_t expected_seq = 1;
    while (got.size() < total + 3 || got.find("END", total) == std::string::npos) {
        auto f = skip_notices(c);
        ASSERT_TRUE(f) << "after " << got.size() << " bytes";
        ASSERT_EQ(f->frame_type, FrameType::Output) << f->payload;
        ASSERT_EQ(f->sequence, expected_seq++);
        EXPECT_EQ(f->flags, 0);
        got += f->payload;
        if (expected_seq % 16 == 0) {
            for (DataClient* client : {&c, &idle, &unread}) {
                ASSERT_TRUE(client->send(FrameType::ConsumedAck, 0, id, 0, f->sequence));
                ASSERT_TRUE(client->send(FrameType::CheckpointAck, 0, id, 0, f->sequence - 4));
            }
        }
    }
    ASSERT_EQ(got.size(), total + 3);
    EXPECT_EQ(got.substr(total), "END");
    for (std::size_t i = 0; i < total; i += 4) {
        ASSERT_EQ(std::string_view(got).substr(i, 4), std::string_view("abc\0", 4)) << "at " << i;
    }

    // The health snapshot shows the data server's work.
    NdjsonClient rpc;
    ASSERT_TRUE(rpc.connect(daemon_->socket("rpc")));
    json::value data;
    for (int i = 0; i < 50; ++i) {
        auto reply = rpc.call(json::object{{"jsonrpc", "2.0"},
                                           {"id", i + 1},
                                           {"method", "rpc.healthSnapshot"},
                                           {"params", json::object{{"clientAuthToken", daemon_->client_token()}}}},
                              5s);
        ASSERT_TRUE(reply && json::find(*reply, "result"));
        data = reply->at("result").at("terminalData");
        if (data.at("producedBytes").to_number<std::uint64_t>() >= total + 3) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(data.at("producedBytes").to_number<std::uint64_t>(), total + 3);
    EXPECT_EQ(data.at("subscribedRoutes").to_number<std::uint64_t>(), 3u);
    EXPECT_GE(data.at("activeConnections").to_number<std::uint64_t>(), 3u);
    EXPECT_EQ(data.at("authenticationAccepted").to_number<std::uint64_t>(), 3u);

    // A replay from the middle delivers the same items again, flagged.
    const std::uint64_t last = expected_seq - 1;
    ASSERT_TRUE(c.send(FrameType::ReplayRequest, 0, id, 0, last - 2));
    for (std::uint64_t s = last - 1; s <= last; ++s) {
        auto f = skip_notices(c);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->frame_type, FrameType::Output);
        EXPECT_EQ(f->sequence, s);
        EXPECT_EQ(f->flags, 1);
    }
    auto done = skip_notices(c);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->frame_type, FrameType::ReplayComplete);
    EXPECT_EQ(done->sequence, last);
    EXPECT_EQ(done->cursor, last - 2);
    // Below the checkpoint no replay is possible.
    ASSERT_TRUE(c.send(FrameType::ReplayRequest, 0, id, 0, 0));
    auto refused = skip_notices(c);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, "REPLAY_UNAVAILABLE");

    // Input of a routed session goes to the input service: a sequence that
    // skips ahead is refused with the service's code and the input's sequence.
    ASSERT_TRUE(c.send(FrameType::Input, 0, id, 9, 0, "x"));
    auto input = skip_notices(c);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->frame_type, FrameType::Error);
    EXPECT_EQ(input->payload, "INPUT_SEQUENCE_OUT_OF_ORDER");
    EXPECT_EQ(input->sequence, 9u);

    // The idle client got no output (checkpoint notices at most) and is
    // still answered.
    ASSERT_TRUE(idle.send(FrameType::InputSync, 0, id, 0, 0));
    auto sync = skip_notices(idle);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->frame_type, FrameType::InputSync);
}

TEST_F(DaemonTerminalData, AnExitedSessionDeliversItsLastBytesThenIsForgotten) {
    auto call = [&](NdjsonClient& client, std::string method, json::object p = {}) {
        p["clientAuthToken"] = daemon_->client_token();
        json::object req{{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", std::move(method)}, {"params", std::move(p)}};
        auto reply = client.call(req, 10s);
        return reply ? *reply : json::value("no reply");
    };
    NdjsonClient watch;
    ASSERT_TRUE(watch.connect(daemon_->socket("terminal")));
    ASSERT_TRUE(json::find(call(watch, "terminal.lifecycleSubscribe"), "result"));

    DataClient c;
    ASSERT_TRUE(c.connect(daemon_->socket("terminal-data")));
    ASSERT_TRUE(c.hello(daemon_->client_token()));
    auto id = start_script("read go; printf bye; exit 4");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(c.send(FrameType::Subscribe, 0, id, 0, 0));
    ASSERT_TRUE(c.send(FrameType::Credit, 0, id, 0, 1 << 20));
    // The subscription is in place once the echo of what is typed arrives.
    auto typed = call(term_, "terminal.write", {{"sessionId", id}, {"data", "go\r"}});
    ASSERT_TRUE(json::find(typed, "result")) << json::write(typed);
    std::string got;
    std::uint64_t last = 0;
    while (got.find("bye") == std::string::npos) {
        auto f = c.next();
        ASSERT_TRUE(f) << "so far: " << got;
        ASSERT_EQ(f->frame_type, FrameType::Output);
        got += f->payload;
        last = f->sequence;
    }
    // The exit is complete in the lifecycle stream once the last bytes went
    // out: its record names their sequence, and keeps the exit code.
    std::optional<json::value> final_record;
    while (!final_record) {
        auto n = watch.read_json(20s);
        ASSERT_TRUE(n.has_value()) << "no exit with its final output sequence";
        const auto& r = n->at("params");
        if (r.at("sessionId").as_string() != id || r.at("state").as_string() != "exited") continue;
        if (!r.at("finalOutputSeq").is_null() && !r.at("exitCode").is_null()) final_record = r;
    }
    EXPECT_EQ(final_record->at("finalOutputSeq").to_number<std::uint64_t>(), last) << json::write(*final_record);
    EXPECT_EQ(json::write(final_record->at("exitCode")), "4");
    EXPECT_FALSE(c.next(300ms));  // nothing after the last batch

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
