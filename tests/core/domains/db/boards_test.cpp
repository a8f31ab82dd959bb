// The `boards` and `taskGroups` collections' arms on a real encrypted
// database: board lookup rules, counts, creation and updates, group
// positions and the workspace guard.

#include "core/domains/db/boards.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/project_creation.hpp"
#include "core/domains/db/task_groups.hpp"

#include "core/services/palette_runtime.hpp"
#include "tests/core/domains/db/db_fixture.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dovrel {
namespace {

namespace ddb = domains::db;
using ::testing::HasSubstr;

class BoardArms : public testing::DbFixture {
protected:
    void SetUp() override {
        testing::DbFixture::SetUp();
        auto project = ddb::create_project(db(), {.path = "/srv/p", .name = "P"});
        ASSERT_TRUE(project);
        project_ = project->id;
        workspace_ = text("SELECT id FROM Workspace");
        board_ = text("SELECT id FROM Board WHERE board_type = 'task'");
    }
    std::expected<json::value, std::string> boards(std::string_view method, const std::string& args) {
        return testing::call_arm(ddb::handle_boards_command, pool_, method, args);
    }
    std::expected<json::value, std::string> groups(std::string_view method, const std::string& args) {
        return testing::call_arm(ddb::handle_task_groups_command, pool_, method, args);
    }
    static json::value ok(std::expected<json::value, std::string> reply) {
        EXPECT_TRUE(reply) << reply.error();
        return reply.value_or(json::value("<failed>"));
    }
    std::string project_json() const { return R"("projectId":")" + project_ + R"(")"; }
    std::string board_json(const std::string& id) const { return R"("boardId":")" + id + R"(")"; }

    // A second live workspace of the project with a task board and one group.
    std::string add_workspace(std::string_view id, std::string_view last_accessed) {
        exec("INSERT INTO Workspace (id, project_id, title, path) VALUES ('" + std::string(id) + "', '" + project_ +
             "', 'W', '/srv/w')");
        exec("INSERT INTO Board (id, workspace_id, board_type, title, last_accessed, updated_at) VALUES ('b-" +
             std::string(id) + "', '" + std::string(id) + "', 'task', 'B', '" + std::string(last_accessed) +
             "', '2026-01-01 00:00:00')");
        return "b-" + std::string(id);
    }

    std::string project_, workspace_, board_;
};

TEST_F(BoardArms, GetOrCreateBoardFindsTheBoardAccessedLastAndCreatesNothing) {
    auto detail = ok(boards("getOrCreateBoard", "{" + project_json() + "}")).as_object();
    const auto& board = detail.at("board").as_object();
    EXPECT_EQ(board.at("id"), json::value(board_));
    EXPECT_EQ(board.at("projectId"), json::value(project_));
    EXPECT_EQ(board.size(), 23u);
    EXPECT_THAT(std::string(board.at("createdAt").as_string()), ::testing::EndsWith("Z"));
    EXPECT_NE(std::string(board.at("createdAt").as_string()).find('T'), std::string::npos);
    const auto& first_group = detail.at("groups").as_array().at(0).as_object();
    EXPECT_EQ(first_group.size(), 17u);
    EXPECT_EQ(first_group.at("createdAt"), "");
    EXPECT_EQ(first_group.at("updatedAt"), "");
    EXPECT_TRUE(first_group.at("tasks").as_array().empty());

    auto other = add_workspace("w2", "2000-01-01 00:00:00");
    EXPECT_EQ(ok(boards("getOrCreateBoard", "{" + project_json() + "}")).at("board").at("id"), json::value(board_));
    ok(boards("touchAccess", "{" + board_json(other) + "}"));
    exec("UPDATE Board SET last_accessed = '2000-01-01 00:00:00' WHERE id = '" + board_ + "'");
    EXPECT_EQ(ok(boards("getOrCreateBoard", "{" + project_json() + "}")).at("board").at("id"), json::value(other));

    auto before = count("SELECT COUNT(*) FROM Board");
    EXPECT_THAT(boards("getOrCreateBoard", R"({"projectId":"nope"})").error(), HasSubstr("Record not found"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board"), before);
    EXPECT_EQ(boards("getOrCreateBoard", "{}").error(), "missing required field: projectId");
}

TEST_F(BoardArms, ListBoardsCountsLiveGroupsAndTasksButNotDelegatedChildren) {
    auto second = add_workspace("w2", "2030-01-01 00:00:00");
    auto gone = add_workspace("w3", "2031-01-01 00:00:00");
    exec("UPDATE Workspace SET deleted_at = datetime('now') WHERE id = 'w3'");
    const std::string group = text("SELECT id FROM TaskGroup WHERE board_id = '" + board_ + "' AND position = 0");
    exec("INSERT INTO TaskGroup (id, board_id, title, position, deleted_at) VALUES ('gt', '" + board_ +
         "', 't', 9, datetime('now'))");
    exec("INSERT INTO Task (id, group_id, title, position, agent_status) VALUES "
         "('t1', '" + group + "', 'a', 0, 'running'), ('t2', '" + group + "', 'b', 1, 'starting'), "
         "('t3', '" + group + "', 'c', 2, 'needs_input'), ('t4', '" + group + "', 'd', 3, 'idle'), "
         "('child', '" + group + "', 'e', 4, 'running'), ('t5', 'gt', 'f', 0, 'running')");
    exec("INSERT INTO TaskAgentSession (id, task_id, agent_id) VALUES ('s1', 't1', 'claude')");
    exec("INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id) "
         "VALUES ('d1', 't1', 'child', 'claude', 's1')");
    exec("UPDATE Task SET deleted_at = datetime('now') WHERE id = 't4'");

    auto list = ok(boards("listBoards", "{" + project_json() + "}")).as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("id"), json::value(second));
    EXPECT_EQ(list[1].at("id"), json::value(board_));
    EXPECT_EQ(list[0].at("_count"), json::read(R"({"groups":0,"tasks":0,"running":0,"needsInput":0})").value());
    EXPECT_EQ(list[1].at("_count"), json::read(R"({"groups":3,"tasks":3,"running":2,"needsInput":1})").value());
    EXPECT_EQ(list[1].as_object().size(), 24u);
    (void)gone;
}

TEST_F(BoardArms, DetailListsLiveTasksInPositionOrderWithoutDelegatedChildren) {
    const std::string g0 = text("SELECT id FROM TaskGroup WHERE board_id = '" + board_ + "' AND position = 0");
    const std::string g1 = text("SELECT id FROM TaskGroup WHERE board_id = '" + board_ + "' AND position = 1");
    exec("INSERT INTO Task (id, group_id, title, position, agent_status, created_at, updated_at) VALUES "
         "('c', '" + g0 + "', 'c', 2, ' waiting ', '2025-03-01 09:15:00', '2025-03-01 09:15:00'), "
         "('a', '" + g0 + "', 'a', 0, 'idle', '2025-03-01 09:15:00', '2025-03-01 09:15:00'), "
         "('b', '" + g0 + "', 'b', 1, 'running', '2025-03-01 09:15:00', '2025-03-01 09:15:00'), "
         "('trashed', '" + g0 + "', 't', 3, 'idle', '2025-03-01 09:15:00', '2025-03-01 09:15:00'), "
         "('deleting', '" + g0 + "', 'd', 4, 'idle', '2025-03-01 09:15:00', '2025-03-01 09:15:00'), "
         "('child', '" + g1 + "', 'k', 0, 'idle', '2025-03-01 09:15:00', '2025-03-01 09:15:00'), "
         "('other', '" + g1 + "', 'o', 1, 'idle', '2025-03-01 09:15:00', '2025-03-01 09:15:00')");
    exec("UPDATE Task SET deleted_at = datetime('now') WHERE id = 'trashed'");
    exec("UPDATE Task SET deletion_state = 'deleting' WHERE id = 'deleting'");
    exec("INSERT INTO TaskAgentSession (id, task_id, agent_id) VALUES ('s1', 'a', 'claude')");
    exec("INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id) "
         "VALUES ('d1', 'a', 'child', 'claude', 's1')");

    auto detail = ok(boards("getOrCreateBoard", "{" + project_json() + "}"));
    const auto& first = detail.at("groups").at(0).at("tasks").as_array();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].at("id"), "a");
    EXPECT_EQ(first[1].at("id"), "b");
    EXPECT_EQ(first[2].at("id"), "c");
    EXPECT_EQ(first[0].as_object().size(), 53u);
    EXPECT_EQ(first[0].at("groupId"), json::value(g0));
    EXPECT_EQ(first[0].at("childTaskCount"), 1);
    EXPECT_EQ(first[2].at("agentStatus"), "needs_input");
    EXPECT_EQ(first[2].at("createdAt"), "2025-03-01T09:15:00Z");
    const auto& second = detail.at("groups").at(1).at("tasks").as_array();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].at("id"), "other");

    // A group's own record carries its tasks the same way.
    auto group = ok(groups("updateTaskGroup", "{" + board_json(board_) + R"(,"groupId":")" + g1 + R"(","title":"G"})"));
    ASSERT_EQ(group.at("tasks").as_array().size(), 1u);
    EXPECT_EQ(group.at("tasks").at(0).at("id"), "other");

    // A group under deletion is no longer part of the board.
    exec("UPDATE TaskGroup SET deletion_state = 'deleting' WHERE id = '" + g0 + "'");
    auto after = ok(boards("getOrCreateBoard", "{" + project_json() + "}"));
    EXPECT_EQ(after.at("groups").as_array().size(), 2u);
    EXPECT_EQ(after.at("groups").at(0).at("id"), json::value(g1));
}

TEST_F(BoardArms, FindAndCreateBoard) {
    EXPECT_EQ(ok(boards("findBoard", "{" + project_json() + "," + board_json(board_) + "}")).at("board").at("id"),
              json::value(board_));
    EXPECT_TRUE(ok(boards("findBoard", "{" + project_json() + R"(,"boardId":"nope"})")).is_null());

    // The workspace already has a live task board: it comes back unchanged.
    auto existing = ok(boards("createBoard", "{" + project_json() + R"(,"title":"Other"})"));
    EXPECT_EQ(existing.at("board").at("id"), json::value(board_));
    EXPECT_EQ(existing.at("board").at("title"), "Task Board");

    // Its task board in the trash: the unique index refuses a second one.
    exec("UPDATE Board SET deleted_at = datetime('now') WHERE id = '" + board_ + "'");
    auto refused = boards("createBoard", "{" + project_json() + R"(,"title":"Other"})");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("UNIQUE constraint failed"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board"), 2);

    // A workspace without one gets a new board with three untitled groups.
    exec("UPDATE Workspace SET last_accessed = '2000-01-01 00:00:00'");
    add_workspace("w2", "2000-01-01 00:00:00");
    exec("DELETE FROM Board WHERE workspace_id = 'w2'");
    exec("UPDATE Workspace SET last_accessed = '2030-01-01 00:00:00' WHERE id = 'w2'");
    auto created = ok(boards("createBoard", "{" + project_json() +
                                                R"(,"title":"New","sshHost":"h","sshUser":"u","sshRemotePath":"/r",
                                                "sshPort":"22"})"));
    const auto& board = created.at("board").as_object();
    EXPECT_EQ(board.at("workspaceId"), "w2");
    EXPECT_EQ(board.at("path"), "/srv/w");
    EXPECT_EQ(board.at("sshPort"), 22);
    EXPECT_EQ(board.at("activeView"), "workspace");
    EXPECT_THAT(std::string(board.at("systemContext").as_string()), HasSubstr("Remote host: u@h"));
    const auto& new_groups = created.at("groups").as_array();
    ASSERT_EQ(new_groups.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(new_groups[i].at("position"), i);
        EXPECT_EQ(new_groups[i].at("title"), "");
    }
    // No project has no current workspace.
    EXPECT_THAT(boards("createBoard", R"({"projectId":"nope","title":"x"})").error(), HasSubstr("Record not found"));
}

TEST_F(BoardArms, UpdateBoardChangesOnlyGivenFields) {
    const std::string ids = "{" + project_json() + "," + board_json(board_);
    EXPECT_THAT(boards("updateBoard", ids + "}").error(),
                HasSubstr("There are no changes to save. This query cannot be built"));
    EXPECT_THAT(boards("updateBoard", ids + R"(,"title":7})").error(),
                HasSubstr("There are no changes to save. This query cannot be built"));
    exec("UPDATE Board SET ssh_host = 'h', ssh_user = 'u', ssh_remote_path = '/r', updated_at = '2000-01-01 "
         "00:00:00'");
    auto port = ok(boards("updateBoard", ids + R"(,"sshPort":2200})"));
    EXPECT_EQ(port.at("board").at("sshPort"), 2200);
    EXPECT_THAT(std::string(port.at("board").at("systemContext").as_string()), HasSubstr("Remote host: u@h"));
    EXPECT_EQ(port.at("board").at("updatedAt"), "2000-01-01T00:00:00Z");

    exec("UPDATE Board SET deleted_at = '2026-01-01T10:00:00.000Z' WHERE id = '" + board_ + "'");
    auto trashed = ok(boards("updateBoard", ids + R"(,"title":"Kept","openTaskIds":"[\"t\"]"})"));
    EXPECT_EQ(trashed.at("board").at("title"), "Kept");
    EXPECT_EQ(trashed.at("board").at("openTaskIds"), "[\"t\"]");
    EXPECT_EQ(trashed.at("board").at("deletedAt"), "2026-01-01T10:00:00.000Z");

    EXPECT_THAT(boards("updateBoard", "{" + project_json() + R"(,"boardId":"nope","title":"x"})").error(),
                HasSubstr("Record not found"));
}

TEST_F(BoardArms, ActiveViewAndTouch) {
    EXPECT_EQ(ok(boards("getActiveView", "{" + board_json(board_) + "}")), "workspace");
    EXPECT_TRUE(ok(boards("setActiveView", "{" + board_json(board_) + R"(,"view":"kanban"})")).is_null());
    EXPECT_EQ(ok(boards("getActiveView", "{" + board_json(board_) + "}")), "kanban");
    EXPECT_TRUE(ok(boards("setActiveView", R"({"boardId":"nope","view":"x"})")).is_null());
    EXPECT_TRUE(ok(boards("touchAccess", R"({"boardId":"nope"})")).is_null());
    EXPECT_THAT(boards("getActiveView", R"({"boardId":"nope"})").error(), HasSubstr("Record not found"));
    EXPECT_EQ(boards("setActiveView", "{" + board_json(board_) + "}").error(), "missing required field: view");
    EXPECT_EQ(boards("mergeBoards", "{}").error(), "missing required field: projectId");

    // The shared read answers none for an unknown board; the detail's form
    // of it is the not-found error.
    auto none = ddb::load_board_tree(db(), "nope");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(ddb::load_board_detail(db(), "nope").error().message, "Record not found");
}

TEST_F(BoardArms, GroupPositionsAndUpdates) {
    exec("INSERT INTO TaskGroup (id, board_id, title, position, deleted_at) VALUES ('gt', '" + board_ +
         "', 't', 7, datetime('now'))");
    auto created = ok(groups("createTaskGroup", "{" + board_json(board_) + R"(,"title":"Next"})")).as_object();
    EXPECT_EQ(created.at("position"), 3);
    EXPECT_EQ(created.size(), 17u);

    auto empty = ok(boards("createBoard", "{" + project_json() + R"(,"title":"x"})"));
    const std::string tamber = text("SELECT id FROM Board WHERE board_type = 'tamberlowtion'");
    auto first = ok(groups("createTaskGroup", "{" + board_json(tamber) + R"(,"title":""})")).as_object();
    EXPECT_EQ(first.at("position"), 0);
    EXPECT_EQ(first.at("pipelineStatus"), "idle");
    EXPECT_EQ(first.at("autoDecideTimeout"), 60);
    EXPECT_EQ(first.at("sequential"), false);
    EXPECT_TRUE(first.at("worktreeBranch").is_null());
    EXPECT_EQ(first.at("taskGroupContext"), "");
    (void)empty;

    const std::string gid = std::string(created.at("id").as_string());
    const std::string ids = "{" + board_json(board_) + R"(,"groupId":")" + gid + R"(")";
    EXPECT_THAT(groups("updateTaskGroup", ids + R"(,"sequential":"true"})").error(),
                HasSubstr("There are no changes to save. This query cannot be built"));
    auto changed = ok(groups("updateTaskGroup", ids + R"(,"sequential":true,"worktreeBranch":"feat","autoDecideTimeout":5})"));
    EXPECT_EQ(changed.at("sequential"), true);
    EXPECT_EQ(changed.at("worktreeBranch"), "feat");
    EXPECT_EQ(changed.at("autoDecideTimeout"), 5);
    auto kept = ok(groups("updateTaskGroup", ids + R"(,"worktreeBranch":null,"title":""})"));
    EXPECT_EQ(kept.at("worktreeBranch"), "feat");
    EXPECT_EQ(kept.at("title"), "");
    EXPECT_TRUE(ok(groups("updateTaskGroup", "{" + board_json(tamber) + R"(,"groupId":")" + gid + R"(","title":"x"})"))
                    .is_null());

    // Reorder: positions stored as given; the detail follows them.
    const std::string g0 = text("SELECT id FROM TaskGroup WHERE board_id = '" + board_ + "' AND position = 0");
    auto reordered = ok(groups("reorderTaskGroups", "{" + board_json(board_) + R"(,"groups":[{"id":")" + g0 +
                                                        R"(","position":9},{"id":"other","position":0}]})"));
    const auto& list = reordered.at("groups").as_array();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.back().at("id"), json::value(g0));
    EXPECT_EQ(ok(groups("reorderTaskGroups", "{" + board_json(board_) + R"(,"groups":[]})")).at("groups").as_array().size(),
              4u);
    EXPECT_THAT(groups("reorderTaskGroups", R"({"boardId":"nope","groups":[]})").error(), HasSubstr("Record not found"));
    EXPECT_EQ(groups("deleteTaskGroup", "{}").error(), "missing required field: boardId");
}

TEST_F(BoardArms, MalformedReorderAndTheWorkspaceGuardWriteNothing) {
    const std::string snapshot_sql = "SELECT group_concat(id || ':' || title || ':' || position, ',') FROM (SELECT * "
                                     "FROM TaskGroup ORDER BY id)";
    const std::string before = text(snapshot_sql);
    const std::string g0 = text("SELECT id FROM TaskGroup WHERE position = 0");
    struct Case {
        std::string_view name;
        std::string args;
        std::string message;
    };
    testing::for_each_case<Case>(
        {
            {"missing groups", "{" + board_json(board_) + "}", "missing field `groups`"},
            {"not an array", "{" + board_json(board_) + R"(,"groups":{}})", "invalid type"},
            {"element without position", "{" + board_json(board_) + R"(,"groups":[{"id":")" + g0 + R"("}]})",
             "missing field `position`"},
            {"position of the wrong type",
             "{" + board_json(board_) + R"(,"groups":[{"id":")" + g0 + R"(","position":"1"}]})", "invalid type"},
        },
        [&](const Case& c) {
            auto reply = groups("reorderTaskGroups", c.args);
            ASSERT_FALSE(reply);
            EXPECT_THAT(reply.error(), HasSubstr("__IPC_ERR__"));
            EXPECT_THAT(reply.error(), HasSubstr(c.message));
        });

    struct Guard {
        std::string_view name;
        std::string state;
        std::string message;
    };
    testing::for_each_case<Guard>(
        {
            {"deleting", "deleting", "workspace is being deleted"},
            {"retiring", "retiring", "workspace is being deleted"},
            {"delete failed", "delete_failed", "workspace deletion failed and must be retried or restored"},
            {"retirement failed", "retirement_failed", "workspace deletion failed and must be retried or restored"},
        },
        [&](const Guard& g) {
            exec("UPDATE Workspace SET deletion_state = '" + g.state + "'");
            for (auto [method, args] : {std::pair<std::string_view, std::string>{"createTaskGroup",
                                                                                 "{" + board_json(board_) + R"(,"title":"x"})"},
                                        {"updateTaskGroup", "{" + board_json(board_) + R"(,"groupId":")" + g0 +
                                                                R"(","title":"x"})"},
                                        {"reorderTaskGroups", "{" + board_json(board_) + R"(,"groups":[{"id":")" + g0 +
                                                                  R"(","position":5}]})"}}) {
                auto reply = groups(method, args);
                ASSERT_FALSE(reply) << method;
                EXPECT_THAT(reply.error(), HasSubstr(g.message)) << method;
            }
            exec("UPDATE Workspace SET deletion_state = NULL");
        });
    EXPECT_EQ(text(snapshot_sql), before);

    // The guard also takes a workspace id.
    exec("UPDATE Workspace SET deletion_state = 'retirement_failed'");
    auto refused = ddb::ensure_workspace_not_deleting(db(), workspace_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "workspace deletion failed and must be retried or restored");
    EXPECT_TRUE(ddb::ensure_workspace_not_deleting(db(), "unknown"));
}

}  // namespace
}  // namespace dovrel

namespace dovrel {
namespace {

// Through the dispatcher on the active database: project and group writes
// refresh the palette, board writes and reads do not.
TEST(ProjectBoardDispatch, PaletteRefreshFollowsProjectAndGroupWritesOnly) {
    testing::ActiveTestDatabase active;
    namespace palette = services::palette_runtime;
    auto run = [](std::string_view command, const std::string& args) -> json::value {
        auto before = palette::refresh_counters().requested;
        auto reply = ddb::handle_db_command(command, args);
        EXPECT_TRUE(reply) << command << ": " << reply.error();
        palette::wait_for_refresh_idle();
        json::object out{{"refreshes", palette::refresh_counters().requested - before}};
        if (reply) out["reply"] = *reply;
        return out;
    };
    auto created = run("projects:create", R"({"name":"P","path":"/srv/p"})");
    EXPECT_EQ(created.at("refreshes"), 1);
    const std::string project(created.at("reply").at("id").as_string());
    auto listed = run("projects:findAll", "{}");
    EXPECT_EQ(listed.at("refreshes"), 0);
    auto board = run("boards:getOrCreateBoard", R"({"projectId":")" + project + R"("})");
    EXPECT_EQ(board.at("refreshes"), 0);
    const std::string board_id(board.at("reply").at("board").at("id").as_string());
    EXPECT_EQ(run("boards:setActiveView", R"({"boardId":")" + board_id + R"(","view":"v"})").at("refreshes"), 0);
    EXPECT_EQ(run("taskGroups:createTaskGroup", R"({"boardId":")" + board_id + R"(","title":"G"})").at("refreshes"), 1);
}

}  // namespace
}  // namespace dovrel
