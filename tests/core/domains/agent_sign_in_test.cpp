// Signing the agent CLIs in and out through the agents domain, against fake
// `claude` and `codex` scripts in a private home directory: the arguments
// passed, the outcome answered, the credentials file, the published state,
// the usage reset and the refresh request after a sign-in.

#include "core/domains/agent/agent_domain.hpp"
#include "core/domains/agent/agent_sign_in.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/services/agent_auth.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dovrel::domains::agent {
namespace {

namespace fs = std::filesystem;
using dovrel::testing::ScopedEnv;
using dovrel::testing::TempDir;
namespace auth_runtime = services::agent_auth_runtime;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string answer(std::string_view command, std::string_view args) {
    auto r = dispatch_agent_command(command, args);
    return r ? *r : "error: " + r.error().message;
}

// A private home with fake CLIs; each run appends its arguments to
// "<name>.calls". `claude auth status` answers signed out unless the
// credentials file exists.
class SignInFixture {
public:
    SignInFixture() {
        fs::create_directories(home_ / "bin");
        refreshed_.clear();
        set_refresh_after_sign_in([this](std::string_view p) -> std::expected<void, std::string> {
            refreshed_.emplace_back(p);
            return {};
        });
    }
    ~SignInFixture() { set_refresh_after_sign_in({}); }

    fs::path cli(const std::string& name, const std::string& body) {
        const auto path = home_ / "bin" / name;
        write_text(path, "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n"
                         "if [ \"$1 $2\" = \"auth status\" ]; then\n"
                         "  if [ -f \"$HOME/.claude/credentials.json\" ]; then echo '{\"loggedIn\": true}'; exit 0; fi\n"
                         "  echo '{\"loggedIn\": false}'; exit 1\nfi\n" +
                             body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string calls(const std::string& name) const { return read_text(home_ / "bin" / (name + ".calls")); }
    const TempDir& home() const { return home_; }
    std::vector<std::string> refreshed_;

private:
    TempDir home_;
    ScopedEnv h_{"HOME", home_.path().string()};
    ScopedEnv k_{"ANTHROPIC_API_KEY", std::nullopt};
    ScopedEnv o_{"OPENAI_API_KEY", std::nullopt};
    ScopedEnv c_{"CLAUDE_CONFIG_DIR", std::nullopt};
    ScopedEnv w1_{"WSL_DISTRO_NAME", std::nullopt};
    ScopedEnv w2_{"WSL_INTEROP", std::nullopt};
};

TEST(AgentSignIn, CodexSignInResetsUsageAndAsksForARefresh) {
    testing::ActiveTestDatabase db;
    SignInFixture f;
    ScopedEnv bin("CODEX_BIN", f.cli("codex", "mkdir -p \"$HOME/.codex\"; echo '{}' > \"$HOME/.codex/auth.json\"\n").string());
    {
        auto c = db.pool().get();
        db::UsageInput used;
        used.extra_json = R"({"plan":"pro"})";
        used.five_hour_percent = 42;
        used.weekly_percent = 7;
        used.status = "ok";
        ASSERT_TRUE(db::upsert_agent_usage(**c, "codex", used));
    }
    EXPECT_EQ(answer("codexLogin", "{}"), R"({"success":true,"message":"Logged in to Codex."})");
    EXPECT_EQ(f.calls("codex"), "-c check_for_update_on_startup=false login\n");
    const auto status = auth_runtime::daemon_runtime().statuses().at("codex");
    EXPECT_EQ(status.state, auth_runtime::ProviderAuthState::SignedIn);
    EXPECT_TRUE(status.checked_at_ms.has_value());
    EXPECT_EQ(f.refreshed_, std::vector<std::string>{"codex"});
    auto c = db.pool().get();
    auto usage = db::get_agent_usage(**c, db::agent_registry_get(**c, "codex").value()->id).value().value();
    EXPECT_FALSE(usage.five_hour_percent.has_value());
    EXPECT_FALSE(usage.weekly_percent.has_value());
    EXPECT_EQ(usage.status, "idle");
    EXPECT_EQ(usage.extra_json, "{}");
}

TEST(AgentSignIn, ClaudeSignInRoads) {
    struct Case {
        std::string_view name;
        std::string body;  // the fake CLI after its status answer
        std::string expected;
        std::string expected_calls;
    };
    testing::for_each_case<Case>(
        {
            {"auth login unknown falls back to login",
             "if [ \"$1\" = auth ]; then echo \"error: Unknown command 'auth'\" >&2; exit 2; fi\n"
             "mkdir -p \"$HOME/.claude\"; echo '{}' > \"$HOME/.claude/credentials.json\"\necho ' Signed in as you '\n",
             R"({"success":true,"message":"Signed in as you"})", "auth status\nauth login\nlogin\n"},
            {"both unsupported: the second message",
             "if [ \"$1\" = auth ]; then echo 'unknown command auth' >&2; exit 2; fi\necho 'Did you mean logout?' >&2; exit 2\n",
             "error: Did you mean logout?", "auth status\nauth login\nlogin\n"},
            {"other failure ends at the first list", "echo 'network down' >&2; exit 3\n", "error: network down",
             "auth status\nauth login\n"},
            {"success without credentials", "exit 0\n",
             "error: Claude login exited successfully, but no usable credentials were found.",
             "auth status\nauth login\nauth status\n"},
        },
        [](const Case& c) {
            SignInFixture f;
            ScopedEnv bin("CLAUDE_BIN", f.cli("claude", c.body).string());
            EXPECT_EQ(answer("login", R"({"agent":"claude"})"), c.expected);
            EXPECT_TRUE(f.calls("claude").starts_with(c.expected_calls)) << f.calls("claude");
            if (c.expected.starts_with("{")) {
                EXPECT_EQ(json::write(json::read(read_text(f.home() / ".claude.json")).value()),
                          R"({"hasCompletedOnboarding":true})");
                EXPECT_EQ(f.refreshed_, std::vector<std::string>{"claude"});
            } else {
                EXPECT_TRUE(f.refreshed_.empty());
                EXPECT_NE(auth_runtime::daemon_runtime().statuses().at("claude").state,
                          auth_runtime::ProviderAuthState::Checking);
            }
        });
}

TEST(AgentSignIn, ClaudeWithAnApiKeyRunsNoCliAndOnlyCompletesOnboarding) {
    SignInFixture f;
    ScopedEnv bin("CLAUDE_BIN", f.cli("claude", "exit 9\n").string());
    ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
    write_text(f.home() / ".claude.json", R"({"theme":"dark"})");
    EXPECT_EQ(answer("claudeLogin", "{}"), R"({"success":true,"message":"Claude is already logged in."})");
    EXPECT_FALSE(fs::exists(f.home() / "bin/claude.calls"));
    auto config = json::read(read_text(f.home() / ".claude.json")).value();
    EXPECT_EQ(config, json::read(R"({"theme":"dark","hasCompletedOnboarding":true})").value());

    // The trust check comes first: no CLI, no sign-in, key or not.
    ScopedEnv missing("CLAUDE_BIN", (f.home() / "nowhere/claude").string());
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(answer("claudeLogin", "{}"), "error: " + std::string(services::agent_auth::claude_untrusted_message));
}

TEST(AgentSignIn, CustomProviderIsRefusedWithoutSideEffects) {
    SignInFixture f;
    const auto before = auth_runtime::daemon_runtime().statuses();
    EXPECT_EQ(answer("login", R"({"agent":"my-agent"})"),
              R"({"success":false,"message":"Login not supported for provider: my-agent"})");
    EXPECT_EQ(answer("logout", R"({"agent":"my-agent"})"),
              R"({"success":false,"message":"Logout not supported for provider: my-agent"})");
    EXPECT_EQ(auth_runtime::daemon_runtime().statuses(), before);
    EXPECT_TRUE(f.refreshed_.empty());
}

TEST(AgentSignIn, SignOutOutcomesAndTheCredentialsFile) {
    struct Case {
        std::string_view name;
        std::string body;
        std::string expected;
        bool credentials_kept;
    };
    testing::for_each_case<Case>(
        {
            {"already signed out in any case", "echo 'Error: NOT Logged In' >&2; exit 1\n",
             R"({"success":true,"message":"Codex is already logged out."})", false},
            {"plain success", "exit 0\n", R"({"success":true,"message":"Logged out from Codex."})", false},
            {"unsupported twice", "echo 'invalid choice' >&2; exit 2\n", "error: invalid choice", false},
            {"other failure still deletes", "echo 'Disk Full' >&2; exit 1\n", "error: disk full", false},
        },
        [](const Case& c) {
            SignInFixture f;
            ScopedEnv bin("CODEX_BIN", f.cli("codex", c.body).string());
            write_text(f.home() / ".codex/auth.json", "{}");
            EXPECT_EQ(answer("codexLogout", "{}"), c.expected);
            EXPECT_EQ(fs::exists(f.home() / ".codex/auth.json"), c.credentials_kept);
            EXPECT_EQ(auth_runtime::daemon_runtime().statuses().at("codex").state,
                      auth_runtime::ProviderAuthState::SignedOut);
            EXPECT_TRUE(f.refreshed_.empty());
        });

    // A CLI that cannot be started removes nothing.
    SignInFixture f;
    const auto broken = f.home() / "bin/codex";
    write_text(broken, "not a program");
    ::chmod(broken.c_str(), 0644);
    ScopedEnv bin("CODEX_BIN", broken.string());
    write_text(f.home() / ".codex/auth.json", "{}");
    EXPECT_TRUE(answer("logout", R"({"agent":"codex"})").starts_with("error: failed to start CLI command: "));
    EXPECT_TRUE(fs::exists(f.home() / ".codex/auth.json"));
}

}  // namespace
}  // namespace dovrel::domains::agent
