// The `workspaces` collection as the desktop reaches it: `backend.invoke`
// domain "db" on the RPC socket, with the deletion announcement on the
// events socket.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"
#include "tests/support/git_repos.hpp"

#include <gtest/gtest.h>


namespace dovrel::e2e {
namespace {

class WorkspacesE2e : public DbDaemonTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(project_dir() / "feature");
        DbDaemonTest::SetUp();
    }
    std::filesystem::path project_dir() const { return dir_.path() / "work" / "app"; }
};

TEST_F(WorkspacesE2e, ListCreateUpdateAndDeleteWorkspaces) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    ASSERT_TRUE(events.send(json::object{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "backend.subscribe"},
                                         {"params", json::object{{"channel", "resource:deletion-started"},
                                                                 {"clientAuthToken", daemon_->client_token()}}}}));
    auto subscribed = events.read_json();
    ASSERT_TRUE(subscribed && json::find(*subscribed, "result")) << (subscribed ? json::write(*subscribed) : "");

    auto project = db("projects:create", R"({"name":"App","path":")" + project_dir().string() + R"("})");
    const std::string id(project.at("id").as_string());
    const std::string project_arg = R"("projectId":")" + id + R"(")";

    auto list = db("workspaces:listWorkspaces", "{" + project_arg + "}");
    ASSERT_EQ(list.as_array().size(), 1u);
    EXPECT_EQ(list.at(0).at("_count").at("groups"), 3);
    EXPECT_EQ(list.at(0).as_object().size(), 40u);

    auto created = db("workspaces:createWorkspace", "{" + project_arg + R"(,"title":"Feature","path":")" +
                                                        (project_dir() / "feature").string() + R"("})");
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created.as_object().size(), 39u);
    const std::string workspace(created.at("id").as_string());
    const std::string workspace_arg = R"("workspaceId":")" + workspace + R"(")";
    EXPECT_EQ(db("workspaces:findWorkspace", R"({"id":")" + workspace + R"("})").at("title"), "Feature");
    EXPECT_EQ(db("workspaces:updateWorkspace", "{" + project_arg + "," + workspace_arg + R"(,"title":"Renamed"})")
                  .at("title"),
              "Renamed");
    EXPECT_EQ(json::write(db("workspaces:getWorkspaceOperationalSnapshot", "{" + project_arg + "," + workspace_arg + "}")
                              .at("bindings")),
              "[]");

    EXPECT_EQ(db_failure("workspaces:listworkspaces", "{" + project_arg + "}"),
              "unclassified db command: workspaces:listworkspaces");
    EXPECT_EQ(db_failure("workspaces:findWorkspace", "{}"), "missing required field: workspaceId or id");
    EXPECT_EQ(db_failure("workspaces:createWorkspace", "{" + project_arg + R"(,"title":"X","worktreeLevel":"Task"})"),
              "invalid workspace worktree level: Task");
    EXPECT_EQ(db_failure("workspaces:getWorkspaceOperationalSnapshot", "{" + project_arg + R"(,"workspaceId":"nope"})"),
              "workspace not found");
    EXPECT_EQ(db_failure("workspaces:createWorkspace",
                         "{" + project_arg + R"(,"title":"X","path":")" + (project_dir() / "gone").string() + R"("})"),
              "Choose an existing project folder.");

    auto job = db("workspaces:deleteWorkspace", "{" + project_arg + "," + workspace_arg + "}");
    EXPECT_EQ(job.as_object().size(), 15u);
    EXPECT_EQ(job.at("scopeType"), "workspace");
    EXPECT_EQ(job.at("mode"), "soft_delete");
    EXPECT_TRUE(db("workspaces:findWorkspace", "{" + workspace_arg + "}").is_null());
    EXPECT_EQ(db("workspaces:listWorkspaces", "{" + project_arg + "}").as_array().size(), 1u);

    auto event = events.read_json(std::chrono::seconds(5));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("params").at("channel"), "resource:deletion-started");
    EXPECT_EQ(event->at("params").at("payload").at("scopeId"), json::value(workspace));

    EXPECT_EQ(db("workspaces:permanentDeleteWorkspace", "{" + project_arg + "," + workspace_arg + "}").at("id"),
              job.at("id"));
    EXPECT_EQ(db("workspaces:listTrash", "{" + project_arg + "}"), json::array());
}

TEST_F(WorkspacesE2e, SharedWorkspaceOnAFolderOfRepositoriesIsBoundToWhatWasFound) {
    const std::filesystem::path folder = project_dir() / "repos";
    testing::init_repo(folder);
    testing::init_repo(folder / "lib");
    testing::init_repo(folder / "tools" / "cli");
    auto project = db("projects:create", R"({"name":"Repos","path":")" + project_dir().string() + R"("})");
    const std::string project_arg = R"("projectId":")" + std::string(project.at("id").as_string()) + R"(")";

    auto created = db("workspaces:createWorkspace",
                      "{" + project_arg + R"(,"title":"Repos","path":")" + folder.string() + R"("})");
    const std::string workspace_arg = R"("workspaceId":")" + std::string(created.at("id").as_string()) + R"(")";
    auto bindings = db("workspaces:getWorkspaceOperationalSnapshot", "{" + project_arg + "," + workspace_arg + "}")
                        .at("bindings")
                        .as_array();
    const std::string real = std::filesystem::canonical(folder).string();
    ASSERT_EQ(bindings.size(), 3u) << json::write(bindings);
    EXPECT_EQ(bindings[0].at("gitRoot"), json::value(real));  // the folder's own repository first
    std::vector<std::string> roots;
    for (const auto& binding : bindings) {
        roots.emplace_back(binding.at("gitRoot").as_string());
        EXPECT_EQ(binding.at("checkoutMode"), "shared");
        EXPECT_EQ(binding.at("checkoutState"), "ready");
    }
    EXPECT_EQ(roots, (std::vector<std::string>{real, real + "/lib", real + "/tools/cli"}));

    // Creation remembered the folder as the project's latest source.
    auto last = db("workspaces:getLastWorkspaceRepositoryCreationPreference", "{" + project_arg + "}");
    EXPECT_EQ(last.at("sourceCheckoutPath"), json::value(folder.string()));
    EXPECT_EQ(last.at("worktreeLevel"), "shared");
}

TEST_F(WorkspacesE2e, CreationDefaultsAndPreferencesOverTheSocket) {
    auto project = db("projects:create", R"({"name":"App","path":")" + project_dir().string() + R"("})");
    const std::string id(project.at("id").as_string());
    const std::string project_arg = R"("projectId":")" + id + R"(")";

    auto defaults = db("workspaces:getWorkspaceEnvironmentDefaults", "{" + project_arg + "}");
    EXPECT_EQ(defaults.at("id"), json::value("virtual:" + id));
    EXPECT_EQ(defaults.at("checkoutMode"), "shared");
    EXPECT_EQ(defaults.as_object().size(), 20u);
    EXPECT_TRUE(db("workspaces:getLastWorkspaceRepositoryCreationPreference", "{" + project_arg + "}").is_null());

    EXPECT_EQ(db_failure("workspaces:updateWorkspaceRepositoryCreationPreference",
                         "{" + project_arg + R"(,"worktreeLevel":"task"})"),
              "repositoryId or sourceCheckoutPath is required for workspace repository creation preference");
    EXPECT_EQ(db_failure("workspaces:updateWorkspaceRepositoryCreationPreference",
                         "{" + project_arg + R"(,"sourceCheckoutPath":"/src/a","worktreeLevel":"Task"})"),
              "invalid workspace worktree level: Task");

    auto preference = db("workspaces:updateWorkspaceRepositoryCreationPreference",
                         "{" + project_arg + R"(,"sourceCheckoutPath":"/src/a","worktreeLevel":"task","baseBranch":"dev"})");
    EXPECT_EQ(preference.at("checkoutMode"), "worktree");
    EXPECT_EQ(preference.at("worktreeLevel"), "task");
    EXPECT_EQ(preference.at("baseBranch"), "dev");
    EXPECT_EQ(db("workspaces:getWorkspaceRepositoryCreationPreference",
                  "{" + project_arg + R"(,"source_checkout_path":"/src/a"})")
                  .at("repoDefaultId"),
              preference.at("repoDefaultId"));

    auto updated = db("workspaces:updateWorkspaceEnvironmentDefaults",
                      "{" + project_arg + R"(,"defaultCheckoutMode":"isolated_worktree"})");
    EXPECT_EQ(updated.at("defaultCheckoutMode"), "isolated_worktree");
    EXPECT_EQ(updated.at("checkoutMode"), "worktree");
    EXPECT_TRUE(updated.at("repoDefaultId").is_null());  // nothing repository-level was given
    EXPECT_NE(updated.at("id"), json::value("virtual:" + id));
}

}  // namespace
}  // namespace dovrel::e2e
