// The `workspaces` collection on a real encrypted database: records, lists
// with counts, lookups, the operational snapshot, creation and update, trash
// and deletion jobs.

#include "core/domains/db/workspaces.hpp"

#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/deletion_jobs.hpp"
#include "core/domains/db/project_rows.hpp"
#include "core/services/task_queue_runtime.hpp"
#include "core/services/workspace_shared_repositories.hpp"
#include "tests/core/domains/db/db_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace dovrel {
namespace {

namespace ddb = domains::db;
namespace ws = db_bridge::workspaces;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& member : o) out.emplace_back(member.key());
    return out;
}

class WorkspacesCollection : public testing::DbFixture {
protected:
    void SetUp() override {
        testing::DbFixture::SetUp();
        exec("INSERT INTO Project (id, name, path) VALUES ('P', 'App', '/srv/app'), ('Q', 'Other', '/srv/other')");
    }
    std::expected<json::value, std::string> call(std::string_view method, std::string_view args) {
        return ddb::handle_workspaces_collection(method, args, pool_);
    }
    json::value ok(std::string_view method, std::string_view args) {
        auto reply = call(method, args);
        EXPECT_TRUE(reply) << method << " " << args << ": " << reply.error();
        return reply.value_or(json::value("<failed>"));
    }
    std::string fail(std::string_view method, std::string_view args) {
        auto reply = call(method, args);
        EXPECT_FALSE(reply) << method << " " << args << ": " << (reply ? json::write(*reply) : "");
        return reply ? std::string("<succeeded>") : reply.error();
    }
    // A workspace with a task board holding one group.
    void workspace(std::string_view id, std::string_view project = "P", std::string_view extra_columns = "",
                   std::string_view extra_values = "") {
        exec("INSERT INTO Workspace (id, project_id, title" + std::string(extra_columns) + ") VALUES ('" +
             std::string(id) + "', '" + std::string(project) + "', 'W " + std::string(id) + "'" +
             std::string(extra_values) + ")");
        exec("INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('b-" + std::string(id) +
             "', '" + std::string(id) + "', 'task', 'Task Board', CURRENT_TIMESTAMP)");
        exec("INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('g-" + std::string(id) + "', 'b-" +
             std::string(id) + "', 'G', 0)");
    }
    void task(std::string_view id, std::string_view group, std::string_view status, bool deleted = false) {
        exec("INSERT INTO Task (id, group_id, title, position, agent_status, deleted_at) VALUES ('" + std::string(id) +
             "', '" + std::string(group) + "', 'T', 0, '" + std::string(status) + "', " +
             (deleted ? "CURRENT_TIMESTAMP" : "NULL") + ")");
    }
    static json::object count_of(const json::value& entry) { return entry.as_object().at("_count").as_object(); }
};

TEST_F(WorkspacesCollection, RecordsKeepTheirKeyOrderAndTimeForms) {
    workspace("w1", "P", ", created_at, last_accessed, path, open_task_ids",
              ", '2025-01-02 03:04:05', '2025-01-02 03:04:05', 'ab' || char(65533) || 'c', '[\"t1\"]'");
    exec("UPDATE Workspace SET path = CAST(x'2f6162ff' AS TEXT) WHERE id = 'w1'");
    auto row = ws::load_workspace_row(db(), "w1");
    ASSERT_TRUE(row);
    json::object record = ws::workspace_to_json_value(*row);
    EXPECT_THAT(keys(record),
                ElementsAre("id", "projectId", "title", "description", "path", "workspaceContext", "sshHost", "sshUser",
                            "sshPort", "sshKeyPath", "sshRemotePath", "environmentKind", "environmentDisplayName",
                            "environmentConfigJson", "systemContext", "activeView", "openTaskIds",
                            "openCreatePrDraftId", "createPrDialogOpen", "baseBranch", "activeProcessId",
                            "lastAccessed", "deletedAt", "createdAt", "updatedAt", "deletionState", "deletionJobId",
                            "deletionError", "deletionRequestedAt", "workspaceMode", "worktreeLevel",
                            "workspaceRootPath", "primaryRepositoryId", "envProfileId", "setupState", "envStateJson",
                            "activePreviewId", "activeWriterSessionId", "defaultTerminalCwd"));
    EXPECT_EQ(record.at("createdAt"), "2025-01-02T03:04:05Z");
    EXPECT_EQ(record.at("lastAccessed"), "2025-01-02 03:04:05");
    EXPECT_EQ(record.at("path"), "/ab\xEF\xBF\xBD");
    EXPECT_EQ(record.at("openTaskIds"), R"(["t1"])");
    EXPECT_TRUE(record.at("workspaceRootPath").is_null());

    json::object routed = ws::workspace_to_json_value(*row, ws::EnvironmentKeys{.environment_id = "env-1"});
    EXPECT_EQ(routed.size(), 40u);
    EXPECT_EQ(keys(routed).back(), "environmentId");

    // A project never opened keeps an empty access time; the others are ISO.
    exec("UPDATE Project SET created_at = '2025-01-02 03:04:05', last_accessed = '' WHERE id = 'P'");
    auto project = ddb::load_project_row(db(), "P");
    ASSERT_TRUE(project);
    json::object p = ddb::encode_project_record(*project);
    EXPECT_EQ(p.size(), 26u);
    EXPECT_EQ(p.at("lastAccessed"), "");
    EXPECT_EQ(p.at("createdAt"), "2025-01-02T03:04:05Z");

    ws::DeletionJobWithProgress job{.id = "j", .scope_type = "workspace", .scope_id = "w1", .mode = "soft_delete",
                                    .state = "queued", .phase = "snapshot", .created_at = "c", .updated_at = "u"};
    EXPECT_THAT(keys(ws::encode_deletion_job(job)),
                ElementsAre("id", "scopeType", "scopeId", "projectId", "workspaceId", "mode", "state", "phase", "error",
                            "totalTargets", "completedTargets", "failedTargets", "createdAt", "updatedAt",
                            "finishedAt"));
}

TEST_F(WorkspacesCollection, ListsOrderLiveRowsAndCountTheirTasks) {
    workspace("old", "P", ", last_accessed, created_at", ", '2026-01-01 00:00:00', '2025-01-01 00:00:00'");
    workspace("new", "P", ", last_accessed, created_at", ", '2026-02-01 00:00:00', '2025-01-03 00:00:00'");
    workspace("tie", "P", ", last_accessed, created_at", ", '2026-01-01 00:00:00', '2025-01-02 00:00:00'");
    workspace("gone", "P", ", deleted_at", ", datetime('now', '-29 days')");
    workspace("going", "P", ", deletion_state", ", 'deleting'");
    workspace("elsewhere", "Q");

    task("t1", "g-old", "running");
    task("t2", "g-old", "starting");
    task("t3", "g-old", "needs_input");
    task("t4", "g-old", "idle", /*deleted=*/true);
    task("child", "g-old", "running");
    exec("INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id) "
         "VALUES ('d', 't1', 'child', 'claude', 's')");
    // Groups of a deleted group, of a deleted board and of a board of another
    // type do not count.
    exec("INSERT INTO TaskGroup (id, board_id, title, position, deleted_at) VALUES ('g-x', 'b-old', 'X', 1, "
         "CURRENT_TIMESTAMP)");
    task("t5", "g-x", "running");
    exec("INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('b-t', 'old', 'tamberlowtion', "
         "'Other', CURRENT_TIMESTAMP)");
    exec("INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('g-t', 'b-t', 'T', 0)");
    task("t6", "g-t", "running");

    auto list = ok("listWorkspaces", R"({"projectId":"P"})").as_array();
    std::vector<std::string> ids;
    for (const auto& entry : list) ids.emplace_back(entry.as_object().at("id").as_string());
    EXPECT_THAT(ids, ElementsAre("new", "old", "tie"));
    EXPECT_EQ(keys(list[1].as_object()).back(), "_count");
    EXPECT_THAT(keys(count_of(list[1])), ElementsAre("groups", "tasks", "running", "needsInput"));
    json::object expected{{"groups", 1}, {"tasks", 3}, {"running", 2}, {"needsInput", 1}};
    EXPECT_EQ(count_of(list[1]), expected);
    EXPECT_EQ(count_of(list[0]), (json::object{{"groups", 1}, {"tasks", 0}, {"running", 0}, {"needsInput", 0}}));

    // The trash list counts the same way, statement by statement.
    exec("UPDATE Workspace SET deleted_at = datetime('now', '-1 days') WHERE id = 'old'");
    exec("INSERT INTO Workspace (id, project_id, title, deleted_at) VALUES ('ancient', 'P', 'A', datetime('now', "
         "'-31 days'))");
    auto trash = ok("listTrash", R"({"projectId":"P"})").as_array();
    ASSERT_EQ(trash.size(), 2u);
    EXPECT_EQ(trash[0].as_object().at("id"), "old");
    EXPECT_EQ(count_of(trash[0]), expected);
    EXPECT_EQ(trash[1].as_object().at("id"), "gone");
    auto all_trashed = ws::list_trashed_workspace_ids(db(), "P");
    ASSERT_TRUE(all_trashed);
    EXPECT_THAT(*all_trashed, ::testing::UnorderedElementsAre("old", "gone", "ancient"));
    EXPECT_EQ(ok("listWorkspaces", R"({"projectId":"nobody"})"), json::array());
}

TEST_F(WorkspacesCollection, LookupsFindOnlyLiveRowsAndReadArgumentsStrictly) {
    workspace("w1");
    workspace("trashed", "P", ", deleted_at", ", CURRENT_TIMESTAMP");
    EXPECT_EQ(ok("findWorkspace", R"({"id":"w1"})").as_object().at("id"), "w1");
    EXPECT_EQ(ok("findWorkspace", R"({"workspaceId":7,"id":"w1"})").as_object().at("id"), "w1");
    EXPECT_EQ(ok("findWorkspace", R"({"workspaceId":"w1","projectId":"Q"})"), nullptr);
    EXPECT_EQ(ok("findWorkspace", R"({"workspaceId":"trashed"})"), nullptr);
    EXPECT_EQ(ok("findWorkspace", R"({"workspaceId":"trashed","projectId":"P"})"), nullptr);
    EXPECT_EQ(fail("findWorkspace", R"({"workspaceId":1})"), "missing required field: workspaceId or id");

    EXPECT_EQ(ok("getOrCreateWorkspace", R"({"projectId":"P"})").as_object().at("id"), "w1");
    EXPECT_THAT(fail("getOrCreateWorkspace", R"({"projectId":"Q"})"), StartsWith("__IPC_ERR__"));
    EXPECT_EQ(ok("getActiveView", R"({"workspaceId":"trashed"})"), "workspace");
    EXPECT_EQ(ok("getActiveProcessId", R"({"workspaceId":"w1"})"), nullptr);
    EXPECT_EQ(ok("setActiveProcessId", R"({"workspaceId":"w1","processId":"p1"})"), nullptr);
    EXPECT_EQ(ok("getActiveWorkspaceProcessId", R"({"workspaceId":"w1"})"), "p1");
    EXPECT_EQ(ok("setActiveWorkspaceProcessId", R"({"workspaceId":"w1"})"), nullptr);
    EXPECT_EQ(ok("getActiveProcessId", R"({"workspaceId":"w1"})"), nullptr);
    EXPECT_EQ(fail("setActiveView", R"({"workspaceId":"w1"})"), "missing required field: view");
    ok("setActiveView", R"({"workspaceId":"w1","view":"board"})");
    EXPECT_EQ(ok("getActiveView", R"({"workspaceId":"w1"})"), "board");

    exec("UPDATE Workspace SET updated_at = '2020-01-01 00:00:00' WHERE id = 'w1'");
    ok("touchAccess", R"({"workspaceId":"w1"})");
    EXPECT_EQ(text("SELECT updated_at FROM Workspace WHERE id = 'w1'"), "2020-01-01 00:00:00");

    EXPECT_EQ(fail("listworkspaces", R"({"projectId":"P"})"), "unknown workspaces method: listworkspaces");
    EXPECT_EQ(fail("listWorkspaces", "[1]"), "missing required field: projectId");
    EXPECT_THAT(fail("listWorkspaces", "{"), StartsWith("__IPC_ERR__"));
    EXPECT_EQ(fail("getWorkspaceEnvironmentDefaults", "{}"), "missing required field: projectId");
}

TEST_F(WorkspacesCollection, SnapshotCreatesSharedBindingsFromMembershipsOnce) {
    workspace("w1", "P", ", workspace_root_path", ", '/srv/app/root'");
    exec("INSERT INTO Repository (id, git_root, default_branch) VALUES ('r1', '/srv/app/one', 'main'), ('r2', "
         "'/srv/app/two', 'trunk')");
    exec("INSERT INTO RepositoryWorkstreamConfig (id, repository_id, base_branch, cicd_watch_enabled) VALUES ('c2', "
         "'r2', 'develop', 1)");
    exec("INSERT INTO WorkspaceRepository (id, workspace_id, repository_id, is_primary, created_at) VALUES ('m1', "
         "'w1', 'r1', 0, '2025-01-01 00:00:00')");
    exec("INSERT INTO WorkspaceRepository (id, workspace_id, repository_id, is_primary, active_workstream_config_id, "
         "workspace_path, created_at) VALUES ('m2', 'w1', 'r2', 1, 'c2', '/srv/app/two-checkout', '2025-01-02 "
         "00:00:00')");

    auto snapshot = ok("getWorkspaceOperationalSnapshot", R"({"projectId":"P","workspaceId":"w1"})").as_object();
    EXPECT_THAT(keys(snapshot), ElementsAre("workspace", "workspaceId", "workspaceMode", "worktreeLevel",
                                            "workspaceRootPath", "defaultTerminalCwd", "setupState", "activePreviewId",
                                            "activeWriterSessionId", "bindings"));
    EXPECT_EQ(snapshot.at("workspace").as_object().size(), 39u);
    EXPECT_EQ(keys(snapshot.at("workspace").as_object()).back(), "worktree_level");
    const auto& bindings = snapshot.at("bindings").as_array();
    ASSERT_EQ(bindings.size(), 2u);
    const auto& primary = bindings[0].as_object();
    EXPECT_EQ(primary.at("repositoryId"), "r2");
    EXPECT_EQ(primary.at("baseBranch"), "develop");
    EXPECT_EQ(primary.at("activeBranch"), "trunk");
    EXPECT_EQ(primary.at("worktreePath"), "/srv/app/two-checkout");
    EXPECT_EQ(primary.at("checksEnabled"), true);
    EXPECT_EQ(primary.at("checkoutState"), "ready");
    const auto& other = bindings[1].as_object();
    EXPECT_EQ(other.at("baseBranch"), "main");
    EXPECT_EQ(other.at("worktreePath"), "/srv/app/root");
    EXPECT_EQ(other.at("checksEnabled"), false);
    EXPECT_EQ(primary.at("createdAt"), other.at("createdAt"));

    ok("getWorkspaceOperationalSnapshot", R"({"projectId":"P","workspaceId":"w1"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM WorkspaceRepoBinding"), 2);

    // A recorded selection narrows and orders; an empty one shows nothing.
    exec(R"(INSERT INTO WorkspaceSharedRepositorySet (workspace_id, selection_json) VALUES ('w1', '[["r1","/srv/app/one"]]'))");
    auto narrowed = ok("getWorkspaceOperationalSnapshot", R"({"projectId":"P","workspaceId":"w1"})");
    ASSERT_EQ(narrowed.as_object().at("bindings").as_array().size(), 1u);
    exec("UPDATE WorkspaceSharedRepositorySet SET selection_json = '[]'");
    EXPECT_THAT(json::write(ok("getWorkspaceOperationalSnapshot", R"({"projectId":"P","workspaceId":"w1"})")),
                HasSubstr(R"("bindings":[])"));
    exec(R"(UPDATE WorkspaceSharedRepositorySet SET selection_json = '[{"repositoryId":"r1","path":"rel"}]')");
    EXPECT_EQ(fail("getWorkspaceOperationalSnapshot", R"({"projectId":"P","workspaceId":"w1"})"),
              "Shared workspace selection contains invalid or duplicate source identities.");
    EXPECT_EQ(fail("getWorkspaceOperationalSnapshot", R"({"projectId":"Q","workspaceId":"w1"})"),
              "workspace not found");
}

TEST_F(WorkspacesCollection, BindingCreationIsAllOrNothingInsideTheCallersTransaction) {
    workspace("w1");
    exec("INSERT INTO Repository (id, git_root) VALUES ('r1', '/a'), ('r2', '/b')");
    exec("INSERT INTO WorkspaceRepository (id, workspace_id, repository_id, created_at) VALUES ('m1', 'w1', 'r1', "
         "'2025-01-01'), ('m2', 'w1', 'r2', '2025-01-02')");
    exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON WorkspaceRepoBinding WHEN NEW.repository_id = 'r2' BEGIN "
         "SELECT RAISE(ABORT, 'refused'); END");
    auto row = ws::load_workspace_row(db(), "w1");
    ASSERT_TRUE(row);
    exec("BEGIN IMMEDIATE");
    exec("UPDATE Workspace SET title = 'kept' WHERE id = 'w1'");
    auto reconciled = ws::reconcile_workspace_repo_bindings(db(), *row);
    EXPECT_FALSE(reconciled);
    EXPECT_TRUE(db().in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM WorkspaceRepoBinding"), 0);
    exec("COMMIT");
    EXPECT_EQ(text("SELECT title FROM Workspace WHERE id = 'w1'"), "kept");
}

TEST_F(WorkspacesCollection, SharedSelectionsAreValidatedAsAWhole) {
    namespace shared = services::workspace_shared_repositories;
    auto parsed = shared::parse_shared_repository_selection(R"([{"repositoryId":"a","path":"/a"},["b","/b"]])");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 2u);
    for (std::string_view bad : {R"([{"repositoryId":"a","path":"/a","x":1}])", R"([{"repositoryId":"a"}])",
                                 R"([{"repositoryId":"a","path":"/a","path":"/b"}])", R"({"a":1})"}) {
        auto result = shared::parse_shared_repository_selection(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_THAT(result.error().message, StartsWith(shared::selection_invalid_prefix)) << bad;
    }
    for (std::string_view bad : {R"([["a","rel"]])", R"([["  ","/a"]])", R"([["a","/a"],["b","/a"]])",
                                 R"([["a","/a"],["a","/b"]])"}) {
        auto result = shared::parse_shared_repository_selection(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().message, shared::selection_duplicate_message) << bad;
    }
}

TEST_F(WorkspacesCollection, PrimaryBindingNamesTheFirstMissingLink) {
    namespace bindings = services::workspace_repo_bindings;
    workspace("w1", "P", ", primary_repository_id", ", '  r1 '");
    EXPECT_EQ(bindings::load_primary_repository_binding(db(), "nope").error(), "workspace nope was not found");
    EXPECT_EQ(bindings::load_primary_repository_binding(db(), "w1").error(),
              "workspace primary repository requires exactly one binding; found 0");
    exec("INSERT INTO Repository (id, git_root) VALUES ('r1', '/a'), ('r9', '/z')");
    exec("INSERT INTO RepositoryWorkstreamConfig (id, repository_id, base_branch) VALUES ('c9', 'r9', 'main')");
    exec("INSERT INTO WorkspaceRepoBinding (id, workspace_id, repository_id) VALUES ('b1', 'w1', 'r1')");
    EXPECT_EQ(bindings::load_primary_repository_binding(db(), "w1").error(),
              "workspace primary repository workstream is not configured");
    exec("UPDATE WorkspaceRepoBinding SET workstream_config_id = 'c9'");
    EXPECT_EQ(bindings::load_primary_repository_binding(db(), "w1").error(),
              "workspace primary repository workstream row is missing");
    exec("INSERT INTO RepositoryWorkstreamConfig (id, repository_id, base_branch) VALUES ('c1', 'r1', 'main')");
    exec("UPDATE WorkspaceRepoBinding SET workstream_config_id = 'c1'");
    auto resolved = bindings::load_primary_repository_binding(db(), "w1");
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->workstream.base_branch, "main");
    exec("UPDATE Workspace SET primary_repository_id = '   '");
    EXPECT_EQ(bindings::load_primary_repository_binding(db(), "w1").error(),
              "workspace primary repository is not configured");
}

TEST_F(WorkspacesCollection, CreationWritesTheRowAndBoardsOrNothing) {
    testing::TempDir folder{"dovrel-ws-folder"};
    auto created = ok("createWorkspace", R"({"projectId":"P","title":"Feature","path":")" + folder.path().string() +
                                             R"(/.","sshHost":"h","sshUser":"u","sshRemotePath":"/r","environmentKind":"local-unix"})");
    const auto& record = created.as_object();
    EXPECT_EQ(record.size(), 39u);
    EXPECT_EQ(record.at("path").as_string(), std::filesystem::canonical(folder.path()).string());
    EXPECT_EQ(record.at("workspaceMode"), "shared_checkout");
    EXPECT_THAT(std::string(record.at("systemContext").as_string()),
                StartsWith("IMPORTANT: You are working on a REMOTE SERVER.\nRemote host: u@h"));
    std::string id(record.at("id").as_string());
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE workspace_id = '" + id + "'"), 2);

    const std::int64_t before = count("SELECT COUNT(*) FROM Workspace");
    EXPECT_EQ(fail("createWorkspace", R"({"projectId":"P","title":"X","worktreeLevel":"isolated"})"),
              "invalid workspace worktree level: isolated");
    EXPECT_EQ(fail("createWorkspace", R"({"projectId":"P","title":"X","worktreeLevel":"Task"})"),
              "invalid workspace worktree level: Task");
    EXPECT_EQ(fail("createWorkspace", R"({"projectId":"P","title":"X","createIsolatedWorktree":true})"),
              "Isolated workspace worktrees are not available in this release.");
    EXPECT_EQ(fail("createWorkspace", R"({"projectId":"P","title":"X","worktreeLevel":"task","createIsolatedWorktree":false})"),
              "Task worktrees are not available in this release.");
    EXPECT_THAT(fail("createWorkspace", R"({"projectId":"P","title":"X","repositories":{}})"), StartsWith("__IPC_ERR__"));
    EXPECT_THAT(fail("createWorkspace", R"({"projectId":"P","title":"X","repositories":null})"), StartsWith("__IPC_ERR__"));
    EXPECT_THAT(fail("createWorkspace", R"({"projectId":"P","title":"X","repositories":[{"repositoryId":"r","x":1}]})"),
                StartsWith("__IPC_ERR__"));
    EXPECT_EQ(fail("createWorkspace", R"({"projectId":"P","title":"X","repositories":[["r1","main"]]})"),
              "Workspaces bound to a repository are not available in this release.");
    EXPECT_EQ(fail("createWorkspace", R"({"projectId":"P","title":"X","path":"relative"})"),
              "Use a full local path for the project folder.");
    EXPECT_EQ(fail("createWorkspace", R"({"projectId":"P","title":"X","path":")" + folder.path().string() + R"(/none"})"),
              "Choose an existing project folder.");
    EXPECT_EQ(fail("createWorkspace", R"({"projectId":"P"})"), "missing required field: title");
    EXPECT_EQ(count("SELECT COUNT(*) FROM Workspace"), before);
}

TEST_F(WorkspacesCollection, UpdateWritesOnlyALiveWorkspaceOfTheProject) {
    workspace("w1", "P", ", base_branch, ssh_user, ssh_remote_path", ", 'main', 'u', '/r'");
    auto updated = ok("updateWorkspace", R"({"projectId":"P","workspaceId":"w1","title":"New","sshHost":"h"})");
    EXPECT_EQ(updated.as_object().at("title"), "New");
    EXPECT_EQ(updated.as_object().at("baseBranch"), "main");
    EXPECT_THAT(std::string(updated.as_object().at("systemContext").as_string()), HasSubstr("Remote host: u@h"));
    updated = ok("updateWorkspace", R"({"projectId":"P","workspaceId":"w1","baseBranch":null,"sshHost":""})");
    EXPECT_EQ(updated.as_object().at("baseBranch"), nullptr);
    EXPECT_EQ(updated.as_object().at("systemContext"), "");

    EXPECT_EQ(ok("updateWorkspace", R"({"projectId":"Q","workspaceId":"w1","path":"/tmp"})"), nullptr);
    // A trashed workspace stays as it is.
    exec("UPDATE Workspace SET deleted_at = CURRENT_TIMESTAMP, updated_at = '2020-01-01 00:00:00' WHERE id = 'w1'");
    EXPECT_EQ(ok("updateWorkspace", R"({"projectId":"P","workspaceId":"w1","title":"Ghost"})"), nullptr);
    EXPECT_EQ(text("SELECT title || '|' || updated_at FROM Workspace WHERE id = 'w1'"), "New|2020-01-01 00:00:00");

    workspace("managed");
    exec("INSERT INTO WorkspaceCheckoutContainer (workspace_id, root_path, state) VALUES ('managed', '/', 'ready')");
    EXPECT_EQ(fail("updateWorkspace", R"({"projectId":"P","workspaceId":"managed","path":"/tmp"})"),
              ddb::managed_workspace_message);
    EXPECT_EQ(ok("updateWorkspace", R"({"projectId":"P","workspaceId":"managed","title":"T"})").as_object().at("title"),
              "T");
}

TEST_F(WorkspacesCollection, DeletionRecordsAJobAndDisposesDrafts) {
    workspace("w1");
    task("t1", "g-w1", "idle");
    ASSERT_TRUE(services::task_queue_runtime::register_prompt_queue_draft("draft-1", "w1"));
    auto job = ok("deleteWorkspace", R"({"projectId":"P","workspaceId":"w1"})").as_object();
    EXPECT_EQ(job.size(), 15u);
    EXPECT_EQ(job.at("scopeType"), "workspace");
    EXPECT_EQ(job.at("mode"), "soft_delete");
    EXPECT_EQ(job.at("state"), "queued");
    EXPECT_EQ(job.at("totalTargets"), 2);
    EXPECT_EQ(job.at("workspaceId"), "w1");
    EXPECT_EQ(text("SELECT deletion_state || '|' || deletion_job_id FROM Workspace WHERE id = 'w1'"),
              "deleting|" + std::string(job.at("id").as_string()));
    EXPECT_EQ(ok("findWorkspace", R"({"workspaceId":"w1"})"), nullptr);
    EXPECT_TRUE(services::task_queue_runtime::prompt_queue_draft_ids_for_workspace("w1").empty());
    // Asking again answers the open job.
    EXPECT_EQ(ok("permanentDeleteWorkspace", R"({"projectId":"P","workspaceId":"w1"})").as_object().at("id"),
              job.at("id"));
    EXPECT_THAT(fail("deleteWorkspace", R"({"projectId":"Q","workspaceId":"w1"})"), StartsWith("__IPC_ERR__"));

    workspace("t-a", "P", ", deleted_at", ", datetime('now', '-40 days')");
    workspace("t-b", "P", ", deleted_at", ", CURRENT_TIMESTAMP");
    ASSERT_TRUE(services::task_queue_runtime::register_prompt_queue_draft("draft-2", "t-b"));
    auto jobs = ok("emptyTrash", R"({"projectId":"P"})").as_array();
    ASSERT_EQ(jobs.size(), 2u);
    for (const auto& j : jobs) EXPECT_EQ(j.as_object().at("mode"), "permanent_delete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionJob WHERE requested_by = 'empty_trash'"), 2);
    EXPECT_TRUE(services::task_queue_runtime::prompt_queue_draft_ids_for_workspace("t-b").empty());
    EXPECT_EQ(ok("emptyTrash", R"({"projectId":"Q"})"), json::array());

    EXPECT_EQ(ddb::resource_deletion_started_payload("workspace", "w1", {"b", " ", "a", "b"}),
              R"({"scopeType":"workspace","scopeId":"w1","taskIds":["a","b"]})");
}

TEST_F(WorkspacesCollection, RestoreBringsBackATrashedWorkspace) {
    workspace("w1", "P", ", deleted_at", ", CURRENT_TIMESTAMP");
    workspace("busy", "P", ", deleted_at, deletion_state", ", CURRENT_TIMESTAMP, 'deleting'");
    EXPECT_EQ(ok("restoreWorkspace", R"({"projectId":"Q","workspaceId":"w1"})"), nullptr);
    EXPECT_EQ(ok("restoreWorkspace", R"({"projectId":"P","workspaceId":"w1"})").as_object().at("deletedAt"), nullptr);
    EXPECT_EQ(ok("restoreWorkspace", R"({"projectId":"P","workspaceId":"busy"})"), nullptr);
    EXPECT_EQ(ok("findWorkspace", R"({"workspaceId":"w1"})").as_object().at("id"), "w1");
}

}  // namespace
}  // namespace dovrel
