#include "core/git/current_branch.hpp"

#include "tests/core/git/git_fixture.hpp"

#include <gtest/gtest.h>

namespace dovrel::git {
namespace {

using namespace dovrel::git::testing;

TEST(CurrentBranch, NamesTheCheckedOutBranchAndNothingElse) {
    isolate_git_configuration();
    TempDir tmp;
    const auto repo = init_repository(tmp.path() / "repo");
    commit_empty(repo);
    EXPECT_EQ(current_branch(repo), "main");

    git_ok(repo, {"switch", "--quiet", "-c", "feature/export"});
    EXPECT_EQ(current_branch(repo), "feature/export");
    // From a subdirectory of the working tree as well.
    fs::create_directories(repo / "sub");
    EXPECT_EQ(current_branch(repo / "sub"), "feature/export");

    // A detached HEAD has no branch, not the text "HEAD".
    git_ok(repo, {"switch", "--quiet", "--detach", "HEAD"});
    EXPECT_EQ(current_branch(repo), std::nullopt);

    // A plain folder, and a folder that does not exist.
    fs::create_directories(tmp.path() / "plain");
    EXPECT_EQ(current_branch(tmp.path() / "plain"), std::nullopt);
    EXPECT_EQ(current_branch(tmp.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace dovrel::git
