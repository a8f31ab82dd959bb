// The `terminals` collection as the desktop reaches it: `backend.invoke`
// domain "db", command "terminals:<method>" on the RPC socket, with the
// terminal layout events arriving on the events socket after each commit.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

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

class DbTerminalsE2e : public DbDaemonTest {
protected:
    DbTerminalsE2e() : DbDaemonTest(key) {}
    void SetUp() override { start_seeded(seed_sql); }

    json::value terminals(std::string_view method, std::string_view args) {
        return db(std::string("terminals:") + std::string(method), args);
    }
    std::string failure(std::string_view method, std::string_view args) {
        return db_failure(std::string("terminals:") + std::string(method), args);
    }
    // The next event as "channel payload".
    static std::string next_event(NdjsonClient& events) {
        auto event = events.read_json(std::chrono::seconds(5));
        if (!event) return "<none>";
        return std::string(event->at("params").at("channel").as_string()) + " " +
               json::write(event->at("params").at("payload"));
    }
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
