#include "core/terminal/speech_ws/speech_ws.hpp"

#include "base/json.hpp"
#include "core/runtime/event_emitter.hpp"
#include "tests/core/terminal/speech_ws/fake_speech_server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <thread>
#include <vector>

namespace dovrel::terminal::speech_ws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Events published on the emitter while it lives.
struct Published {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    std::uint64_t id;
    Published() {
        id = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (!e.channel.starts_with("speech:")) return;
            std::lock_guard lock(mutex);
            events.emplace_back(e.channel, e.payload);
        });
    }
    ~Published() { runtime::event_emitter::emitter().remove_listener(id); }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

std::optional<std::string> next_event(Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (auto e = recv_event()) return e;
    }
    return std::nullopt;
}

class SpeechClient : public ::testing::Test {
protected:
    void TearDown() override { disconnect(); }
};

TEST_F(SpeechClient, SendsTheTokenAndFramesAndTurnsServerMessagesIntoEvents) {
    testing::FakeSpeechServer server;
    EXPECT_FALSE(probe_connection());
    EXPECT_FALSE(recv_event());
    EXPECT_EQ(send_audio("x").error(), "Speech service not connected");
    ASSERT_TRUE(connect("tok.en", server.url()));
    ASSERT_TRUE(server.wait_connections(1));
    auto headers = server.headers();
    EXPECT_EQ(headers["Authorization"], "Bearer tok.en");
    EXPECT_EQ(headers["Host"], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(headers["Upgrade"], "websocket");
    EXPECT_EQ(headers["Sec-WebSocket-Version"], "13");
    EXPECT_EQ(server.target(), "/v1/stream?x=1");

    ASSERT_TRUE(send_stream_control(StreamControl::start, "s1", "en-US"));
    ASSERT_TRUE(send_audio(std::string("\x00\x01\xff", 3)));
    ASSERT_TRUE(send_stream_control(StreamControl::stop, "s1"));
    ASSERT_TRUE(server.wait_frames(3));
    auto frames = server.frames();
    EXPECT_FALSE(frames[0].binary);
    EXPECT_EQ(frames[0].bytes, R"({"data":{"language":"en-US","sessionId":"s1"},"event":"stream:start"})");
    EXPECT_TRUE(frames[1].binary);
    EXPECT_EQ(frames[1].bytes, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(frames[2].bytes, R"({"data":{"sessionId":"s1"},"event":"stream:stop"})");

    Published published;
    server.send_text(R"({"event":"stream:started","data":null})");
    server.send_text(R"({"event":"stream:turn","data":{"transcript":"please open settings","endOfTurn":true}})");
    server.send_text(R"({"event":"stream:turn","data":{"transcript":"open settings","endOfTurn":"true"}})");
    server.send_text(R"({"event":"stream:stopped"})");  // no data: nothing
    server.send_text("not json");
    server.send_text(R"({"event":"stream:error","data":{"code":1}})");
    EXPECT_EQ(next_event(), R"({"data":null,"event":"stream:started"})");
    EXPECT_EQ(next_event(),
              R"({"data":{"command":{"confidence":0.65,"id":"global.openSettings"},"endOfTurn":true,"transcript":"please open settings"},"event":"stream:turn"})");
    EXPECT_EQ(next_event(), R"({"data":{"endOfTurn":"true","transcript":"open settings"},"event":"stream:turn"})");
    EXPECT_EQ(next_event(), R"({"data":{"code":1},"event":"stream:error"})");
    std::lock_guard lock(published.mutex);
    ASSERT_EQ(published.events.size(), 4u);
    EXPECT_EQ(published.events[0], (std::pair<std::string, std::string>{"speech:started", "null"}));
    EXPECT_EQ(published.events[1].first, "speech:turn");
    EXPECT_NE(published.events[1].second.find(R"("id":"global.openSettings")"), std::string::npos);
    EXPECT_EQ(published.events[3].first, "speech:error");
}

TEST_F(SpeechClient, PendingRequestsAreAnsweredByTheServerOrFailedOnTeardown) {
    testing::FakeSpeechServer server;
    ASSERT_TRUE(connect("t", server.url()));
    auto answered = add_pending_request("r1");
    auto refused = add_pending_request("r2");
    auto orphan = add_pending_request("r3");
    ASSERT_TRUE(answered && refused && orphan);
    server.send_text(R"({"event":"transcribe_result","data":{"requestId":"r1","text":"hello"}})");
    server.send_text(R"({"event":"error","data":{"requestId":"r2"}})");
    server.send_text(R"({"event":"transcribe_result","data":{"requestId":"nobody","text":"x"}})");
    ASSERT_EQ(answered->wait_for(10s), std::future_status::ready);
    auto a = answered->get();
    EXPECT_EQ(a.text, "hello");
    EXPECT_FALSE(a.error || a.failure);
    ASSERT_EQ(refused->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refused->get().failure, "Unknown server error");
    const auto started = Clock::now();
    disconnect();
    EXPECT_LT(Clock::now() - started, 2500ms);
    ASSERT_EQ(orphan->wait_for(0s), std::future_status::ready);
    EXPECT_EQ(orphan->get().failure, "Disconnected");
    EXPECT_TRUE(server.wait_closed_by_client());
    EXPECT_FALSE(recv_event());
    EXPECT_EQ(send_stream_control(StreamControl::stop, "s").error(), "Speech service not connected");
}

TEST_F(SpeechClient, APingIsAnsweredAndASilentServerIsTornDown) {
    testing::FakeSpeechServer server;
    ASSERT_TRUE(connect("t", server.url()));
    EXPECT_TRUE(probe_connection());
    auto pending = add_pending_request("r");
    ASSERT_TRUE(pending);
    server.go_silent();
    ASSERT_TRUE(send_audio("last"));  // lets the server's read in flight end
    ASSERT_TRUE(server.wait_frames(1));
    const auto started = Clock::now();
    EXPECT_FALSE(probe_connection());
    EXPECT_GE(Clock::now() - started, 2900ms);
    EXPECT_EQ(pending->get().failure, "Disconnected");
    EXPECT_EQ(send_audio("x").error(), "Speech service not connected");
}

TEST_F(SpeechClient, AServerCloseBreaksTheConnectionAndAReconnectReplacesIt) {
    testing::FakeSpeechServer server;
    ASSERT_TRUE(connect("t", server.url()));
    auto pending = add_pending_request("r");
    ASSERT_TRUE(pending);
    // The client's handshake can end before the server has taken the
    // connection; a close before then would close nothing.
    ASSERT_TRUE(server.wait_connections(1));
    server.close();
    ASSERT_EQ(pending->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending->get().failure, "WebSocket closed by server");
    EXPECT_FALSE(probe_connection());
    ASSERT_TRUE(connect("t2", server.url()));
    ASSERT_TRUE(server.wait_connections(2));
    EXPECT_EQ(server.headers()["Authorization"], "Bearer t2");
    EXPECT_TRUE(probe_connection());
}

TEST_F(SpeechClient, KeepsTheFirst256UnpolledEvents) {
    testing::FakeSpeechServer server;
    ASSERT_TRUE(connect("t", server.url()));
    Published published;
    for (int i = 0; i < 257; ++i) server.send_text(R"({"event":"stream:started","data":)" + std::to_string(i) + "}");
    const auto deadline = Clock::now() + 20s;
    while (published.size() < 257 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(published.size(), 257u);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(recv_event(), R"({"data":)" + std::to_string(i) + R"(,"event":"stream:started"})") << i;
    }
    EXPECT_FALSE(recv_event());
}

TEST_F(SpeechClient, RefusesCleartextTokensForOtherHostsAndUnreachableServers) {
    struct Case {
        std::string url;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"ws://speech.example.com/v1", "WebSocket connect failed: insecure URL"},
        {"ws://10.0.0.1:9000/", "WebSocket connect failed: insecure URL"},
        {"http://127.0.0.1:1/", "WebSocket connect failed: unsupported URL scheme"},
        {"not a url", "Failed to build WS request: "},
        {"ws://127.0.0.1:1/", "WebSocket connect failed: "},
    };
    for (const auto& c : cases) {
        auto r = connect("t", c.url);
        ASSERT_FALSE(r) << c.url;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.url << ": " << r.error();
    }
    testing::FakeSpeechServer server;
    EXPECT_EQ(connect("bad\r\ntoken", server.url()).error(), "Failed to build WS request: invalid header value");
    EXPECT_FALSE(probe_connection());
}

TEST(SpeechHelpers, HostHeaderValues) {
    EXPECT_EQ(host_header_value("wss://speech.example.com:443/x"), "speech.example.com");
    EXPECT_EQ(host_header_value("wss://speech.example.com:8443/x"), "speech.example.com:8443");
    EXPECT_EQ(host_header_value("ws://localhost:8080"), "localhost:8080");
    EXPECT_EQ(host_header_value("ws://localhost"), "localhost");
    EXPECT_EQ(host_header_value("::::"), std::nullopt);
}

std::string jwt_with_exp(std::int64_t exp, bool padded = false) {
    const std::string payload = R"({"exp":)" + std::to_string(exp) + "}";
    std::string b64(4 * ((payload.size() + 2) / 3), '\0');
    b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                               reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size())));
    if (!padded) {
        while (!b64.empty() && b64.back() == '=') b64.pop_back();
    }
    for (auto& c : b64) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return "h." + b64 + ".s";
}

TEST(SpeechHelpers, AccessTokensNeedRefreshWithinAMinuteOfExpiry) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(access_token_needs_refresh(jwt_with_exp(now + 59)));
    EXPECT_FALSE(access_token_needs_refresh(jwt_with_exp(now + 120)));
    EXPECT_TRUE(access_token_needs_refresh(jwt_with_exp(-5)));
    EXPECT_TRUE(access_token_needs_refresh("no-dots"));
    EXPECT_TRUE(access_token_needs_refresh("h.%%%.s"));
    // {"exp":1} is 9 bytes: its Base64 needs no padding; this one does.
    const auto padded = jwt_with_exp(now + 1000, true);
    if (padded.find('=') != std::string::npos) {
        EXPECT_TRUE(access_token_needs_refresh(padded));
    }
}

TEST(SpeechHelpers, VoiceCommandsPreferTheLongestPhrase) {
    struct Case {
        std::string text;
        std::optional<std::string> id;
        double confidence = 0;
    };
    const std::vector<Case> cases = {
        {"Git Push", "git.push", 1.0},
        {"unstage all", "git.unstage", 1.0},
        {"go to next task", "taskModal.nextTask", 1.0},
        {"could you please open the settings panel for me", std::nullopt},
        {"settings", "global.openSettings", 1.0},
        {"back", "navigation.goBack", 1.0},
        {"find", "browser.find", 1.0},
        {"pushed", "git.push", 4.0 / 6.0},
        {"SETTINGS", "global.openSettings", 1.0},
        {"  \t ", std::nullopt},
        {"", std::nullopt},
        {"\u00a0open settings\u3000", "global.openSettings", 1.0},
    };
    for (const auto& c : cases) {
        auto m = match_voice_command(c.text);
        if (!c.id) {
            EXPECT_FALSE(m) << c.text;
            continue;
        }
        ASSERT_TRUE(m) << c.text;
        EXPECT_EQ(m->id, *c.id) << c.text;
        EXPECT_DOUBLE_EQ(m->confidence, c.confidence) << c.text;
    }
}

}  // namespace
}  // namespace dovrel::terminal::speech_ws
