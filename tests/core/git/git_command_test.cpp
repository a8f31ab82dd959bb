#include "core/git/git_command.hpp"

#include "tests/core/git/git_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace dovrel::git {
namespace {

using namespace dovrel::git::testing;
using Clock = std::chrono::steady_clock;

class GitCommandTest : public ::testing::Test {
protected:
    void SetUp() override { isolate_git_configuration(); }
    TempDir tmp;
};

TEST_F(GitCommandTest, SuccessYieldsTrimmedStdoutAndFailureYieldsTrimmedStderr) {
    auto repo = init_repository(tmp.path() / "repo");
    auto top = run_git_in_repository(std::nullopt, repo, {"rev-parse", "--show-toplevel"});
    ASSERT_TRUE(top.has_value()) << top.error().message;
    EXPECT_EQ(*top, fs::canonical(repo).string());

    auto missing = run_git_in_repository(std::nullopt, repo, {"rev-parse", "--verify", "--quiet", "no-such-ref"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, GitRunErrorKind::non_zero_exit);
    EXPECT_EQ(missing.error().exit_code, 1);
    // git said nothing on standard error: the message still names the command.
    EXPECT_EQ(missing.error().message, "git rev-parse --verify --quiet no-such-ref exited with status 1");

    auto bad = run_git_in_repository(std::nullopt, repo, {"no-such-command"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message.rfind("git: 'no-such-command' is not a git command", 0), 0u) << bad.error().message;
}

TEST_F(GitCommandTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    auto out = run_git_in_repository("/usr/bin/printf", tmp.path(), {"[%s]", "a b", "$(touch x); `y` | z", "*"});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, "[a b][$(touch x); `y` | z][*]");
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));

    auto pwd = run_git_in_repository("/bin/pwd", tmp.path(), {});
    ASSERT_TRUE(pwd.has_value());
    EXPECT_EQ(*pwd, fs::canonical(tmp.path()).string());
}

TEST_F(GitCommandTest, ChildGetsTheFixedEnvironment) {
    ::setenv("GIT_ASKPASS", "/usr/bin/some-askpass", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
    ::setenv("DOVREL_GIT_TEST_MARKER", "kept", 1);
    auto env = run_git_in_repository("/usr/bin/env", tmp.path(), {});
    ::unsetenv("GIT_ASKPASS");
    ::unsetenv("GIT_TERMINAL_PROMPT");
    ::unsetenv("DOVREL_GIT_TEST_MARKER");
    ASSERT_TRUE(env.has_value()) << env.error().message;
    std::string lines = "\n" + *env + "\n";
    EXPECT_EQ(lines.find("\nGIT_ASKPASS="), std::string::npos);
    for (std::string expected : {"LC_ALL=en_US.UTF-8", "LANGUAGE=en", "GIT_PAGER=cat", "GIT_TERMINAL_PROMPT=0",
                                 "DOVREL_GIT_TEST_MARKER=kept"}) {
        EXPECT_NE(lines.find("\n" + expected + "\n"), std::string::npos) << expected;
    }
    EXPECT_EQ(lines.find("\nGIT_TERMINAL_PROMPT=1\n"), std::string::npos);
}

TEST_F(GitCommandTest, StartFailuresAreErrorValues) {
    auto missing_program = run_git_in_repository(tmp.path() / "no-git", tmp.path(), {"status"});
    ASSERT_FALSE(missing_program.has_value());
    EXPECT_EQ(missing_program.error().kind, GitRunErrorKind::spawn_failed);
    EXPECT_EQ(missing_program.error().message, "Failed to spawn git: No such file or directory");

    auto missing_dir = run_git_in_repository(std::nullopt, tmp.path() / "gone", {"status"});
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().kind, GitRunErrorKind::spawn_failed);
}

TEST_F(GitCommandTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
    auto out = run_git_command("/bin/sh", tmp.path(),
                               {"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3"});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->stdout_bytes.size(), 3'000'000u);
    EXPECT_EQ(out->stderr_bytes.size(), 2'000'000u);
    EXPECT_EQ(out->exit_code, 3);
}

TEST_F(GitCommandTest, ChildEndedBySignalIsAnUnsuccessfulExit) {
    auto out = run_git_in_repository("/bin/sh", tmp.path(), {"-c", "kill -9 $$"});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, GitRunErrorKind::non_zero_exit);
    EXPECT_EQ(out.error().exit_code, -1);
}

TEST_F(GitCommandTest, TimeLimitKillsTheWholeProcessGroup) {
    // The child ignores SIGTERM and leaves a grandchild behind; both must be
    // gone when the run returns (SIGKILL follows the grace period).
    const auto pid_file = tmp.path() / "grandchild.pid";
    const std::string script = "sleep 30 & echo $! > '" + pid_file.string() + "'; trap '' TERM; while :; do sleep 1; done";
    auto start = Clock::now();
    GitRunOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto out = run_git_in_repository("/bin/sh", tmp.path(), {"-c", script}, options);
    auto took = Clock::now() - start;
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, GitRunErrorKind::timed_out);
    EXPECT_NE(out.error().message.find("timed out after 300 ms"), std::string::npos) << out.error().message;
    EXPECT_GE(took, std::chrono::milliseconds(300 + 250));
    EXPECT_LT(took, std::chrono::seconds(10));

    pid_t grandchild = std::stoi(read_file(pid_file));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
}

TEST(DecodeLossyUtf8, ReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    dovrel::testing::for_each_case<Case>(
        {
            {"ascii", "plain", "plain"},
            {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
            {"lone continuation", "a\x80" "b", "a" + r + "b"},
            {"truncated three-byte sequence", "\xE2\x82" "x", r + "x"},
            {"overlong lead", "\xC0\xAF", r + r},
            {"surrogate", "\xED\xA0\x80", r + r + r},
            {"cut at the end", "ok\xF0\x9F\x98", "ok" + r},
        },
        [](const Case& c) { EXPECT_EQ(decode_lossy_utf8(c.input), c.expected); });
}

}  // namespace
}  // namespace dovrel::git
