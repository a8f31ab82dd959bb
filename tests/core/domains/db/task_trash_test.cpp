// The trash and deletion arms of the `tasks` collection on a real database:
// listings, restores, permanent deletions, expiry and the durable delete.

#include "core/domains/db/tasks.hpp"

#include "core/domains/db/task_trash.hpp"
#include "core/runtime/queue.hpp"
#include "tests/core/domains/db/event_log.hpp"
#include "tests/core/services/task_db_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::EventLog;
using dovrel::testing::for_each_case;
using dovrel::testing::TaskDatabase;

constexpr std::string_view descendants_text = "delegated descendants must be deleted before their parent";

class TaskTrash : public ::testing::Test {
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
    void trash(std::string_view id, std::string_view ago = "0 seconds") {
        db.exec(fmt::format("UPDATE Task SET deleted_at = datetime('now', '-{}') WHERE id = '{}'", ago, id));
    }
    bool exists(std::string_view id) {
        return db.integer(fmt::format("SELECT COUNT(*) FROM Task WHERE id = '{}'", id)) == 1;
    }
    std::string ids(const json::value& tasks) {
        std::string out;
        for (const auto& t : tasks.as_array()) out += std::string(t.at("id").as_string()) + ",";
        return out;
    }
    void delegate(std::string_view parent, std::string_view child) {
        db.exec(fmt::format("INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, "
                            "parent_task_agent_session_id) VALUES ('d-{}', '{}', '{}', 'claude', 's')",
                            child, parent, child));
    }

    TaskDatabase db;
};

TEST_F(TaskTrash, ListTrashShowsTasksOfLiveGroupsMostRecentFirst) {
    db.add_group("gx");
    db.add_task("old", "g1", 0);
    db.add_task("failed", "g1", 1, "deletion_state, deletion_requested_at", "'delete_failed', datetime('now', '-1 hour')");
    db.add_task("new", "g1", 2);
    db.add_task("in-trashed-group", "gx", 0);
    trash("old", "2 hours");
    trash("new");
    trash("in-trashed-group");
    db.exec("UPDATE TaskGroup SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'gx'");
    EXPECT_EQ(ids(ok("listTrash", R"({"workspaceId":"b1"})")), "new,failed,old,");
    EXPECT_EQ(ok("listTrashGroupIds", R"({"workspaceId":"b1"})"), json::value(json::array{"gx"}));
    EXPECT_EQ(ids(ok("listDeletedTasksInGroup", R"({"groupId":"gx"})")), "in-trashed-group,");
    EXPECT_EQ(failure("listTrash", "{}"), "missing required field: workspaceId");
}

TEST_F(TaskTrash, RestoreBringsATrashedTaskBackAtTheEndWithItsRunEnded) {
    db.add_task("a", "g1", 0);
    db.add_task("b", "g1", 1);
    db.add_task("c", "g1", 4);
    db.add_task("r", "g1", 7, "agent_status", "'running'");
    db.exec("INSERT INTO TaskAgentSession (id, task_id, agent_id, agent_status) VALUES ('s1', 'r', 'claude', 'running')");
    db.exec("UPDATE Task SET active_agent_session_id = 's1' WHERE id = 'r'");
    db.add_task("done", "g1", 8, "agent_status", "'completed'");
    trash("r");
    trash("done");
    EventLog events;
    const json::value restored = ok("restore", R"({"workspaceId":"b1","taskId":"r"})");
    EXPECT_EQ(restored.at("position"), json::value(5));
    EXPECT_EQ(restored.at("agentStatus"), json::value("terminated"));
    EXPECT_EQ(restored.at("activeAgentSessionId"), json::value(nullptr));
    EXPECT_EQ(restored.at("deletedAt"), json::value(nullptr));
    EXPECT_EQ(ok("restore", R"({"workspaceId":"b1","taskId":"done"})").at("agentStatus"), json::value("completed"));

    // A live task is not in the trash: nothing to restore, nothing changes.
    db.exec("UPDATE Task SET agent_status = 'running', active_agent_session_id = 's1' WHERE id = 'a'");
    EXPECT_EQ(ok("restore", R"({"workspaceId":"b1","taskId":"a"})"), json::value(nullptr));
    EXPECT_EQ(db.text("SELECT agent_status || position || active_agent_session_id FROM Task WHERE id = 'a'"), "running0s1");

    // Expired before it could come back; a trashed group keeps its tasks.
    db.add_task("expired", "g1", 9);
    trash("expired", "31 days");
    db.add_group("gx");
    db.add_task("grouped", "gx", 0);
    trash("grouped");
    db.exec("UPDATE TaskGroup SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'gx'");
    for (std::string_view id : {"expired", "grouped", "missing"}) {
        EXPECT_NE(failure("restore", fmt::format(R"({{"workspaceId":"b1","taskId":"{}"}})", id))
                      .find(fmt::format("task {} cannot be restored while an ancestor is unavailable", id)),
                  std::string::npos);
    }
    EXPECT_FALSE(exists("expired"));
    EXPECT_TRUE(exists("grouped"));
}

TEST_F(TaskTrash, ConcurrentRestoresIntoOneGroupTakeConsecutivePositions) {
    // The next position is read before it is written: each restore holds the
    // write lock from its first read.
    for (int i = 0; i < 8; ++i) {
        const std::string id = fmt::format("t{}", i);
        db.add_task(id, "g1", i);
        trash(id);
    }
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::int64_t> positions;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto r = dispatch_tasks("restore", fmt::format(R"({{"workspaceId":"b1","taskId":"t{}"}})", i), db.pool());
            ASSERT_TRUE(r) << r.error();
            std::lock_guard lock(mutex);
            positions.push_back(r->at("position").as_int64());
        });
    }
    for (auto& t : threads) t.join();
    std::ranges::sort(positions);
    EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(TaskTrash, RestoreTaskGroupPutsItsTasksAfterTheLiveOnesOrLeavesEverythingTrashed) {
    db.add_group("gx", "b1", 1);
    db.add_group("g2", "b1", 2);
    db.add_task("live", "gx", 0);
    db.add_task("t2", "gx", 2, "agent_status", "'needs_input'");
    db.add_task("t5", "gx", 5);
    db.add_task("t9", "gx", 9, "agent_status", "'completed'");
    for (auto id : {"t2", "t5", "t9"}) trash(id);
    db.exec("UPDATE TaskGroup SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'gx'");
    // A live group is not in the trash.
    EXPECT_NE(failure("restoreTaskGroup", R"({"workspaceId":"b1","groupId":"g2"})")
                  .find("task group g2 cannot be restored while an ancestor is unavailable"),
              std::string::npos);

    // A step that fails part-way leaves the group and every task trashed.
    db.exec("CREATE TRIGGER refuse_t5 BEFORE UPDATE OF deleted_at ON Task WHEN OLD.id = 't5' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_NE(failure("restoreTaskGroup", R"({"workspaceId":"b1","groupId":"gx"})").find("refused"), std::string::npos);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM Task WHERE group_id = 'gx' AND deleted_at IS NOT NULL"), 3);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskGroup WHERE id = 'gx' AND deleted_at IS NOT NULL"), 1);
    db.exec("DROP TRIGGER refuse_t5");

    EXPECT_EQ(ok("restoreTaskGroup", R"({"workspaceId":"b1","groupId":"gx"})"), json::value(true));
    EXPECT_EQ(db.text("SELECT group_concat(id || ':' || position || ':' || agent_status, ' ') FROM (SELECT * FROM Task "
                      "WHERE group_id = 'gx' ORDER BY position)"),
              "live:0:idle t2:1:terminated t5:2:idle t9:3:completed");
    EXPECT_EQ(db.integer("SELECT position FROM TaskGroup WHERE id = 'gx'"), 3);
}

TEST_F(TaskTrash, PermanentDeleteTakesADelegatedSubtreeOnlyWhenAllOfItIsTrashed) {
    db.add_task("parent", "g1", 0);
    db.add_task("child", "g1", 1);
    db.add_task("live", "g1", 2);
    delegate("parent", "child");
    db.exec(R"(INSERT INTO TaskAgentSession (id, task_id, agent_id) VALUES ('cs', 'child', 'claude');
               INSERT INTO TaskPromptQueueItem (id, task_id, text, task_agent_session_id) VALUES ('q', 'child', 'x', 'cs');
               INSERT INTO TaskEmbedding (task_id, embedding, text_hash) VALUES ('parent', x'00000000', 'h');)");
    trash("parent");
    EXPECT_NE(failure("permanentDelete", R"({"workspaceId":"b1","taskId":"parent"})").find(descendants_text),
              std::string::npos);
    EXPECT_TRUE(exists("parent"));
    EXPECT_EQ(ok("permanentDelete", R"({"workspaceId":"b1","taskId":"live"})"), json::value(nullptr));
    EXPECT_TRUE(exists("live"));

    trash("child");
    // The expiry purge that follows fails; the committed deletion is answered.
    db.add_group("old-group");
    db.exec("UPDATE TaskGroup SET deleted_at = datetime('now', '-40 days') WHERE id = 'old-group'");
    db.exec("CREATE TRIGGER keep_groups BEFORE DELETE ON TaskGroup BEGIN SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_EQ(ok("permanentDelete", R"({"workspaceId":"b1","taskId":"parent"})"), json::value(nullptr));
    EXPECT_FALSE(exists("parent"));
    EXPECT_FALSE(exists("child"));
    EXPECT_EQ(db.integer("SELECT (SELECT COUNT(*) FROM TaskAgentSession) + (SELECT COUNT(*) FROM TaskPromptQueueItem) + "
                         "(SELECT COUNT(*) FROM TaskEmbedding) + (SELECT COUNT(*) FROM TaskDelegation)"),
              0);
}

TEST_F(TaskTrash, GroupDeletionAndEmptyTrashLeaveWhatIsStillNeeded) {
    db.add_group("gx");
    db.add_group("g2", "b1", 2);
    db.add_task("parent", "gx", 0);
    db.add_task("alone", "gx", 1);
    db.add_task("child", "g1", 0);
    db.add_task("other", "g2", 0);
    delegate("parent", "child");
    trash("parent");
    trash("alone");
    trash("other");
    db.exec("UPDATE TaskGroup SET deleted_at = CURRENT_TIMESTAMP WHERE id IN ('gx', 'g2')");
    EXPECT_EQ(ok("permanentDeleteTaskGroup", R"({"workspaceId":"b1","groupId":"g1"})"), json::value(nullptr));
    EXPECT_NE(failure("permanentDeleteTaskGroup", R"({"workspaceId":"b1","groupId":"gx"})").find(descendants_text),
              std::string::npos);
    EXPECT_TRUE(exists("alone"));  // rolled back with the refusal

    EXPECT_EQ(ok("emptyTrash", R"({"workspaceId":"b1"})"), json::value(nullptr));
    EXPECT_TRUE(exists("parent"));
    EXPECT_FALSE(exists("alone"));
    EXPECT_FALSE(exists("other"));
    EXPECT_EQ(db.text("SELECT group_concat(id) FROM (SELECT id FROM TaskGroup ORDER BY id)"), "g1,gx");
}

TEST_F(TaskTrash, ExpiryPurgesAtThirtyDaysAndKeepsAParentWhoseChildIsStillNeeded) {
    struct Case {
        std::string_view id, ago;
        bool kept;
    };
    const std::vector<Case> cases = {{"exact", "30 days", false}, {"almost", "719 hours", true}, {"old", "60 days", false}};
    int position = 0;
    for (const auto& c : cases) {
        db.add_task(c.id, "g1", position++);
        trash(c.id, c.ago);
    }
    db.add_task("old-parent", "g1", position++);
    db.add_task("young-child", "g1", position++);
    delegate("old-parent", "young-child");
    trash("old-parent", "40 days");
    trash("young-child", "1 day");
    EXPECT_EQ(ok("purgeExpiredTrash", "{}"), json::value(nullptr));
    for (const auto& c : cases) EXPECT_EQ(exists(c.id), c.kept) << c.id;
    EXPECT_TRUE(exists("old-parent"));
}

TEST_F(TaskTrash, DeleteStartsTheDurableDeletionOnTheQueue) {
    db.add_task("T", "g1", 0);
    db.add_task("C", "g1", 1);
    delegate("T", "C");
    EventLog events;
    const json::value reply = ok("delete", R"({"taskId":"T"})");
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.at("deletedTaskIds").as_array().size(), 2u);
    ASSERT_TRUE(reply.at("deletionJob").is_object());
    std::vector<std::string> keys;
    for (const auto& m : reply.at("deletionJob").as_object()) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "scopeType", "scopeId", "projectId", "workspaceId", "mode", "state",
                                              "phase", "error", "totalTargets", "completedTargets", "failedTargets",
                                              "createdAt", "updatedAt", "finishedAt"}));
    EXPECT_EQ(reply.at("deletionJob").at("scopeId"), json::value("T"));
    EXPECT_FALSE(events.on("resource:deletion-started").empty());
    EXPECT_NE(ids(ok("listTrash", R"({"workspaceId":"b1"})")).find("T,"), std::string::npos);

    // A delete asked for from the queue's own worker is refused, not waited for.
    auto nested = runtime::task_delete_queue().submit_and_wait([&] { return call("delete", R"({"taskId":"C"})"); });
    ASSERT_TRUE(nested);
    ASSERT_FALSE(*nested);
    EXPECT_EQ(nested->error(), "task delete queue failed: serial queue cannot wait from its own worker");
}

}  // namespace
}  // namespace dovrel::domains::db
