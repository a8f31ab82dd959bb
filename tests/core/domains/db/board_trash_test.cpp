// The trash and merge methods of the `boards` collection on a real encrypted
// database: the 30-day window on the database clock, the counts of the
// trash listing, the ancestor check of a restore, removal for good with the
// terminal bindings of the tasks, and the merge's positions and refusals.

#include "core/domains/db/boards.hpp"
#include "core/domains/db/deletion_jobs.hpp"
#include "core/domains/db/project_creation.hpp"
#include "core/runtime/event_emitter.hpp"

#include "tests/core/domains/db/db_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace dovrel {
namespace {

namespace ddb = domains::db;
using ::testing::HasSubstr;

class BoardTrash : public testing::DbFixture {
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
    static json::value ok(std::expected<json::value, std::string> reply) {
        EXPECT_TRUE(reply) << reply.error();
        return reply.value_or(json::value("<failed>"));
    }
    std::string args(const std::string& board) const {
        return R"({"projectId":")" + project_ + R"(","boardId":")" + board + R"("})";
    }
    std::string project_args() const { return R"({"projectId":")" + project_ + R"("})"; }
    // A task board trashed `age` ago ("" for live), with `groups` groups of
    // one task each, in the given workspace or (a workspace holds one task
    // board) in a new live workspace "w-<id>" of the project.
    std::string add_board(const std::string& id, const std::string& age, int groups,
                          const std::string& workspace = "") {
        const std::string deleted = age.empty() ? "NULL" : "datetime('now', '-" + age + "')";
        const std::string owner = workspace.empty() ? "w-" + id : workspace;
        if (workspace.empty()) {
            exec("INSERT OR IGNORE INTO Workspace (id, project_id, title, path) VALUES ('" + owner + "', '" +
                 project_ + "', 'W', '/srv/" + owner + "')");
        }
        exec("INSERT INTO Board (id, workspace_id, board_type, title, updated_at, deleted_at) VALUES ('" + id + "', '" +
             owner + "', 'task', 'B', datetime('now'), " + deleted + ")");
        for (int i = 0; i < groups; ++i) {
            const std::string g = id + "-g" + std::to_string(i);
            exec("INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('" + g + "', '" + id + "', 'G', " +
                 std::to_string(i) + ")");
            exec("INSERT INTO Task (id, group_id, title, position) VALUES ('" + g + "-t', '" + g + "', 'T', 0)");
        }
        return id;
    }

    std::string project_, workspace_, board_;
};

TEST_F(BoardTrash, DeleteTrashesALiveBoardAndAnnouncesItOnce) {
    std::mutex mutex;
    std::vector<std::string> payloads;
    namespace emitter = runtime::event_emitter;
    const auto listener = emitter::emitter().add_listener([&](const emitter::EmittedEvent& e) {
        if (e.channel != ddb::resource_deletion_started_channel) return;
        std::lock_guard lock(mutex);
        payloads.push_back(e.payload);
    });
    add_board("b", "", 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ok(boards("deleteBoard", args("b"))), nullptr);
    EXPECT_EQ(ok(boards("deleteBoard", R"({"projectId":"other","boardId":")" + board_ + R"("})")), nullptr);
    emitter::emitter().remove_listener(listener);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = 'b' AND deleted_at IS NOT NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = '" + board_ + "' AND deleted_at IS NULL"), 1);
    // Groups and tasks stay as they were.
    EXPECT_EQ(count("SELECT COUNT(*) FROM Task WHERE id LIKE 'b-%' AND deleted_at IS NULL"), 2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(payloads, std::vector<std::string>{R"({"scopeType":"board","scopeId":"b","taskIds":["b-g0-t","b-g1-t"]})"});
}

TEST_F(BoardTrash, ListingWindowCountsAndEmptyingIgnoresTheWindow) {
    add_board("recent", "29 days", 2);
    add_board("old", "31 days", 1);
    exec("INSERT INTO Workspace (id, project_id, title, path, deleted_at) VALUES ('wg', '" + project_ +
         "', 'W', '/srv/w', datetime('now'))");
    add_board("of-gone-workspace", "1 day", 0, "wg");
    add_board("live", "", 1);
    // A trashed group and its task count too.
    exec("UPDATE TaskGroup SET deleted_at = datetime('now') WHERE id = 'recent-g1'");
    exec("UPDATE Task SET agent_status = 'running' WHERE id = 'recent-g0-t'");

    auto list = ok(boards("listTrash", project_args())).as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("id"), "of-gone-workspace");
    EXPECT_EQ(list[1].at("id"), "recent");
    EXPECT_EQ(list[1].at("_count"), json::read(R"({"groups":2,"tasks":2,"running":0,"needsInput":0})").value());
    EXPECT_EQ(list[0].at("_count"), json::read(R"({"groups":0,"tasks":0,"running":0,"needsInput":0})").value());

    exec("INSERT INTO AgentConversationSurface (id, surface_kind, surface_id, provider, conversation_id) VALUES "
         "('s1', 'taskTerminal', 'old-g0-t', 'claude', 'c1'), ('s2', 'taskTerminal', 'live-g0-t', 'claude', 'c2')");
    EXPECT_EQ(ok(boards("emptyTrash", project_args())), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE deleted_at IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = 'live'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TaskGroup WHERE board_id IN ('recent', 'old')"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Task WHERE id LIKE 'recent-%' OR id LIKE 'old-%'"), 0);
    EXPECT_EQ(text("SELECT group_concat(id) FROM AgentConversationSurface"), "s2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM Task WHERE id = 'live-g0-t'"), 1);
}

TEST_F(BoardTrash, TrashGroupsListDeletingGroupsFirstWithTheirDeletedTasks) {
    add_board("b", "1 day", 3);
    exec("UPDATE TaskGroup SET deleted_at = datetime('now', '-2 days') WHERE id = 'b-g0'");
    exec("UPDATE TaskGroup SET deletion_state = 'delete_failed', deletion_requested_at = datetime('now') "
         "WHERE id = 'b-g1'");
    exec("UPDATE Task SET deleted_at = datetime('now') WHERE id = 'b-g0-t'");
    auto groups = ok(boards("listTrashGroups", R"({"boardId":"b"})")).as_array();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].at("id"), "b-g1");
    EXPECT_EQ(groups[1].at("id"), "b-g0");
    // A group being deleted shows its untrashed tasks; a trashed one its trashed tasks.
    ASSERT_EQ(groups[0].at("tasks").as_array().size(), 1u);
    EXPECT_EQ(groups[0].at("tasks").at(0).at("id"), "b-g1-t");
    EXPECT_EQ(groups[1].at("tasks").at(0).at("groupId"), "b-g0");
    EXPECT_TRUE(ok(boards("listTrashGroups", R"({"boardId":"none"})")).as_array().empty());
}

TEST_F(BoardTrash, RestoreChecksAncestorsAndAnswersNullForALiveBoard) {
    add_board("t", "1 day", 1);
    EXPECT_EQ(ok(boards("restoreBoard", args(board_))), nullptr);

    for (std::string_view ancestor :
         {"UPDATE Project SET deletion_state = 'deleting'", "UPDATE Workspace SET deleted_at = datetime('now')"}) {
        exec(ancestor);
        auto refused = boards("restoreBoard", args("t"));
        ASSERT_FALSE(refused) << ancestor;
        EXPECT_THAT(refused.error(), HasSubstr("board t cannot be restored while an ancestor is unavailable"));
        EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = 't' AND deleted_at IS NOT NULL"), 1);
        exec("UPDATE Project SET deletion_state = NULL");
        exec("UPDATE Workspace SET deleted_at = NULL");
    }
    auto restored = ok(boards("restoreBoard", args("t")));
    EXPECT_EQ(restored.at("board").at("id"), "t");
    EXPECT_EQ(restored.at("groups").as_array().size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = 't' AND deleted_at IS NULL"), 1);
}

TEST_F(BoardTrash, PermanentDeleteOnlyTouchesATrashedBoardOfTheProject) {
    add_board("t", "1 day", 2);
    exec("DELETE FROM Task WHERE id LIKE 't-%'");
    EXPECT_EQ(ok(boards("permanentDeleteBoard", args(board_))), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = '" + board_ + "'"), 1);
    EXPECT_EQ(ok(boards("permanentDeleteBoard", R"({"projectId":"other","boardId":"t"})")), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = 't'"), 1);
    EXPECT_EQ(ok(boards("permanentDeleteBoard", args("t"))), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = 't'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TaskGroup WHERE board_id = 't'"), 0);
    EXPECT_EQ(boards("permanentDeleteBoard", R"({"projectId":"p"})").error(), "missing required field: boardId");
}

TEST_F(BoardTrash, MergeAppendsLiveGroupsInOrderAndTrashesTheSource) {
    struct Case {
        std::string_view name;
        int target_groups;
        std::vector<std::int64_t> positions;
    };
    testing::for_each_case<Case>({{"after position 4", 5, {5, 6, 7}}, {"into an empty target", 0, {0, 1, 2}}},
                                 [&](const Case& c) {
                                     exec("DELETE FROM Board WHERE id IN ('src', 'dst')");
                                     add_board("src", "", 4);
                                     add_board("dst", "", c.target_groups);
                                     // A trashed source group stays behind.
                                     exec("UPDATE TaskGroup SET deleted_at = datetime('now'), position = 1 "
                                          "WHERE id = 'src-g3'");
                                     exec("UPDATE TaskGroup SET position = 2 WHERE id = 'src-g0'");
                                     exec("UPDATE TaskGroup SET position = 0 WHERE id = 'src-g2'");
                                     auto detail = ok(boards("mergeBoards", R"({"projectId":")" + project_ +
                                                                                R"(","sourceBoardId":"src","targetBoardId":"dst"})"));
                                     EXPECT_EQ(detail.at("board").at("id"), "dst");
                                     auto moved = text("SELECT group_concat(id || '@' || position) FROM (SELECT * FROM "
                                                       "TaskGroup WHERE id LIKE 'src-%' AND board_id = 'dst' ORDER BY "
                                                       "position)");
                                     EXPECT_EQ(moved, "src-g2@" + std::to_string(c.positions[0]) + ",src-g1@" +
                                                          std::to_string(c.positions[1]) + ",src-g0@" +
                                                          std::to_string(c.positions[2]));
                                     EXPECT_EQ(text("SELECT board_id FROM TaskGroup WHERE id = 'src-g3'"), "src");
                                     EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = 'src' AND deleted_at IS "
                                                     "NOT NULL"),
                                               1);
                                 });
}

TEST_F(BoardTrash, MergeRefusalsChangeNothing) {
    add_board("src", "", 2);
    add_board("gone", "1 day", 0);
    const std::string snapshot = "SELECT group_concat(id || board_id || position) FROM TaskGroup";
    const std::string before = text(snapshot);
    auto merge = [&](std::string_view source, std::string_view target) {
        return boards("mergeBoards", R"({"projectId":")" + project_ + R"(","sourceBoardId":")" + std::string(source) +
                                         R"(","targetBoardId":")" + std::string(target) + R"("})");
    };
    EXPECT_THAT(merge("src", "src").error(), HasSubstr("same board"));
    EXPECT_THAT(merge("src", "gone").error(), HasSubstr("Record not found"));
    EXPECT_THAT(merge("missing", board_).error(), HasSubstr("Record not found"));
    EXPECT_EQ(text(snapshot), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE id = 'src' AND deleted_at IS NULL"), 1);
    EXPECT_EQ(boards("mergeBoards", R"({"projectId":"p","sourceBoardId":"a"})").error(),
              "missing required field: targetBoardId");
}

}  // namespace
}  // namespace dovrel
