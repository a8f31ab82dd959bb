// Repository rows, memberships and their reconciliation on a real database
// with real git repositories in temporary folders.

#include "core/domains/db/repo_management.hpp"

#include "tests/core/domains/db/db_fixture.hpp"
#include "tests/support/git_repos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace dovrel {
namespace {

namespace rm = services::repo_management;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void write(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
}

TEST(RepositoryRemote, PreferredRemoteAndPlatformWithoutCredentials) {
    struct Case {
        std::string config;
        std::optional<std::string> name, url, platform;
    };
    const std::vector<Case> cases = {
        {"[remote \"origin\"]\n url = git@example.com:a/b.git\n[remote \"upstream\"]\n url = https://github.com/a/b\n",
         "upstream", "https://github.com/a/b", "github"},
        {"[remote \"zeta\"]\n url = https://github.com/z\n[remote \"origin\"]\n url = git@github.com:a/b.git\n",
         "origin", "git@github.com:a/b.git", "github"},
        {"[remote \"origin\"]\n\tpushurl = https://gitlab.com/a/b\n", "origin", "https://gitlab.com/a/b", "gitlab"},
        {"[remote \"origin\"]\n url = https://user:secret@github.com/a/b.git\n", "origin",
         "https://github.com/a/b.git", "github"},
        {"[remote \"origin\"]\n url = ssh://git:pw@bitbucket.org/a/b\n", "origin", "ssh://git@bitbucket.org/a/b",
         "bitbucket"},
        {"[remote \"origin\"]\n url = https://git.example.org/a/b\n", "origin", "https://git.example.org/a/b",
         std::nullopt},
        {"[core]\n bare = false\n", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        testing::TempDir tmp("dovrel-remote");
        write(tmp / ".git" / "HEAD", "ref: refs/heads/main\n");
        write(tmp / ".git" / "config", c.config);
        auto remote = rm::read_repository_remote(tmp.path().string());
        EXPECT_EQ(remote, (rm::RepositoryRemote{c.name, c.url, c.platform})) << c.config;
        EXPECT_EQ(rm::is_github_repository(tmp.path().string()), c.platform == std::optional<std::string>("github"));
    }
}

TEST(RepositoryNames, PreviewNamesAndBaseBranches) {
    EXPECT_EQ(rm::default_preview_branch_name("/src/My App", "feature/Login"), "dovrel-preview-my-app-feature-login");
    EXPECT_EQ(rm::default_preview_branch_name("/", "main"), "dovrel-preview--main");
    EXPECT_EQ(rm::default_preview_branch_name("/src/app", "  "), "dovrel-preview-app-main");
    EXPECT_EQ(rm::choose_base_branch(std::string(" "), std::nullopt), "main");
    EXPECT_EQ(rm::choose_base_branch(std::string("dovrel/preview"), std::string("develop")), "develop");
    EXPECT_EQ(rm::choose_base_branch(std::string(" release "), std::string("develop")), "release");
    EXPECT_EQ(rm::choose_base_branch(std::string("dovrel-preview-x"), std::string("preview")), "main");
}

TEST(RepositoryPaths, NormalisationRelativePathsAndCheckoutRoots) {
    testing::TempDir tmp("dovrel-paths");
    const fs::path repo = testing::init_repo(tmp / "repo");
    fs::create_directories(repo / "sub");
    fs::create_directories(tmp / "plain");
    const std::string real = fs::canonical(repo).string();

    EXPECT_EQ(rm::normalize_repository_path("  " + (repo / "sub" / "..").string() + " "), real);
    EXPECT_EQ(rm::normalize_repository_path(" /no/such/../dir "), "/no/such/../dir");
    EXPECT_EQ(rm::normalize_repository_path("   "), "");

    EXPECT_EQ(rm::project_relative_path(real, real), ".");
    EXPECT_EQ(rm::project_relative_path(real, real + "/sub"), "sub");
    EXPECT_EQ(rm::project_relative_path(real + "/sub", real), std::nullopt);
    EXPECT_EQ(rm::project_relative_path(real, real + "-other"), std::nullopt);  // a sibling with a longer name

    namespace wt = services::workspace_worktrees;
    EXPECT_EQ(wt::validate_checkout_root(repo.string()), real);
    EXPECT_EQ(wt::validate_checkout_root((repo / "sub").string()).error(),
              "Select the Git checkout root, not a subfolder: " + (repo / "sub").string());
    EXPECT_EQ(wt::validate_checkout_root((tmp / "plain").string()).error(),
              "Repository folder " + (tmp / "plain").string() + " is not a Git checkout.");
    EXPECT_THAT(wt::validate_checkout_root((tmp / "gone").string()).error(),
                HasSubstr("Repository folder " + (tmp / "gone").string() + " is unavailable: "));
}

class RepositoryRows : public testing::DbFixture {
protected:
    void SetUp() override {
        testing::DbFixture::SetUp();
        exec("INSERT INTO Project (id, name, path) VALUES ('P', 'App', '" + tmp_.path().string() + "')");
    }
    void workspace(std::string_view id, const fs::path& path, std::string_view extra_columns = "",
                   std::string_view extra_values = "") {
        exec("INSERT INTO Workspace (id, project_id, title, path" + std::string(extra_columns) + ") VALUES ('" +
             std::string(id) + "', 'P', 'W', '" + path.string() + "'" + std::string(extra_values) + ")");
    }
    std::vector<std::string> memberships(std::string_view workspace_id) {
        auto statement = db().prepare(
            "SELECT r.git_root || '|' || wr.status || '|' || wr.is_primary FROM WorkspaceRepository wr JOIN Repository r "
            "ON r.id = wr.repository_id WHERE wr.workspace_id = '" + std::string(workspace_id) + "' ORDER BY r.git_root");
        std::vector<std::string> out;
        while (statement && statement->step().value_or(false)) out.push_back(statement->column_text(0));
        return out;
    }
    std::string real(const fs::path& path) { return fs::canonical(path).string(); }
    testing::TempDir tmp_{"dovrel-repos"};
};

TEST_F(RepositoryRows, EnsureRepositoryAndWorkstreamConfig) {
    const fs::path repo = testing::init_repo(tmp_ / "app");
    auto created = rm::ensure_repository(db(), repo.string(), "2026-01-01 00:00:00");
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_TRUE(created->worktrees_enabled);
    EXPECT_EQ(created->default_branch, std::nullopt);
    exec("UPDATE Repository SET default_branch = 'trunk', status = 'missing'");
    auto again = rm::ensure_repository(db(), repo.string(), "2026-01-02 00:00:00");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, created->id);
    EXPECT_EQ(again->default_branch, "trunk");
    EXPECT_EQ(again->status, "active");

    auto refused = rm::ensure_workstream_config(db(), created->id, repo.string(), " dovrel/preview ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Cannot use \"dovrel/preview\" as a base branch because it is reserved for Dovrel preview branches. "
              "Choose the user-owned branch this workspace should branch from.");
    auto config = rm::ensure_workstream_config(db(), created->id, repo.string(), "");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->base_branch, "main");
    EXPECT_EQ(config->preview_branch_name, "dovrel-preview-app-main");
    exec("UPDATE RepositoryWorkstreamConfig SET preview_branch_name = 'tamberlow/preview', pr_watch_enabled = 0");
    auto repaired = rm::ensure_workstream_config(db(), created->id, repo.string(), "main");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->id, config->id);
    EXPECT_EQ(repaired->preview_branch_name, "dovrel-preview-app-main");
    EXPECT_FALSE(repaired->pr_watch_enabled);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PreviewBranchState WHERE workstream_config_id = '" + config->id +
                    "' AND status = 'inactive'"),
              1);
}

TEST_F(RepositoryRows, PlainReconciliationFindsMarksAndRespectsTruncation) {
    const fs::path folder = testing::init_repo(tmp_ / "ws");
    testing::init_repo(folder / "lib");
    testing::init_repo(tmp_ / "elsewhere");
    workspace("w1", folder, ", base_branch", ", 'dovrel/preview'");
    workspace("w2", tmp_ / "elsewhere");
    ASSERT_TRUE(rm::reconcile_workspace_repositories(db(), "w2"));

    auto listed = rm::reconcile_workspace_repositories(db(), "w1");
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->front().git_root, real(folder));  // the folder's own repository is primary
    EXPECT_TRUE(listed->front().is_primary);
    EXPECT_EQ(text("SELECT base_branch FROM Workspace WHERE id = 'w1'"), "main");
    EXPECT_THAT(memberships("w1"), ElementsAre(real(folder) + "|active|1", real(folder) + "/lib|active|0"));

    // A membership of a folder the walk could not reach stays active.
    exec("INSERT OR IGNORE INTO AppSettings (id) VALUES ('singleton')");
    exec("UPDATE AppSettings SET git_repository_scan_max_directories = 1");
    ASSERT_TRUE(rm::reconcile_workspace_repositories(db(), "w1"));
    EXPECT_THAT(memberships("w1"), ElementsAre(real(folder) + "|active|1", real(folder) + "/lib|active|0"));

    // A complete walk marks a deleted one missing, and its repository with it.
    fs::remove_all(folder / "lib");
    exec("UPDATE AppSettings SET git_repository_scan_max_directories = 10000");
    ASSERT_TRUE(rm::reconcile_workspace_repositories(db(), "w1"));
    EXPECT_THAT(memberships("w1"), ElementsAre(real(folder) + "|active|1", real(folder) + "/lib|missing|0"));
    EXPECT_EQ(text("SELECT status FROM Repository WHERE git_root = '" + real(folder) + "/lib'"), "missing");

    // A repository still active in another workspace stays active.
    exec("UPDATE Workspace SET path = '" + real(folder) + "' WHERE id = 'w2'");
    ASSERT_TRUE(rm::reconcile_workspace_repositories(db(), "w2"));
    fs::remove_all(tmp_ / "elsewhere");
    exec("UPDATE Workspace SET path = '" + (tmp_ / "elsewhere").string() + "' WHERE id = 'w1'");
    ASSERT_TRUE(rm::reconcile_workspace_repositories(db(), "w1"));
    EXPECT_EQ(text("SELECT status FROM Repository WHERE git_root = '" + real(folder) + "'"), "active");

    EXPECT_EQ(rm::reconcile_workspace_repositories(db(), "nope").error().kind, domains::db::DbErrorKind::not_found);
}

TEST_F(RepositoryRows, RemoteWorkspaceDiscoversNothingOnThisDisk) {
    const fs::path folder = testing::init_repo(tmp_ / "ws");
    workspace("w1", folder, ", environment_kind", ", 'ssh'");
    exec("INSERT INTO Repository (id, git_root) VALUES ('r1', '/remote/app')");
    exec("INSERT INTO WorkspaceRepository (id, workspace_id, repository_id) VALUES ('m1', 'w1', 'r1')");
    ASSERT_TRUE(rm::reconcile_workspace_repositories(db(), "w1"));
    EXPECT_THAT(memberships("w1"), ElementsAre("/remote/app|active|0"));
}

TEST_F(RepositoryRows, ContainerReconciliationDegradesOnMissingCheckouts) {
    const fs::path source = testing::init_repo(tmp_ / "source");
    const fs::path container = tmp_ / "container";
    fs::create_directories(container);
    testing::git_in(source, {"worktree", "add", "-q", (container / "app").string(), "-b", "work"});
    workspace("w1", container, ", primary_repository_id", ", 'r1'");
    exec("INSERT INTO Repository (id, git_root) VALUES ('r1', '" + real(source) + "'), ('r2', '/gone/two'), ('r3', '/x')");
    exec("INSERT INTO WorkspaceCheckoutContainer (workspace_id, root_path, state) VALUES ('w1', '" + real(container) +
         "', 'ready')");
    exec("INSERT INTO WorkspaceRepoBinding (id, workspace_id, repository_id, checkout_mode, active_branch, git_root, "
         "worktree_path, checkout_state, created_at) VALUES ('b1', 'w1', 'r1', 'worktree', 'work', '" + real(source) +
         "', '" + real(container) + "/app', 'ready', '2026-01-01 00:00:01'), ('b2', 'w1', 'r2', 'worktree', 'main', "
         "'/gone/two', '" + real(container) + "/two', 'creating', '2026-01-01 00:00:02')");
    exec("INSERT INTO WorkspaceRepository (id, workspace_id, repository_id, is_primary) VALUES ('m3', 'w1', 'r3', 1)");

    ASSERT_TRUE(rm::reconcile_workspace_repositories(db(), "w1"));
    EXPECT_THAT(memberships("w1"), ElementsAre("/gone/two|active|0", real(source) + "|active|1", "/x|missing|0"));
    EXPECT_EQ(text("SELECT state FROM WorkspaceCheckoutContainer"), "ready");  // creating is neither

    fs::remove_all(container / "app");
    ASSERT_TRUE(rm::reconcile_workspace_repositories(db(), "w1"));
    EXPECT_EQ(text("SELECT checkout_state FROM WorkspaceRepoBinding WHERE id = 'b1'"), "missing");
    EXPECT_THAT(memberships("w1"), ElementsAre("/gone/two|active|0", real(source) + "|missing|1", "/x|missing|0"));
    EXPECT_EQ(text("SELECT state || '|' || last_error FROM WorkspaceCheckoutContainer"),
              "degraded|One or more repository checkouts are missing or unavailable.");
}

TEST_F(RepositoryRows, SharedSelectionSyncsBindingsAndMemberships) {
    const fs::path one = testing::init_repo(tmp_ / "one");
    const std::string root = real(one);
    workspace("w1", tmp_.path());
    exec("INSERT INTO Repository (id, git_root) VALUES ('r1', '" + root + "'), ('r2', '/gone/two')");
    exec("INSERT INTO ProjectRepository (id, project_id, repository_id) VALUES ('p1', 'P', 'r1'), ('p2', 'P', 'r2')");
    exec("INSERT INTO WorkspaceRepoBinding (id, workspace_id, repository_id, workstream_config_id, checkout_mode, "
         "active_branch, current_commit, git_root, worktree_path, checkout_state) VALUES ('b1', 'w1', 'r1', NULL, "
         "'shared', 'old', 'c0', '" + root + "', '" + root + "', 'ready'), ('b2', 'w1', 'r2', NULL, 'shared', "
         "'kept', 'c2', '/gone/two', '/gone/two', 'ready')");
    exec("INSERT INTO WorkspaceSharedRepositorySet (workspace_id, selection_json) VALUES ('w1', '[[\"r2\",\"/gone/two\"],"
         "{\"repositoryId\":\"r1\",\"path\":\"" + root + "\"}]')");

    auto selection = services::workspace_shared_repositories::load_shared_repository_selection(db(), "w1");
    ASSERT_TRUE(selection && *selection);
    EXPECT_THAT(**selection, ElementsAre(services::workspace_shared_repositories::SharedRepositoryEntry{"r2", "/gone/two", false},
                                         services::workspace_shared_repositories::SharedRepositoryEntry{"r1", root, true}));

    auto listed = rm::reconcile_workspace_repositories(db(), "w1");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(text("SELECT checkout_state || '|' || active_branch || '|' || current_commit FROM WorkspaceRepoBinding "
                   "WHERE id = 'b2'"),
              "missing|kept|c2");
    EXPECT_EQ(text("SELECT checkout_state || '|' || active_branch FROM WorkspaceRepoBinding WHERE id = 'b1'"),
              "ready|main");
    EXPECT_EQ(count("SELECT COUNT(*) FROM WorkspaceRepoBinding WHERE updated_at GLOB "
                    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
              2);
    EXPECT_THAT(memberships("w1"), ElementsAre("/gone/two|missing|1", root + "|active|0"));
    ASSERT_EQ(listed->size(), 1u);  // only active repositories are listed
    EXPECT_EQ(listed->front().repository_id, "r1");

    // Reordering moves the primary flag.
    exec("UPDATE WorkspaceSharedRepositorySet SET selection_json = '[[\"r1\",\"" + root + "\"],[\"r2\",\"/gone/two\"]]'");
    ASSERT_TRUE(rm::sync_shared_workspace_repositories(db(), "w1"));
    EXPECT_THAT(memberships("w1"), ElementsAre("/gone/two|missing|0", root + "|active|1"));
}

TEST_F(RepositoryRows, ProjectReconciliationRecordsRelativePathsAndPrimary) {
    const fs::path folder = testing::init_repo(tmp_ / "proj");
    testing::init_repo(folder / "a");
    testing::init_repo(folder / "b" / "c");
    exec("UPDATE Project SET path = '" + folder.string() + "' WHERE id = 'P'");
    auto rows = rm::reconcile_project_repositories(db(), "P");
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(rows->at(0).relative_path, ".");
    EXPECT_TRUE(rows->at(0).is_primary);
    EXPECT_EQ(rows->at(1).relative_path, "a");
    EXPECT_EQ(rows->at(2).relative_path, "b/c");

    fs::remove_all(folder / "a");
    rows = rm::reconcile_project_repositories(db(), "P");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->back().membership_status, "missing");
    EXPECT_EQ(rows->back().repository_status, "missing");
    EXPECT_EQ(rm::find_active_project_repository(db(), "P", rows->back().repository_id).value(), std::nullopt);

    EXPECT_EQ(rm::list_project_repository_branches(db(), "P", rows->back().repository_id).error(),
              "repository is not active for this project");
    testing::git_in(folder, {"branch", "older"});
    testing::git_in(folder, {"commit", "-q", "--allow-empty", "-m", "newer", "--date=2030-01-01T00:00:00"});
    auto branches = rm::list_project_repository_branches(db(), "P", rows->front().repository_id);
    ASSERT_TRUE(branches) << branches.error();
    ASSERT_EQ(branches->size(), 2u);
    EXPECT_EQ(branches->at(0).short_name, "main");
    EXPECT_TRUE(branches->at(0).current);
    EXPECT_EQ(branches->at(1).short_name, "older");
    EXPECT_FALSE(branches->at(1).current);
}

TEST(RepositorySetupRefresh, WithoutAnActiveContextItIsStale) {
    EXPECT_EQ(services::native_repository_setup::refresh_repository_setup().error(),
              "stale-result-discarded: active context changed before setup refresh");
}

}  // namespace
}  // namespace dovrel
