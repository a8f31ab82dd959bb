// The health snapshot: its fixed layout, the defaults of components that
// have not published, the owner judgments, and that a task runtime actor
// that does not answer cannot hold the snapshot up for longer than its
// reply timeout.

#include "core/daemon/health.hpp"

#include "tests/core/daemon/fake_sink.hpp"
#include "tests/core/daemon/state_test_support.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;

std::set<std::string> keys_of(const json::value& v) {
    std::set<std::string> out;
    for (const auto& [k, _] : v.as_object()) out.emplace(k);
    return out;
}

// A task runtime actor whose behaviour the test picks.
class ScriptedMailbox final : public TaskRuntimeMailbox {
public:
    enum class Mode { answer, never_answer, drop_reply, full };
    explicit ScriptedMailbox(Mode mode) : mode_(mode) {}
    std::expected<void, std::string> post(TaskRuntimeRequest request, ReplySender<TaskRuntimeReply> reply) override {
        switch (mode_) {
            case Mode::full: return std::unexpected(std::string(actor_queue_full));
            case Mode::drop_reply: return {};
            case Mode::never_answer:
                held_.push_back(std::move(reply));
                return {};
            case Mode::answer: break;
        }
        if (request == TaskRuntimeRequest::startup_restoration_health_snapshot) {
            StartupRestorationHealth h;
            h.run_id = "run-1";
            h.foreground_pending = 3;
            h.background_released = true;
            reply.send(h);
        } else if (request == TaskRuntimeRequest::task_launch_registry_health) {
            reply.send(TaskLaunchRegistryHealth{2, 1, 500, 0});
        } else {
            reply.send(std::uint64_t{42});
        }
        return {};
    }

private:
    Mode mode_;
    std::vector<ReplySender<TaskRuntimeReply>> held_;
};

TEST(HealthSnapshot, HasItsFixedGroupsWithDefaultsBeforeAnyComponentPublishes) {
    auto state = testing::make_state();
    auto snapshot = serialize_health_snapshot(build_health_snapshot(state));
    json::value v = snapshot;
    EXPECT_EQ(keys_of(v), (std::set<std::string>{
                              "lastOwnerHeartbeatAtMs", "ownerHeartbeatStatus", "ownerLeaseStatus",
                              "ownerLeaseStaleChecks", "backendEventPostDropCount",
                              "backendEventNotificationDropCounts", "backendEventSubscriberDropCounts",
                              "terminalData", "taskConversation", "chatRuntime",
                              "terminalLifecycle", "terminalChildReaper", "runtimeLifecycle", "terminalResources",
                              "startupRestoration", "database", "connections"}));
    const auto& td = snapshot.at("terminalData").as_object();
    EXPECT_EQ(td.size(), 60u);
    EXPECT_TRUE(td.at("sessionCreationSequenceBySessionId").as_object().empty());
    EXPECT_TRUE(td.at("bytesByPriorityClass").as_object().empty());
    const auto& scheduler = td.at("scheduler").as_object();
    EXPECT_EQ(scheduler.size(), 16u);
    EXPECT_TRUE(scheduler.at("activeProjectId").is_null());
    EXPECT_TRUE(scheduler.at("focusedSessionId").is_null());
    EXPECT_TRUE(scheduler.at("servedCostByKind").as_object().empty());
    EXPECT_EQ(snapshot.at("taskConversation").as_object().size(), 22u);
    EXPECT_TRUE(snapshot.at("taskConversation").at("runs").as_array().empty());
    EXPECT_EQ(snapshot.at("chatRuntime").as_object().size(), 24u);
    EXPECT_EQ(keys_of(snapshot.at("terminalLifecycle")),
              (std::set<std::string>{"lifecycleSeq", "gaps", "forcedReconciliations", "reservedLanePressure",
                                     "snapshotCount", "subscriberCount"}));
    EXPECT_EQ(keys_of(snapshot.at("terminalChildReaper")),
              (std::set<std::string>{"activeChildren", "eventSourceRegistrations", "eventSourceWakeups",
                                     "targetedTryWaitCalls", "fallbackChildCount", "fallbackPolls"}));
    EXPECT_EQ(snapshot.at("runtimeLifecycle").as_object().size(), 26u);
    EXPECT_EQ(snapshot.at("runtimeLifecycle").at("mode").as_string(), "");
    EXPECT_TRUE(snapshot.at("runtimeLifecycle").at("latestOperationLatencyMs").is_null());
    EXPECT_EQ(snapshot.at("terminalResources").as_object().size(), 34u);
    EXPECT_EQ(snapshot.at("startupRestoration").as_object().size(), 21u);
    EXPECT_TRUE(snapshot.at("startupRestoration").at("runId").is_null());
    EXPECT_FALSE(snapshot.at("database").at("open").as_bool());
    EXPECT_EQ(snapshot.at("database").at("startup").as_string(), "notConfigured");

    // A published record is copied as it is.
    TerminalLifecycleCounters counters;
    counters.gaps = 7;
    terminal_lifecycle_counters().store(counters);
    EXPECT_EQ(serialize_health_snapshot(build_health_snapshot(state)).at("terminalLifecycle").at("gaps").as_uint64(), 7u);
    terminal_lifecycle_counters().clear();
}

TEST(HealthSnapshot, CarriesTheBackendEventDropCountsOfNotificationsAndSubscribers) {
    auto events = start_backend_event_actor("health-test");
    ASSERT_TRUE(events);
    DaemonActorSet actors;
    actors.backend_events = *events;
    auto state = testing::make_state(std::move(actors));

    // One subscriber whose queue is full loses a notification; one whose
    // reliable delivery fails is dropped.
    auto full = std::make_shared<testing::FakeSink>(1), failing = std::make_shared<testing::FakeSink>(2);
    ASSERT_TRUE(events->subscribe(full, "task:status:updated"));
    ASSERT_TRUE(events->subscribe(failing, "startup:event"));
    full->full = true;
    failing->fail_reliable = true;
    ASSERT_TRUE(events->broadcast("task:status:updated", 1));
    ASSERT_TRUE(events->broadcast_retained("startup:event", "k", 1));

    auto snapshot = serialize_health_snapshot(build_health_snapshot(state));
    EXPECT_EQ(json::write(snapshot.at("backendEventNotificationDropCounts")), R"({"task:status":1})");
    EXPECT_EQ(json::write(snapshot.at("backendEventSubscriberDropCounts")), R"({"startup:event":1})");
}

TEST(HealthSnapshot, TaskRuntimeAnswersOrItsDefaultsWithinTheReplyTimeout) {
    struct Case {
        std::string_view name;
        ScriptedMailbox::Mode mode;
        bool answered;
    };
    for_each_case<Case>(
        {
            {"answers", ScriptedMailbox::Mode::answer, true},
            {"never answers", ScriptedMailbox::Mode::never_answer, false},
            {"drops the reply", ScriptedMailbox::Mode::drop_reply, false},
            {"queue full", ScriptedMailbox::Mode::full, false},
            {"no actor", ScriptedMailbox::Mode::answer, false},
        },
        [](const Case& c) {
            DaemonActorSet actors;
            if (c.name != "no actor") {
                actors.task_runtime = TaskRuntimeActorHandle(std::make_shared<ScriptedMailbox>(c.mode),
                                                             std::chrono::milliseconds(100));
            }
            auto state = testing::make_state(std::move(actors));
            auto begin = std::chrono::steady_clock::now();
            auto s = serialize_health_snapshot(build_health_snapshot(state)).at("startupRestoration");
            EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
            EXPECT_EQ(s.at("runId").is_null(), !c.answered);
            EXPECT_EQ(s.at("foregroundPending").as_uint64(), c.answered ? 3u : 0u);
            EXPECT_EQ(s.at("backgroundReleased").as_bool(), c.answered);
            EXPECT_EQ(s.at("activeFreshLaunchCount").as_uint64(), c.answered ? 2u : 0u);
            EXPECT_EQ(s.at("oldestFreshLaunchEnqueueAgeMs").is_null(), !c.answered);
        });

    auto handle = TaskRuntimeActorHandle(std::make_shared<ScriptedMailbox>(ScriptedMailbox::Mode::never_answer),
                                         std::chrono::milliseconds(30));
    auto timed_out = handle.resident_terminal_active_generation();
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().message.starts_with(
        "actor call timed out for task-runtime.resident_terminal_active_generation after "))
        << timed_out.error().message;
}

TEST(HealthSnapshot, JudgesTheOwnerHeartbeatAndLease) {
    constexpr std::uint64_t t0 = 1'000'000'000;
    struct Case {
        std::string_view name;
        OwnerHeartbeatSnapshot owner;
        std::uint64_t now;
        std::string heartbeat;
        std::string lease;
    };
    auto beat = [](std::uint64_t at) {
        OwnerHeartbeatSnapshot s;
        s.heartbeat_seen = true;
        s.last_heartbeat_at_ms = at;
        s.armed = true;
        s.armed_at_ms = at;
        return s;
    };
    auto armed = [] {
        OwnerHeartbeatSnapshot s;
        s.armed = true;
        s.armed_at_ms = t0;
        return s;
    };
    auto suspended = beat(t0);
    suspended.owner_suspended = true;
    auto closing = beat(t0);
    closing.owner_shutting_down = true;
    for_each_case<Case>(
        {
            {"no heartbeat, just armed", armed(), t0 + 120000, "unknown", "healthy"},
            {"no heartbeat, grace over", armed(), t0 + 120001, "unknown", "stale"},
            {"60000 ms old", beat(t0), t0 + 60000, "healthy", "healthy"},
            {"60001 ms old", beat(t0), t0 + 60001, "stale", "healthy"},
            {"past the lease", beat(t0), t0 + 300001, "stale", "stale"},
            {"suspended", suspended, t0 + 900000, "stale", "paused"},
            {"shutting down", closing, t0, "healthy", "shutting-down"},
        },
        [](const Case& c) {
            auto h = owner_health(c.owner, c.now);
            EXPECT_EQ(h.owner_heartbeat_status, c.heartbeat);
            EXPECT_EQ(h.owner_lease_status, c.lease);
            EXPECT_EQ(h.last_owner_heartbeat_at_ms.has_value(), c.owner.heartbeat_seen);
        });
}

TEST(HealthSnapshot, RendererValuesOnlyWhileTheReportIsFresh) {
    auto state = testing::make_state();
    const auto now = std::chrono::steady_clock::now();
    auto before = terminal_resources_health(*state, now);
    EXPECT_FALSE(before.clientReportAgeMs.has_value());
    EXPECT_FALSE(before.electronMainRssBytes.has_value());

    state->store_renderer_report(RendererResourceReport{100, 5, 2, std::nullopt, now - std::chrono::seconds(1)});
    auto fresh = terminal_resources_health(*state, now);
    EXPECT_EQ(fresh.clientReportAgeMs, 1000u);
    EXPECT_EQ(fresh.electronMainRssBytes, 100u);
    EXPECT_EQ(fresh.rendererFullXterms, 2u);
    EXPECT_FALSE(fresh.rendererWorkerUtilizationMillis.has_value());

    state->store_renderer_report(RendererResourceReport{100, 5, 2, 7, now - renderer_report_freshness - std::chrono::seconds(1)});
    auto stale = terminal_resources_health(*state, now);
    EXPECT_TRUE(stale.clientReportAgeMs.has_value());
    EXPECT_FALSE(stale.electronMainRssBytes.has_value());
    EXPECT_FALSE(stale.rendererHeapBytes.has_value());
}

}  // namespace
}  // namespace dovrel::daemon
