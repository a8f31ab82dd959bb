// The `tasks` collection as the desktop reaches it: `backend.invoke` domain
// "db", command "tasks:<method>" on the RPC socket, with the task events
// arriving on the events socket.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>


namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "5a6b6c6d6e6f70717273747576777879808182838485868788898a8b8c8d8e8f";

constexpr std::string_view seed_sql = R"(
    INSERT INTO Project (id, name, path) VALUES ('P', 'One', '/p');
    INSERT INTO Workspace (id, project_id, title) VALUES ('W', 'P', 'Main');
    INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('B', 'W', 'task', 'Tasks', CURRENT_TIMESTAMP);
    INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G', 'B', 'Todo', 0), ('G2', 'B', 'Done', 1);
    INSERT INTO TaskGroup (id, board_id, title, position, deleted_at) VALUES ('GX', 'B', 'Old', 2, CURRENT_TIMESTAMP);
)";

class DbTasksE2e : public DbDaemonTest {
protected:
    DbTasksE2e() : DbDaemonTest(key) {}
    void SetUp() override { start_seeded(seed_sql); }
    json::value tasks(std::string_view method, std::string_view args) {
        return db(std::string("tasks:") + std::string(method), args);
    }
    std::string failure(std::string_view method, std::string_view args) {
        return db_failure(std::string("tasks:") + std::string(method), args);
    }
};

TEST_F(DbTasksE2e, CreateReadUpdateAndMoveOverTheSocket) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "task:created");
    subscribe(events, "task:updated");

    const json::value created = tasks("create", R"({"workspaceId":"W","groupId":"G","title":"A"})");
    EXPECT_EQ(created.at("position"), 0);
    EXPECT_EQ(created.at("agent_status"), "idle");
    EXPECT_EQ(created.at("worktree_state"), "unmanaged");
    auto event = events.read_json();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("params").at("channel"), "task:created");
    EXPECT_EQ(event->at("params").at("payload"), (json::object{{"task", created}}));

    const std::string id(created.at("id").as_string());
    const json::value found = tasks("findOne", json::write(json::object{{"taskId", json::text_value(id)}}));
    EXPECT_EQ(found.as_object().size(), 53u);
    EXPECT_EQ(found.at("groupId"), "G");
    EXPECT_FALSE(found.as_object().contains("environmentId"));
    EXPECT_EQ(tasks("findOne", R"({"taskId":""})"), nullptr);
    EXPECT_EQ(failure("findOne", R"({"taskId":7})"), "missing required field: taskId");
    EXPECT_NE(failure("create", R"({"workspaceId":"W","groupId":"GX","title":"A"})")
                  .find("task group GX is deleted or being deleted"),
              std::string::npos);

    const json::value updated = tasks("update", json::write(json::object{{"taskId", json::text_value(id)}, {"title", "B"}}));
    EXPECT_EQ(updated.at("title"), "B");
    event = events.read_json();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("params").at("channel"), "task:updated");
    EXPECT_EQ(event->at("params").at("payload").at("workspaceId"), "W");
    EXPECT_EQ(event->at("params").at("payload").at("updates"), updated);

    // A waiting agent of a task nobody looked at since lands in the inbox once.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tasks("updateStatus", json::write(json::object{{"taskId", json::text_value(id)},
                                                                 {"status", "waiting"},
                                                                 {"statusUpdatedAt", "2099-01-01T00:00:00Z"}})),
                  nullptr);
    }
    EXPECT_EQ(tasks("findOne", json::write(json::object{{"taskId", json::text_value(id)}})).at("agentStatus"),
              "needs_input");
    auto inbox = invoke("db", "taskInbox:list", nullptr);
    ASSERT_TRUE(json::find(inbox, "result")) << json::write(inbox);
    EXPECT_EQ(inbox.at("result").at("counts").at("needsInput"), 1);

    const json::value moved =
        tasks("moveTask", json::write(json::object{{"taskId", json::text_value(id)}, {"groupId", "G2"}, {"position", 0}}));
    EXPECT_EQ(moved.at("groupId"), "G2");
    EXPECT_EQ(failure("moveTask", R"({"taskId":"x","groupId":"G","position":"3"})"), "missing required field: position");
    EXPECT_EQ(tasks("listByGroup", R"({"groupId":"G2"})").as_array().size(), 1u);
    EXPECT_EQ(tasks("findWorkspaceContext", json::write(json::object{{"taskId", json::text_value(id)}})),
              (json::object{{"taskId", json::text_value(id)}, {"workspaceId", "W"}, {"projectId", "P"}}));
}

}  // namespace
}  // namespace dovrel::e2e

namespace dovrel::e2e {
namespace {

TEST_F(DbTasksE2e, PromptQueueSettingsAndSearchOverTheSocket) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "task:queue:updated");
    const std::string id(tasks("create", R"({"workspaceId":"W","groupId":"G","title":"Queue holder"})").at("id").as_string());

    // The first prompt starts the task's run.
    const json::value item = tasks("queueAdd", json::write(json::object{{"taskId", json::text_value(id)}, {"text", "next"}}));
    EXPECT_EQ(item.as_object().size(), 7u);
    EXPECT_EQ(item.at("position"), 0);
    EXPECT_FALSE(item.at("taskAgentSessionId").is_null());
    auto event = events.read_json();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("params").at("channel"), "task:queue:updated");
    EXPECT_EQ(event->at("params").at("payload").at("promptQueueCount"), 1);
    EXPECT_EQ(event->at("params").at("payload").at("reason"), "queue_changed");
    EXPECT_NE(failure("queueReorder", json::write(json::object{{"taskId", json::text_value(id)},
                                                               {"orderedIds", json::array{item.at("id"), item.at("id")}}}))
                  .find("Refresh the queue and try again."),
              std::string::npos);

    const json::value settings = tasks("settingsGet", "{}");
    EXPECT_EQ(settings.as_object().size(), 9u);
    EXPECT_EQ(settings.at("hiddenQuickActions"), "[]");

    const json::value found = tasks("search", R"({"currentProjectId":"P","currentWorkspaceId":"W","query":"holder"})");
    ASSERT_EQ(found.as_array().size(), 1u);
    EXPECT_EQ(found.as_array()[0].at("taskId"), json::text_value(id));
    EXPECT_EQ(tasks("search", R"({"currentProjectId":"P","currentWorkspaceId":"W","query":" "})"), json::array());
}

}  // namespace
}  // namespace dovrel::e2e

namespace dovrel::e2e {
namespace {

TEST_F(DbTasksE2e, DeleteStartsADurableDeletionAndTheTrashListsTheTask) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "resource:deletion-started");
    const std::string id(tasks("create", R"({"workspaceId":"W","groupId":"G","title":"Doomed"})").at("id").as_string());
    const json::value reply = tasks("delete", json::write(json::object{{"taskId", json::text_value(id)}}));
    EXPECT_EQ(reply.at("deletedTaskIds"), (json::array{json::text_value(id)}));
    EXPECT_EQ(reply.at("deletionJob").as_object().size(), 15u);
    EXPECT_EQ(reply.at("deletionJob").at("scopeType"), "task");
    auto event = events.read_json();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("params").at("channel"), "resource:deletion-started");
    EXPECT_EQ(event->at("params").at("payload").at("scopeId"), json::text_value(id));

    const json::value trash = tasks("listTrash", R"({"workspaceId":"B"})");
    ASSERT_EQ(trash.as_array().size(), 1u);
    EXPECT_EQ(trash.as_array()[0].at("id"), json::text_value(id));
    EXPECT_EQ(tasks("purgeExpiredTrash", "{}"), nullptr);
    EXPECT_EQ(failure("restore", R"({"workspaceId":"B"})"), "missing required field: taskId");
}

}  // namespace
}  // namespace dovrel::e2e
