// The `terminals` collection as the desktop reaches it: `backend.invoke`
// domain "db", command "terminals:<method>" on the RPC socket, with the
// terminal layout events arriving on the events socket after each commit.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"
#include "core/sqlite/connection.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "6c6d6e6f70717273747576777879808182838485868788898a8b8c8d8e8f9091";

constexpr std::string_view seed_sql = R"(
    INSERT INTO Project (id, name, path) VALUES ('P', 'One', '/p');
    INSERT INTO Workspace (id, project_id, title, path) VALUES ('W', 'P', 'Main', '/w');
    INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('B', 'W', 'task', 'Tasks', CURRENT_TIMESTAMP);
    INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G', 'B', 'Todo', 0);
    INSERT INTO Task (id, group_id, title, position) VALUES ('T', 'G', 'A', 0);
)";

class DbTerminalsE2e : public ::testing::Test {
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
    json::value terminals(std::string_view method, std::string_view args) {
        auto reply = invoke("db", std::string("terminals:") + std::string(method), *json::read(args));
        const auto* result = json::find(reply, "result");
        EXPECT_TRUE(result) << method << ": " << json::write(reply);
        return result ? *result : json::value("failed");
    }
    std::string failure(std::string_view method, std::string_view args) {
        auto reply = invoke("db", std::string("terminals:") + std::string(method), *json::read(args));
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
    // The next event as "channel payload".
    static std::string next_event(NdjsonClient& events) {
        auto event = events.read_json(std::chrono::seconds(5));
        if (!event) return "<none>";
        return std::string(event->at("params").at("channel").as_string()) + " " +
               json::write(event->at("params").at("payload"));
    }

    TempDir dir_{"dovrel-e2e", "/tmp"};
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient rpc_;
    std::int64_t id_ = 0;
};

TEST_F(DbTerminalsE2e, TheLayoutAndItsEventsOverTheSockets) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "terminal:groupMutated");
    subscribe(events, "terminal:residentInstanceDeleted");

    auto group = terminals("upsertWorkspaceGroup", R"({"workspaceId":"W","group":{"id":"G1","name":"Main",
        "splitFractions":"[0.5,0.5]","instances":[{"id":"a","instanceId":1,"startupCommand":"claude"},
        {"id":"b","instanceId":2}]}})");
    EXPECT_EQ(group.at("instances").as_array().size(), 2u);
    EXPECT_EQ(next_event(events), R"(terminal:groupMutated {"groupId":"G1"})");

    // A refused sync changes nothing and sends nothing; the next one swaps
    // two numbers and drops a terminal, announced in order after the commit.
    EXPECT_NE(failure("syncGroupInstances", R"({"groupId":"G1","instances":[{"id":"","instanceId":1},
        {"id":"x","instanceId":1}]})")
                  .find("terminal instance layout ids must be unique within a group"),
              std::string::npos);
    terminals("syncGroupInstances", R"({"groupId":"G1","instances":[{"id":"a","instanceId":3,"startupCommand":"claude"},
        {"id":"c","instanceId":1}]})");
    const std::string deleted = next_event(events);
    EXPECT_TRUE(deleted.starts_with("terminal:residentInstanceDeleted ")) << deleted;
    EXPECT_NE(deleted.find(R"("terminalInstanceId":"b")"), std::string::npos) << deleted;
    EXPECT_EQ(next_event(events), R"(terminal:groupMutated {"groupId":"G1"})");

    EXPECT_TRUE(terminals("setWorkspaceActiveGroup", R"({"workspaceId":"W","groupId":"G1"})").is_null());
    EXPECT_EQ(terminals("getWorkspaceActiveGroup", R"({"workspaceId":"W"})"), "G1");
    terminals("updateGroupName", R"({"groupId":"G1","name":"Renamed"})");
    terminals("updateGroupLayout", R"({"groupId":"G1","splitFractions":[1]})");
    terminals("updateGroupDefaultLaunchAction", R"({"groupId":"G1","defaultLaunchAction":"claude"})");
    terminals("reorderGroups", R"({"groupIds":["G1"]})");
    terminals("updateInstanceLabel", R"({"groupId":"G1","instanceId":3,"label":"agent"})");
    terminals("updateInstanceAutoRun", R"({"groupId":"G1","instanceId":3,"autoRun":true})");
    EXPECT_EQ(next_event(events), R"(terminal:groupMutated {"groupId":"G1"})");
    terminals("updateInstanceStartupCommand", R"({"groupId":"G1","instanceId":3,"startupCommand":"claude --x"})");
    EXPECT_EQ(next_event(events), R"(terminal:groupMutated {"groupId":"G1"})");
    auto listed = terminals("listWorkspaceGroups", R"({"workspaceId":"W"})");
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(listed.at(0).at("name"), "Renamed");
    EXPECT_EQ(listed.at(0).at("splitFractions"), "[1]");
    EXPECT_EQ(listed.at(0).at("defaultLaunchAction"), "claude");
    EXPECT_EQ(listed.at(0).at("instances").at(1).at("label"), "agent");

    terminals("appendInstanceCommandLog", R"({"groupId":"G1","instanceId":1,"commandText":" ls ","commandCwd":"/w"})");
    EXPECT_EQ(terminals("getInstanceLatestCommand", R"({"groupId":"G1","instanceId":1})"),
              *json::read(R"({"commandText":"ls","commandCwd":"/w"})"));
    EXPECT_EQ(terminals("getInstanceLaunchCommands", R"({"groupId":"G1","instanceId":3})"),
              *json::read(R"(["claude --x"])"));
    auto candidates = terminals("listStartupLaunchCandidates", "{}");
    ASSERT_EQ(candidates.as_array().size(), 1u);
    EXPECT_EQ(candidates.at(0).at("cwd"), "/w");

    EXPECT_EQ(failure("updateInstanceLabel", R"({"groupId":"G1","instanceId":"3"})"), "missing required field: instanceId");
    EXPECT_EQ(failure("nope", "{}"), "unclassified db command: terminals:nope");

    terminals("upsertProjectGroup", R"({"projectId":"P","group":{"id":"PG","name":"p","instances":[]}})");
    EXPECT_EQ(next_event(events), R"(terminal:groupMutated {"groupId":"PG"})");
    EXPECT_EQ(terminals("listProjectGroups", R"({"projectId":"P"})").as_array().size(), 1u);
    terminals("setProjectActiveGroup", R"({"projectId":"P","groupId":"PG"})");
    EXPECT_EQ(terminals("getProjectActiveGroup", R"({"projectId":"P"})"), "PG");
    terminals("deleteProjectGroup", R"({"projectId":"P","groupId":"PG"})");
    terminals("deleteWorkspaceGroup", R"({"workspaceId":"W","groupId":"G1"})");
    EXPECT_TRUE(next_event(events).starts_with("terminal:residentInstanceDeleted"));
    EXPECT_TRUE(next_event(events).starts_with("terminal:residentInstanceDeleted"));
}

TEST_F(DbTerminalsE2e, QuickCommandsAndPinsOverTheSocket) {
    auto created = terminals("createQuickCommand",
                             R"({"contextKind":"project","contextId":"P","scopeLabel":"Build","label":"make",
                                 "command":"make"})");
    const std::string id(created.at("id").as_string());
    EXPECT_EQ(terminals("updateQuickCommand", R"({"id":")" + id + R"(","contextKind":"general","scopeLabel":"B",
                                                  "label":"m","command":"make all"})")
                  .at("contextId"),
              nullptr);
    EXPECT_EQ(terminals("listQuickCommands", "{}").as_array().size(), 1u);
    EXPECT_TRUE(terminals("deleteQuickCommand", R"({"id":")" + id + R"("})").is_null());
    EXPECT_NE(failure("createQuickCommand", R"({"contextKind":"team","scopeLabel":"a","label":"b","command":"c"})")
                  .find("invalid quick command context_kind"),
              std::string::npos);

    auto pin = terminals("upsertPinned", R"({"taskId":"T","workspaceId":"W","projectId":"P","title":"t",
                                             "agentId":"claude","conversationId":"c-1"})");
    EXPECT_EQ(pin.at("conversationId"), "c-1");
    EXPECT_EQ(terminals("listPinned", R"({"projectId":"P"})").as_array().size(), 1u);
    EXPECT_TRUE(terminals("deletePinned", R"({"taskId":"T"})").is_null());
}

}  // namespace
}  // namespace dovrel::e2e
