// Projects, task boards and task groups as the desktop reaches them:
// `backend.invoke` domain "db" on the RPC socket, with the registry event of
// a project creation on the events socket.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

class ProjectsBoardsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(project_dir());
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        ASSERT_TRUE(daemon_->start());
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
        ASSERT_TRUE(rpc_.connect(daemon_->socket("rpc")));
        auto opened = invoke("system", "db:open",
                             json::object{{"dbPath", (dir_.path() / "dovrel_code.v1.db").string()},
                                          {"keyHex", json::text_value(key)}});
        ASSERT_TRUE(json::find(opened, "result")) << json::write(opened);
    }
    void TearDown() override {
        rpc_.close();
        if (daemon_) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait_exit(), 0);
        }
    }
    std::filesystem::path project_dir() const { return dir_.path() / "work" / "app"; }

    json::value invoke(std::string_view domain, std::string_view command, json::value args = json::object()) {
        json::object params{{"domain", json::text_value(domain)},
                            {"command", json::text_value(command)},
                            {"args", std::move(args)},
                            {"clientAuthToken", json::text_value(daemon_->client_token())}};
        auto reply = rpc_.call(
            json::object{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "backend.invoke"}, {"params", std::move(params)}},
            std::chrono::seconds(30));
        return reply ? *reply : json::value("no reply");
    }
    json::value db(std::string_view command, std::string_view args) {
        auto reply = invoke("db", command, json::read(args).value());
        const auto* result = json::find(reply, "result");
        EXPECT_NE(result, nullptr) << command << ": " << json::write(reply);
        return result ? *result : json::value("<failed>");
    }
    std::string db_failure(std::string_view command, std::string_view args) {
        auto reply = invoke("db", command, json::read(args).value());
        const auto* error = json::find(reply, "error");
        if (error == nullptr) {
            ADD_FAILURE() << command << " succeeded: " << json::write(reply);
            return {};
        }
        EXPECT_EQ(error->at("code").to_number<std::int64_t>(), -32000);
        return std::string(error->at("message").as_string());
    }

    TempDir dir_{"dovrel-e2e", "/tmp"};
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient rpc_;
    std::int64_t id_ = 0;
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
