// A project's defaults for new workspaces and its repository creation
// preferences through the `workspaces` collection.

#include "core/domains/db/workspace_defaults.hpp"
#include "core/domains/db/workspaces.hpp"

#include "tests/core/domains/db/db_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dovrel {
namespace {

namespace ddb = domains::db;
using ::testing::ElementsAre;

class WorkspaceDefaults : public testing::DbFixture {
protected:
    void SetUp() override {
        testing::DbFixture::SetUp();
        exec("INSERT INTO Project (id, name, path) VALUES ('P', 'App', '/srv/app')");
        exec("INSERT INTO Repository (id, git_root) VALUES ('r1', '/srv/app/one')");
    }
    json::object ok(std::string_view method, std::string_view args) {
        auto reply = ddb::handle_workspaces_collection(method, args, pool_);
        EXPECT_TRUE(reply) << method << " " << args << ": " << reply.error();
        return reply && reply->is_object() ? reply->as_object() : json::object{};
    }
    std::string fail(std::string_view method, std::string_view args) {
        auto reply = ddb::handle_workspaces_collection(method, args, pool_);
        EXPECT_FALSE(reply) << method << " " << args;
        return reply ? std::string("<succeeded>") : reply.error();
    }
    std::string rows() {
        auto statement = db().prepare(
            "SELECT COALESCE(repository_id, '-') || '|' || COALESCE(source_checkout_path, '-') || '|' || checkout_mode "
            "|| '|' || worktree_level || '|' || COALESCE(base_branch, '-') FROM WorkspaceEnvironmentRepoDefaults ORDER "
            "BY 1");
        std::string out;
        while (statement && statement->step().value_or(false)) out += statement->column_text(0) + ";";
        return out;
    }
};

TEST_F(WorkspaceDefaults, ReadsWithoutARowAreVirtualAndWriteNothing) {
    auto view = ok("getWorkspaceEnvironmentDefaults", R"({"projectId":"P"})");
    std::vector<std::string> keys;
    for (const auto& member : view) keys.emplace_back(member.key());
    EXPECT_THAT(keys, ElementsAre("id", "projectId", "defaultCheckoutMode", "defaultEnvProfileId", "defaultSetupCommand",
                                  "defaultTeardownCommand", "defaultRunCommand", "defaultPreviewConfigId",
                                  "repoDefaultId", "repositoryId", "workstreamConfigId", "sourceCheckoutPath",
                                  "checkoutMode", "worktreeLevel", "baseBranch", "previewEnabled", "checksEnabled",
                                  "setupEnabled", "createdAt", "updatedAt"));
    EXPECT_EQ(view.at("id"), "virtual:P");
    EXPECT_EQ(view.at("defaultCheckoutMode"), "shared_checkout");
    EXPECT_EQ(view.at("setupEnabled"), true);
    EXPECT_EQ(ok("getWorkspaceRepositoryCreationPreference", R"({"projectId":"P","repositoryId":"r1"})").at("id"),
              "virtual:P");
    EXPECT_EQ(count("SELECT COUNT(*) FROM WorkspaceEnvironmentDefaults"), 0);
    EXPECT_EQ(fail("getWorkspaceEnvironmentDefaults", "{}"), "missing required field: projectId");
}

TEST_F(WorkspaceDefaults, ProjectDefaultDerivesOnlyTheEnvironmentView) {
    exec("INSERT INTO WorkspaceEnvironmentDefaults (id, project_id, default_checkout_mode) VALUES ('d', 'P', "
         "'isolated_worktree')");
    auto defaults = ok("getWorkspaceEnvironmentDefaults", R"({"projectId":"P"})");
    EXPECT_EQ(defaults.at("checkoutMode"), "worktree");
    EXPECT_EQ(defaults.at("defaultCheckoutMode"), "isolated_worktree");
    EXPECT_EQ(defaults.at("worktreeLevel"), "shared");
    auto preference = ok("getWorkspaceRepositoryCreationPreference", R"({"projectId":"P","repositoryId":"r1"})");
    EXPECT_EQ(preference.at("checkoutMode"), "shared");
    EXPECT_EQ(preference.at("defaultCheckoutMode"), "shared_checkout");

    exec("INSERT INTO WorkspaceEnvironmentRepoDefaults (id, defaults_id, repository_id, checkout_mode) VALUES ('x', "
         "'d', 'r1', 'odd')");
    EXPECT_EQ(ok("getWorkspaceRepositoryCreationPreference", R"({"projectId":"P","repositoryId":"r1"})")
                  .at("defaultCheckoutMode"),
              "isolated_worktree");
}

TEST_F(WorkspaceDefaults, PreferenceUpdatesMergeInsertAndKeepBaseBranches) {
    const std::string update = "updateWorkspaceRepositoryCreationPreference";
    EXPECT_EQ(fail(update, R"({"projectId":"P","worktreeLevel":"task"})"),
              "repositoryId or sourceCheckoutPath is required for workspace repository creation preference");
    EXPECT_EQ(fail(update, R"({"projectId":"P","repositoryId":"r1","worktreeLevel":"all"})"),
              "invalid workspace worktree level: all");
    EXPECT_EQ(count("SELECT COUNT(*) FROM WorkspaceEnvironmentDefaults"), 0);

    ok(update, R"({"projectId":"P","sourceCheckoutPath":" /src/a ","checkoutMode":"worktree","baseBranch":"dev"})");
    EXPECT_EQ(rows(), "-|/src/a|worktree|workspace|dev;");
    ok(update, R"({"projectId":"P","repository_id":"r1","worktreeLevel":"shared"})");
    EXPECT_EQ(rows(), "-|/src/a|worktree|workspace|dev;r1|-|shared|shared|-;");  // sorted text

    // Both rows exist and differ: the path's row goes, the repository's row takes the path.
    auto merged = ok(update, R"({"projectId":"P","repositoryId":"r1","sourceCheckoutPath":"/src/a","worktreeLevel":"task","baseBranch":"  "})");
    EXPECT_EQ(rows(), "r1|/src/a|worktree|task|dev;");
    EXPECT_EQ(merged.at("worktreeLevel"), "task");
    EXPECT_EQ(merged.at("baseBranch"), "dev");

    auto last = ddb::handle_workspaces_collection("getLastWorkspaceRepositoryCreationPreference", R"({"projectId":"P"})", pool_);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->at("repositoryId"), "r1");
}

TEST_F(WorkspaceDefaults, PreferenceWithoutPathLeavesTheProjectWideRow) {
    ok("updateWorkspaceEnvironmentDefaults", R"({"projectId":"P","baseBranch":"main"})");
    EXPECT_EQ(rows(), "-|-|shared|shared|main;");
    ok("updateWorkspaceRepositoryCreationPreference", R"({"projectId":"P","repositoryId":"r1","worktreeLevel":"workspace"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM WorkspaceEnvironmentRepoDefaults WHERE repository_id IS NULL AND "
                    "source_checkout_path IS NULL"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM WorkspaceEnvironmentRepoDefaults WHERE repository_id = 'r1'"), 1);
}

TEST_F(WorkspaceDefaults, EnvironmentDefaultsUpdateIsAllOrNothing) {
    ok("updateWorkspaceRepositoryCreationPreference", R"({"projectId":"P","repositoryId":"r1","sourceCheckoutPath":"/src/a"})");
    // A second canonical row of r1 is refused, and the project default with it.
    fail("updateWorkspaceEnvironmentDefaults",
         R"({"projectId":"P","sourceCheckoutPath":"/src/b","repositoryId":"r1","defaultCheckoutMode":"isolated_worktree"})");
    EXPECT_EQ(text("SELECT default_checkout_mode FROM WorkspaceEnvironmentDefaults"), "shared_checkout");
    EXPECT_EQ(rows(), "r1|/src/a|shared|shared|-;");

    auto saved = ok("updateWorkspaceEnvironmentDefaults",
                    R"({"projectId":"P","sourceCheckoutPath":"/src/b","checkoutMode":" worktree "})");
    EXPECT_EQ(saved.at("checkoutMode"), "worktree");
    EXPECT_EQ(saved.at("worktreeLevel"), "workspace");
    EXPECT_EQ(saved.at("sourceCheckoutPath"), "/src/b");
}

}  // namespace
}  // namespace dovrel
