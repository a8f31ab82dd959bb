// The task-facing terminal pieces that the socket cannot show: the
// lifecycle leases, the inventory cache's sharing and invalidation, and the
// delegation walk on a real database.

#include "core/daemon/managed_hooks_readiness.hpp"
#include "core/daemon/task_lifecycle_leases.hpp"
#include "core/daemon/terminal_task_requests.hpp"

#include "tests/core/services/task_db_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace dovrel::daemon {
namespace {

using namespace std::chrono_literals;

TEST(TaskLifecycleLeases, OneHolderAtATimeAndReentryIsCounted) {
    auto first = acquire_task_lifecycle("lease-a");
    ASSERT_TRUE(first);
    // Another task is independent; the same task waits and is cancelled.
    EXPECT_TRUE(acquire_task_lifecycle("lease-b", 100ms));
    auto waited = acquire_task_lifecycle("lease-a", 100ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), task_lifecycle_cancelled_text);

    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        auto lease = acquire_task_lifecycle("lease-a", 20s);
        granted = lease.has_value();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(granted.load());
    { auto released = std::move(*first); }
    waiter.join();
    EXPECT_TRUE(granted.load());
    EXPECT_EQ(task_lifecycle_entry_count(), 0u);

    TaskLifecycleScope outer("lease-a");
    EXPECT_FALSE(outer.already_held());
    {
        TaskLifecycleScope inner("lease-a");
        EXPECT_TRUE(inner.already_held());
    }
    TaskLifecycleScope again("lease-a");
    EXPECT_TRUE(again.already_held());
}

AgentInventory measured(bool race = false) {
    AgentInventory inventory;
    inventory.race = race;
    inventory.measured_at = std::chrono::steady_clock::now();
    return inventory;
}

TEST(AgentInventoryCache, ConcurrentRequestsShareOneMeasurementUntilInvalidated) {
    AgentInventoryCache cache(std::chrono::hours(1));
    std::atomic<int> measures{0};
    auto slow = [&]() -> std::optional<AgentInventory> {
        ++measures;
        std::this_thread::sleep_for(100ms);
        return measured();
    };
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            if (cache.get(7, slow)) ++answered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 16);
    EXPECT_EQ(measures.load(), 1);

    cache.invalidate();
    ASSERT_TRUE(cache.get(7, slow));
    EXPECT_EQ(measures.load(), 2);
    // Another ownership key measures again; a raced measurement is not kept.
    ASSERT_TRUE(cache.get(8, slow));
    EXPECT_EQ(measures.load(), 3);
    ASSERT_TRUE(cache.get(9, [&] { ++measures; return std::optional<AgentInventory>(measured(true)); }));
    ASSERT_TRUE(cache.get(9, slow));
    EXPECT_EQ(measures.load(), 5);
}

TEST(AgentInventoryCache, AFailedOrThrowingMeasurementReleasesTheWaiters) {
    AgentInventoryCache cache;
    EXPECT_FALSE(cache.get(1, [] { return std::optional<AgentInventory>(); }));
    std::atomic<int> answered{0};
    std::thread thrower([&] {
        auto r = cache.get(1, []() -> std::optional<AgentInventory> {
            std::this_thread::sleep_for(100ms);
            throw std::runtime_error("boom");
        });
        if (!r) ++answered;
    });
    std::this_thread::sleep_for(20ms);
    std::thread waiter([&] {
        if (cache.get(1, [] { return std::optional<AgentInventory>(measured()); })) ++answered;
    });
    thrower.join();
    waiter.join();
    EXPECT_EQ(answered.load(), 2);
}

class Delegation : public ::testing::Test {
protected:
    void delegate(const std::string& parent, const std::string& child, const std::string& at) {
        db.exec("INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id, "
                "created_at) VALUES ('d-" + child + "', '" + parent + "', '" + child + "', 'claude', 's', '" + at + "')");
    }
    dovrel::testing::TaskDatabase db;
};

TEST_F(Delegation, DescendantsComeBreadthFirstAndACycleIsRefused) {
    for (const auto* id : {"r", "a", "b", "c", "d"}) db.add_task(id);
    auto c = db.connection();
    EXPECT_EQ(delegated_descendants(*c, "r").value(), std::vector<std::string>{});
    delegate("r", "b", "2025-01-01 00:00:02");
    delegate("r", "a", "2025-01-01 00:00:01");
    delegate("a", "c", "2025-01-01 00:00:00");
    delegate("c", "d", "2025-01-01 00:00:03");
    EXPECT_EQ(delegated_descendants(*c, "r").value(), (std::vector<std::string>{"a", "b", "c", "d"}));
    delegate("d", "r", "2025-01-01 00:00:04");
    auto cycle = delegated_descendants(*c, "r");
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error(), "delegated task hierarchy repeats task r");

    EXPECT_EQ(task_agent_status(*c, "a").value(), std::optional<std::string>("idle"));
    EXPECT_EQ(task_agent_status(*c, "missing").value(), std::optional<std::string>());
}

TEST_F(Delegation, AFrontierPastTheBindLimitIsWalkedInChunks) {
    constexpr int children = 33000;
    auto c = db.connection();
    // The children need no task rows for the walk.
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(c->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(children) +
                        ") INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, "
                        "parent_task_agent_session_id, created_at) SELECT 'd' || i, 'root', 'k' || i, 'claude', 's', "
                        "'2025-01-01 00:00:00' FROM n"));
    ASSERT_TRUE(c->exec("INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, "
                        "parent_task_agent_session_id) VALUES ('dl', 'k33000', 'leaf', 'claude', 's')"));
    auto below = delegated_descendants(*c, "root");
    ASSERT_TRUE(below) << below.error();
    ASSERT_EQ(below->size(), static_cast<std::size_t>(children) + 1);
    EXPECT_EQ(below->back(), "leaf");
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys = ON"));
}

// A task runtime actor that answers launch operations from a script and
// records what it was asked.
class ScriptedLaunchQueue final : public TaskRuntimeMailbox {
public:
    std::map<std::string, std::vector<TaskRuntimeOperationReply>> script;
    std::vector<std::string> asked;

    std::expected<void, std::string> post(TaskRuntimeRequest, ReplySender<TaskRuntimeReply>) override {
        return std::unexpected(std::string(actor_queue_disconnected));
    }
    std::expected<void, std::string> post_operation(TaskRuntimeOperation op,
                                                    ReplySender<TaskRuntimeOperationReply> reply) override {
        asked.emplace_back(op.name);
        auto& answers = script[std::string(op.name)];
        if (answers.empty()) {
            reply.send(json::value(nullptr));
        } else {
            reply.send(answers.front());
            answers.erase(answers.begin());
        }
        return {};
    }
};

json::value outcome(std::string_view o) {
    auto v = json::read(o);
    return v ? *v : json::value(nullptr);
}

TEST(TaskLaunchQueue, PromotionReadsTheDurableLaunchesAgainThenTriesTheScheduledRestore) {
    struct Case {
        std::string name;
        std::map<std::string, std::vector<TaskRuntimeOperationReply>> script;
        std::string expected;  // the answer, or "error: <text>"
        std::vector<std::string> asked;
    };
    const auto promoted = outcome(R"({"outcome":"promoted","jobId":"j","attempt":2})");
    const auto not_found = outcome(R"({"outcome":"not_found"})");
    std::vector<Case> cases{
        {"promoted at once",
         {{"promote_task_launch_for_user", {promoted}}},
         R"({"outcome":"promoted","jobId":"j","attempt":2})",
         {"promote_task_launch_for_user", "reserve_terminal_start_coordinator"}},
        {"found after reading the durable launches",
         {{"promote_task_launch_for_user", {not_found, promoted}}},
         R"({"outcome":"promoted","jobId":"j","attempt":2})",
         {"promote_task_launch_for_user", "hydrate_task_launch_snapshot_read_only", "promote_task_launch_for_user",
          "reserve_terminal_start_coordinator"}},
        {"nothing anywhere",
         {{"promote_task_launch_for_user", {not_found, not_found}},
          {"promote_scheduled_task_restore_for_user", {not_found}}},
         R"({"outcome":"not_found","jobId":null,"attempt":null})",
         {"promote_task_launch_for_user", "hydrate_task_launch_snapshot_read_only", "promote_task_launch_for_user",
          "promote_scheduled_task_restore_for_user"}},
        {"a promoted restore without a restore runtime is undone",
         {{"promote_task_launch_for_user", {not_found, not_found}},
          {"promote_scheduled_task_restore_for_user", {outcome(R"({"outcome":"promoted"})")}}},
         "error: failed to dispatch user-promoted task restore for a/b c: ",
         {"promote_task_launch_for_user", "hydrate_task_launch_snapshot_read_only", "promote_task_launch_for_user",
          "promote_scheduled_task_restore_for_user", "rollback_scheduled_task_restore_user_promotion"}},
        {"a refusal ends it",
         {{"promote_task_launch_for_user", {std::unexpected(std::string("launch registry is closed"))}}},
         "error: launch registry is closed",
         {"promote_task_launch_for_user"}},
    };
    for (auto& c : cases) {
        auto queue = std::make_shared<ScriptedLaunchQueue>();
        queue->script = c.script;
        TaskRuntimeActorHandle actor(queue, 5s);
        auto answer = promote_task_launch(actor, c.name.starts_with("a promoted") ? " a/b c " : " t ");
        if (c.expected.starts_with("error: ")) {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_TRUE(answer.error().starts_with(c.expected.substr(7))) << c.name << ": " << answer.error();
        } else {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            EXPECT_EQ(json::write(*answer), c.expected) << c.name;
        }
        EXPECT_EQ(queue->asked, c.asked) << c.name;
    }
    auto blank = promote_task_launch(TaskRuntimeActorHandle(), "  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "taskId is required");
    auto absent = promote_task_launch(TaskRuntimeActorHandle(), "t");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "actor call disconnected for task-runtime.promote_task_launch_for_user: actor queue disconnected");
}

TEST(TaskLaunchQueue, WakeSourcesAreCheckedBeforeTheActorIsAsked) {
    auto queue = std::make_shared<ScriptedLaunchQueue>();
    TaskRuntimeActorHandle actor(queue, 5s);
    EXPECT_EQ(wake_task_launch_queue(actor, std::string("boot")).error(), "invalid task launch wake source");
    EXPECT_TRUE(queue->asked.empty());
    EXPECT_TRUE(wake_task_launch_queue(actor, std::nullopt).value().is_null());
    EXPECT_TRUE(wake_task_launch_queue(actor, std::string("daemon_recovery")));
    EXPECT_EQ(queue->asked.front(), "wake_terminal_start_coordinator");
    queue->script["wake_terminal_start_coordinator"] = {std::unexpected(std::string("coordinator stopped"))};
    EXPECT_EQ(wake_task_launch_queue(actor, std::nullopt).error(), "coordinator stopped");
}

TEST(ManagedHooksReadiness, ReconcilesOnceAndFallsBackToTheCache) {
    ManagedHooksCache cache;
    const auto unhydrated = cache.cached("codex");
    EXPECT_EQ(unhydrated.launchReadiness, "blocked");
    EXPECT_EQ(unhydrated.actionRequired, "refreshHooks");
    EXPECT_EQ(unhydrated.strategy, "runtime-cache");
    EXPECT_EQ(unhydrated.warnings, std::vector<std::string>{std::string(unhydrated_hooks_warning)});
    EXPECT_FALSE(unhydrated.hooksPath);

    auto status = [](std::string provider, std::string readiness) {
        ManagedHooksProviderStatus s;
        s.provider = std::move(provider);
        s.launchReadiness = std::move(readiness);
        return s;
    };
    int reconciles = 0;
    bool reconcile_fails = false;
    std::string live_readiness = "ready";
    ManagedHooksOperations ops{
        .live_status = [&](std::string_view p) -> std::expected<ManagedHooksProviderStatus, std::string> {
            if (p != "claude" && p != "codex" && p != "other") return std::unexpected("unknown agent provider");
            return status(std::string(p), live_readiness);
        },
        .reconcile = [&](std::string_view) -> std::expected<void, std::string> {
            ++reconciles;
            if (reconcile_fails) return std::unexpected(std::string("disk full"));
            live_readiness = "ready";
            return {};
        },
        .managed_providers = {"claude", "codex"}};

    EXPECT_EQ(cache.ensure_provider_hooks(ops, "codex").launchReadiness, "ready");
    EXPECT_EQ(reconciles, 0);

    live_readiness = "blocked";
    EXPECT_EQ(cache.ensure_provider_hooks(ops, "codex").launchReadiness, "ready");
    EXPECT_EQ(reconciles, 1);
    EXPECT_EQ(cache.cached("codex").launchReadiness, "ready");

    live_readiness = "blocked";
    reconcile_fails = true;
    EXPECT_EQ(cache.ensure_provider_hooks(ops, "claude"), cache.cached("claude"));
    EXPECT_EQ(cache.cached("claude").launchReadiness, "blocked");
    EXPECT_EQ(reconciles, 2);

    EXPECT_EQ(cache.ensure_provider_hooks(ops, "other").launchReadiness, "blocked");
    EXPECT_EQ(reconciles, 2);
    auto invalid = cache.ensure_provider_hooks(ops, "CODEX");
    EXPECT_EQ(invalid.warnings.back(), "unknown agent provider");
}

}  // namespace
}  // namespace dovrel::daemon
