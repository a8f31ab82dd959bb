#include "core/services/task_workspace_state.hpp"

#include "core/files/filesystem_utils.hpp"
#include "tests/core/git/git_fixture.hpp"
#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace dovrel::services::task_workspace_state {
namespace {

namespace fs = std::filesystem;
using git::testing::git_ok;
using git::testing::write_file;

std::string be64(std::uint64_t n) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    return out;
}

std::string field(std::string_view label, std::string_view value) {
    return be64(label.size()) + std::string(label) + be64(value.size()) + std::string(value);
}

std::string raw_git(const fs::path& dir, std::vector<std::string> args) {
    auto out = git::run_git_command(std::nullopt, dir, args);
    EXPECT_TRUE(out && out->exit_code == 0);
    return out ? out->stdout_bytes : "";
}

class WorkspaceStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        git::testing::isolate_git_configuration();
        repo = git::testing::init_repository(tmp.path() / "repo");
        write_file(repo / "tracked.txt", "one\n");
        git_ok(repo, {"add", "tracked.txt"});
        git::testing::commit_empty(repo);
    }
    std::string digest() {
        auto state = capture_workspace_state(repo);
        EXPECT_TRUE(state) << (state ? "" : state.error());
        return state ? state->digest : "";
    }

    git::testing::TempDir tmp;
    fs::path repo;
};

TEST_F(WorkspaceStateTest, CleanWorktreeHashesHeadAndTwoEmptyDiffs) {
    auto state = capture_workspace_state(repo);
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ(state->head.size(), 40u);
    const std::string expected = files::filesystem_utils::sha256_hex(field("head", state->head + "\n") +
                                                                     field("staged", "") + field("dirty", ""));
    EXPECT_EQ(state->digest, expected);
    EXPECT_EQ(state->digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(WorkspaceStateTest, UntrackedFilesAreHashedInByteOrderAsNulSeparatedPaths) {
    const std::vector<std::string> names = {"b.txt", "a\nnewline.txt", "Z.txt", "dir/c.txt"};
    for (const auto& n : names) write_file(repo / n, "content of " + n);
    auto state = capture_workspace_state(repo);
    ASSERT_TRUE(state) << state.error();

    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::string framed = field("head", state->head + "\n") + field("staged", "") + field("dirty", "");
    for (const auto& n : sorted) {
        framed += field("untracked-path", n);
        framed += field("untracked-blob", raw_git(repo, {"hash-object", "--path=" + n, "--", n}));
    }
    EXPECT_EQ(state->digest, files::filesystem_utils::sha256_hex(framed));
}

TEST_F(WorkspaceStateTest, EveryKindOfChangeMovesTheDigest) {
    std::vector<std::string> seen = {digest()};
    auto expect_new = [&](const char* what) {
        auto d = digest();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), d), 0) << what;
        seen.push_back(d);
    };
    write_file(repo / "new.txt", "v1");
    expect_new("untracked file added");
    write_file(repo / "new.txt", "v2");
    expect_new("untracked content changed");
    fs::rename(repo / "new.txt", repo / "renamed.txt");
    expect_new("untracked file renamed");
    write_file(repo / "tracked.txt", "two\n");
    expect_new("unstaged change");
    git_ok(repo, {"add", "tracked.txt"});
    expect_new("change staged");
    // Git's index variables of the caller's environment do not leak in.
    testing::ScopedEnv index("GIT_INDEX_FILE", (tmp.path() / "other-index").string());
    testing::ScopedEnv tree("GIT_WORK_TREE", tmp.path().string());
    EXPECT_EQ(digest(), seen.back());
}

TEST_F(WorkspaceStateTest, FailuresCarryGitsOwnTextOrTheStartError) {
    auto empty = git::testing::init_repository(tmp.path() / "empty");
    auto no_commit = capture_workspace_state(empty);
    ASSERT_FALSE(no_commit);
    EXPECT_FALSE(no_commit.error().empty());
    EXPECT_NE(no_commit.error(), "git command failed without an error message");

    EXPECT_EQ(git_failure_text("  \n"), "git command failed without an error message");
    EXPECT_EQ(git_failure_text("fatal: bad \xff thing\n"), "fatal: bad \xEF\xBF\xBD thing");

    fs::create_directories(tmp.path() / "empty-path");
    testing::ScopedEnv path("PATH", (tmp.path() / "empty-path").string());
    auto missing = capture_workspace_state(repo);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to start git: ")) << missing.error();
}

TEST_F(WorkspaceStateTest, HungGitRunIsKilledAfterItsLimit) {
    write_file(repo / ".gitattributes", "slow.txt filter=slow\n");
    git_ok(repo, {"config", "filter.slow.clean", "sleep 30"});
    write_file(repo / "slow.txt", "x");
    auto started = std::chrono::steady_clock::now();
    auto ran = run_git_output(repo, {"hash-object", "--path=slow.txt", "--", "slow.txt"}, std::chrono::milliseconds(300));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "git command timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace dovrel::services::task_workspace_state
