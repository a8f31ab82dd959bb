// Sign-in status: the cache's freshness, coalescing and publications, the
// uncached checks against a private home directory and fake or real CLIs,
// the runner, and the Claude configuration file.

#include "core/services/agent_auth.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dovrel::services::agent_auth {
namespace {

using testing::TempDir;
using agent_auth_runtime::ProviderAuthRuntime;
using agent_auth_runtime::ProviderAuthState;

const std::string installed_cli_dir = DOVREL_AGENT_CLI_DIR;

using testing::ScopedEnv;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::filesystem::path fake_cli(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir / "bin" / name;
    write_text(path, "#!/bin/sh\necho \"$@\" > \"$0.argv\"\nenv > \"$0.env\"\npwd > \"$0.cwd\"\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// ------------------------------------------------------------ cache

struct Recorder {
    std::atomic<int> checks = 0;
    std::vector<std::string> published;  // "provider:state" at each publication
};

TEST(ProviderAuthRuntime, FreshForFifteenSecondsOnTheMonotonicClock) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    Recorder rec;
    ProviderAuthRuntime* self = nullptr;
    ProviderAuthRuntime runtime(
        [&](std::string_view) -> AuthCheckResult {
            ++rec.checks;
            return true;
        },
        [&] {
            for (const auto& [p, s] : self->statuses()) {
                rec.published.push_back(p + ":" + std::string(agent_auth_runtime::auth_state_text(s.state)));
            }
        },
        [&] { return now; });
    self = &runtime;
    EXPECT_EQ(runtime.get_provider_auth_status("claude", false), true);
    EXPECT_EQ(rec.published, (std::vector<std::string>{"claude:checking", "claude:signedIn"}));
    EXPECT_EQ(runtime.auth_status_generation("claude"), 2u);
    now += std::chrono::milliseconds(14'900);
    EXPECT_EQ(runtime.get_provider_auth_status("claude", false), true);
    EXPECT_EQ(rec.checks.load(), 1);
    now += std::chrono::milliseconds(100);
    EXPECT_EQ(runtime.get_provider_auth_status("claude", false), true);
    EXPECT_EQ(rec.checks.load(), 2);
    // A forced call rechecks a fresh entry.
    EXPECT_EQ(runtime.get_provider_auth_status("claude", true), true);
    EXPECT_EQ(rec.checks.load(), 3);
    // Other providers need no sign-in: no entry, no publication.
    const auto published = rec.published.size();
    EXPECT_EQ(runtime.get_provider_auth_status("my-agent", true), true);
    EXPECT_EQ(rec.published.size(), published);
    EXPECT_FALSE(runtime.statuses().contains("my-agent"));
    const auto status = runtime.statuses().at("claude");
    EXPECT_TRUE(status.checked_at_ms.has_value());
    EXPECT_FALSE(status.error.has_value());
}

TEST(ProviderAuthRuntime, ConcurrentCallersShareOneCheck) {
    for (bool force : {false, true}) {
        std::atomic<int> checks = 0;
        ProviderAuthRuntime runtime([&](std::string_view) -> AuthCheckResult {
            ++checks;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return false;
        });
        std::atomic<int> signed_out = 0;
        {
            std::vector<std::jthread> callers;
            for (int i = 0; i < 2; ++i) {
                callers.emplace_back([&] {
                    if (runtime.get_provider_auth_status("codex", force) == false) ++signed_out;
                });
            }
        }
        EXPECT_EQ(checks.load(), 1) << "force " << force;
        EXPECT_EQ(signed_out.load(), 2);
    }
}

TEST(ProviderAuthRuntime, AFailureIsDetailedOnceThenUnavailable) {
    ProviderAuthRuntime runtime(
        [](std::string_view) -> AuthCheckResult { return std::unexpected(std::string("Claude authentication status is temporarily unavailable")); });
    EXPECT_EQ(runtime.get_provider_auth_status("claude", false).error(),
              "Claude authentication status is temporarily unavailable");
    EXPECT_EQ(runtime.get_provider_auth_status("claude", false).error(), agent_auth_runtime::unavailable_message);
    auto status = runtime.statuses().at("claude");
    EXPECT_EQ(status.state, ProviderAuthState::Unavailable);
    EXPECT_EQ(status.error, std::string(agent_auth_runtime::unavailable_message));
    auto json = agent_auth_runtime::auth_by_agent_json(runtime.statuses());
    EXPECT_EQ(json::write(json.at("claude").at("status")), "\"unavailable\"");
}

// ------------------------------------------------------------ checks

TEST(ProviderAuthChecks, ClaudeStatusOutputs) {
    struct Case {
        std::string_view name;
        CliRunOutput output;
        std::variant<bool, std::string> expected;
    };
    testing::for_each_case<Case>(
        {
            {"signed out with exit 1", {R"({"loggedIn": false, "authMethod": "none"})", "", {}, 1, false, false}, false},
            {"signed in", {" {\"loggedIn\": true}\n", "", {}, 0, true, false}, true},
            {"signed in but failed", {R"({"loggedIn": true})", "", {}, 1, false, false},
             "Claude authentication status check failed"},
            {"loggedIn as text", {R"({"loggedIn": "true"})", "", {}, 0, true, false},
             "Claude authentication status is missing loggedIn"},
            {"not JSON", {"Logged in", "", {}, 0, true, false}, "Claude authentication status could not be read"},
            {"timed out", {"", "", {}, {}, false, true}, "Claude authentication status is temporarily unavailable"},
        },
        [](const Case& c) {
            auto r = parse_claude_auth_status(c.output);
            if (std::holds_alternative<bool>(c.expected)) EXPECT_EQ(r, std::get<bool>(c.expected));
            else EXPECT_EQ(r.error(), std::get<std::string>(c.expected));
        });
}

TEST(ProviderAuthChecks, CredentialsOnboardingAndTheInstalledClaude) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv k("ANTHROPIC_API_KEY", std::nullopt);
    ScopedEnv o("OPENAI_API_KEY", "   ");
    ScopedEnv cfg("CLAUDE_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(check_provider_auth("codex"), false);
    write_text(home / ".codex/auth.json", "");
    EXPECT_EQ(check_provider_auth("codex"), true);

    {
        // The installed CLI answers "loggedIn": false with exit 1: signed out.
        ScopedEnv c("CLAUDE_BIN", installed_cli_dir + "/claude");
        EXPECT_EQ(check_provider_auth("claude"), false);
    }
    {
        ScopedEnv c("CLAUDE_BIN", (home / "missing/claude").string());
        ScopedEnv p("PATH", "/nonexistent");
        EXPECT_EQ(check_provider_auth("claude"), false);
    }
    ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
    EXPECT_EQ(check_provider_auth("claude"), false);  // onboarding not recorded
    write_text(home / ".claude.json", R"({"hasCompletedOnboarding": true})");
    EXPECT_EQ(check_provider_auth("claude"), true);
    write_text(home / ".claude.json", "[1]");
    EXPECT_EQ(check_provider_auth("claude").error(),
              "failed to inspect Claude interactive setup: claude.json root is not an object");
}

TEST(ProviderAuthChecks, FakeClaudeStatusRunFromHome) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv k("ANTHROPIC_API_KEY", std::nullopt);
    auto cli = fake_cli(home, "claude", "echo '{\"loggedIn\": true}'\n");
    ScopedEnv c("CLAUDE_BIN", cli.string());
    ScopedEnv secret("DOVREL_CORE_DAEMON_TEST_SECRET", "s3cret");
    write_text(home / ".claude.json", R"({"hasCompletedOnboarding": true})");
    EXPECT_EQ(check_provider_auth("claude"), true);
    EXPECT_EQ(read_text(cli.string() + ".argv"), "auth status\n");
    EXPECT_EQ(read_text(cli.string() + ".cwd"), home.path().string() + "\n");
    const auto env = read_text(cli.string() + ".env");
    EXPECT_NE(env.find("DISABLE_AUTOUPDATER=1"), std::string::npos);
    EXPECT_EQ(env.find("s3cret"), std::string::npos);
}

// ------------------------------------------------------------ runner

TEST(ProviderCliRunner, CodexArgumentsTimeOutAndMessages) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    auto codex = fake_cli(home, "codex", "printf '\\377ok' >&2; exit 3\n");
    auto ran = run_provider_cli(codex.string(), {"login"}, std::chrono::seconds(5), true);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(read_text(codex.string() + ".argv"), "-c check_for_update_on_startup=false login\n");
    EXPECT_EQ(read_text(codex.string() + ".env").find("DISABLE_AUTOUPDATER"), std::string::npos);
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_FALSE(ran->success);
    EXPECT_EQ(ran->stderr_text, "\xEF\xBF\xBDok");

    auto hang = fake_cli(home, "claude", "sleep 30\n");
    ran = run_provider_cli(hang.string(), {}, std::chrono::milliseconds(200), false);
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->timed_out);
    EXPECT_FALSE(ran->exit_code.has_value());
    EXPECT_EQ(cli_failure_message(*ran, "Claude"), "Timed out waiting for Claude CLI.");

    CliRunOutput quiet{"", "", {}, 3, false, false};
    EXPECT_EQ(cli_failure_message(quiet, "Codex"), "Codex CLI exited with status 3.");
    CliRunOutput blanks{"", "  one line  \n", {}, 1, false, false};
    EXPECT_EQ(cli_failure_message(blanks, "Codex"), "one line");

    EXPECT_EQ(run_provider_cli((home / "bin/none").string(), {}, std::chrono::seconds(1), false).error().rfind(
                  "failed to start CLI command: ", 0),
              0u);
    ScopedEnv no_home("HOME", std::nullopt);
    // The account database still knows this user's home; without HOME the
    // runner falls back to it rather than failing.
    EXPECT_TRUE(require_home_dir().has_value());
}

// ------------------------------------------------------------ Claude configuration file

TEST(ClaudeConfigFile, OnboardingReadAndEnsure) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    {
        ScopedEnv rel("CLAUDE_CONFIG_DIR", "conf");
        EXPECT_EQ(claude_json_path().value(), (home / "conf/.claude.json").string());
        ScopedEnv abs("CLAUDE_CONFIG_DIR", "/etc/x");
        EXPECT_EQ(claude_json_path().value(), "/etc/x/.claude.json");
    }
    ScopedEnv none("CLAUDE_CONFIG_DIR", std::nullopt);
    const auto file = home / ".claude.json";
    EXPECT_EQ(claude_onboarding_complete(), false);
    ASSERT_TRUE(ensure_claude_onboarding_complete().has_value());
    EXPECT_EQ(json::read(read_text(file)).value(), json::value(json::object{{"hasCompletedOnboarding", true}}));

    write_text(file, R"({"hasCompletedOnboarding": "true", "keep": [1, 2]})");
    EXPECT_EQ(claude_onboarding_complete(), false);
    ASSERT_TRUE(ensure_claude_onboarding_complete().has_value());
    auto rewritten = json::read(read_text(file)).value();
    EXPECT_EQ(rewritten.at("hasCompletedOnboarding"), json::value(true));
    EXPECT_EQ(json::write(rewritten.at("keep")), "[1,2]");
    const auto before = std::filesystem::last_write_time(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(ensure_claude_onboarding_complete().has_value());
    EXPECT_EQ(std::filesystem::last_write_time(file), before);

    write_text(file, "[true]");
    EXPECT_EQ(ensure_claude_onboarding_complete().error(),
              "Claude authenticated, but Dovrel could not finish preparing the interactive Claude CLI: claude.json root "
              "is not an object");
    write_text(file, "{broken");
    EXPECT_FALSE(ensure_claude_onboarding_complete().has_value());
    EXPECT_EQ(read_text(file), "{broken");
}

}  // namespace
}  // namespace dovrel::services::agent_auth
