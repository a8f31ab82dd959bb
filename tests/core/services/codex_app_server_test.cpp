#include "core/services/codex_app_server.hpp"

#include "core/shared/child_command.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

namespace dovrel::services::codex_app_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Launch fake(std::string_view mode, std::vector<std::string> extra_env = {}) {
    Launch launch;
    launch.program = "/usr/bin/python3";
    launch.args = {DOVREL_FAKE_CODEX, "app-server"};
    launch.working_directory = ".";
    launch.environment = child_command::inherited_environment({"FAKE_CODEX_"});
    child_command::set_variable(launch.environment, "FAKE_CODEX_MODE", mode);
    for (const auto& e : extra_env) {
        auto eq = e.find('=');
        child_command::set_variable(launch.environment, e.substr(0, eq), e.substr(eq + 1));
    }
    return launch;
}

std::unique_ptr<CodexAppServerClient> started(std::string_view mode, std::vector<std::string> env = {}) {
    auto client = start_app_server_client(fake(mode, std::move(env)));
    EXPECT_TRUE(client) << (client ? "" : client.error());
    return client ? std::move(*client) : nullptr;
}

TEST(CodexAppServerClient, MatchesItsResponseAcrossNotificationsAndOtherIds) {
    auto client = started("notify_first");
    ASSERT_TRUE(client);
    auto answer = client->send_request("thing/read", json::object{{"x", 1}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(json::write(*answer), R"({"echo":{"x":1}})");
}

TEST(CodexAppServerClient, ExchangeFailuresNameTheirCause) {
    struct Case {
        std::string mode;
        std::string expected_prefix;
        std::string or_prefix;  // another outcome the timing allows
    };
    for (const auto& c : std::vector<Case>{
             {"blank_line", std::string(malformed_prefix), ""},
             {"huge_line", std::string(malformed_prefix) + "line exceeds", ""},
             // A server that is already gone when the request is written
             // refuses the write; one that goes after it ends the read.
             {"exit_after_init", std::string(exited_message), "Failed to send Codex app-server request: "},
         }) {
        auto client = started(c.mode);
        ASSERT_TRUE(client) << c.mode;
        auto answer = client->send_request("model/list", nullptr);
        ASSERT_FALSE(answer) << c.mode;
        const auto& message = answer.error().message;
        EXPECT_TRUE(message.starts_with(c.expected_prefix) || (!c.or_prefix.empty() && message.starts_with(c.or_prefix)))
            << c.mode << ": " << message;
        EXPECT_FALSE(answer.error().retry_after) << c.mode;
    }
    auto silent = started("silent");
    ASSERT_TRUE(silent);
    auto waited = silent->exchange_request("id-1", "model/list", nullptr, std::chrono::steady_clock::now() + 300ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, timed_out_message);
}

TEST(CodexAppServerClient, ErrorResponsesCarryMessageAndRetryAfter) {
    struct Case {
        std::string error;
        std::string message;
        std::optional<double> retry_after;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"message":"slow down","data":{"retry_after":1.5}})", "slow down", 1.5},
             {R"({"message":"slow down","data":{"retryAfter":30,"retry_after":5}})", "slow down", 30.0},
             {R"({"message":"no","data":{"retryAfter":-1}})", "no", std::nullopt},
             {R"({"message":"no","data":{"retryAfter":"7"}})", "no", std::nullopt},
             {R"({"code":-32000})", R"({"code":-32000})", std::nullopt},
         }) {
        auto client = started("error", {"FAKE_CODEX_ERROR=" + c.error});
        ASSERT_TRUE(client);
        auto answer = client->send_request("account/rateLimits/read", nullptr);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.message) << c.error;
        ASSERT_EQ(answer.error().retry_after.has_value(), c.retry_after.has_value()) << c.error;
        if (c.retry_after) {
            EXPECT_DOUBLE_EQ(answer.error().retry_after->count(), *c.retry_after);
        }
    }
}

TEST(CodexAppServerClient, ClosingEndsTheWholeProcessGroup) {
    testing::TempDir tmp;
    const auto pidfile = tmp.path() / "grandchild.pid";
    auto client = started("grandchild", {"FAKE_CODEX_PIDFILE=" + pidfile.string()});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_request("ping", nullptr));
    std::ifstream in(pidfile);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    const pid_t child = client->pid();
    client->close();
    EXPECT_NE(::kill(child, 0), 0);  // reaped
    // The grandchild is killed; its parent is gone, so init reaps it soon.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string line;
        gone = !stat || !std::getline(stat, line) || line.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
    auto after = client->send_request("ping", nullptr);
    ASSERT_FALSE(after);
}

TEST(CodexAppServerClient, WithoutAnInstalledCodexNothingStarts) {
    testing::TempDir tmp;
    testing::ScopedEnv bin("CODEX_BIN", std::nullopt);
    testing::ScopedEnv path("CODEX_PATH", std::nullopt);
    testing::ScopedEnv search("PATH", tmp.path().string());
    testing::ScopedEnv home("HOME", tmp.path().string());
    auto client = start_app_server_client();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "Untrusted Codex CLI path: codex. Set CODEX_BIN/CODEX_PATH to an absolute codex binary path.");
}

}  // namespace
}  // namespace dovrel::services::codex_app_server
