// Projects, task boards and task groups as the desktop reaches them:
// `backend.invoke` domain "db" on the RPC socket, with the registry event of
// a project creation on the events socket.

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

}  // namespace
}  // namespace dovrel::e2e
