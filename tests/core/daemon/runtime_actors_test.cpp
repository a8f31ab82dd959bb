// The request bodies of the task runtime, app runtime and session registry
// actors, and what every actor call guarantees: one reply, a full mailbox
// refused at once, a bounded wait, and state changes that outlive a
// requester who stopped waiting.

#include "core/daemon/app_runtime_actor.hpp"
#include "core/daemon/session_registry_actor.hpp"
#include "core/daemon/state_actor.hpp"
#include "core/daemon/task_runtime_actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

namespace dovrel::daemon {
namespace {

using namespace std::chrono_literals;
namespace trs = task_runtime_state;
namespace ars = app_runtime_state;
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

TaskRuntimeState with_run(std::string run_id = "run-1") {
    TaskRuntimeState s;
    s.registry_instance_id = "reg-1";
    s.restoration.run_id = std::move(run_id);
    s.restoration.restoration_generation = 7;
    return s;
}

// ------------------------------------------------------------ task runtime

TEST(TaskRuntimeBodies, TheForegroundIsReleasedOnceAndOnlyWithoutAWorkspace) {
    auto s = with_run();
    EXPECT_EQ(trs::release_startup_restoration_without_active_workspace(s), "run-1");
    EXPECT_EQ(trs::release_startup_restoration_without_active_workspace(s).error(), empty_foreground_release_text);

    auto with_workspace = with_run();
    with_workspace.restoration.foreground_workspace_id = "W";
    EXPECT_FALSE(trs::release_startup_restoration_without_active_workspace(with_workspace));
    EXPECT_FALSE(with_workspace.restoration.foreground_released);

    TaskRuntimeState none;
    EXPECT_EQ(trs::release_startup_restoration_without_active_workspace(none).error(),
              "startup restoration cannot release an empty foreground");
    EXPECT_EQ(trs::read_run(none, startup_run_not_active_text).error(), "startup restoration run is not active");
    none.restoration.run_id = "";  // an empty id is no run
    EXPECT_EQ(trs::recovery_fence(none), (std::pair<std::optional<std::string>, std::uint64_t>{std::nullopt, 0}));
}

TEST(TaskRuntimeBodies, PresentationAcknowledgementsAreCheckedInOrder) {
    auto s = with_run();
    s.live_restores["live"] = {"run-1", "s1", true, {10}};
    s.live_restores["starting"] = {"run-1", "s2", false, {0}};
    s.pending_presentations["pending"] = {"reg-1", "run-1", "s3"};
    struct Case {
        PresentationAck ack;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{"reg-0", "live", "run-1", "s1", 1}, "stale_registry_instance"},
        {{"reg-0", "pending", "run-1", "s3", 0}, "stale_registry_instance"},
        {{"reg-1", "live", "run-0", "s1", 1}, "stale_restore_run"},
        {{"reg-1", "live", "run-1", "s9", 1}, "stale_terminal_session"},
        {{"reg-1", "starting", "run-1", "s2", 0}, "runtime_not_ready"},
        {{"reg-1", "live", "run-1", "s1", 11}, "invalid_parsed_sequence"},
        {{"reg-1", "live", "run-1", "s1", 10}, ""},
        {{"reg-1", "pending", "run-1", "s3", 0}, ""},
        {{"reg-1", "pending", "run-1", "s4", 0}, "pending_presentation_missing"},
        {{"reg-1", "nobody", "run-1", "s1", 0}, "pending_presentation_missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ack.task_id + "/" + c.ack.terminal_session_id);
        auto r = trs::validate_task_restore_presentation_ack(s, c.ack);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            EXPECT_EQ(r ? std::string() : r.error(), c.refusal);
        }
    }
    auto live = trs::validate_task_restore_presentation_ack(s, {"reg-1", "live", "run-1", "s1", 4});
    EXPECT_EQ(live->task_id, "live");
    EXPECT_EQ(live->parsed_output_sequence, 4u);
    EXPECT_FALSE(live->matched_pending_presentation);
    auto pending = trs::validate_task_restore_presentation_ack(s, {"reg-1", "pending", "run-1", "s3", 0});
    EXPECT_TRUE(pending->matched_pending_presentation);
    EXPECT_FALSE(pending->task_id || pending->restore_run_id || pending->terminal_session_id);
}

TEST(TaskRuntimeBodies, RecoveryEpochsWaitForTheOpenTaskPhaseAndNeverWrap) {
    TaskRuntimeState s;
    EXPECT_EQ(trs::reserve_environment_task_recovery_epoch(s, 2).error(), remaining_task_recovery_waiting_text);
    EXPECT_EQ(s.recovery_epoch, 1u);
    EXPECT_EQ(trs::reserve_environment_task_recovery_epoch(s, 2).error(),
              "workspace-restoration-plan-deferred: environment remaining-task recovery is waiting for its open-task "
              "phase");
    EXPECT_EQ(s.recovery_epoch, 1u);
    s.open_task_phase_done = true;
    EXPECT_EQ(trs::reserve_environment_task_recovery_epoch(s, 2), 1u);
    EXPECT_EQ(trs::reserve_environment_task_recovery_epoch(s, 1), 2u);
    EXPECT_FALSE(s.open_task_phase_done);
    EXPECT_FALSE(trs::reserve_environment_task_recovery_epoch(s, 2));

    s.recovery_epoch = u64_max;
    EXPECT_EQ(trs::reserve_environment_task_recovery_epoch(s, 0), u64_max);
}

TEST(TaskRuntimeBodies, SettlementsAndRetriesOfAnotherRunAreStale) {
    auto s = with_run();
    s.restoration.plan["t1"] = {};
    s.restoration.revision = u64_max - 1;
    EXPECT_EQ(trs::record_restore_retry(s, "t1", 6, "busy"), RetryOutcome::stale);
    EXPECT_EQ(trs::record_restore_retry(s, "t1", 7, "busy"), RetryOutcome::marked);
    EXPECT_EQ(s.restoration.plan["t1"].state, TaskRestoreState::retrying);

    auto stale = trs::record_task_restore_event_settlement(s, {"t1", "run-0", 7, true});
    EXPECT_EQ(stale.outcome, SettlementOutcome::stale);
    stale = trs::record_task_restore_event_settlement(s, {"t1", "run-1", 6, true});
    EXPECT_EQ(stale.outcome, SettlementOutcome::stale);
    EXPECT_EQ(stale.restoration_generation, 6u);
    auto applied = trs::record_task_restore_event_settlement(s, {"t1", std::nullopt, std::nullopt, true});
    EXPECT_EQ(applied.outcome, SettlementOutcome::applied);
    EXPECT_EQ(applied.restoration_generation, 7u);
    EXPECT_EQ(s.restoration.revision, u64_max);  // saturated, not wrapped
    EXPECT_EQ(trs::record_restore_retry(s, "t1", 7, "again"), RetryOutcome::already_settled);
    EXPECT_EQ(trs::restoration_health(s).settled, 1u);

    for (std::size_t i = s.restoration.plan.size(); i < task_runtime_max_entries; ++i) {
        s.restoration.plan["filler-" + std::to_string(i)] = {};
    }
    EXPECT_EQ(trs::record_restore_retry(s, "one-more", 7, "busy"), RetryOutcome::full);
    EXPECT_EQ(s.restoration.plan.size(), task_runtime_max_entries);
}

TEST(TaskRuntimeBodies, KeysDispatchesAndAdmissionOrigins) {
    TaskRuntimeState s;
    s.scheduled_restores["t1"] = {"key-1", "run-1", std::nullopt};
    s.scheduled_keys = {"key-1", "key-2"};
    trs::snapshot_after_existing_runtime_schedule_removal(s, "t1");
    trs::snapshot_after_existing_runtime_schedule_removal(s, "t9");
    EXPECT_EQ(s.scheduled_keys, (std::set<std::string>{"key-2"}));

    auto status = std::make_shared<std::atomic<std::uint8_t>>(1);
    auto held = std::make_shared<int>(0);
    s.start_dispatches["d"] = {{1, 2}, status, held};
    trs::finalize_terminal_start_dispatch(s, "d", {1, 2});  // still starting
    trs::finalize_terminal_start_dispatch(s, "d", {1, 3});
    EXPECT_TRUE(s.start_dispatches.contains("d"));
    status->store(2);
    trs::finalize_terminal_start_dispatch(s, "d", {1, 3});  // another generation
    EXPECT_TRUE(s.start_dispatches.contains("d"));
    trs::finalize_terminal_start_dispatch(s, "d", {1, 2});
    EXPECT_FALSE(s.start_dispatches.contains("d"));
    EXPECT_EQ(held.use_count(), 1);  // what it held is released

    s.admission_origins["t1"] = 4;
    EXPECT_TRUE(trs::admission_origin_differs(s, "t2", 4));
    EXPECT_TRUE(trs::admission_origin_differs(s, "t1", 5));
    EXPECT_FALSE(trs::admission_origin_differs(s, "t1", 4));
}

TEST(TaskRuntimeActor, AnswersItsRequestsOnItsOwnThread) {
    auto actor = start_task_runtime_actor(with_run("run-2"));
    ASSERT_TRUE(actor) << actor.error();
    const auto& a = actor->handle;
    EXPECT_EQ(read_active_workspace_plan_run(a).value(), "run-2");
    EXPECT_EQ(release_startup_restoration_without_active_workspace(a).value(), "run-2");
    EXPECT_EQ(release_startup_restoration_without_active_workspace(a).value().error(), empty_foreground_release_text);
    EXPECT_EQ(reserve_environment_task_recovery_epoch(a, 1).value(), 1u);
    EXPECT_EQ(a.startup_restoration_health_snapshot().value().run_id, "run-2");
    EXPECT_EQ(read_environment_task_recovery_context(a).value().second, 7u);
    auto fence = task_launch_registry_reconcile_fence(a).value();
    EXPECT_EQ(fence.first, 1u);
    actor->close();
    auto closed = read_active_workspace_plan_run(a);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message,
              "actor call disconnected for task-runtime.read_active_workspace_plan_run: actor queue disconnected");
}

// ------------------------------------------------------------ the actor contract

TEST(StateActor, AFullMailboxFailsAtOnceAndALateReplyIsDroppedWithTheChangeKept) {
    struct Counter {
        int value = 0;
    };
    auto actor = start_state_actor<Counter>("test-state-actor", "test", 1);
    ASSERT_TRUE(actor);
    std::promise<void> release;
    auto gate = release.get_future().share();
    ASSERT_TRUE((*actor)->post([gate](Counter&) { gate.wait(); }));
    // The actor is busy; one body waits in the mailbox, the next is refused.
    std::atomic<bool> ran{false};
    while (!(*actor)->post([&](Counter& c) {
               ++c.value;
               ran = true;
           })) {
        std::this_thread::yield();  // until the first body left the mailbox
    }
    const auto begin = std::chrono::steady_clock::now();
    auto full = (*actor)->request<int>("bump", [](Counter& c) { return ++c.value; });
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ActorCallErrorKind::queue_full);
    EXPECT_EQ(full.error().message, "actor call queue full for test.bump: queue full");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    release.set_value();
    while (!ran) std::this_thread::yield();

    // A requester that gives up loses the reply only.
    std::promise<void> slow;
    auto slow_gate = slow.get_future().share();
    auto late = (*actor)->request<int>(
        "late",
        [slow_gate](Counter& c) {
            slow_gate.wait();
            return c.value += 10;
        },
        50ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ActorCallErrorKind::timed_out);
    slow.set_value();
    EXPECT_EQ((*actor)->request<int>("read", [](Counter& c) { return c.value; }).value(), 11);
    EXPECT_TRUE(ran);

    // A body that throws drops its reply; the actor goes on.
    auto thrown = (*actor)->request<int>("throw", [](Counter&) -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind, ActorCallErrorKind::reply_disconnected);
    EXPECT_EQ((*actor)->request<int>("read", [](Counter& c) { return c.value; }).value(), 11);
}

// ------------------------------------------------------------ app runtime

TEST(AppRuntimeBodies, StartupSignInRetryFollowsItsGeneration) {
    AppRuntimeState s;
    s.retry_pending = true;
    s.retry_generation = 4;
    s.remaining_retries = 2;
    s.retry_marker = 99;
    EXPECT_FALSE(ars::consume_auth_startup_retry(s, 3));
    EXPECT_FALSE(ars::apply_auth_startup_retry_state(s, 3, 2));
    EXPECT_FALSE(ars::apply_auth_startup_retry_state(s, 4, 1));
    EXPECT_TRUE(s.retry_pending);
    EXPECT_EQ(s.retry_marker, 99u);

    EXPECT_TRUE(ars::apply_auth_startup_retry_state(s, 4, 2));
    EXPECT_FALSE(s.retry_pending);
    EXPECT_EQ(s.retry_marker, 0u);
    EXPECT_EQ(s.remaining_retries, 1u);
    EXPECT_EQ(s.retry_generation, 5u);

    s.retry_pending = true;
    ars::clear_auth_startup_retry(s);
    EXPECT_EQ(s.retry_generation, 6u);
    EXPECT_FALSE(ars::apply_auth_startup_retry_state(s, 5, 0));
    s.retry_pending = true;
    EXPECT_TRUE(ars::consume_auth_startup_retry(s, 6));
    EXPECT_FALSE(s.retry_pending);

    s.retry_generation = u64_max;
    s.retry_pending = true;
    s.remaining_retries = 0;
    EXPECT_TRUE(ars::apply_auth_startup_retry_state(s, u64_max, 0));
    EXPECT_EQ(s.retry_generation, u64_max);
    EXPECT_EQ(s.remaining_retries, 0u);
    ars::clear_auth_startup_retry(s);
    EXPECT_EQ(s.retry_generation, u64_max);
}

TEST(AppRuntimeActor, RequestsReplyOnceAndSettleTheStartupWaiterEachTime) {
    AppRuntimeState initial;
    initial.sign_in_run_active = 1;
    initial.sign_in_run_token = 42;
    initial.workspace_database_generation = 3;
    initial.workspace_database_record = WorkspaceDatabaseRecord{"W", std::nullopt};
    auto actor = start_app_runtime_actor(initial);
    ASSERT_TRUE(actor) << actor.error();
    std::atomic<int> settled{0};
    set_settle_workspace_startup_waiter([&](AppRuntimeState&) { ++settled; });

    EXPECT_FALSE(actor->rebind_startup_sign_in_run(41, 7).value());
    EXPECT_TRUE(actor->rebind_startup_sign_in_run(42, 7).value());
    EXPECT_TRUE(actor->finish_startup_sign_in_run(42).value());
    EXPECT_FALSE(actor->finish_startup_sign_in_run(42).value());
    EXPECT_FALSE(actor->rebind_startup_sign_in_run(42, 8).value());
    EXPECT_FALSE(actor->skill_builder_mcp_launch_started().value());
    ASSERT_TRUE(actor->set_skill_builder_mcp_launch_started(true));
    ASSERT_TRUE(actor->set_exploration_mcp_launch_started(true));
    ASSERT_TRUE(actor->set_app_mcp_launch_started(true));
    EXPECT_TRUE(actor->skill_builder_mcp_launch_started().value());
    EXPECT_TRUE(actor->exploration_mcp_startup_guard().value());
    EXPECT_TRUE(actor->workspace_database_open_preflight(3).value());
    EXPECT_FALSE(actor->workspace_database_open_preflight(2).value());
    ASSERT_TRUE(actor->clear_auth_startup_retry());
    EXPECT_EQ(settled.load(), 14);
    set_settle_workspace_startup_waiter(nullptr);

    actor->close();
    auto closed = actor->consume_auth_startup_retry(0);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message,
              "actor call disconnected for app-runtime.consume_auth_startup_retry: actor queue disconnected");
    EXPECT_FALSE(AppRuntimeActorHandle{}.consume_auth_startup_retry(0));
}

TEST(AppRuntimeBodies, PreflightNeedsTheGenerationTheRecordAndAClearFlag) {
    AppRuntimeState s;
    s.workspace_database_generation = 2;
    EXPECT_FALSE(ars::workspace_database_open_preflight(s, 2));
    s.workspace_database_record = WorkspaceDatabaseRecord{"W", "/db"};
    EXPECT_TRUE(ars::workspace_database_open_preflight(s, 2));
    s.workspace_database_flag = true;
    EXPECT_FALSE(ars::workspace_database_open_preflight(s, 2));
}

// ------------------------------------------------------------ session registry

TEST(SessionRegistryRequests, SessionsCwdShellReadinessAndRecoveryOwners) {
    auto registry = start_session_registry_actor();
    ASSERT_TRUE(registry) << registry.error();
    const auto& r = *registry;
    ASSERT_TRUE(r.service_ext_add("a", "/one", "task-1").value());
    ASSERT_TRUE(r.service_ext_add("c", std::nullopt, "task-1").value());
    ASSERT_TRUE(r.service_ext_add("b", std::nullopt, "task-1").value());
    ASSERT_TRUE(r.service_ext_add("z", std::nullopt, "task-2").value());
    ASSERT_TRUE(r.terminal_subscribe("a", 1, 0).value());
    ASSERT_TRUE(r.terminal_subscribe("z", 1, 0).value());
    ASSERT_TRUE(r.terminal_subscribe("b", 2, 0).value());
    ASSERT_TRUE(r.terminal_subscribe("z", 2, 0).value());

    EXPECT_TRUE(r.service_ext_mark_shell_ready("a").value());
    EXPECT_FALSE(r.service_ext_mark_shell_ready("a").value());
    EXPECT_TRUE(r.service_ext_shell_ready("a").value());
    EXPECT_FALSE(r.service_ext_shell_ready("nobody").value());

    ASSERT_TRUE(r.service_ext_track_cwd("a", "/two"));
    ASSERT_TRUE(r.service_ext_track_cwd("a", "/two"));
    auto a = r.service_ext_state("a").value();
    EXPECT_EQ(a->cwd, "/two");
    EXPECT_EQ(a->previous_cwd, "/one");  // tracking the same directory again keeps it
    EXPECT_EQ(r.service_ext_current_cwd("a").value(), "/two");
    EXPECT_EQ(r.service_ext_current_cwd("b").value(), std::nullopt);
    EXPECT_FALSE(r.service_ext_track_cwd("nobody", "/x").value());

    EXPECT_EQ(r.take_task_terminal_recovery_owners("task-1").value(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(r.take_task_terminal_recovery_owners("task-9", std::vector<std::string>{}).value(),
              std::vector<std::string>{});
    EXPECT_EQ(r.take_task_terminal_recovery_owners("task-1", std::vector<std::string>{"c"}).value(),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.take_task_terminal_recovery_owners("task-1").value(), std::vector<std::string>{"c"});
    EXPECT_EQ(r.terminal_subscriptions().value(),
              (std::vector<TerminalSubscription>{{"z", 1, 0}, {"z", 2, 0}}));

    EXPECT_EQ(r.resident_terminal_service_ext_remove("nobody").value(), std::nullopt);
    auto removed = r.environment_terminal_service_ext_remove("c").value();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->owner_task_id, "task-1");
    EXPECT_EQ(r.service_ext_remove("c").value(), std::nullopt);

    ASSERT_TRUE(r.terminal_session_exit_cleanup("z"));
    EXPECT_TRUE(r.terminal_subscriptions().value().empty());
    EXPECT_EQ(r.service_ext_state("z").value(), std::nullopt);

    EXPECT_EQ(r.environment_terminal_active_project().value(), std::nullopt);
    ASSERT_TRUE(r.registry_activate_workspace({"P", "W", std::nullopt}));
    EXPECT_EQ(r.environment_terminal_active_project().value(), "P");
    ASSERT_TRUE(r.registry_activate_workspace({std::nullopt, "W2", std::nullopt}));
    EXPECT_EQ(r.environment_terminal_active_project().value(), std::nullopt);
}

}  // namespace
}  // namespace dovrel::daemon
