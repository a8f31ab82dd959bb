#include "core/services/claude_login_flow.hpp"

#include "base/uuid.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace dovrel::services::agent_auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Claude CLI whose "auth login" behaves as FAKE_LOGIN says; "auth status"
// answers signed in once a good code was typed.
constexpr std::string_view fake_cli = R"(#!/bin/sh
echo $$ > "$HOME/pid.$FAKE_LOGIN"
case "$*" in
  "auth status"*) if [ -f "$HOME/.signed" ]; then echo '{"loggedIn": true}'; else echo '{"loggedIn": false}'; fi; exit 0;;
esac
echo "$BROWSER" > "$HOME/browser"
case "$FAKE_LOGIN" in
  wait) echo "Opening browser to sign in…"; echo "Visit (https://claude.ai/oauth/authorize?code=true&x=1)."
        read code; printf '%s' "$code" > "$HOME/typed"
        if [ "$code" = good ]; then touch "$HOME/.signed"; exit 0; fi; echo "Invalid code" >&2; exit 1;;
  other) echo "https://evil.example/oauth/x"; sleep 100;;
  fail) echo "Opening browser to sign in…"; echo "https://evil.example/x"; echo "OAuth error: denied" >&2; exit 1;;
  flood) head -c 70000 /dev/zero | tr '\0' 'a'; echo; echo "https://login.claude.ai/late"; sleep 100;;
  hang) echo "https://claude.ai/x"; read code; sleep 100;;
esac
)";

class LoginFlowTest : public ::testing::Test {
protected:
    LoginFlowTest() {
        program = (tmp.path() / "bin/claude").string();
        fs::create_directories(tmp.path() / "bin");
        std::ofstream(program) << fake_cli;
        fs::permissions(program, fs::perms::owner_all);
        std::ofstream(tmp.path() / ".claude.json") << R"({"hasCompletedOnboarding": true})";
    }
    LoginResult start(const std::string& mode, LoginFlowTiming timing = {}) {
        testing::ScopedEnv m("FAKE_LOGIN", mode);
        return start_claude_login_flow(program, timing);
    }
    std::string read(const std::string& name) {
        std::ifstream in(tmp.path() / name);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    bool gone(const std::string& mode) {
        const int pid = std::atoi(read("pid." + mode).c_str());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pid > 0 && ::kill(pid, 0) != 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testing::TempDir tmp;
    testing::ScopedEnv home{"HOME", tmp.path().string()};
    testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", std::nullopt};
    testing::ScopedEnv key{"ANTHROPIC_API_KEY", std::nullopt};
    testing::ScopedEnv bin{"CLAUDE_BIN", (tmp.path() / "bin/claude").string()};
    std::string program;
};

TEST_F(LoginFlowTest, ChallengeThenTheCodeSignsIn) {
    auto challenge = start("wait");
    ASSERT_TRUE(challenge) << challenge.error();
    EXPECT_FALSE(challenge->success);
    EXPECT_EQ(challenge->message, challenge_message);
    ASSERT_TRUE(challenge->login_challenge);
    EXPECT_EQ(challenge->login_challenge->authorization_url, "https://claude.ai/oauth/authorize?code=true&x=1");
    EXPECT_TRUE(uuid::is_canonical(challenge->login_challenge->flow_id));
    EXPECT_EQ(read("browser"), "/bin/false\n");

    auto done = complete_claude_login("claude", challenge->login_challenge->flow_id, "  good\n");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->message, logged_in_message);
    EXPECT_TRUE(done->success);
    EXPECT_EQ(read("typed"), "good");
    auto again = complete_claude_login("claude", challenge->login_challenge->flow_id, "good");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), flow_expired_message);
}

TEST_F(LoginFlowTest, CodesAreCheckedBeforeAnyFlowIsTaken) {
    auto challenge = start("wait");
    ASSERT_TRUE(challenge && challenge->login_challenge);
    const auto id = challenge->login_challenge->flow_id;
    for (const std::string& code : {std::string(""), std::string(" \n "), std::string("a\nb"), std::string(8193, 'c')}) {
        auto r = complete_claude_login("claude", id, code);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), code_format_message) << code.size();
    }
    auto other = complete_claude_login("codex", id, "good");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->message, "Interactive login is not supported for provider: codex");
    EXPECT_FALSE(other->success);
    auto wrong = complete_claude_login("claude", id, std::string(8192, 'c'));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Invalid code");
    EXPECT_EQ(read("typed").size(), 8192u);
}

TEST_F(LoginFlowTest, StartsThatNeverShowAUsableUrl) {
    LoginFlowTiming quick;
    quick.url_wait = 500ms;
    auto other = start("other", quick);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), url_timeout_message);
    EXPECT_TRUE(gone("other"));

    auto failed = start("fail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "OAuth error: denied");

    auto flood = start("flood");
    ASSERT_TRUE(flood && flood->login_challenge);
    EXPECT_EQ(flood->login_challenge->authorization_url, "https://login.claude.ai/late");
}

TEST_F(LoginFlowTest, ANewStartOrTheExpiryEndsAWaitingFlow) {
    auto first = start("hang");
    ASSERT_TRUE(first && first->login_challenge);
    LoginFlowTiming short_lived;
    short_lived.lifetime = 300ms;
    auto second = start("wait", short_lived);
    ASSERT_TRUE(second && second->login_challenge);
    EXPECT_TRUE(gone("hang"));
    auto old = complete_claude_login("claude", first->login_challenge->flow_id, "good");
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), flow_expired_message);

    EXPECT_TRUE(gone("wait"));  // expired
    auto late = complete_claude_login("claude", second->login_challenge->flow_id, "good");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), flow_expired_message);

    auto hang = start("hang");
    ASSERT_TRUE(hang && hang->login_challenge);
    LoginFlowTiming impatient;
    impatient.code_wait = 300ms;
    auto refused = complete_claude_login("claude", hang->login_challenge->flow_id, "good", impatient);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), code_not_accepted_message);
}

TEST(LoginOutputSummary, LastMeaningfulLine) {
    EXPECT_EQ(summarize_claude_login_output("Opening browser to sign in\xE2\x80\xA6\nhttps://x.y/z\nBad thing\n\nPaste code here: \n"),
              "Bad thing");
    EXPECT_EQ(summarize_claude_login_output("If the browser didn't open, visit\n"), "Claude login did not complete.");
    EXPECT_EQ(find_authorization_url("see https://evil.com/x and https://a.b.claude.ai/p?q=1,"), "https://a.b.claude.ai/p?q=1");
    EXPECT_EQ(find_authorization_url("https://claude.ai.evil.com/x"), std::nullopt);
}

}  // namespace
}  // namespace dovrel::services::agent_auth
