// The `tasks` collection as the desktop reaches it: `backend.invoke` domain
// "db", command "tasks:<method>" on the RPC socket, with the task events
// arriving on the events socket.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"
#include "core/sqlite/connection.hpp"

#include <gtest/gtest.h>

#include <signal.h>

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

class DbTasksE2e : public ::testing::Test {
protected:
    void SetUp() override {
        start();
        auto created = invoke("system", "db:open",
                              json::object{{"dbPath", db_path().string()}, {"keyHex", json::text_value(key)}});
        ASSERT_TRUE(json::find(created, "result")) << json::write(created);
        stop();
        auto raw = sqlite::parse_key_hex(key);
        ASSERT_TRUE(raw);
        auto c = sqlite::Connection::open(db_path(), *raw);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec(seed_sql)) << c->last_error_message();
        c = sqlite::Connection();
        start();
    }
    void TearDown() override { stop(); }

    void start() {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        DaemonOptions options;
        options.env["DOVREL_DESKTOP_IS_PACKAGED"] = "1";
        options.env["DOVREL_CORE_DAEMON_DB_PATH"] = db_path().string();
        options.env["DOVREL_CORE_DAEMON_DB_KEY_HEX"] = std::string(key);
        ASSERT_TRUE(daemon_->start(options));
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
        ASSERT_TRUE(rpc_.connect(daemon_->socket("rpc")));
    }
    void stop() {
        if (!daemon_) return;
        rpc_.close();
        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait_exit(), 0);
        daemon_.reset();
    }
    std::filesystem::path db_path() const { return dir_.path() / "dovrel_code.v1.db"; }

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
    json::value tasks(std::string_view method, std::string_view args) {
        auto reply = invoke("db", std::string("tasks:") + std::string(method), *json::read(args));
        const auto* result = json::find(reply, "result");
        EXPECT_TRUE(result) << method << ": " << json::write(reply);
        return result ? *result : json::value("failed");
    }
    std::string failure(std::string_view method, std::string_view args) {
        auto reply = invoke("db", std::string("tasks:") + std::string(method), *json::read(args));
        const auto* error = json::find(reply, "error");
        if (error == nullptr) {
            ADD_FAILURE() << json::write(reply);
            return {};
        }
        EXPECT_EQ(error->at("code").to_number<std::int64_t>(), -32000);
        return std::string(error->at("message").as_string());
    }
    void subscribe(NdjsonClient& events, std::string_view channel) {
        ASSERT_TRUE(events.send(json::object{
            {"jsonrpc", "2.0"},
            {"id", ++id_},
            {"method", "backend.subscribe"},
            {"params", json::object{{"channel", json::text_value(channel)},
                                    {"clientAuthToken", json::text_value(daemon_->client_token())}}}}));
        auto answer = events.read_json();
        ASSERT_TRUE(answer && json::find(*answer, "result")) << (answer ? json::write(*answer) : "none");
    }

    TempDir dir_{"dovrel-e2e", "/tmp"};
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient rpc_;
    std::int64_t id_ = 0;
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
