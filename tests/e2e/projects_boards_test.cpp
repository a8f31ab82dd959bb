// Projects, task boards and task groups as the desktop reaches them:
// `backend.invoke` domain "db" on the RPC socket, with the registry event of
// a project creation and the deletion announcements on the events socket.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>


namespace dovrel::e2e {
namespace {

class ProjectsBoardsE2e : public DbDaemonTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(project_dir());
        DbDaemonTest::SetUp();
    }
    std::filesystem::path project_dir() const { return dir_.path() / "work" / "app"; }
};

TEST_F(ProjectsBoardsE2e, CreateAProjectThenWorkItsBoard) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    ASSERT_TRUE(events.send(json::object{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "backend.subscribe"},
                                         {"params", json::object{{"channel", "projectRepositoryRegistry:changed"},
                                                                 {"clientAuthToken", daemon_->client_token()}}}}));
    auto subscribed = events.read_json();
    ASSERT_TRUE(subscribed && json::find(*subscribed, "result")) << (subscribed ? json::write(*subscribed) : "");

    const std::string folder = project_dir().string();
    auto project = db("projects:create", R"({"name":"App","path":"file://)" + folder + R"("})");
    ASSERT_TRUE(project.is_object());
    EXPECT_EQ(project.as_object().size(), 26u);
    EXPECT_EQ(project.at("path"), json::value(folder));
    const std::string id(project.at("id").as_string());

    auto event = events.read_json(std::chrono::seconds(5));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("params").at("channel"), "projectRepositoryRegistry:changed");
    EXPECT_EQ(event->at("params").at("payload").at("projectId"), json::value(id));
    EXPECT_EQ(event->at("params").at("payload").at("status"), "stale");

    // The same folder again: the same project, one more workspace.
    EXPECT_EQ(db("projects:create", R"({"name":"App","path":")" + folder + R"("})").at("id"), json::value(id));
    EXPECT_EQ(db("projects:findAll", "{}").as_array().size(), 1u);
    EXPECT_EQ(db("projects:findByPath", R"({"path":")" + folder + R"("})").at("id"), json::value(id));
    EXPECT_TRUE(db("projects:update", R"({"id":"nope","name":"x"})").is_null());
    EXPECT_EQ(db_failure("projects:findOne", R"({"id":7})"), "missing required field: id");

    const std::string project_arg = R"("projectId":")" + id + R"(")";
    auto detail = db("boards:getOrCreateBoard", "{" + project_arg + "}");
    ASSERT_EQ(detail.at("groups").as_array().size(), 3u);
    const std::string board(detail.at("board").at("id").as_string());
    EXPECT_EQ(db("boards:listBoards", "{" + project_arg + "}").as_array().size(), 2u);

    const std::string board_arg = R"("boardId":")" + board + R"(")";
    auto group = db("taskGroups:createTaskGroup", "{" + board_arg + R"(,"title":"Review"})");
    EXPECT_EQ(group.at("position"), 3);
    const std::string group_id(group.at("id").as_string());
    auto reordered = db("taskGroups:reorderTaskGroups",
                        "{" + board_arg + R"(,"groups":[{"id":")" + group_id + R"(","position":-1}]})");
    EXPECT_EQ(reordered.at("groups").at(0).at("id"), json::value(group_id));
    EXPECT_EQ(db("taskGroups:updateTaskGroup", "{" + board_arg + R"(,"groupId":")" + group_id + R"(","title":"Done"})")
                  .at("title"),
              "Done");
    EXPECT_NE(db_failure("boards:updateBoard", "{" + project_arg + "," + board_arg + "}")
                  .find("There are no changes to save. This query cannot be built"),
              std::string::npos);
    EXPECT_EQ(db("boards:getActiveView", "{" + board_arg + "}"), "workspace");
}

TEST_F(ProjectsBoardsE2e, DeletionStartsTrashAndJobsAreServedAndAnnounced) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    ASSERT_TRUE(events.send(json::object{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "backend.subscribe"},
                                         {"params", json::object{{"channel", "resource:deletion-started"},
                                                                 {"clientAuthToken", daemon_->client_token()}}}}));
    auto subscribed = events.read_json();
    ASSERT_TRUE(subscribed && json::find(*subscribed, "result")) << (subscribed ? json::write(*subscribed) : "");
    auto announced = [&](std::string_view scope_type) {
        auto event = events.read_json(std::chrono::seconds(5));
        EXPECT_TRUE(event.has_value()) << scope_type;
        if (!event) return json::value();
        EXPECT_EQ(event->at("params").at("payload").at("scopeType"), json::value(scope_type));
        return event->at("params").at("payload");
    };

    auto project = db("projects:create", R"({"name":"App","path":")" + project_dir().string() + R"("})");
    const std::string id(project.at("id").as_string());
    const std::string project_arg = R"("projectId":")" + id + R"(")";
    auto detail = db("boards:getOrCreateBoard", "{" + project_arg + "}");
    const std::string board(detail.at("board").at("id").as_string());
    const std::string board_arg = R"("boardId":")" + board + R"(")";
    const std::string group(detail.at("groups").at(0).at("id").as_string());

    // A group: its job, the job's reads and retry.
    auto deleted = db("taskGroups:deleteTaskGroup", "{" + board_arg + R"(,"groupId":")" + group + R"("})");
    EXPECT_EQ(deleted.at("deletedTaskIds"), json::array());
    const json::value job = deleted.at("deletionJob");
    EXPECT_EQ(job.at("scopeType"), "task_group");
    EXPECT_EQ(announced("task_group").at("scopeId"), json::value(group));
    const std::string job_arg = R"({"jobId":")" + std::string(job.at("id").as_string()) + R"("})";
    EXPECT_EQ(db("resourceDeletion:getJob", job_arg), job);
    EXPECT_EQ(db("resourceDeletion:retryJob", job_arg).at("state"), "queued");
    EXPECT_EQ(db("resourceDeletion:listForScope", R"({"scopeType":"task_group","scopeId":")" + group + R"("})")
                  .as_array()
                  .size(),
              1u);
    EXPECT_TRUE(db("resourceDeletion:getJob", R"({"jobId":"nope"})").is_null());
    EXPECT_TRUE(db("taskEvents:taskOpened", R"({"taskId":"t","source":"tab"})").at("ok").is_bool());

    // The board: trash, listings, restore, refusals, removal for good.
    EXPECT_TRUE(db("boards:deleteBoard", "{" + project_arg + "," + board_arg + "}").is_null());
    EXPECT_EQ(announced("board").at("scopeId"), json::value(board));
    auto trash = db("boards:listTrash", "{" + project_arg + "}");
    ASSERT_EQ(trash.as_array().size(), 1u);
    EXPECT_EQ(trash.at(0).at("_count").at("groups"), 3);
    EXPECT_EQ(db("boards:listTrashGroups", "{" + board_arg + "}").at(0).at("id"), json::value(group));
    EXPECT_EQ(db("boards:restoreBoard", "{" + project_arg + "," + board_arg + "}").at("board").at("id"),
              json::value(board));
    EXPECT_NE(db_failure("boards:mergeBoards", "{" + project_arg + R"(,"sourceBoardId":")" + board +
                                                   R"(","targetBoardId":")" + board + R"("})")
                  .find("same board"),
              std::string::npos);
    EXPECT_TRUE(db("boards:deleteBoard", "{" + project_arg + "," + board_arg + "}").is_null());
    EXPECT_EQ(announced("board").at("scopeId"), json::value(board));
    EXPECT_TRUE(db("boards:permanentDeleteBoard", "{" + project_arg + "," + board_arg + "}").is_null());
    EXPECT_TRUE(db("boards:emptyTrash", "{" + project_arg + "}").is_null());
    EXPECT_EQ(db("boards:listTrash", "{" + project_arg + "}"), json::array());

    // The project: one job however often it is asked for.
    auto removed = db("projects:remove", R"({"id":")" + id + R"("})");
    EXPECT_EQ(removed.at("scopeType"), "project");
    EXPECT_EQ(removed.at("totalTargets"), 2);  // the project's and its workspace's sessions
    EXPECT_EQ(announced("project").at("scopeId"), json::value(id));
    EXPECT_EQ(db("projects:permanentDelete", R"({"id":")" + id + R"("})").at("id"), removed.at("id"));
    EXPECT_EQ(db("projects:emptyTrash", "{}"), json::array());
    EXPECT_EQ(db("projects:findAll", "{}"), json::array());
}

}  // namespace
}  // namespace dovrel::e2e
