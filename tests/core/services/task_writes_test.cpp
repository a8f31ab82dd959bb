// Task insert, update and agent status writes on a real database.

#include "core/runtime/domain_events.hpp"
#include "core/services/task_agent_sessions.hpp"
#include "core/services/task_open_events.hpp"
#include "core/services/task_view.hpp"
#include "core/services/task_writes.hpp"
#include "core/services/terminal_tracking.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/tasks.hpp"
#include "core/shared/db_time.hpp"

#include "tests/core/services/task_db_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::services::tasks {
namespace {

using dovrel::testing::for_each_case;
using dovrel::testing::TaskDatabase;

NewTaskInput input(std::string id) {
    NewTaskInput in{.id = std::move(id), .group_id = "g1", .title = "T", .description = ""};
    in.now = shared::db_time::now_sql_datetime();
    return in;
}

// Collects the committed mutations published while it lives.
class Mutations {
public:
    Mutations() {
        id_ = runtime::DomainEventHub::global().subscribe(
            "test", runtime::DomainEventKind::task_mutation_committed, [this](const runtime::DomainEvent& e) {
                seen.push_back(e);
                return std::expected<void, std::string>();
            });
    }
    ~Mutations() { runtime::DomainEventHub::global().unsubscribe(id_); }
    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (const auto& e : seen) out.push_back(std::get<runtime::TaskMutationCommitted>(e.payload.value).mutation);
        return out;
    }
    std::vector<runtime::DomainEvent> seen;

private:
    std::uint64_t id_ = 0;
};

class TaskWrites : public ::testing::Test {
protected:
    TaskDatabase db;
};

TEST_F(TaskWrites, InsertFillsAgentStatusPhaseAndPosition) {
    db.add_task("a", "g1", 0);
    db.add_task("b", "g1", 1);
    db.add_task("c", "g1", 5);
    db.add_task("gone", "g1", 9, "deleted_at", "CURRENT_TIMESTAMP");
    auto c = db.connection();
    struct Case {
        std::string_view name;
        std::optional<std::string> agent, intent;
        bool drafting;
        std::string_view want_agent, want_status, want_phase;
    };
    int n = 0;
    for_each_case<Case>(
        {
            {"codex as is", "codex", std::nullopt, false, "codex", "idle", "execution"},
            {"capital Codex falls back", "Codex", " plan ", false, "claude", "starting", "execution"},
            {"custom agent falls back", "my-agent", "drafting", false, "claude", "idle", "execution"},
            {"draft", std::nullopt, "draft", true, "claude", "draft", "drafting"},
        },
        [&](const Case& k) {
            NewTaskInput in = input(fmt::format("new{}", n++));
            in.agent_id = k.agent;
            in.creation_intent = k.intent;
            in.enter_drafting_phase = k.drafting;
            auto task = insert_task(*c, in);
            ASSERT_TRUE(task) << task.error().message;
            EXPECT_EQ(task->agent_id, k.want_agent);
            EXPECT_EQ(shared::task_status::agent_status_word(task->agent_status), k.want_status);
            EXPECT_EQ(task->task_phase, k.want_phase);
            EXPECT_EQ(task->position, 5 + n);  // after 0, 1, 5; the trashed 9 does not count
            EXPECT_EQ(task->last_accessed, task->created_at);
        });
}

TEST_F(TaskWrites, InsertChecksItsSourcesAndRollsBack) {
    db.add_task("src");
    db.add_task("other", "g1", 1);
    db.exec("INSERT INTO TaskCheckpoint (id, task_id, branch_name, commit_sha, ref_name, source) "
            "VALUES ('cp', 'src', 'b', 'c', 'refs/x', 'manual')");
    auto c = db.connection();
    NewTaskInput from_checkpoint = input("n1");
    from_checkpoint.source_checkpoint_id = "cp";
    auto task = insert_task(*c, from_checkpoint);
    ASSERT_TRUE(task) << task.error().message;
    EXPECT_EQ(task->source_task_id, "src");
    EXPECT_EQ(task->source_checkpoint_id, "cp");

    NewTaskInput mismatch = input("n2");
    mismatch.source_task_id = "other";
    mismatch.source_checkpoint_id = "cp";
    EXPECT_EQ(insert_task(*c, mismatch).error().message, checkpoint_mismatch_message);
    NewTaskInput missing = input("n3");
    missing.source_task_id = "nope";
    EXPECT_EQ(insert_task(*c, missing).error().kind, db_lifecycle::DbErrorKind::not_found);
    NewTaskInput titled = input("n4");
    titled.enqueue_title_job = true;
    ASSERT_TRUE(insert_task(*c, titled));
    EXPECT_EQ(db.text("SELECT raw_title || '/' || state FROM TaskTitleEnrichmentJob WHERE task_id = 'n4'"), "T/queued");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM Task WHERE id IN ('n2', 'n3')"), 0);
    EXPECT_FALSE(c->in_transaction());
}

TEST_F(TaskWrites, UpdateFollowsTheDraftRulesAndAnnouncesEachChange) {
    db.add_task("d", "g1", 0, "task_phase", "'drafting'");
    db.exec("UPDATE Task SET title = ' draft TASK ' WHERE id = 'd'");
    auto c = db.connection();
    Mutations mutations;
    TaskUpdateFields fields;
    fields.description = "Write the parser\nand its tests";
    fields.deleted_at = std::optional<std::string>("2025-01-01 00:00:00");
    auto updated = update_task(*c, "d", fields);
    ASSERT_TRUE(updated && *updated) << (updated ? "none" : updated.error().message);
    EXPECT_EQ((*updated)->title, "Write the parser");
    EXPECT_TRUE((*updated)->title_pending);
    EXPECT_EQ(mutations.words(), (std::vector<std::string>{"content_changed", "visibility_changed"}));
    ASSERT_EQ(mutations.seen.size(), 2u);
    EXPECT_EQ(mutations.seen[0].correlationId, "d");
    EXPECT_EQ(std::stoull(mutations.seen[1].eventId.substr(13)), std::stoull(mutations.seen[0].eventId.substr(13)) + 1);

    // An explicit title is final; an unknown task is none and announces nothing.
    TaskUpdateFields title;
    title.title = "Mine";
    EXPECT_FALSE((*update_task(*c, "d", title))->title_pending);
    EXPECT_EQ(update_task(*c, "nope", title).value(), std::nullopt);
    EXPECT_EQ(mutations.seen.size(), 3u);
}

TEST_F(TaskWrites, AgentChoiceFollowsTheActiveSessionAndLinearCannotReplaceASource) {
    db.add_task("t", "g1", 0, "external_source_kind, external_source_id, external_source_label",
                "'github_issue', 'x', 'l'");
    db.add_task("bare", "g1", 1);
    db.exec(R"(INSERT INTO TaskAgentSession (id, task_id, agent_id) VALUES ('s', 't', 'claude');
               UPDATE Task SET active_agent_session_id = 's' WHERE id = 't';)");
    auto c = db.connection();
    TaskUpdateFields model;
    model.agent_model = "opus";
    ASSERT_TRUE(update_task(*c, "t", model));
    ASSERT_TRUE(update_task(*c, "bare", model));
    EXPECT_EQ(db.text("SELECT agent_model FROM TaskAgentSession WHERE id = 's'"), "opus");
    EXPECT_EQ(db.text("SELECT group_concat(agent_model, ',') FROM Task"), "opus,opus");

    TaskUpdateFields linear;
    linear.linear_issue_id = std::optional<std::string>("L-1");
    EXPECT_EQ(update_task(*c, "t", linear).error().message,
              "a Linear issue cannot replace the task's existing external source");
    auto from_linear = update_task(*c, "bare", linear);
    ASSERT_TRUE(from_linear && *from_linear);
    ASSERT_TRUE((*from_linear)->external_source);
    EXPECT_EQ((*from_linear)->external_source->kind, "linear_issue");
}

TEST_F(TaskWrites, StatusThroughAStaleSessionLeavesTheTaskAlone) {
    db.add_task("t");
    auto c = db.connection();
    using task_agent_sessions::StatusWrite;
    ASSERT_TRUE(task_agent_sessions::record_agent_session_state(*c, "t", StatusWrite{.status = "running"}));
    const std::string first = db.text("SELECT active_agent_session_id FROM Task WHERE id = 't'");
    db.exec("INSERT INTO TaskAgentSession (id, task_id, agent_id) VALUES ('next', 't', 'claude');"
            "UPDATE Task SET active_agent_session_id = 'next' WHERE id = 't';"
            "INSERT INTO TaskInboxNotification (task_id, inbox_kind, status_updated_at) VALUES ('t', 'needsInput', 'x');");
    auto changed = task_agent_sessions::update_agent_status(*c, first, StatusWrite{.status = "error", .error = "boom"});
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
    EXPECT_EQ(db.text("SELECT agent_status || '/' || agent_last_error FROM TaskAgentSession WHERE id = '" + first + "'"),
              "error/boom");
    EXPECT_EQ(db.text("SELECT agent_status FROM Task WHERE id = 't'"), "running");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskInboxNotification"), 1);
    EXPECT_EQ(task_agent_sessions::update_agent_status(*c, "nope", StatusWrite{.status = "idle"}).error().kind,
              db_lifecycle::DbErrorKind::not_found);
}

TEST_F(TaskWrites, NeedsInputInFrontOfTheUserMarksTheTaskAccessedInstead) {
    db.add_task("open");
    db.add_task("seen", "g1", 1, "last_accessed", "'2030-01-01 00:00:00'");
    db.exec("UPDATE Workspace SET open_task_ids = '[\"open\"]' WHERE id = 'w1'");
    set_task_view_sources({.owner_shown = {}, .active_context = [] {
                               return std::optional<ActiveContextIds>(ActiveContextIds{"p1", "w1"});
                           }});
    auto c = db.connection();
    using task_agent_sessions::StatusWrite;
    const StatusWrite waiting{.status = "needs_input", .status_updated_at = "2029-06-01T00:00:00Z"};
    ASSERT_TRUE(task_agent_sessions::record_agent_session_state(*c, "open", waiting));
    ASSERT_TRUE(task_agent_sessions::record_agent_session_state(*c, "seen", waiting));
    set_task_view_sources({});
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskInboxNotification"), 0);
    EXPECT_EQ(db.text("SELECT last_accessed FROM Task WHERE id = 'open'"), "2029-06-01T00:00:00.000000000Z");
}

}  // namespace
}  // namespace dovrel::services::tasks

namespace dovrel::services::task_agent_sessions {
namespace {

TEST(TaskTerminalInterrupt, MovesOnlyARunningActiveSessionWithTheExpectedTime) {
    dovrel::testing::TaskDatabase db;
    db.add_task("t");
    auto c = db.connection();
    ASSERT_TRUE(record_agent_session_state(*c, "t", StatusWrite{.status = "running", .status_updated_at = "2030-01-01T00:00:00Z"}));
    const std::string session = db.text("SELECT active_agent_session_id FROM Task WHERE id = 't'");
    const std::optional<std::string> time = "2030-01-01T00:00:00.000000000Z";
    EXPECT_FALSE(*apply_terminal_interrupt(*c, "t", session, std::string("2030-01-01T00:00:01.000000000Z")));
    EXPECT_FALSE(*apply_terminal_interrupt(*c, "t", "other", time));
    EXPECT_TRUE(*apply_terminal_interrupt(*c, "t", session, time));
    EXPECT_EQ(db.text("SELECT agent_status FROM Task WHERE id = 't'"), "needs_input");
    // Already waiting: nothing applies.
    EXPECT_FALSE(*apply_terminal_interrupt(*c, "t", session,
                                           db.text("SELECT agent_status_updated_at FROM Task WHERE id = 't'")));
    EXPECT_FALSE(c->in_transaction());
}

}  // namespace
}  // namespace dovrel::services::task_agent_sessions

namespace dovrel::services::task_open_events {
namespace {

TEST(TaskOpenEvents, IdListsAreCompactArraysOrNothing) {
    EXPECT_EQ(encode_string_list({}), std::nullopt);
    EXPECT_EQ(encode_string_list({"t\"1"}), std::optional<std::string>(R"(["t\"1"])"));
    EXPECT_EQ(encode_string_list({"a", "b"}), std::optional<std::string>(R"(["a","b"])"));
}

TEST(TaskOpenEvents, DamagedListsReadCleaned) {
    using L = std::vector<std::string>;
    EXPECT_EQ(decode_string_list(R"([" a ","", "a", "b"])"), (L{"a", "b"}));
    EXPECT_EQ(decode_string_list("not json"), L{});
    EXPECT_EQ(decode_string_list(R"(["a", 1])"), L{"a"});
    EXPECT_EQ(decode_string_list(R"({"a":1})"), L{});
}

TEST(TaskOpenEvents, OpeningAndClosingKeepTheWorkspaceList) {
    dovrel::testing::TaskDatabase db;
    db.add_task("t");
    db.add_task("u", "g1", 1);
    db.add_task("gone", "g1", 2, "deleted_at", "CURRENT_TIMESTAMP");
    auto c = db.connection();
    auto list = [&] { return db.text("SELECT coalesce(open_task_ids, 'NULL') FROM Workspace WHERE id = 'w1'"); };

    db.exec(R"(UPDATE Workspace SET open_task_ids = '["u", "u", ""]' WHERE id = 'w1')");
    db.exec("INSERT INTO TaskInboxNotification (task_id, inbox_kind, status_updated_at) VALUES "
            "('t', 'needsInput', '2025-01-01T00:00:00Z'), ('t', 'other', '2025-01-01T00:00:01Z')");
    auto opened = mark_task_opened(*c, "t");
    ASSERT_TRUE(opened && *opened);
    EXPECT_TRUE((*opened)->list_changed);
    EXPECT_EQ((*opened)->cleared_notifications, 2u);
    EXPECT_EQ(list(), R"(["u","t"])");
    EXPECT_EQ(db.text("SELECT group_concat(inbox_kind || '/' || handled_reason) FROM TaskInboxReceipt"),
              "needsInput/opened_workspace");
    auto again = mark_task_opened(*c, "t");
    ASSERT_TRUE(again && *again);
    EXPECT_FALSE((*again)->list_changed);
    EXPECT_EQ((*again)->cleared_notifications, 0u);

    db.exec("UPDATE Workspace SET open_task_ids = 'garbage' WHERE id = 'w1'");
    ASSERT_TRUE(mark_task_opened(*c, "u"));
    EXPECT_EQ(list(), R"(["u"])");
    EXPECT_TRUE(*mark_task_closed(*c, "u"));
    EXPECT_EQ(list(), "NULL");
    EXPECT_FALSE(*mark_task_closed(*c, "u"));

    auto missing = mark_task_opened(*c, "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    ASSERT_TRUE(mark_task_opened(*c, "gone"));
    EXPECT_EQ(db.text("SELECT coalesce(last_accessed, 'NULL') FROM Task WHERE id = 'gone'"), "NULL");
    EXPECT_FALSE(c->in_transaction());
}

}  // namespace
}  // namespace dovrel::services::task_open_events

namespace dovrel::services::terminal_tracking {
namespace {

// Collects what the process-wide emitter publishes on the task channels.
class Published {
public:
    Published() {
        id_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (e.channel.starts_with("task:")) {
                std::lock_guard lock(mutex_);
                seen_.push_back(e.channel + " " + e.payload);
            }
        });
    }
    ~Published() { runtime::event_emitter::emitter().remove_listener(id_); }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::uint64_t id_ = 0;
};

TEST(TaskBroadcasts, StatusHookAndQueuePayloads) {
    Published published;
    publish_queue_updated("t", "w", std::nullopt, 2, "enqueued", std::string("i"));
    publish_queue_updated("t", "w", std::string("s"), 0, "switch", std::nullopt, std::string("job"));
    runtime::TaskStatusChanged status;
    status.task_id = "t";
    status.status = "running";
    status.status_updated_at = "2025-01-01 00:00:00";
    handle_task_domain_event(runtime::make_domain_event("test", std::nullopt, runtime::DomainEventPayload{status}));
    runtime::AgentHookReceived hook;
    hook.task_id = "t";
    hook.hook_event = "Stop";
    hook.provider = "claude";
    handle_task_domain_event(runtime::make_domain_event("test", std::nullopt, runtime::DomainEventPayload{hook}));
    EXPECT_EQ(published.take(),
              (std::vector<std::string>{
                  R"(task:queue:updated {"taskId":"t","workspaceId":"w","taskAgentSessionId":null,"promptQueueCount":2,"reason":"enqueued","itemId":"i"})",
                  R"(task:queue:updated {"taskId":"t","workspaceId":"w","taskAgentSessionId":"s","promptQueueCount":0,"reason":"switch","itemId":null,"agentSwitchDispatchJobId":"job"})",
                  R"(task:status:updated {"taskId":"t","workspaceId":null,"status":"running","statusUpdatedAt":"2025-01-01 00:00:00","error":null,"groupId":null,"position":null})",
                  R"(task:agent-hook-received {"taskId":"t","taskAgentSessionId":"","provider":"claude","status":null,"hookEvent":"Stop","agentRunId":"","providerSessionId":null,"providerTurnId":null,"transcriptPath":null,"cwd":null})"}));
}

}  // namespace
}  // namespace dovrel::services::terminal_tracking
