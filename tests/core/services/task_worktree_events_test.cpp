#include "core/services/task_worktree_events.hpp"

#include "core/runtime/event_emitter.hpp"
#include "tests/core/services/task_db_fixture.hpp"

#include <gtest/gtest.h>

namespace dovrel::services::task_worktree_events {
namespace {

class TaskWorktreeEvents : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (e.channel == channel) emitted.push_back(e.payload);
        });
    }
    void TearDown() override {
        runtime::event_emitter::emitter().remove_listener(listener_);
        db_lifecycle::clear_database(db.pool());
    }
    static runtime::TaskWorktreeStateChanged ready(std::string task_id) {
        runtime::TaskWorktreeStateChanged t;
        t.owner_type = "task";
        t.owner_id = std::move(task_id);
        t.workspace_id = "w1";
        t.state = "ready";
        return t;
    }
    static runtime::DomainEvent transition(std::string task_id) {
        return runtime::make_domain_event(std::string(event_source), task_id, runtime::DomainEventPayload{ready(task_id)});
    }
    testing::TaskDatabase db;
    std::vector<std::string> emitted;
    std::uint64_t listener_ = 0;
};

TEST_F(TaskWorktreeEvents, BroadcastsTheCommittedWorktreeFields) {
    EXPECT_EQ(broadcast_worktree_state(transition("t1")).error(),
              "task worktree event database is unavailable: Database not initialized — open the active database first");
    ASSERT_TRUE(db_lifecycle::install_database(db.pool()));
    db.add_task("t1", "g1", 0, "worktree_state, worktree_path, worktree_branch, worktree_state_updated_at",
                "'ready', '/wt/t1', 'feature', '2026-01-02 03:04:05'");
    db.add_task("t2", "g1", 1, "worktree_state", "'sideways'");
    register_broadcast_subscriber();

    publish_worktree_transition(ready("t1"));
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0],
              R"({"taskId":"t1","workspaceId":"w1","updates":{"worktreeState":"ready","worktreeStateUpdatedAt":"2026-01-02T03:04:05Z","worktreePath":"/wt/t1","worktreeBranch":"feature","baseBranch":null,"baseCommit":null,"worktreeLastVerifiedAt":null,"worktreeLastError":null,"worktreeLastErrorCode":null}})");

    ASSERT_TRUE(broadcast_worktree_state(transition("t2")));
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_NE(emitted[1].find(R"("worktreeState":"unmanaged")"), std::string::npos);

    EXPECT_EQ(broadcast_worktree_state(transition("gone")).error(), "task gone disappeared before worktree broadcast");
    // Other events pass through without a client event.
    auto other = runtime::make_domain_event(
        "test", std::nullopt, runtime::DomainEventPayload{runtime::TaskMutationCommitted{.task_ids = {"t1"}, .mutation = "x", .git_roots = {}}});
    EXPECT_TRUE(broadcast_worktree_state(other));
    EXPECT_EQ(emitted.size(), 2u);
}

}  // namespace
}  // namespace dovrel::services::task_worktree_events
