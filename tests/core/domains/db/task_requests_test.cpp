// The prompt queue, staged attachment, settings and child-delivery arms of
// the `tasks` collection on a real database.

#include "core/domains/db/tasks.hpp"

#include "core/domains/db/task_prompt_queue.hpp"
#include "core/domains/db/task_search.hpp"

#include "tests/core/domains/db/event_log.hpp"
#include "tests/core/services/task_db_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::EventLog;
using dovrel::testing::for_each_case;
using dovrel::testing::TaskDatabase;

constexpr std::string_view refresh_message = "Prompt queue changed or its order is invalid. Refresh the queue and try again.";

class TaskRequests : public ::testing::Test {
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
    std::string add(std::string_view text, std::string_view extra = "") {
        return std::string(ok("queueAdd", fmt::format(R"({{"taskId":"T","text":"{}"{}}})", text, extra)).at("id").as_string());
    }
    std::vector<std::string> listed_texts() {
        std::vector<std::string> out;
        const json::value listed = ok("queueList", R"({"taskId":"T"})");
        for (const auto& item : listed.as_array()) out.emplace_back(item.at("text").as_string());
        return out;
    }
    std::string positions() {
        return db.text("SELECT group_concat(text || position, ',') FROM (SELECT * FROM TaskPromptQueueItem ORDER BY task_id, position)");
    }

    TaskDatabase db;
};

TEST_F(TaskRequests, QueueAddStartsARunAppendsAndAnnouncesTheQueue) {
    db.add_task("T");
    EXPECT_EQ(ok("queueList", R"({"taskId":"T"})"), json::value(json::array()));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskAgentSession"), 0);  // a read creates no run

    EventLog events;
    const json::value first = ok("queueAdd", R"({"taskId":"T","text":"one","payloadJson":{"a":1}})");
    EXPECT_EQ(keys(first), (std::vector<std::string>{"id", "taskId", "taskAgentSessionId", "text", "position",
                                                     "createdAt", "payloadJson"}));
    EXPECT_EQ(first.at("position"), json::value(0));
    EXPECT_EQ(first.at("payloadJson"), json::value(nullptr));  // not a text: no payload
    EXPECT_NE(first.at("createdAt").as_string().find('T'), boost::json::string::npos);
    const std::string session(first.at("taskAgentSessionId").as_string());
    EXPECT_EQ(db.text("SELECT active_agent_session_id FROM Task WHERE id = 'T'"), session);
    EXPECT_EQ(ok("queueAdd", R"({"taskId":"T","text":"two","payloadJson":"{\"b\":2}"})").at("position"), json::value(1));

    const auto published = events.on("task:queue:updated");
    ASSERT_EQ(published.size(), 2u);
    const json::value last = *json::read(published[1].payload);
    EXPECT_EQ(last.at("workspaceId"), json::value("w1"));
    EXPECT_EQ(last.at("taskAgentSessionId"), json::value(session));
    EXPECT_EQ(last.at("promptQueueCount"), json::value(2));
    EXPECT_EQ(last.at("reason"), json::value("queue_changed"));
    EXPECT_FALSE(last.at("itemId").is_null());

    EXPECT_EQ(failure("queueAdd", R"({"taskId":"T"})"), "missing required field: text");
    // A run other than the active one changes nothing.
    EXPECT_NE(failure("queueAdd", R"({"taskId":"T","taskAgentSessionId":"other","text":"x"})")
                  .find("task prompt queue add failed for task T: Record not found"),
              std::string::npos);
    EXPECT_EQ(events.on("task:queue:updated").size(), 2u);
}

TEST_F(TaskRequests, TheQueueStateOfATaskWithoutARunIsEmptyAndAnUnknownTaskHasNone) {
    db.add_task("T");
    EventLog events;
    auto c = db.connection();
    publish_authoritative_queue_state(*c, "T", "item_sent", std::nullopt);
    publish_authoritative_queue_state(*c, "nope", "item_sent", std::nullopt);
    const auto published = events.on("task:queue:updated");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(*json::read(published[0].payload),
              (json::object{{"taskId", "T"}, {"workspaceId", "w1"}, {"taskAgentSessionId", nullptr},
                            {"promptQueueCount", 0}, {"reason", "item_sent"}, {"itemId", nullptr}}));
}

TEST_F(TaskRequests, QueueReorderNeedsEveryItemOnceAndRemoveClosesTheGap) {
    db.add_task("T");
    const std::string a = add("a"), b = add("b"), c = add("c");
    db.add_task("U", "g1", 1);
    const std::string foreign(ok("queueAdd", R"({"taskId":"U","text":"u"})").at("id").as_string());

    struct Case {
        std::string_view name;
        std::vector<std::string> ids;
    };
    for_each_case<Case>({{"one missing", {a, b}},
                         {"one too many", {a, b, c, c + "x"}},
                         {"another task's item", {a, b, foreign}},
                         {"a repeated id", {a, b, b}}},
                        [&](const Case& t) {
                            json::array ids;
                            for (const auto& id : t.ids) ids.push_back(json::text_value(id));
                            const std::string args = json::write(json::object{{"taskId", "T"}, {"orderedIds", ids}});
                            EXPECT_NE(failure("queueReorder", args).find(refresh_message), std::string::npos);
                            EXPECT_EQ(positions(), "a0,b1,c2,u0");
                        });
    EXPECT_NE(failure("queueReorder", R"({"taskId":"T"})").find("invalid type: null, expected a sequence"),
              std::string::npos);
    EXPECT_NE(failure("queueReorder", R"({"taskId":"T","orderedIds":[1]})").find("expected a string"), std::string::npos);

    const json::value reordered =
        ok("queueReorder", json::write(json::object{{"taskId", "T"}, {"orderedIds", json::array{json::text_value(c), json::text_value(a), json::text_value(b)}}}));
    ASSERT_EQ(reordered.as_array().size(), 3u);
    EXPECT_EQ(reordered.as_array()[0].at("text"), json::value("c"));
    EXPECT_EQ(ok("queueRemove", json::write(json::object{{"taskId", "T"}, {"itemId", json::text_value(a)}})),
              json::value(nullptr));
    EXPECT_EQ(listed_texts(), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(db.text("SELECT group_concat(position) FROM (SELECT position FROM TaskPromptQueueItem WHERE task_id = 'T' ORDER BY position)"),
              "0,1");
    EXPECT_EQ(ok("queueClear", R"({"taskId":"T"})"), json::value(nullptr));
    EXPECT_EQ(listed_texts(), std::vector<std::string>{});
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskPromptQueueItem"), 1);  // the other task's item stays
}

TEST_F(TaskRequests, QueueUpdateKeepsAPayloadUnlessToldAndNeverDropsADelegationOrigin) {
    db.add_task("T");
    const std::string plain = add("p", R"(,"payloadJson":"{\"keep\":true}")");
    const std::string delegated =
        add("d", R"(,"payloadJson":"{\"origin\":\"taskDelegation\",\"parentTaskId\":\"P\",\"idempotencyKey\":\"k\",\"promptText\":\"d\"}")");
    auto update = [&](const std::string& id, std::string_view extra) {
        return ok("queueUpdate", fmt::format(R"({{"taskId":"T","itemId":"{}","text":"new"{}}})", id, extra));
    };
    json::value item = update(plain, "");
    EXPECT_EQ(item.at("text"), json::value("new"));
    EXPECT_EQ(item.at("payloadJson"), json::value(R"({"keep":true})"));
    EXPECT_EQ(update(plain, R"(,"payloadJson":null)").at("payloadJson"), json::value(nullptr));

    item = update(delegated, R"(,"payloadJson":"{\"z\":1,\"origin\":\"user\",\"promptText\":\"old\"}")");
    EXPECT_EQ(item.at("payloadJson"),
              json::value(R"({"idempotencyKey":"k","origin":"taskDelegation","parentTaskId":"P","promptText":"new","z":1})"));
    EXPECT_EQ(update(delegated, R"(,"payloadJson":null)").at("payloadJson"),
              json::value(R"({"idempotencyKey":"k","origin":"taskDelegation","parentTaskId":"P"})"));

    EXPECT_NE(failure("queueUpdate", R"({"taskId":"T","itemId":"nope","text":"x"})").find("Record not found"),
              std::string::npos);
    EXPECT_EQ(failure("queueUpdate", R"({"taskId":"T","text":"x"})"), "missing required field: itemId");
}

TEST_F(TaskRequests, RowsQueuedWithoutARunBelongToTheExecutionRun) {
    db.add_task("T");
    add("bound");
    db.exec("INSERT INTO TaskPromptQueueItem (id, task_id, text, position) VALUES ('old', 'T', 'unbound', 1)");
    EXPECT_EQ(listed_texts(), (std::vector<std::string>{"bound", "unbound"}));
    const json::value adopted = ok("queueUpdate", R"({"taskId":"T","itemId":"old","text":"edited"})");
    EXPECT_FALSE(adopted.at("taskAgentSessionId").is_null());
    db.exec("UPDATE TaskAgentSession SET phase = 'planning'");
    db.exec("INSERT INTO TaskPromptQueueItem (id, task_id, text, position) VALUES ('old2', 'T', 'unbound', 2)");
    EXPECT_EQ(listed_texts(), (std::vector<std::string>{"bound", "edited"}));
}

TEST_F(TaskRequests, AutoSendFollowsTheRunAndOnlyAJsonTrueSwitchesItOn) {
    db.add_task("T");
    EXPECT_EQ(ok("queueAutoSendGet", R"({"taskId":"T"})"), json::value(false));
    EXPECT_NE(failure("queueAutoSendGet", R"({"taskId":"nope"})").find("Record not found"), std::string::npos);
    EventLog events;
    EXPECT_EQ(ok("queueAutoSendSet", R"({"taskId":"T","enabled":true})"), json::value(true));
    EXPECT_EQ(ok("queueAutoSendGet", R"({"taskId":"T"})"), json::value(true));
    EXPECT_EQ(db.integer("SELECT queue_auto_send_enabled FROM Task WHERE id = 'T'"), 1);
    EXPECT_EQ(ok("queueAutoSendSet", R"({"taskId":"T","enabled":"true"})"), json::value(false));
    EXPECT_EQ(ok("queueAutoSendSet", R"({"taskId":"T"})"), json::value(false));
    const auto published = events.on("task:queue:updated");
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(json::read(published[0].payload)->at("reason"), json::value("auto_send_changed"));
}

TEST_F(TaskRequests, StagedAttachmentsAndSettings) {
    db.add_task("T");
    EXPECT_EQ(ok("getStagedAttachments", R"({"taskId":"nope"})"), json::value(nullptr));
    EXPECT_EQ(ok("updateStagedAttachments", R"({"taskId":"T","json":"[]"})"), json::value(nullptr));
    EXPECT_EQ(ok("getStagedAttachments", R"({"taskId":"T"})"), json::value("[]"));
    EXPECT_EQ(ok("updateStagedAttachments", R"({"taskId":"T"})"), json::value(nullptr));
    EXPECT_EQ(ok("getStagedAttachments", R"({"taskId":"T"})"), json::value(nullptr));

    const json::value settings = ok("settingsGet", "{}");
    EXPECT_EQ(keys(settings), (std::vector<std::string>{"hiddenQuickActions", "quickActionOrder", "customQuickActions",
                                                        "quickActionLabelOverrides", "quickActionSideOverrides",
                                                        "commandPromptOverrides", "taskInputActionCounts", "createdAt",
                                                        "updatedAt"}));
    for (const auto& m : settings.as_object()) EXPECT_TRUE(m.value().is_string()) << m.key();
    const json::value updated = ok("settingsUpdate", R"({"quickActionOrder":"[\"push\"]","hiddenQuickActions":7})");
    EXPECT_EQ(updated.at("quickActionOrder"), json::value(R"(["push"])"));
    EXPECT_EQ(updated.at("hiddenQuickActions"), json::value("[]"));
}

// Parent P (run ps) delegated child C (run cs) with events e1 (dead-lettered),
// e2 (pending) and e3 (acknowledged).
constexpr std::string_view delegation_seed = R"(
    INSERT INTO TaskAgentSession (id, task_id, agent_id, agent_status) VALUES ('ps', 'P', 'claude', 'completed');
    INSERT INTO TaskAgentSession (id, task_id, agent_id, agent_status, agent_status_updated_at, agent_model)
      VALUES ('cs', 'C', 'claude', 'completed', '2025-01-01T00:00:00.000000000Z', 'opus');
    UPDATE Task SET active_agent_session_id = 'ps' WHERE id = 'P';
    UPDATE Task SET active_agent_session_id = 'cs', agent_status = 'completed',
      agent_status_updated_at = '2025-01-01T00:00:00.000000000Z' WHERE id = 'C';
    INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id)
      VALUES ('d1', 'P', 'C', 'claude', 'ps');
    INSERT INTO TaskDelegationEvent (id, task_delegation_id, child_task_agent_session_id, child_turn_id, sequence,
      event_kind, assistant_messages_json, source_cursor, output_cursor, dead_lettered_at, acknowledged_at) VALUES
      ('e1', 'd1', 'cs', 't1', 1, 'completed', '[]', 's1', 'o1', CURRENT_TIMESTAMP, NULL),
      ('e2', 'd1', 'cs', 't2', 2, 'completed', '[]', 's2', 'o2', NULL, NULL),
      ('e3', 'd1', 'cs', 't3', 3, 'completed', '[]', 's3', 'o3', NULL, CURRENT_TIMESTAMP);
)";

class ChildDelivery : public TaskRequests {
protected:
    void SetUp() override {
        db.add_task("P");
        db.add_task("C", "g1", 1);
        db.add_task("X", "g1", 2);
        db.exec(delegation_seed);
    }
};

TEST_F(ChildDelivery, ListChildrenShowsTheBacklogOfLiveChildrenWithARun) {
    db.exec("UPDATE TaskAgentSession SET agent_status = 'spawning' WHERE id = 'cs'");
    const json::value listed = ok("listChildren", R"({"parentTaskId":"P"})");
    ASSERT_EQ(listed.as_array().size(), 1u);
    const json::value& child = listed.as_array()[0];
    EXPECT_EQ(keys(child), (std::vector<std::string>{"taskId", "workspaceId", "title", "provider", "model",
                                                     "reasoningLevel", "status", "latestOutputCursor",
                                                     "pendingEventCount", "deadLetterEventCount",
                                                     "deliveryNeedsAttention", "createdAt"}));
    EXPECT_EQ(child.at("status"), json::value("starting"));
    EXPECT_EQ(child.at("latestOutputCursor"), json::value("o3"));
    EXPECT_EQ(child.at("pendingEventCount"), json::value(2));
    EXPECT_EQ(child.at("deadLetterEventCount"), json::value(1));
    EXPECT_EQ(child.at("deliveryNeedsAttention"), json::value(true));
    db.exec("UPDATE Task SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'C'");
    EXPECT_EQ(ok("listChildren", R"({"parentTaskId":"P"})"), json::value(json::array()));
    EXPECT_EQ(failure("listChildren", "{}"), "missing required field: parentTaskId");
}

TEST_F(ChildDelivery, RetryNeedsAParentRunThatCanTakeItUp) {
    EventLog events;
    struct Case {
        std::string_view name, parent_status, outcome;
    };
    for_each_case<Case>({{"error", "error", "parent_recovery_required"}, {"terminated", "terminated", "parent_recovery_required"}},
                        [&](const Case& c) {
                            db.exec(fmt::format("UPDATE TaskAgentSession SET agent_status = '{}' WHERE id = 'ps'",
                                                c.parent_status));
                            const json::value r = ok("retryChildDelivery", R"({"parentTaskId":"P","childTaskId":"C"})");
                            EXPECT_EQ(r.at("status"), json::value(c.outcome));
                            EXPECT_EQ(r.at("resetEventCount"), json::value(0));
                            EXPECT_EQ(r.at("parentStatus"), json::value(c.parent_status));
                        });
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskDelegationEvent WHERE dead_lettered_at IS NOT NULL"), 1);
    EXPECT_TRUE(events.channels().empty());

    db.exec("UPDATE TaskAgentSession SET agent_status = 'completed' WHERE id = 'ps'");
    const json::value scheduled = ok("retryChildDelivery", R"({"parentTaskId":"P","childTaskId":"C"})");
    EXPECT_EQ(keys(scheduled),
              (std::vector<std::string>{"parentTaskId", "childTaskId", "status", "resetEventCount", "parentStatus"}));
    EXPECT_EQ(scheduled.at("status"), json::value("scheduled"));
    EXPECT_EQ(scheduled.at("resetEventCount"), json::value(1));
    EXPECT_EQ(events.channels(), (std::vector<std::string>{"workspace:dataChanged", "task:input:dispatch-requested"}));
    EXPECT_EQ(*json::read(events.on("task:input")[0].payload),
              (json::object{{"taskId", "P"}, {"reason", "delegation_delivery_retry"}, {"attempt", 0}}));
    EXPECT_EQ(ok("retryChildDelivery", R"({"parentTaskId":"P","childTaskId":"C"})").at("status"),
              json::value("nothing_to_retry"));
    EXPECT_EQ(events.channels().size(), 2u);

    db.exec("UPDATE Task SET active_agent_session_id = NULL WHERE id = 'P'");
    EXPECT_EQ(ok("retryChildDelivery", R"({"parentTaskId":"P","childTaskId":"C"})").at("parentStatus"),
              json::value(nullptr));
    EXPECT_NE(failure("retryChildDelivery", R"({"parentTaskId":"X","childTaskId":"C"})")
                  .find("not_child_owner: child Task is not directly delegated by this parent Task"),
              std::string::npos);
}

TEST_F(ChildDelivery, AcknowledgementAcceptsADurablyCompletedChildOnce) {
    struct Case {
        std::string_view name, setup, undo, text;
    };
    for_each_case<Case>(
        {
            {"trashed parent", "UPDATE Task SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'P'",
             "UPDATE Task SET deleted_at = NULL WHERE id = 'P'",
             "permission_denied: The parent Task has no active session for child completion."},
            {"trashed child", "UPDATE Task SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'C'",
             "UPDATE Task SET deleted_at = NULL WHERE id = 'C'", "child_not_found: The child Task was not found."},
            {"run still running", "UPDATE TaskAgentSession SET agent_status = 'running' WHERE id = 'cs'",
             "UPDATE TaskAgentSession SET agent_status = 'completed' WHERE id = 'cs'",
             "invalid_child_state: The child Task must be durably completed before its output can be accepted."},
            {"child without run", "UPDATE Task SET active_agent_session_id = NULL WHERE id = 'C'",
             "UPDATE Task SET active_agent_session_id = 'cs' WHERE id = 'C'",
             "invalid_child_state: The child Task has no active agent session."},
            {"not its parent", "UPDATE TaskDelegation SET parent_task_id = 'X'",
             "UPDATE TaskDelegation SET parent_task_id = 'P'",
             "not_child_owner: The Task is not a direct child of the owning parent Task."},
        },
        [&](const Case& c) {
            db.exec(c.setup);
            EXPECT_NE(failure("acknowledgeChildCompletion", R"({"parentTaskId":"P","childTaskId":"C"})").find(c.text),
                      std::string::npos);
            db.exec(c.undo);
        });
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskDelegationEvent WHERE acknowledged_at IS NULL"), 2);

    EventLog events;
    EXPECT_EQ(ok("acknowledgeChildCompletion", R"({"parentTaskId":"P","childTaskId":"C"})"),
              (json::object{{"parentTaskId", "P"}, {"childTaskId", "C"}, {"acknowledgedEventCount", 2}}));
    EXPECT_EQ(db.text("SELECT completion_accepted_child_task_agent_session_id || completion_accepted_status_updated_at "
                      "FROM TaskDelegation"),
              "cs2025-01-01T00:00:00.000000000Z");
    EXPECT_EQ(events.channels(), std::vector<std::string>{"workspace:dataChanged"});
    EXPECT_EQ(ok("acknowledgeChildCompletion", R"({"parentTaskId":"P","childTaskId":"C"})").at("acknowledgedEventCount"),
              json::value(0));
    EXPECT_EQ(events.channels().size(), 1u);
}

}  // namespace
}  // namespace dovrel::domains::db

namespace dovrel::domains::db {
namespace {

// Tasks found through the palette: "alpha" in the current workspace w1, in
// w2 of the same project and in project p2; a trashed one; 120 "bulk" tasks.
class TaskSearch : public TaskRequests {
protected:
    void SetUp() override {
        db.exec(R"(
            INSERT INTO Workspace (id, project_id, title) VALUES ('w2', 'p1', 'Side');
            INSERT INTO Project (id, name, path) VALUES ('p2', 'Two', '/p2');
            INSERT INTO Workspace (id, project_id, title) VALUES ('w3', 'p2', 'Other');
            INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES
              ('b2', 'w2', 'task', 'B', CURRENT_TIMESTAMP), ('b3', 'w3', 'task', 'B', CURRENT_TIMESTAMP);
            INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('g2', 'b2', 'Two', 0), ('g3', 'b3', 'Three', 0);
            INSERT INTO Task (id, group_id, title, position, agent_status) VALUES
              ('elsewhere', 'g3', 'alpha', 0, 'running'), ('side', 'g2', 'alpha', 0, 'spawning'),
              ('here', 'g1', 'alpha', 0, 'idle'), ('trashed', 'g1', 'alpha', 1, 'idle'),
              ('words', 'g1', 'red green blue', 2, 'idle');
            UPDATE Task SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'trashed';
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
              INSERT INTO Task (id, group_id, title, position) SELECT 'bulk' || i, 'g1', 'bulk ' || i, 10 + i FROM n;)");
    }
    json::array search(std::string_view query, std::string_view limit = "") {
        const json::value found = ok("search", fmt::format(R"({{"currentProjectId":"p1","currentWorkspaceId":"w1","query":"{}"{}}})",
                                                           query, limit.empty() ? "" : fmt::format(R"(,"limit":{})", limit)));
        return found.is_array() ? found.as_array() : json::array();
    }
};

TEST_F(TaskSearch, ResultsFollowTheCallersScopeAndLeaveTheTrashOut) {
    const json::array found = search("  alpha ");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].at("taskId"), json::value("here"));
    EXPECT_EQ(found[1].at("taskId"), json::value("side"));
    EXPECT_EQ(found[1].at("agentStatus"), json::value("starting"));
    EXPECT_EQ(found[1].at("groupTitle"), json::value("Two"));
    EXPECT_EQ(found[2].at("taskId"), json::value("elsewhere"));
    EXPECT_EQ(found[2].at("projectTitle"), json::value("Two"));
    // A one-word query is not natural language: 1/61 heads each bucket.
    for (const auto& r : found) EXPECT_DOUBLE_EQ(r.at("score").as_double(), 1.0 / 61);
    EXPECT_EQ(found[0].as_object().size(), 19u);
    EXPECT_EQ(found[0].at("isDeleted"), json::value(false));

    // Three plain words keep the palette's score.
    const json::array words = search("red green blue");
    ASSERT_EQ(words.size(), 1u);
    EXPECT_GT(words[0].at("score").as_double(), 1.0 / 61);
    EXPECT_TRUE(is_natural_language_query("red green blue"));
    EXPECT_FALSE(is_natural_language_query("red green"));
    EXPECT_FALSE(is_natural_language_query("fix the_login bug"));
    EXPECT_EQ(search("   "), json::array());
}

TEST_F(TaskSearch, TheLimitIsClampedAndMustBeA32BitInteger) {
    struct Case {
        std::string_view name, limit;
        std::size_t most;
    };
    for_each_case<Case>({{"zero", "0", 1}, {"negative", "-5", 1}, {"large", "500", 100}, {"absent", "", 20}},
                        [&](const Case& c) { EXPECT_EQ(search("bulk", c.limit).size(), c.most); });
    for (std::string_view limit : {"3000000000", "2.5", "\"3\""}) {
        EXPECT_NE(failure("search", fmt::format(R"({{"currentProjectId":"p1","currentWorkspaceId":"w1","query":"a","limit":{}}})", limit))
                      .find("expected i32"),
                  std::string::npos)
            << limit;
    }
    EXPECT_NE(failure("search", R"({"currentProjectId":"p1","query":"a"})").find("missing field `currentWorkspaceId`"),
              std::string::npos);
    EXPECT_EQ(ok("search", R"(["p1","w1","alpha",null])").as_array().size(), 3u);
}

}  // namespace
}  // namespace dovrel::domains::db
