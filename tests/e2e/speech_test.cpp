// Dictation as the desktop drives it: `backend.invoke` domain "speech" on
// the RPC socket, against a speech service played by a local WebSocket
// server; "connectSpeechRuntime" of the `auth` domain closes the connection.

#include "tests/core/terminal/speech_ws/fake_speech_server.hpp"
#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

namespace dovrel::e2e {
namespace {

using namespace std::chrono_literals;

class SpeechE2e : public DbDaemonTest {
protected:
    void SetUp() override {
        DaemonOptions options;
        options.env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
        start_daemon(options);
    }
    json::value speech(std::string_view command, json::object args = {}) { return invoke("speech", command, std::move(args)); }
    static std::string error_of(const json::value& reply) {
        const auto* e = json::find(reply, "error");
        return e ? std::string(e->at("message").as_string()) : "no error: " + json::write(reply);
    }
    static json::value result_of(const json::value& reply) {
        const auto* r = json::find(reply, "result");
        if (!r) {
            ADD_FAILURE() << json::write(reply);
            return "<error>";
        }
        return *r;
    }
};

TEST_F(SpeechE2e, StreamsAudioAndPollsEventsOverTheService) {
    testing::FakeSpeechServer server;
    EXPECT_EQ(result_of(speech("isConnected")), false);
    EXPECT_TRUE(result_of(speech("recvEvent")).is_null());
    EXPECT_EQ(error_of(speech("streamStart", {{"sessionId", "s"}, {"language", "en"}})), "Speech service not connected");
    EXPECT_TRUE(result_of(speech("connect", {{"accessToken", "secret"}, {"wsUrl", json::text_value(server.url())}})).is_null());
    ASSERT_TRUE(server.wait_connections(1));
    EXPECT_EQ(server.headers()["Authorization"], "Bearer secret");
    EXPECT_EQ(result_of(speech("isConnected")), true);
    EXPECT_TRUE(result_of(speech("streamStart", {{"sessionId", "s"}, {"language", "en"}})).is_null());
    EXPECT_TRUE(result_of(speech("sendAudio", {{"pcmBase64", "AAEC/w=="}})).is_null());
    ASSERT_TRUE(server.wait_frames(2));
    EXPECT_EQ(server.frames()[1].bytes, std::string("\x00\x01\x02\xff", 4));

    server.send_text(R"({"event":"stream:turn","data":{"transcript":"git push","endOfTurn":true}})");
    json::value event = nullptr;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; event.is_null() && std::chrono::steady_clock::now() < deadline;) {
        event = result_of(speech("recvEvent"));
    }
    ASSERT_TRUE(event.is_string()) << json::write(event);
    EXPECT_EQ(event.as_string(),
              R"({"data":{"command":{"confidence":1.0,"id":"git.push"},"endOfTurn":true,"transcript":"git push"},"event":"stream:turn"})");

    EXPECT_TRUE(result_of(invoke("auth", "connectSpeechRuntime")).is_null());
    EXPECT_TRUE(server.wait_closed_by_client());
    EXPECT_EQ(result_of(speech("isConnected")), false);
}

TEST_F(SpeechE2e, RefusesBadArgumentsAndUnknownCommands) {
    struct Case {
        std::string command;
        json::object args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"connect", {}, "missing required field: accessToken"},
        {"connect", {{"accessToken", "t"}, {"wsUrl", "ws://speech.example.com/"}}, "WebSocket connect failed: insecure URL"},
        {"streamStart", {{"sessionId", 5}, {"language", "en"}}, "missing required field: sessionId"},
        {"sendAudio", {{"pcmBase64", "AAEC_w=="}}, "invalid audio payload: "},
        {"sendAudio", {{"pcmBase64", "AAE"}}, "invalid audio payload: "},
        {"sendAudio", {{"pcmBase64", "AAB="}}, "invalid audio payload: "},
        {"IsConnected", {}, "Unknown speech command: IsConnected"},
    };
    for (const auto& c : cases) {
        const auto e = error_of(speech(c.command, c.args));
        EXPECT_TRUE(e.starts_with(c.message)) << c.command << ": " << e;
    }
    EXPECT_TRUE(result_of(speech("matchVoiceCommand", {{"text", "   "}})).is_null());
    auto match = result_of(speech("matchVoiceCommand", {{"text", "Show Sidebar"}}));
    EXPECT_EQ(json::write(match), R"({"confidence":1.0,"id":"workspace.toggleSidebar"})");
}

}  // namespace
}  // namespace dovrel::e2e
