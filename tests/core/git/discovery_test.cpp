// The discovery walk over real folders: repository roots, nesting, linked
// worktrees, links, skipped and ignored names, and both limits.

#include "core/git/discovery.hpp"

#include "tests/support/git_repos.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace dovrel::git::discovery {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
}

// A bare `.git` folder holding HEAD is all the walk looks at.
fs::path fake_repo(const fs::path& dir) {
    write(dir / ".git" / "HEAD", "ref: refs/heads/main\n");
    return dir;
}

TEST(DiscoveryWalk, FindsNestedRootsButNotLinksSkippedOrHeadlessFolders) {
    testing::TempDir tmp("dovrel-discovery");
    const fs::path root = tmp.path();
    fake_repo(root);
    fake_repo(root / "a");
    fake_repo(root / "a" / "sub");                  // nested inside a repository
    write(root / "b" / ".git" / "config", "");      // a .git folder without HEAD
    fake_repo(root / ".workspaces" / "w");          // the daemon's own folders
    fake_repo(root / ".worktrees" / "t");
    fake_repo(root / "node_modules" / "dep");       // ignored below
    fake_repo(root / "a" / "node_modules");         // ignored at any depth
    fake_repo(tmp.path().parent_path() / (tmp.path().filename().string() + "-outside"));
    fs::create_directory_symlink(tmp.path().parent_path() / (tmp.path().filename().string() + "-outside"),
                                 root / "link");

    RepositoryDiscoveryLimits limits;
    limits.ignored_folders = {"node_modules"};
    auto found = discover_git_repositories(root.string(), limits);
    fs::remove_all(tmp.path().parent_path() / (tmp.path().filename().string() + "-outside"));

    EXPECT_THAT(found.roots, ElementsAre(root.string(), (root / "a").string(), (root / "a" / "sub").string()));
    EXPECT_FALSE(found.truncated);
}

TEST(DiscoveryWalk, LinkedWorktreeCountsOnlyWhenItsGitdirHoldsHead) {
    testing::TempDir tmp("dovrel-discovery");
    const fs::path main = testing::init_repo(tmp / "main");
    testing::git_in(main, {"worktree", "add", "-q", (tmp / "wt").string(), "-b", "feature"});
    // A hand-written `.git` file with a relative gitdir into the main repository.
    write(tmp / "rel" / ".git", "gitdir: ../main/.git/worktrees/wt\n");
    write(tmp / "broken" / ".git", "gitdir: ../main/.git/worktrees/none\n");

    auto found = discover_git_repositories(tmp.path().string(), RepositoryDiscoveryLimits{});
    EXPECT_THAT(found.roots, ElementsAre((tmp / "main").string(), (tmp / "rel").string(), (tmp / "wt").string()));
}

TEST(DiscoveryWalk, LimitsBoundTheWalk) {
    testing::TempDir tmp("dovrel-discovery");
    const fs::path root = fake_repo(tmp.path());
    fake_repo(root / "x" / "y");
    fs::create_directories(root / "z");

    RepositoryDiscoveryLimits depth0;
    depth0.max_depth = 0;
    auto only_root = discover_git_repositories(root.string(), depth0);
    EXPECT_THAT(only_root.roots, ElementsAre(root.string()));
    EXPECT_EQ(only_root.entered_directory_count, 1u);
    EXPECT_FALSE(only_root.truncated);

    RepositoryDiscoveryLimits one;
    one.max_entered_directories = 1;
    auto truncated = discover_git_repositories(root.string(), one);
    EXPECT_EQ(truncated.entered_directory_count, 1u);
    EXPECT_TRUE(truncated.truncated);

    RepositoryDiscoveryLimits depth1;
    depth1.max_depth = 1;
    auto shallow = discover_git_repositories(root.string(), depth1);
    EXPECT_THAT(shallow.roots, ElementsAre(root.string()));  // x/y lies at depth 2
    EXPECT_EQ(shallow.entered_directory_count, 3u);          // root, x, z

    auto missing = discover_git_repositories((root / "nope").string(), RepositoryDiscoveryLimits{});
    EXPECT_TRUE(missing.roots.empty());
}

TEST(DiscoveryWalk, SettingsClampAndIgnoredNamesAreCleaned) {
    EXPECT_EQ(clamp_max_entered_directories(0), 1u);
    EXPECT_EQ(clamp_max_entered_directories(-5), 1u);
    EXPECT_EQ(clamp_max_entered_directories(200000), 100000u);
    EXPECT_EQ(clamp_max_depth(40), 12u);
    EXPECT_EQ(clamp_max_depth(-1), 0u);
    for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", ".git", ".worktrees", "tab\there", "c1\xc2\x85"}) {
        EXPECT_FALSE(is_valid_ignored_folder_name(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_ignored_folder_name("node_modules"));
    EXPECT_TRUE(is_valid_ignored_folder_name("caf\xc3\xa9"));
}

}  // namespace
}  // namespace dovrel::git::discovery
