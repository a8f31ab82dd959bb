// The task-facing terminal methods through the daemon's terminal socket, on
// a daemon with its database: open tabs and visibility, launch requests,
// status intents, subtree termination, agent runtime sessions and the agent
// switch requests.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"
#include "core/sqlite/connection.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "5a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70717273747576777879";

constexpr std::string_view seed_sql = R"(
    INSERT INTO Project (id, name, path) VALUES ('P', 'One', '/p');
    INSERT INTO Workspace (id, project_id, title, path) VALUES ('W', 'P', 'Main', '/w');
    INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('B', 'W', 'task', 'Tasks', CURRENT_TIMESTAMP);
    INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G', 'B', 'Todo', 0);
    INSERT INTO Task (id, group_id, title, position, agent_status) VALUES ('T', 'G', 'Root', 0, 'running');
    INSERT INTO Task (id, group_id, title, position, agent_status) VALUES ('C1', 'G', 'Child', 1, 'running');
    INSERT INTO Task (id, group_id, title, position, agent_status) VALUES ('C2', 'G', 'Grandchild', 2, 'completed');
    INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id, created_at)
        VALUES ('d1', 'T', 'C1', 'claude', 's', '2025-01-01 00:00:01'),
               ('d2', 'C1', 'C2', 'claude', 's', '2025-01-01 00:00:02');
    INSERT INTO TaskInboxNotification (task_id, inbox_kind, status_updated_at) VALUES ('T', 'needsInput', '2025-01-01T00:00:00Z');
)";

class TerminalTaskE2e : public DbDaemonTest {
protected:
    TerminalTaskE2e() : DbDaemonTest(key) {}
    void SetUp() override {
        start_seeded(seed_sql);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(term_.connect(daemon_->socket("terminal")));
    }

    json::value call(std::string method, json::object p = {}) {
        p["clientAuthToken"] = daemon_->client_token();
        json::object req{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(p)}};
        auto reply = term_.call(req, std::chrono::seconds(20));
        return reply ? *reply : json::value("no reply");
    }
    json::value result(std::string method, json::object p = {}) {
        auto reply = call(method, std::move(p));
        const auto* r = json::find(reply, "result");
        if (!r) {
            ADD_FAILURE() << method << ": " << json::write(reply);
            return nullptr;
        }
        return *r;
    }
    std::string error(std::string method, json::object p = {}) {
        auto reply = call(method, std::move(p));
        const auto* e = json::find(reply, "error");
        if (!e) return "no error: " + json::write(reply);
        return std::to_string(e->at("code").to_number<int>()) + " " + std::string(e->at("message").as_string());
    }
    std::string query(std::string_view sql) {
        auto raw = sqlite::parse_key_hex(database_key());
        auto c = sqlite::Connection::open(db_path(), *raw);
        if (!c) return "<no connection>";
        auto s = c->prepare(sql);
        if (!s) return "<" + s.error().message + ">";
        auto row = s->step();
        if (!row || !*row) return "<no row>";
        return s->column_is_null(0) ? "NULL" : s->column_text(0);
    }
    // A shell session that names the task; its id.
    std::string start_task_session(std::string_view task_id, std::optional<std::string_view> agent = std::nullopt) {
        json::object meta{{"taskId", json::text_value(task_id)}, {"workspaceId", "W"}, {"projectId", "P"}};
        json::object p{{"cols", 80},
                       {"rows", 24},
                       {"meta", meta},
                       {"directExec", json::object{{"command", "/bin/sh"}, {"args", json::array{"-c", "sleep 60"}}}}};
        if (agent) p["sessionProfile"] = json::object{{"sessionType", json::text_value(*agent)}};
        auto r = result("terminal.start", std::move(p));
        return r.is_string() ? std::string(r.as_string()) : std::string();
    }
    // The next payload of `channel` on `events` (answers and other channels skipped).
    static std::optional<json::value> next_payload(NdjsonClient& events, std::string_view channel) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = events.read_json(std::chrono::seconds(5));
            if (!line) continue;
            const auto* params = json::find(*line, "params");
            if (!params || !json::find(*params, "channel")) continue;
            if (params->at("channel").as_string() == channel) return params->at("payload");
        }
        return std::nullopt;
    }

    // The JSON text as the daemon writes it (members sorted).
    static std::string canonical(std::string_view text) {
        auto v = json::read(text);
        return v ? json::write_sorted(*v) : "<invalid " + std::string(text) + ">";
    }

    NdjsonClient term_;
};

TEST_F(TerminalTaskE2e, OpeningAndClosingTabsKeepsTheOpenListAndClearsTheInbox) {
    const json::object open{{"taskId", "T"}, {"source", "tab"}, {"visibilityLeaseId", ""}};
    EXPECT_EQ(json::write(result("terminal.taskOpened", open)), R"({"ok":true})");
    EXPECT_EQ(json::write(result("terminal.taskOpened", open)), R"({"ok":true})");
    EXPECT_EQ(query("SELECT open_task_ids FROM Workspace WHERE id = 'W'"), R"(["T"])");
    EXPECT_EQ(query("SELECT COUNT(*) FROM TaskInboxNotification"), "0");
    EXPECT_EQ(query("SELECT handled_reason FROM TaskInboxReceipt WHERE task_id = 'T'"), "opened_workspace");
    EXPECT_NE(query("SELECT last_accessed FROM Task WHERE id = 'T'"), "NULL");

    // Concurrent openings of two tasks of one workspace both stay.
    NdjsonClient other;
    ASSERT_TRUE(other.connect(daemon_->socket("terminal")));
    std::thread second([&] {
        json::object req{{"jsonrpc", "2.0"}, {"id", 1000}, {"method", "terminal.taskOpened"},
                         {"params", json::object{{"taskId", "C1"}, {"source", "tab"}, {"visibilityLeaseId", "v"},
                                                 {"clientAuthToken", json::text_value(daemon_->client_token())}}}};
        (void)other.call(req, std::chrono::seconds(20));
    });
    result("terminal.taskOpened", json::object{{"taskId", "C2"}, {"source", "tab"}, {"visibilityLeaseId", "v"}});
    second.join();
    auto list = json::read(query("SELECT open_task_ids FROM Workspace WHERE id = 'W'"));
    ASSERT_TRUE(list && list->is_array());
    EXPECT_EQ(list->as_array().size(), 3u);

    for (std::string_view id : {"T", "C1", "C2"}) {
        result("terminal.taskClosed", json::object{{"taskId", json::text_value(id)}, {"source", "tab"},
                                                   {"visibilityLeaseId", "v"}});
    }
    EXPECT_EQ(query("SELECT open_task_ids FROM Workspace WHERE id = 'W'"), "NULL");

    EXPECT_EQ(error("terminal.taskVisibilityLease", {{"taskId", " "}, {"visibilityLeaseId", "v"}, {"action", "renew"}}),
              "-32001 task visibility lease requires taskId and visibilityLeaseId");
    EXPECT_NE(error("terminal.taskVisibilityLease", {{"taskId", "T"}, {"visibilityLeaseId", "v"}, {"action", "pause"}})
                  .find("unknown variant `pause`"),
              std::string::npos);
    EXPECT_EQ(json::write(result("terminal.taskVisibilityLease",
                                 {{"taskId", "T"}, {"visibilityLeaseId", "v"}, {"action", "release"}})),
              R"({"ok":true})");
}

TEST_F(TerminalTaskE2e, LaunchAndSwitchRequestsValidateFirstAndNameTheMissingEngine) {
    struct Case {
        std::string method;
        json::object params;
        std::string error;
    };
    const std::string disconnected = "-32001 actor call disconnected for task-runtime.";
    const std::vector<Case> cases{
        {"terminal.promoteTaskLaunch", {{"taskId", "  "}}, "-32001 taskId is required"},
        {"terminal.promoteTaskLaunch", {{"taskId", "T"}},
         disconnected + "promote_task_launch_for_user: actor queue disconnected"},
        {"terminal.notifyTaskLaunchRendererReady", {{"wakeSource", "boot"}}, "-32001 invalid task launch wake source"},
        {"terminal.notifyTaskLaunchRendererReady", {{"wakeSource", "daemon_recovery"}},
         disconnected + "wake_terminal_start_coordinator: actor queue disconnected"},
        {"terminal.listTaskLaunchJobs", {}, disconnected + "list_task_launch_jobs: actor queue disconnected"},
        {"terminal.getTaskRestoreRegistrySnapshot", {},
         disconnected + "get_task_restore_registry_snapshot: actor queue disconnected"},
        {"terminal.createTaskAndStart", {{"groupId", "G"}, {"title", "x"}, {"submissionId", "s"}},
         "-32001 missing field `coreTaskSpecJson`"},
        {"terminal.startTaskAgentSwitch",
         {{"submissionId", "s"}, {"workspaceId", "W"}, {"taskId", "T"}, {"targetProvider", "codex"},
          {"handoffMode", "recent_context"}},
         "-32001 missing field `sourceDraftPresent`"},
        {"terminal.startTaskAgentSwitch",
         {{"submissionId", "s"}, {"workspaceId", "W"}, {"taskId", "T"}, {"targetProvider", "codex"},
          {"handoffMode", "recent_context"}, {"sourceDraftPresent", false}},
         "-32001 task agent switch engine is unavailable"},
        {"terminal.resumeTaskAgentSwitch",
         {{"workspaceId", "W"}, {"jobId", "j"}, {"expectedGeneration", 2147483647}, {"handoffMode", "condense"}},
         "-32001 task agent switch engine is unavailable"},
        {"terminal.cancelTaskAgentSwitch", {{"workspaceId", "W"}, {"jobId", "j"}},
         "-32001 task agent switch engine is unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.method, c.params), c.error) << c.method;
    // Decoding refusals name what was wrong.
    EXPECT_NE(error("terminal.resumeTaskAgentSwitch", {{"workspaceId", "W"}, {"jobId", "j"},
                                                       {"expectedGeneration", 2147483648LL}, {"handoffMode", "condense"}}),
              "-32001 task agent switch engine is unavailable");
    EXPECT_NE(error("terminal.resumeTaskAgentSwitch",
                    {{"workspaceId", "W"}, {"jobId", "j"}, {"expectedGeneration", 1}, {"handoffMode", "safe"}})
                  .find("unknown variant `safe`"),
              std::string::npos);
    EXPECT_TRUE(result("terminal.initTaskDb").is_null());
    EXPECT_NE(error("terminal.activatePanelBackgroundJobs",
                    {{"projectId", "P"}, {"workspaceId", "W"}, {"scope", "global"}, {"panelId", "x"}}),
              "no error");
}

TEST_F(TerminalTaskE2e, StatusIntentsFollowTheIntentTableAndAreBroadcastPerTask) {
    struct Case {
        std::string task, intent;
        std::optional<std::string> error;
        std::string answer, stored;
    };
    const std::vector<Case> cases{
        {"T", "start_requested", {}, R"({"success":true,"ignored":true,"currentStatus":"running"})", "running"},
        {"C2", "start_requested", {}, R"({"success":true})", "starting"},
        {"T", "  Session_Disconnected ", {}, R"({"success":false,"preserved":true,"reason":"missing PTY is handled by task recovery"})", "running"},
        {"T", "spawn_failed", "  ", R"({"success":true})", "error/Agent spawn failed"},
        {"T", "resume_succeeded", {}, R"({"success":true,"ignored":true,"currentStatus":"error"})", "error/Agent spawn failed"},
        {"T", "frobnicate", {}, R"({"success":false})", "error/Agent spawn failed"},
        {"T", " Session_Started", {}, R"({"success":true})", "running"},
    };
    for (const auto& c : cases) {
        json::object p{{"taskId", json::text_value(c.task)}, {"workspaceId", "W"}, {"intent", json::text_value(c.intent)}};
        if (c.error) p["error"] = json::text_value(*c.error);
        EXPECT_EQ(json::write(result("terminal.applyTaskStatusIntent", p)), canonical(c.answer)) << c.intent;
        EXPECT_EQ(query("SELECT agent_status || coalesce('/' || agent_last_error, '') FROM Task WHERE id = '" + c.task +
                        "'"),
                  c.stored)
            << c.intent;
    }

    // The last status of each task is retained for a late subscriber.
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    ASSERT_TRUE(events.send(json::object{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "backend.subscribe"},
        {"params", json::object{{"channel", "task:status:updated"},
                                {"clientAuthToken", json::text_value(daemon_->client_token())}}}}));
    std::map<std::string, std::string> retained;
    for (int i = 0; i < 2; ++i) {
        auto payload = next_payload(events, "task:status:updated");
        ASSERT_TRUE(payload.has_value());
        retained[std::string(payload->at("taskId").as_string())] = std::string(payload->at("status").as_string());
        EXPECT_EQ(payload->at("groupId"), "G");
    }
    EXPECT_EQ(retained, (std::map<std::string, std::string>{{"C2", "starting"}, {"T", "running"}}));
}

TEST_F(TerminalTaskE2e, TerminationMarksTheDelegatedSubtreeAndStopsItsSessions) {
    EXPECT_EQ(json::write(result("terminal.terminateTaskSession", {{"taskId", "T"}, {"workspaceId", " "}})),
              canonical(R"({"success":false,"killed":false,"sessionId":null})"));
    EXPECT_EQ(query("SELECT agent_status FROM Task WHERE id = 'T'"), "running");

    const auto root_session = start_task_session("T");
    const auto child_session = start_task_session("C2");
    ASSERT_FALSE(root_session.empty());
    ASSERT_FALSE(child_session.empty());

    // Two overlapping terminations both finish.
    NdjsonClient other;
    ASSERT_TRUE(other.connect(daemon_->socket("terminal")));
    std::optional<json::value> overlapping;
    std::thread second([&] {
        json::object req{{"jsonrpc", "2.0"}, {"id", 1000}, {"method", "terminal.terminateTaskSession"},
                         {"params", json::object{{"taskId", "C1"}, {"workspaceId", "W"},
                                                 {"clientAuthToken", json::text_value(daemon_->client_token())}}}};
        overlapping = other.call(req, std::chrono::seconds(20));
    });
    auto answer = result("terminal.terminateTaskSession", {{"taskId", "T"}, {"workspaceId", "W"}});
    second.join();
    ASSERT_TRUE(overlapping.has_value());
    EXPECT_TRUE(json::find(*overlapping, "result")) << json::write(*overlapping);
    EXPECT_EQ(answer.at("success"), true);
    EXPECT_EQ(answer.at("sessionId"), json::text_value(root_session));
    for (std::string_view id : {"T", "C1"}) {
        EXPECT_EQ(query("SELECT agent_status FROM Task WHERE id = '" + std::string(id) + "'"), "terminated") << id;
    }
    auto sessions = result("terminal.listSessions");
    EXPECT_EQ(json::write(sessions).find(child_session), std::string::npos) << json::write(sessions);
}

TEST_F(TerminalTaskE2e, AgentRuntimeSessionsAreListedAndStoppedByScope) {
    auto listed = result("terminal.listAgentRuntimeSessions");
    EXPECT_TRUE(listed.at("sessions").as_array().empty());
    EXPECT_EQ(listed.at("rootCount"), 0);
    EXPECT_EQ(json::write(result("terminal.stopAgentRuntimeSessionsByScope", {{"scope", "workspace"}})),
              canonical(R"({"success":true,"stoppedCount":0,"agentRuntimeSessionCount":0})"));
    EXPECT_EQ(json::write(result("terminal.stopAgentRuntimeSession", {{"terminalSessionId", "nope"}})),
              canonical(R"({"success":false,"stoppedCount":0,"agentRuntimeSessionCount":0})"));
    EXPECT_EQ(json::write(result("terminal.stopAllAgentRuntimeSessions")),
              canonical(R"({"success":true,"stoppedCount":0,"agentRuntimeSessionCount":0})"));
    EXPECT_NE(error("terminal.stopAgentRuntimeSessionsByScope", {{"scope", "global"}}).find("unknown variant"),
              std::string::npos);

    const auto session = start_task_session("T", "codex");
    ASSERT_FALSE(session.empty());
    auto ids = result("terminal.sessionsForWorkspace", {{"workspaceId", "W"}});
    EXPECT_EQ(json::write(ids), "[\"" + session + "\"]");

    listed = result("terminal.listAgentRuntimeSessions");
    ASSERT_EQ(listed.at("sessions").as_array().size(), 1u) << json::write(listed);
    const auto& agent = listed.at("sessions").as_array()[0];
    EXPECT_EQ(agent.at("provider"), "codex");
    EXPECT_EQ(agent.at("terminalSessionId"), json::text_value(session));
    EXPECT_EQ(agent.at("taskId"), "T");
    ASSERT_EQ(agent.at("processRoots").as_array().size(), 1u) << json::write(agent);
    EXPECT_EQ(agent.at("processRoots").as_array()[0].at("kind"), "terminal");
    EXPECT_GE(agent.at("processCount").to_number<int>(), 1);
    EXPECT_EQ(agent.at("measurementStatus"), "complete");

    EXPECT_EQ(error("terminal.stopAgentRuntimeSessionsByScope", {{"scope", "workspace"}, {"workspaceId", " "}}),
              "-32001 Workspace-scoped agent runtime stop requires workspaceId");
    EXPECT_EQ(json::write(result("terminal.stopAgentRuntimeSessionsByScope", {{"scope", "workspace"}, {"workspaceId", "W"}})),
              canonical(R"({"success":true,"stoppedCount":1,"agentRuntimeSessionCount":1})"));
    EXPECT_TRUE(result("terminal.listAgentRuntimeSessions").at("sessions").as_array().empty());
}

TEST_F(TerminalTaskE2e, CompletionStopsTheTasksTerminals) {
    const auto session = start_task_session("C1");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(json::write(result("terminal.applyTaskStatusIntent",
                                 {{"taskId", "C1"}, {"workspaceId", "W"}, {"intent", " Complete_Requested "}})),
              R"({"success":true})");
    EXPECT_EQ(query("SELECT agent_status FROM Task WHERE id = 'C1'"), "completed");
    EXPECT_EQ(json::write(result("terminal.listSessions")).find(session), std::string::npos);
}

}  // namespace
}  // namespace dovrel::e2e
