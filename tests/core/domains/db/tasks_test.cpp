// The `tasks` collection through its dispatcher on a real database: replies,
// argument errors, events and the writes behind them.

#include "core/domains/db/tasks.hpp"

#include "core/runtime/domain_events.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/task_record.hpp"
#include "tests/core/domains/db/event_log.hpp"
#include "tests/core/services/task_db_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;
using dovrel::testing::EventLog;
using dovrel::testing::TaskDatabase;
namespace emitter = runtime::event_emitter;

class TasksCollection : public ::testing::Test {
protected:
    DbResult call(std::string_view method, std::string_view args) { return dispatch_tasks(method, args, db.pool()); }
    json::value ok(std::string_view method, std::string_view args) {
        auto r = call(method, args);
        EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error());
        return r.value_or(json::value("failed"));
    }
    std::string failure(std::string_view method, std::string_view args) {
        auto r = call(method, args);
        EXPECT_FALSE(r) << method << " answered " << (r ? json::write(*r) : "");
        return r ? std::string() : r.error();
    }
    static std::vector<std::string> keys(const json::value& v) {
        std::vector<std::string> out;
        for (const auto& m : v.as_object()) out.emplace_back(m.key());
        return out;
    }

    TaskDatabase db;
};

TEST_F(TasksCollection, FindOneAnswersTheCamelCaseRecordOrNull) {
    db.add_task("T", "g1", 0, "agent_status, deleted_at", "' waiting ', CURRENT_TIMESTAMP");
    db.add_task("S", "g1", 1, "agent_status", "'spawning'");
    const json::value found = ok("findOne", R"({"taskId":"T"})");
    std::vector<std::string> expected;
    for (const auto& [snake, camel] : services::tasks::task_json_keys()) expected.emplace_back(camel);
    EXPECT_EQ(keys(found), expected);
    EXPECT_EQ(found.at("agentStatus"), json::value("needs_input"));
    EXPECT_EQ(ok("findOne", R"({"taskId":"S"})").at("agentStatus"), json::value("starting"));
    // The trashed task is not active.
    EXPECT_EQ(ok("findOneActive", R"({"taskId":"T"})"), json::value(nullptr));
    EXPECT_EQ(ok("findOne", R"({"taskId":""})"), json::value(nullptr));

    struct Case {
        std::string_view name, method, args, error;
    };
    for_each_case<Case>(
        {
            {"number id", "findOne", R"({"taskId":7})", "missing required field: taskId"},
            {"missing id", "findOneActive", "{}", "missing required field: taskId"},
            {"wrong case", "findone", R"({"taskId":"T"})", "unknown tasks method: findone"},
            {"position as text", "moveTask", R"({"taskId":"T","groupId":"g1","position":"3"})",
             "missing required field: position"},
        },
        [&](const Case& c) { EXPECT_EQ(failure(c.method, c.args), c.error); });
}

TEST_F(TasksCollection, CreateAnswersTheSnakeCaseTaskAndAnnouncesIt) {
    EventLog events;
    std::vector<std::string> mutations;
    const auto sub = runtime::DomainEventHub::global().subscribe(
        "test", runtime::DomainEventKind::task_mutation_committed, [&](const runtime::DomainEvent& e) {
            mutations.push_back(std::get<runtime::TaskMutationCommitted>(e.payload.value).mutation);
            return std::expected<void, std::string>();
        });
    const json::value task = ok("create", R"({"workspaceId":"W","groupId":"g1","title":"A"})");
    runtime::DomainEventHub::global().unsubscribe(sub);
    EXPECT_EQ(task.as_object().size(), services::tasks::task_record_field_count);
    EXPECT_EQ(task.at("position"), json::value(0));
    EXPECT_EQ(task.at("agent_status"), json::value("idle"));
    EXPECT_EQ(task.at("worktree_state"), json::value("unmanaged"));
    EXPECT_EQ(task.at("title"), json::value("A"));
    const auto created = events.on("task:created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(*json::read(created[0].payload), (json::object{{"task", task}}));
    EXPECT_EQ(mutations, std::vector<std::string>{"created"});

    // The array form of all 17 fields.
    const json::value second = ok("create", R"(["W","g1","B",null,null,null,null,null,null,null,null,null,null,null,null,null,null])");
    EXPECT_EQ(second.at("position"), json::value(1));

    struct Case {
        std::string_view name, args, contains;
    };
    db.add_group("g-trash");
    db.exec("UPDATE TaskGroup SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'g-trash'");
    for_each_case<Case>(
        {
            {"trashed group", R"({"workspaceId":"W","groupId":"g-trash","title":"A"})",
             "task group g-trash is deleted or being deleted"},
            {"missing title", R"({"workspaceId":"W","groupId":"g1"})", "missing field `title`"},
            {"twice", R"({"workspaceId":"W","workspace_id":"W","groupId":"g1","title":"A"})",
             "duplicate field `workspace_id`"},
            {"short array", R"(["W","g1","A"])", "invalid length 3"},
        },
        [&](const Case& c) { EXPECT_NE(failure("create", c.args).find(c.contains), std::string::npos); });
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM Task"), 2);
}

TEST_F(TasksCollection, ConcurrentCreatesInOneGroupTakeConsecutivePositions) {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::int64_t> positions;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto r = dispatch_tasks("create", R"({"workspaceId":"W","groupId":"g1","title":"A"})", db.pool());
            ASSERT_TRUE(r) << r.error();
            std::lock_guard lock(mutex);
            positions.push_back(r->at("position").as_int64());
        });
    }
    for (auto& t : threads) t.join();
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(TasksCollection, UpdateWritesThreeStatesAndAnnouncesTheChange) {
    db.add_task("T", "g1", 0, "conversation_id, agent_reasoning_level", "'conv', 'high'");
    EventLog events;
    // Absent leaves, null clears, a value sets.
    json::value t = ok("update", R"({"taskId":"T","title":"New","agentSettingsJson":null})");
    EXPECT_EQ(t.at("conversation_id"), json::value("conv"));
    EXPECT_EQ(t.at("agent_settings_json"), json::value("{}"));
    EXPECT_EQ(t.at("title_pending"), json::value(false));
    t = ok("update", R"({"taskId":"T","conversationId":null,"uiStateJson":"{\"a\":1}"})");
    EXPECT_EQ(t.at("conversation_id"), json::value(nullptr));
    EXPECT_EQ(t.at("ui_state_json"), json::value(R"({"a":1})"));
    EXPECT_EQ(t.at("agent_reasoning_level"), json::value("high"));

    const auto channels = events.channels();
    ASSERT_EQ(channels.size(), 4u);
    EXPECT_EQ(channels[0], "task:updated");
    EXPECT_EQ(channels[1], "task-inbox:updated");
    const json::value payload = *json::read(events.on("task:updated")[1].payload);
    EXPECT_EQ(keys(payload), (std::vector<std::string>{"taskId", "workspaceId", "updates"}));
    EXPECT_EQ(payload.at("workspaceId"), json::value("w1"));
    EXPECT_EQ(payload.at("updates"), t);
    const json::value inbox = *json::read(events.on("task-inbox:updated")[0].payload);
    EXPECT_EQ(inbox.at("reason"), json::value("task_updated"));
    EXPECT_EQ(inbox.at("projectId"), json::value(nullptr));

    // Unknown id: null and no event.
    EXPECT_EQ(ok("update", R"({"taskId":"nope","title":"x"})"), json::value(nullptr));
    EXPECT_EQ(events.channels().size(), 4u);

    // Settings that are not an object, and a null source with a Linear id.
    EXPECT_EQ(failure("update", R"({"taskId":"T","agentSettingsJson":"[1]"})"), "task agent settings must be a JSON object");
    EXPECT_EQ(failure("update", R"({"taskId":"T","externalSource":null,"linearIssueId":"L-1"})"),
              "an explicit null external task source conflicts with legacy Linear identity");
}

TEST_F(TasksCollection, AnUpdateWithoutAWorkspaceIsAnsweredAndNotAnnounced) {
    // A task whose group has no board (left behind with foreign keys off).
    {
        auto c = db.connection();
        ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF; INSERT INTO Task (id, group_id, title, position) VALUES "
                            "('lost', 'ghost', 'T', 0); PRAGMA foreign_keys = ON;"));
    }
    EventLog events;
    const json::value t = ok("update", R"({"taskId":"lost","title":"Kept"})");
    EXPECT_EQ(t.at("title"), json::value("Kept"));
    EXPECT_EQ(db.text("SELECT title FROM Task WHERE id = 'lost'"), "Kept");
    EXPECT_TRUE(events.channels().empty());
    // With the request's workspace the events name it.
    ok("update", R"({"taskId":"lost","workspaceId":"w9","title":"Again"})");
    ASSERT_EQ(events.on("task:updated").size(), 1u);
    EXPECT_EQ(json::read(events.on("task:updated")[0].payload)->at("workspaceId"), json::value("w9"));
}

TEST_F(TasksCollection, AgentUpdatesWaitForAnUnsettledAgentSwitch) {
    db.add_task("T");
    db.exec(R"(INSERT INTO TaskAgentSession (id, task_id, agent_id) VALUES ('s1', 'T', 'claude');
               INSERT INTO TaskAgentSwitchJob (id, submission_id, task_id, source_task_agent_session_id,
                 source_provider, target_provider, source_snapshot_json, target_request_json, handoff_mode, state)
               VALUES ('j', 'sub', 'T', 's1', 'claude', 'codex', '{}', '{}', 'safe', 'requested');)");
    EXPECT_NE(failure("update", R"({"taskId":"T","agentModel":"m","title":"X"})").find("task_agent_switch_in_progress"),
              std::string::npos);
    EXPECT_EQ(db.text("SELECT title || '/' || agent_model FROM Task WHERE id = 'T'"), "Task T/");
    EXPECT_EQ(ok("update", R"({"taskId":"T","title":"Y"})").at("title"), json::value("Y"));
    EXPECT_NE(failure("updateStatus", R"({"taskId":"T","status":"running"})").find("task_agent_switch_in_progress"),
              std::string::npos);
}

TEST_F(TasksCollection, StatusTimesMoveForwardAndNeedsInputRaisesOneNotification) {
    db.add_task("T");
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)");
    const auto args = R"({"taskId":"T","status":" waiting ","statusUpdatedAt":"2030-01-01T00:00:00Z"})";
    EXPECT_EQ(ok("updateStatus", args), json::value(nullptr));
    const std::string first = db.text("SELECT agent_status_updated_at FROM Task WHERE id = 'T'");
    EXPECT_EQ(first, "2030-01-01T00:00:00.000000000Z");
    EXPECT_EQ(db.text("SELECT agent_status FROM Task WHERE id = 'T'"), "needs_input");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskAgentSession WHERE task_id = 'T'"), 1);
    ok("updateStatus", args);  // the same time again: one nanosecond later
    EXPECT_EQ(db.text("SELECT agent_status_updated_at FROM Task WHERE id = 'T'"), "2030-01-01T00:00:00.000000001Z");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskAgentSession WHERE task_id = 'T'"), 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskInboxNotification WHERE task_id = 'T'"), 1);
    ok("updateStatus", R"({"taskId":"T","status":"running","statusUpdatedAt":"2020-01-01 00:00:00"})");
    const std::string later = db.text("SELECT agent_status_updated_at FROM Task WHERE id = 'T'");
    EXPECT_TRUE(std::regex_match(later, form)) << later;
    EXPECT_EQ(later, "2030-01-01T00:00:00.000000002Z");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskInboxNotification"), 0);
    EXPECT_EQ(db.text("SELECT agent_status FROM TaskAgentSession WHERE task_id = 'T'"), "running");
    ok("updateStatus", R"({"taskId":"T","status":"Running"})");
    EXPECT_EQ(db.text("SELECT agent_status FROM Task WHERE id = 'T'"), "idle");
    EXPECT_TRUE(std::regex_match(db.text("SELECT agent_status_updated_at FROM Task WHERE id = 'T'"), form));
}

TEST_F(TasksCollection, BatchStatusIsAllOrNothing) {
    db.add_task("A", "g1", 0);
    db.add_task("B", "g1", 1);
    db.add_task("C", "g1", 2);
    EXPECT_NE(failure("batchUpdateStatus",
                      R"({"updates":[{"taskId":"A","status":"running"},{"taskId":"B","status":"waiting"}]})")
                  .find("unknown variant `waiting`"),
              std::string::npos);
    db.exec(R"(INSERT INTO TaskAgentSession (id, task_id, agent_id) VALUES ('s1', 'B', 'claude');
               INSERT INTO TaskAgentSwitchJob (id, submission_id, task_id, source_task_agent_session_id,
                 source_provider, target_provider, source_snapshot_json, target_request_json, handoff_mode, state)
               VALUES ('j', 'sub', 'B', 's1', 'claude', 'codex', '{}', '{}', 'safe', 'requested');)");
    EXPECT_NE(failure("batchUpdateStatus",
                      R"({"updates":[{"taskId":"A","status":"running"},{"taskId":"B","status":"running"}]})")
                  .find("task_agent_switch_in_progress"),
              std::string::npos);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM Task WHERE agent_status <> 'idle'"), 0);
    EXPECT_EQ(ok("batchUpdateStatus",
                 R"({"updates":[{"taskId":"A","status":"running","extra":1},["C","completed"],{"taskId":"nope","status":"error"},{"taskId":"A","status":"error"}]})"),
              json::value(nullptr));
    EXPECT_EQ(db.text("SELECT group_concat(agent_status, ',') FROM (SELECT agent_status FROM Task ORDER BY id)"),
              "error,idle,completed");
    EXPECT_EQ(ok("batchUpdateStatus", R"({"updates":[]})"), json::value(nullptr));
    EXPECT_EQ(ok("reconcileStaleStatuses", "{}"), json::value(json::array()));
}

TEST_F(TasksCollection, UpdateSessionBindsTheConversationToTheActiveRun) {
    db.add_task("T");
    // A refused conversation leaves no session behind.
    EXPECT_NE(failure("updateSession", R"({"taskId":"T","sessionId":"  "})").find("invalid provider session id"),
              std::string::npos);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskAgentSession"), 0);
    EXPECT_EQ(ok("updateSession", R"({"taskId":"T","sessionId":"conv-1"})"), json::value(nullptr));
    EXPECT_EQ(db.text("SELECT s.conversation_id || '/' || t.conversation_id FROM Task t JOIN TaskAgentSession s ON "
                      "s.id = t.active_agent_session_id WHERE t.id = 'T'"),
              "conv-1/conv-1");
    EXPECT_NE(failure("updateSession", R"({"taskId":"nope","sessionId":"c"})").find("Record not found"),
              std::string::npos);
}

TEST_F(TasksCollection, MovesRenumberBothGroups) {
    db.add_group("g2");
    for (int i = 0; i < 3; ++i) db.add_task(fmt::format("a{}", i), "g1", i);
    for (int i = 0; i < 2; ++i) db.add_task(fmt::format("b{}", i), "g2", i);
    const json::value moved = ok("moveTask", R"({"taskId":"a0","groupId":"g2","position":1})");
    EXPECT_EQ(moved.at("groupId"), json::value("g2"));
    EXPECT_EQ(db.text("SELECT group_concat(id || ':' || position, ',') FROM (SELECT * FROM Task ORDER BY group_id, position)"),
              "a1:0,a2:1,b0:0,a0:1,b1:2");
    ok("moveTask", R"({"taskId":"a2","groupId":"g1","position":0})");
    EXPECT_EQ(db.text("SELECT group_concat(id, ',') FROM (SELECT * FROM Task WHERE group_id = 'g1' ORDER BY position)"),
              "a2,a1");
    db.exec("UPDATE Task SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'b1'");
    EXPECT_NE(failure("moveTask", R"({"taskId":"b1","groupId":"g1","position":0})")
                  .find("task b1 or one of its ancestors is deleted or being deleted"),
              std::string::npos);
    EXPECT_EQ(db.integer("SELECT position FROM Task WHERE id = 'b1'"), 2);
}

TEST_F(TasksCollection, LookupsOfInterruptedTasksContextsBriefsAndTitles) {
    db.add_task("idle", "g1", 0, "updated_at", "'2025-01-03 00:00:00'");
    db.add_task("run", "g1", 1, "agent_status, updated_at", "'running', '2025-01-02 00:00:00'");
    db.add_task("wait", "g1", 2, "agent_status, updated_at", "'needs_input', '2025-01-01 00:00:00'");
    db.add_task("start", "g1", 3, "agent_status, updated_at", "'starting', '2025-01-04 00:00:00'");
    db.add_task("done", "g1", 4, "agent_status, conversation_id", "'terminated', 'c'");
    const json::value listed = ok("findInterrupted", R"({"projectId":"p1"})");
    std::vector<std::string> ids;
    for (const auto& t : listed.as_array()) ids.emplace_back(t.at("id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"wait", "start", "run", "idle"}));
    EXPECT_EQ(listed.as_array()[0].as_object().size(), 32u);
    EXPECT_EQ(listed.as_array()[0].at("workspaceId"), json::value("w1"));
    EXPECT_EQ(listed.as_array()[0].at("updatedAt"), json::value("2025-01-01T00:00:00Z"));
    EXPECT_EQ(ok("findResumableInterrupted", R"({"projectId":"p1"})").as_array().size(), 1u);
    EXPECT_EQ(ok("findInterrupted", R"({"projectId":"nope"})"), json::value(json::array()));

    EXPECT_EQ(ok("findWorkspaceContext", R"({"taskId":"run"})"),
              (json::object{{"taskId", "run"}, {"workspaceId", "w1"}, {"projectId", "p1"}}));
    EXPECT_EQ(ok("findWorkspaceContext", R"({"taskId":"nope"})"), json::value(nullptr));

    db.exec("UPDATE SearchItem SET last_modified_at = '2025-03-01 09:15:00', last_accessed = '' WHERE resource_id = 'run'");
    db.exec("UPDATE Task SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'done'");
    const json::value brief = ok("allBrief", R"({"projectId":"p1","limit":"9"})");
    ASSERT_EQ(brief.as_array().size(), 4u);
    const json::value one = ok("allBrief", R"({"projectId":"p1","limit":-5})");
    ASSERT_EQ(one.as_array().size(), 1u);
    EXPECT_EQ(one.as_array()[0].at("taskId"), json::value("run"));
    EXPECT_EQ(one.as_array()[0].at("updatedAt"), json::value("2025-03-01T09:15:00Z"));
    EXPECT_EQ(one.as_array()[0].at("lastAccessed"), json::value(nullptr));
    EXPECT_EQ(one.as_array()[0].at("description"), json::value(""));

    EXPECT_EQ(ok("getOriginalTitle", R"({"taskId":"run"})"), json::value(nullptr));
    const json::value pending = ok("create", R"({"workspaceId":"w1","groupId":"g1","title":"typed","titlePending":true})");
    EXPECT_EQ(ok("getOriginalTitle", json::write(json::object{{"taskId", pending.at("id")}})), json::value("typed"));
}

TEST_F(TasksCollection, ConcurrentPipelineDecisionsKeepEveryEntry) {
    db.add_task("T", "g1", 0, "pipeline_decisions", "'not json'");
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            auto r = dispatch_tasks("appendPipelineDecision", fmt::format(R"({{"taskId":"T","decision":"d{}"}})", i),
                                    db.pool());
            EXPECT_TRUE(r) << r.error();
        });
    }
    for (auto& t : threads) t.join();
    const json::value log = *json::read(db.text("SELECT pipeline_decisions FROM Task WHERE id = 'T'"));
    ASSERT_EQ(log.as_array().size(), 6u);
    EXPECT_TRUE(std::string_view(log.as_array()[0].at("timestamp").as_string()).ends_with("+00:00"));
    EXPECT_NE(failure("appendPipelineDecision", R"({"taskId":"nope","decision":"x"})").find("Record not found"),
              std::string::npos);
}

}  // namespace
}  // namespace dovrel::domains::db
