#include "core/git/exclude_entries.hpp"

#include "tests/core/git/git_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace dovrel::git {
namespace {

using namespace dovrel::git::testing;

constexpr std::string_view both_lines = "/.workspaces/\n/.worktrees/\n";

class ExcludeEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        isolate_git_configuration();
        repo = init_repository(tmp.path() / "repo");
        exclude = repo / ".git" / "info" / "exclude";
    }
    TempDir tmp;
    fs::path repo;
    fs::path exclude;
};

TEST_F(ExcludeEntriesTest, AppendsMissingLinesAfterWhateverTheFileHolds) {
    struct Case {
        std::string_view name;
        std::string before;
        std::string gitignore;  // written to the repository's .gitignore when not empty
        std::string after;
    };
    dovrel::testing::for_each_case<Case>(
        {
            {"empty file", "", "", std::string(both_lines)},
            {"comments of git's template", "# exclude\n", "", "# exclude\n" + std::string(both_lines)},
            {"last line without line feed", "*.log", "", "*.log\n" + std::string(both_lines)},
            {"one line already there", "/.worktrees/\n", "", "/.worktrees/\n/.workspaces/\n"},
            {"ignored by .gitignore", "", ".workspaces/\n", "/.worktrees/\n"},
        },
        [&](const Case& c) {
            write_file(exclude, c.before);
            fs::remove(repo / ".gitignore");
            if (!c.gitignore.empty()) write_file(repo / ".gitignore", c.gitignore);

            auto changed = ensure_managed_paths_excluded(repo);
            ASSERT_TRUE(changed.has_value()) << changed.error();
            EXPECT_TRUE(*changed);
            EXPECT_EQ(read_file(exclude), c.after);

            // The lines now make git ignore both folders.
            for (const auto& managed : managed_directories) {
                auto ignored = run_git_in_repository(
                    std::nullopt, repo, {"check-ignore", "--no-index", "-q", std::string(managed.directory) + "/x"});
                EXPECT_TRUE(ignored.has_value()) << managed.directory;
            }
        });
}

TEST_F(ExcludeEntriesTest, SecondCallWritesNothing) {
    ASSERT_EQ(ensure_managed_paths_excluded(repo), true);
    const std::string text = read_file(exclude);
    struct stat before{};
    ASSERT_EQ(::stat(exclude.c_str(), &before), 0);

    EXPECT_EQ(ensure_managed_paths_excluded(repo), false);

    struct stat after{};
    ASSERT_EQ(::stat(exclude.c_str(), &after), 0);
    EXPECT_EQ(read_file(exclude), text);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(ExcludeEntriesTest, CreatesMissingInfoDirectoryAndFile) {
    fs::remove_all(repo / ".git" / "info");
    ASSERT_EQ(ensure_managed_paths_excluded(repo), true);
    EXPECT_EQ(read_file(exclude), both_lines);
}

TEST_F(ExcludeEntriesTest, LinkedWorktreeWritesIntoTheCommonGitDirectory) {
    commit_empty(repo);
    const fs::path worktree = tmp.path() / "linked";
    git_ok(repo, {"worktree", "add", "--quiet", "-b", "side", worktree.string()});
    write_file(exclude, "");

    ASSERT_EQ(ensure_managed_paths_excluded(worktree), true);
    EXPECT_EQ(read_file(exclude), both_lines);
    EXPECT_FALSE(fs::exists(repo / ".git" / "worktrees" / "linked" / "info" / "exclude"));
    EXPECT_EQ(ensure_managed_paths_excluded(repo), false);
}

TEST_F(ExcludeEntriesTest, UnreadableExcludeFileFailsAndWritesNothing) {
    const std::string invalid = "/build/\n\xFF\xFE\n";
    write_file(exclude, invalid);
    auto result = ensure_managed_paths_excluded(repo);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to read git exclude file " + exclude.string() +
                                  ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(exclude), invalid);

    fs::remove(exclude);
    fs::create_directory(exclude);
    result = ensure_managed_paths_excluded(repo);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to read git exclude file " + exclude.string() + ": Is a directory");
}

TEST_F(ExcludeEntriesTest, GitFailuresAreReturnedAsTheirText) {
    const fs::path plain = tmp.path() / "not-a-repo";
    fs::create_directories(plain);
    ::setenv("GIT_CEILING_DIRECTORIES", tmp.path().c_str(), 1);
    auto result = ensure_managed_paths_excluded(plain);
    ::unsetenv("GIT_CEILING_DIRECTORIES");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("fatal: not a git repository", 0), 0u) << result.error();

    // A "git" that answers nothing: the empty-path error names the directory.
    auto empty = ensure_managed_paths_excluded(repo, fs::path("/bin/true"));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "Git returned an empty path for info/exclude in " + repo.string());
}

}  // namespace
}  // namespace dovrel::git
