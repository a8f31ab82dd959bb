// A task's checkout and source control over the RPC socket, and the
// embedding refresh that follows a task edit when no model is loaded.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "5152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70";

class TaskCheckoutE2e : public DbDaemonTest {
protected:
    TaskCheckoutE2e() : DbDaemonTest(key) {}
    void SetUp() override {
        repo_ = fs::canonical(dir_.path()) / "repo";
        plain_ = fs::canonical(dir_.path()) / "plain";
        fs::create_directories(plain_);
        ASSERT_EQ(std::system(("git init -q " + repo_.string()).c_str()), 0);
        start_seeded(fmt::format(R"(
            INSERT INTO Project (id, name, path) VALUES ('P', 'One', '{repo}');
            INSERT INTO Repository (id, git_root) VALUES ('R', '{repo}');
            INSERT INTO RepositoryWorkstreamConfig (id, repository_id, base_branch) VALUES ('C', 'R', 'main');
            INSERT INTO Workspace (id, project_id, title, path, primary_repository_id) VALUES ('W', 'P', 'Main', '{repo}', 'R');
            INSERT INTO WorkspaceRepoBinding (id, workspace_id, repository_id, workstream_config_id, checkout_mode,
              checkout_state, git_root, worktree_path, active_branch)
              VALUES ('WB', 'W', 'R', 'C', 'shared', 'ready', '{repo}', '{repo}', ' feature ');
            INSERT INTO WorkspaceRepository (id, workspace_id, repository_id) VALUES ('WR', 'W', 'R');
            INSERT INTO Workspace (id, project_id, title, path) VALUES ('X', 'P', 'Plain', '{plain}');
            INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('B', 'W', 'task', 'Tasks', CURRENT_TIMESTAMP);
            INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('BX', 'X', 'task', 'Tasks', CURRENT_TIMESTAMP);
            INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G', 'B', 'Todo', 0);
            INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('GX', 'BX', 'Todo', 0);
            INSERT INTO Task (id, group_id, title, position) VALUES ('T', 'G', 'Ship it', 0);
            INSERT INTO Task (id, group_id, title, position, task_phase) VALUES ('D', 'G', 'Draft', 1, 'drafting');
            INSERT INTO Task (id, group_id, title, position) VALUES ('TX', 'GX', 'Plain task', 0);
        )",
                                 fmt::arg("repo", repo_.string()), fmt::arg("plain", plain_.string())));
    }

    json::value runtime(std::string_view command, std::string_view args) {
        auto parsed = json::read(args);
        EXPECT_TRUE(parsed.has_value());
        return invoke("taskCreationRuntime", command, parsed.value_or(nullptr));
    }
    static std::string error_of(const json::value& reply) {
        const auto* error = json::find(reply, "error");
        return error ? std::string(error->at("message").as_string()) : "<no error: " + json::write(reply) + ">";
    }

    fs::path repo_;
    fs::path plain_;
};

TEST_F(TaskCheckoutE2e, PrepareTaskEntryResolvesTheSharedCheckout) {
    auto entry = runtime("prepareTaskEntry", R"({"projectId":"P","workspaceId":"W","taskId":"T"})").at("result");
    EXPECT_EQ(json::write_sorted(entry),
              json::write_sorted(json::object{{"projectId", "P"},
                                       {"workspaceId", "W"},
                                       {"taskId", "T"},
                                       {"worktreeLevel", "shared"},
                                       {"checkoutOwner", "shared"},
                                       {"checkoutPath", json::text_value(repo_.string())},
                                       {"executionPath", json::text_value(repo_.string())},
                                       {"sourceRoot", json::text_value(repo_.string())},
                                       {"repositoryId", "R"},
                                       {"workspaceRepoBindingId", "WB"},
                                       {"workspaceRepositoryId", "WR"},
                                       {"activeBranch", "feature"},
                                       {"baseBranch", "main"},
                                       {"baseCommit", nullptr}}));
    auto plain = runtime("prepareTaskEntry", R"({"projectId":"P","workspaceId":"X","taskId":"TX"})").at("result");
    EXPECT_EQ(plain.at("checkoutPath"), json::text_value(plain_.string()));
    EXPECT_TRUE(plain.at("sourceRoot").is_null());

    struct Case {
        const char* args;
        std::string message;
    } cases[] = {
        {R"({"projectId":"P","workspaceId":"X","taskId":"T"})", "task T does not belong to project P and workspace X"},
        {R"({"projectId":" ","workspaceId":"W","taskId":"T"})", "projectId is required"},
        {R"({"projectId":"P","workspaceId":"W","taskId":"nope"})", "task nope was not found"},
        {R"({"projectId":"P","workspaceId":"W","taskId":"D"})",
         "drafting tasks use draft context and cannot prepare task entry"},
        {R"({"projectId":"P","workspaceId":"W"})", "invalid taskCreationRuntime.prepareTaskEntry args: missing field `taskId`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(runtime("prepareTaskEntry", c.args)).substr(0, c.message.size()), c.message) << c.args;

    seed("UPDATE WorkspaceRepoBinding SET checkout_mode = 'worktree'");
    EXPECT_EQ(error_of(runtime("prepareTaskEntry", R"({"projectId":"P","workspaceId":"W","taskId":"T"})")),
              "primary repository checkout mode is worktree, expected shared");
    // A workspace-level workspace runs in its primary worktree.
    seed("UPDATE Workspace SET worktree_level = 'workspace' WHERE id = 'W'");
    auto worktree = runtime("prepareTaskEntry", R"({"projectId":"P","workspaceId":"W","taskId":"T"})").at("result");
    EXPECT_EQ(worktree.at("worktreeLevel"), "workspace");
    EXPECT_EQ(worktree.at("checkoutOwner"), "workspace");
    EXPECT_EQ(worktree.at("checkoutPath"), json::text_value(repo_.string()));
    seed("UPDATE Workspace SET worktree_level = 'task' WHERE id = 'W'");
    EXPECT_EQ(error_of(runtime("prepareTaskEntry", R"({"projectId":"P","workspaceId":"W","taskId":"T"})")),
              "workspace_worktree_level_invalid: task worktrees are not available in this release");
    EXPECT_EQ(error_of(runtime("nonsense", "{}")), "unknown taskCreationRuntime command: nonsense");
}

TEST_F(TaskCheckoutE2e, SourceControlOwnersOfWorkspaceTargetsAnnounceNothing) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "gitStatus:repoSet");

    auto acquired =
        runtime("acquireTaskSourceControl", R"({"ownerId":"O","projectId":"P","workspaceId":"W","taskId":"T"})").at("result");
    EXPECT_EQ(acquired.at("targetKind"), "workspace");
    EXPECT_EQ(acquired.at("targetId"), "W");
    EXPECT_EQ(acquired.at("checkout").at("checkoutPath"), json::text_value(repo_.string()));
    auto again = runtime("acquireTaskSourceControl", R"({"ownerId":"O","projectId":"P","workspaceId":"W","taskId":"T"})");
    EXPECT_EQ(json::write(again.at("result")), json::write(acquired));
    EXPECT_EQ(error_of(runtime("acquireTaskSourceControl", R"({"ownerId":"O","projectId":"P","workspaceId":"X","taskId":"TX"})")),
              "task source-control owner O is already registered for another task");
    EXPECT_EQ(error_of(runtime("releaseTaskSourceControl", R"({"ownerId":" ","workspaceId":"W"})")), "ownerId is required");
    EXPECT_TRUE(runtime("releaseTaskSourceControl", R"({"ownerId":"O","workspaceId":"W"})").at("result").is_null());
    // Released, the owner may hold another task.
    EXPECT_EQ(runtime("acquireTaskSourceControl", R"({"ownerId":"O","projectId":"P","workspaceId":"X","taskId":"TX"})")
                  .at("result")
                  .at("targetId"),
              "X");
    EXPECT_FALSE(events.read_json(std::chrono::milliseconds(500)).has_value());
}

TEST_F(TaskCheckoutE2e, TaskEditWithoutAnEmbeddingModelIsDeferredToReconciliation) {
    // Log lines reach standard error when diagnostics are asked for.
    auto options = database_at_start();
    options.env["DOVREL_DIAGNOSTICS_REQUESTED"] = "1";
    stop_daemon();
    start_daemon(options);
    auto updated = db("tasks:update", R"({"taskId":"T","title":"Renamed"})");
    EXPECT_EQ(updated.at("title"), "Renamed");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
        log = daemon_->stderr_text();
        if (log.find("asynchronous task embedding refresh deferred to reconciliation") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(log.find("asynchronous task embedding refresh deferred to reconciliation"), std::string::npos)
        << "stderr(" << log.size() << "): " << log.substr(0, 3000);
    EXPECT_NE(log.find("embedding service is unavailable"), std::string::npos);
}

}  // namespace
}  // namespace dovrel::e2e
