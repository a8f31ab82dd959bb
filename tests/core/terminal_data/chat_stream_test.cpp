// The chat stream: its wire rules, the server state the connection and the
// publishers share, and whole connections over socket pairs with the real
// delivery loop and a test publisher.

#include "base/uuid.hpp"
#include "core/terminal_data/chat_stream.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace dovrel::terminal_data::chat {
namespace {

using namespace std::chrono_literals;

std::string framed(std::string_view json_text) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(json_text.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out + std::string(json_text);
}

TEST(ChatStreamWire, GenerationsAndRuntimeIdsFollowTheirRules) {
    const std::vector<std::pair<std::string, std::string>> generations = {
        {"12", "ok"},
        {"18446744073709551615", "ok"},
        {"0", "chat runtime generation must be canonical non-zero decimal"},
        {"00012", "chat runtime generation must be canonical non-zero decimal"},
        {"12a", "chat runtime generation must be a non-zero decimal u64"},
        {"+7", "chat runtime generation must be a non-zero decimal u64"},
        {"", "chat runtime generation must be a non-zero decimal u64"},
        {"18446744073709551616", "chat runtime generation must be a non-zero decimal u64"},
    };
    for (const auto& [text, want] : generations) {
        auto g = parse_chat_runtime_generation(text);
        EXPECT_EQ(g ? "ok" : g.error(), want) << text;
    }
    EXPECT_TRUE(validate_chat_runtime_id("r1"));
    EXPECT_TRUE(validate_chat_runtime_id(std::string(512, 'r')));
    for (std::string bad : {std::string(), std::string("  "), std::string(513, 'r')}) EXPECT_FALSE(validate_chat_runtime_id(bad));
}

TEST(ChatStreamWire, ControlsDecodeByTypeAndFramesStayWithinTheirLimits) {
    const std::vector<std::pair<std::string, bool>> controls = {
        {R"({"type":"hello","protocolVersion":4,"clientAuthToken":"t","extra":1})", true},
        {R"({"type":"subscribe","runtimeId":"r","runtimeGeneration":"3"})", true},
        {R"({"type":"credit","runtimeId":"r","runtimeGeneration":"3","bytes":10})", true},
        {R"({"type":"resync","runtimeId":"r","runtimeGeneration":"3","lastAppliedRevision":2,"reason":"gap"})", true},
        {R"({"type":"resync","runtimeId":"r","runtimeGeneration":"3","lastAppliedRevision":2,"reason":"other"})", false},
        {R"({"type":"credit","runtimeId":"r","runtimeGeneration":"3","bytes":-1})", false},
        {R"({"type":"ack","runtimeId":"r","runtimeGeneration":"3"})", false},
        {R"({"type":"bogus"})", false},
        {R"([1])", false},
        {R"({"type":"registryAck","revision":1} x)", false},
    };
    for (const auto& [text, ok] : controls) {
        auto c = decode_chat_stream_control(text);
        EXPECT_EQ(c.has_value(), ok) << text << (c ? "" : " " + c.error());
        if (!c) {
            EXPECT_TRUE(c.error().starts_with("invalid chat control JSON: ")) << c.error();
        }
    }

    ChatControlDecoder decoder;
    auto two = decoder.feed(framed(R"({"type":"subscribeRegistry"})") + framed(R"({"type":"registryResync"})") + std::string("\0\0", 2));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].type, "registryResync");
    EXPECT_EQ(decoder.buffered(), 2u);  // a partial prefix waits

    ChatControlDecoder oversized;
    auto refused = oversized.feed(std::string("\x00\x10\x00\x01", 4));  // 1,048,577
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "chat stream payload exceeds 1048576 bytes");
}

// ---------------------------------------------------------------- server state

struct State {
    std::shared_ptr<cs::ChatStreamShared> shared = std::make_shared<cs::ChatStreamShared>();
    std::shared_ptr<ChatStreamServer> server = std::make_shared<ChatStreamServer>(shared, uuid::v4());
    std::shared_ptr<ChatConnectionWriter> writer = std::make_shared<ChatConnectionWriter>();
    std::uint64_t connection = 0;

    State() { connect(); }
    void connect() {
        writer = std::make_shared<ChatConnectionWriter>();
        connection = server->next_connection_generation();
        EXPECT_TRUE(server->activate(connection, writer));
    }
    std::expected<void, std::string> control(const std::string& json_text) {
        auto c = decode_chat_stream_control(json_text);
        if (!c) return std::unexpected(c.error());
        return server->handle_control(connection, *c);
    }
    std::expected<void, std::string> batch(const std::string& rid, std::vector<std::uint64_t> revisions,
                                           std::size_t payload_bytes = 8) {
        ChatDeltaBatchInput b;
        b.runtime_id = rid;
        b.first_revision = revisions.front();
        b.last_revision = revisions.back();
        for (auto r : revisions) b.deltas.push_back({rid, cs::ChatRuntimeDelta{r, "\"" + std::string(payload_bytes, 'd') + "\""}});
        return server->accept_chat_delta_batch(b, cs::Clock::now());
    }
};

std::string error_of(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

TEST(ChatStreamServer, BatchesAreCheckedForContinuityAndRefusedOnesChangeNothing) {
    State s;
    EXPECT_EQ(error_of(s.batch("r", {1})), "chat delta runtime generation is absent: r");
    s.server->set_runtime_generation("r", 1);
    EXPECT_EQ(error_of(s.batch("r", {5, 6, 8})), "chat batch contains non-contiguous runtime deltas");
    EXPECT_EQ(error_of(s.batch("r", {1, 2, 3})), "ok");
    EXPECT_EQ(error_of(s.batch("r", {5, 6})), "chat runtime r expected delivery revision 4, received 5");
    EXPECT_EQ(s.server->replay_batches(), 1u);
    EXPECT_EQ(error_of(s.batch("r", {4})), "ok");
    EXPECT_EQ(s.server->counters().refused_batches, 1u);

    auto foreign = std::make_shared<ChatStreamServer>(s.shared, "not-a-uuid");
    foreign->set_runtime_generation("r", 1);
    ChatDeltaBatchInput b{"r", 4, 1, 1, {}, {}, {{"r", {1, "1"}}}};
    EXPECT_EQ(error_of(foreign->accept_chat_delta_batch(b, cs::Clock::now())), "chat delta daemon instance ID is invalid");
}

TEST(ChatStreamServer, ReplayIsBoundedInBatchesAndBytes) {
    State s;
    s.server->set_runtime_generation("big", 1);
    s.server->set_runtime_generation("other", 1);
    // Per runtime: 2 MiB; each batch is about 200 KiB.
    std::uint64_t next = 1;
    while (s.batch("big", {next}, 200'000)) ++next;
    EXPECT_EQ(error_of(s.batch("big", {next}, 200'000)), "chat replay runtime byte capacity exceeded: big");
    const auto held = s.server->replay_bytes();
    EXPECT_LE(held, max_replay_runtime_bytes);
    EXPECT_EQ(error_of(s.batch("other", {1}, 200'000)), "ok");
    EXPECT_EQ(error_of(s.batch("big", {next}, 10)), "ok");  // a small one still fits the runtime's share

    // 4,096 batches in all, even tiny ones.
    State t;
    for (std::uint64_t i = 1; i <= max_replay_batches; ++i) {
        const std::string rid = "r" + std::to_string(i % 8);
        t.server->set_runtime_generation(rid, 1);
        ASSERT_EQ(error_of(t.batch(rid, {i / 8 + 1}, 1)), "ok") << i;
    }
    EXPECT_EQ(error_of(t.batch("r0", {max_replay_batches / 8 + 2}, 1)), "chat replay global batch capacity exceeded");
    EXPECT_EQ(t.server->replay_batches(), max_replay_batches);
}

TEST(ChatStreamServer, ControlsCheckGenerationsCreditAndBaselineKinds) {
    State s;
    s.server->set_runtime_generation("r", 12);
    EXPECT_EQ(error_of(s.control(R"({"type":"subscribe","runtimeId":"r","runtimeGeneration":"0"})")),
              "chat runtime generation must be canonical non-zero decimal");
    EXPECT_EQ(error_of(s.control(R"({"type":"subscribe","runtimeId":"r","runtimeGeneration":"11"})")),
              "chat runtime generation is stale or absent: r:11");
    EXPECT_EQ(error_of(s.control(R"({"type":"credit","runtimeId":"r","runtimeGeneration":"12","bytes":5})")),
              "chat runtime subscription generation is stale: r:12");
    ASSERT_EQ(error_of(s.control(R"({"type":"subscribe","runtimeId":"r","runtimeGeneration":"12"})")), "ok");
    EXPECT_EQ(s.server->pending_baseline_kind("r"), 0);
    EXPECT_EQ(error_of(s.control(R"({"type":"credit","runtimeId":"r","runtimeGeneration":"12","bytes":0})")),
              "chat stream credit must be positive");
    EXPECT_EQ(error_of(s.control(R"({"type":"resync","runtimeId":"r","runtimeGeneration":"12","lastAppliedRevision":7,"reason":"gap"})")), "ok");
    EXPECT_EQ(error_of(s.control(R"({"type":"resync","runtimeId":"r","runtimeGeneration":"12","lastAppliedRevision":4,"reason":"gap"})")), "ok");
    EXPECT_EQ(s.server->pending_baseline_kind("r"), 1);
    EXPECT_EQ(s.server->pending_baseline_after("r"), 7u);
    EXPECT_EQ(error_of(s.control(R"({"type":"ack","runtimeId":"r","runtimeGeneration":"12","revision":3})")),
              "chat runtime r cannot acknowledge undelivered revision 3");
    EXPECT_EQ(error_of(s.control(R"({"type":"registryAck","revision":0})")), "chat runtime registry is not subscribed");

    // After a reconnection the same generation is a resubscription; a new generation is not.
    auto old = s.connection;
    s.connect();
    EXPECT_EQ(s.server->handle_control(old, *decode_chat_stream_control(R"({"type":"subscribeRegistry"})")).error(),
              "chat stream connection was replaced");
    EXPECT_EQ(s.server->pending_baseline_kind("r"), std::nullopt);  // fresh state
    ASSERT_EQ(error_of(s.control(R"({"type":"subscribe","runtimeId":"r","runtimeGeneration":"12"})")), "ok");
    EXPECT_EQ(s.server->pending_baseline_kind("r"), 4);
    s.server->set_runtime_generation("r", 13);
    s.connect();
    ASSERT_EQ(error_of(s.control(R"({"type":"subscribe","runtimeId":"r","runtimeGeneration":"13"})")), "ok");
    EXPECT_EQ(s.server->pending_baseline_kind("r"), 0);
    EXPECT_EQ(error_of(s.control(R"({"type":"hello","protocolVersion":4,"clientAuthToken":"t"})")),
              "chat stream hello may only be sent once");
}

TEST(ChatStreamServer, RegistrySnapshotsAreChunkedUnderTheirLimit) {
    State s;
    EXPECT_EQ(error_of(s.control(R"({"type":"subscribeRegistry"})")), "ok");
    // Entries adding up to just over 256 KiB make two chunks.
    for (int i = 0; i < 20; ++i) {
        json::object e;
        e["runtimeId"] = json::text_value("r" + std::to_string(100 + i));
        e["blob"] = json::text_value(std::string(13'500, 'x'));
        s.server->set_runtime_index_entry("r" + std::to_string(100 + i), std::move(e));
    }
    EXPECT_EQ(error_of(s.control(R"({"type":"registryResync"})")), "ok");
    std::lock_guard lock(s.shared->mutex);
    ASSERT_EQ(s.shared->state.registry_chunks.size(), 2u);
    auto second = json::read(std::string_view(s.shared->state.registry_chunks[1]).substr(4));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("chunkCount").to_number<int>(), 2);
    EXPECT_EQ(second->at("chunkIndex").to_number<int>(), 1);
}

// ---------------------------------------------------------------- whole connections

struct Registry : cs::ChatRuntimeRegistryPort {
    std::optional<cs::ChatRuntimeBaseline> read_runtime_baseline(const std::string& runtime_id) override {
        return cs::ChatRuntimeBaseline{runtime_id, 12, 3, R"({"messages":[]})"};
    }
};

class ChatClient {
public:
    ChatClient(std::shared_ptr<ChatStreamServer> server, std::string token = "tok") {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        fd_ = sv[0];
        thread_ = std::jthread([server, fd = sv[1], token] {
            serve_chat_stream_connection(fd, std::make_shared<const std::string>(token), server);
        });
    }
    ~ChatClient() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    void send(const std::string& json_text) { send_raw(framed(json_text)); }
    void send_raw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // The next message's JSON, or "closed".
    std::string next(int timeout_ms = 10'000) {
        while (buffer_.size() < 4 || buffer_.size() < 4 + length()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return "closed";
            char chunk[65536];
            auto n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "closed";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        std::string body = buffer_.substr(4, length());
        buffer_.erase(0, 4 + body.size());
        return body;
    }

private:
    std::size_t length() const {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(buffer_[i]);
        return n;
    }
    int fd_ = -1;
    std::string buffer_;
    std::jthread thread_;
};

std::string type_of(const std::string& message) {
    auto v = json::read(message);
    if (!v || !v->is_object()) return message;
    return std::string(v->at("type").as_string());
}

TEST(ChatStreamConnection, HandshakeRefusalsAnswerAuthFailed) {
    auto shared = std::make_shared<cs::ChatStreamShared>();
    auto server = std::make_shared<ChatStreamServer>(shared, uuid::v4());
    const std::vector<std::string> hellos = {
        R"({"type":"hello","protocolVersion":3,"clientAuthToken":"tok"})",
        R"({"type":"hello","protocolVersion":4,"clientAuthToken":"tox"})",
        R"({"type":"hello","protocolVersion":4,"clientAuthToken":""})",
        R"({"type":"subscribeRegistry"})",
        R"({"type":"hello"})",
    };
    for (const auto& h : hellos) {
        ChatClient c(server);
        c.send(h);
        EXPECT_EQ(c.next(), R"({"type":"error","code":"AUTH_FAILED"})") << h;
        EXPECT_EQ(c.next(), "closed");
    }
    EXPECT_EQ(server->counters().handshake_failures, hellos.size());
}

TEST(ChatStreamConnection, StreamsABaselineThenDeltasAndANewerClientReplacesTheOld) {
    auto shared = std::make_shared<cs::ChatStreamShared>();
    const std::string instance = uuid::v4();
    auto server = std::make_shared<ChatStreamServer>(shared, instance);
    auto scheduler = cs::ChatStreamScheduler::start(shared, server, std::make_shared<Registry>());
    ASSERT_TRUE(scheduler);
    server->set_runtime_generation("r", 12);

    auto first = std::make_unique<ChatClient>(server);
    // Hello and subscribe in one write: the subscription follows the handshake.
    first->send_raw(framed(R"({"type":"hello","protocolVersion":4,"clientAuthToken":"tok"})") +
                    framed(R"({"type":"subscribe","runtimeId":"r","runtimeGeneration":"12"})") +
                    framed(R"({"type":"credit","runtimeId":"r","runtimeGeneration":"12","bytes":4194304})"));
    EXPECT_EQ(first->next(), R"({"type":"helloAck","protocolVersion":4,"daemonInstanceId":")" + instance + R"("})");
    auto baseline = json::read(first->next());
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->at("type").as_string(), "runtimeSnapshot");
    EXPECT_EQ(baseline->at("runtimeGeneration").as_string(), "12");
    EXPECT_EQ(baseline->at("revision").to_number<int>(), 3);

    ChatDeltaBatchInput b{"r", 4, 4, 5, std::string("p"), std::nullopt, {{"r", {4, R"({"a":1})"}}, {"r", {5, R"({"a":2})"}}}};
    ASSERT_EQ(error_of(server->accept_chat_delta_batch(b, cs::Clock::now())), "ok");
    auto delta = json::read(first->next());
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->at("type").as_string(), "deltaBatch");
    EXPECT_EQ(delta->at("firstRevision").to_number<int>(), 4);
    EXPECT_EQ(delta->at("deltas").as_array().size(), 2u);
    first->send(R"({"type":"ack","runtimeId":"r","runtimeGeneration":"12","revision":5})");
    for (int i = 0; i < 200 && server->replay_batches() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->replay_batches(), 0u);

    // A second client takes over; the first one's next control ends it.
    ChatClient second(server);
    second.send(R"({"type":"hello","protocolVersion":4,"clientAuthToken":"tok"})");
    EXPECT_EQ(type_of(second.next()), "helloAck");
    // The acknowledgement goes out before the connection takes over; its
    // answered control shows it has.
    second.send(R"({"type":"subscribeRegistry"})");
    auto registry = json::read(second.next());
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->at("type").as_string(), "registrySnapshot");
    EXPECT_EQ(registry->at("runtimes").as_array().size(), 0u);
    first->send(R"({"type":"subscribeRegistry"})");
    EXPECT_EQ(first->next(), "closed");
    // A second hello closes without an error message.
    second.send(R"({"type":"hello","protocolVersion":4,"clientAuthToken":"tok"})");
    EXPECT_EQ(second.next(), "closed");
    EXPECT_GE(server->counters().reconnections, 1u);
}

}  // namespace
}  // namespace dovrel::terminal_data::chat
