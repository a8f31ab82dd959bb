#include "core/services/background_jobs.hpp"

#include "base/json.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace dovrel::services::background_jobs {
namespace {

using dovrel::testing::for_each_case;

std::vector<std::string> keys_of(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
}

TEST(BackgroundJobKinds, NameFortySevenKindsByTheirIds) {
    EXPECT_EQ(all_kinds().size(), 47u);
    std::set<std::string_view> names;
    for (auto kind : all_kinds()) {
        auto name = kind_name(kind);
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(kind_from_name(name), kind);
        EXPECT_EQ(kind_from_id(static_cast<std::uint8_t>(kind)), kind);
    }
    EXPECT_FALSE(kind_from_id(14));
    EXPECT_FALSE(kind_from_id(48));
    EXPECT_FALSE(kind_from_name(""));
    EXPECT_EQ(kind_name(*kind_from_id(0)), "restore:startup-context-bootstrap");
    EXPECT_EQ(kind_name(*kind_from_id(13)), "agent:usage-refresh");
    EXPECT_EQ(kind_name(*kind_from_id(15)), "agent:cli-availability-scan");
    EXPECT_EQ(kind_name(*kind_from_id(37)), "environment-terminal:workspace-ready-recovery");
    EXPECT_EQ(kind_name(*kind_from_id(47)), "integrated-preview:compose");

    std::vector<std::uint8_t> active;
    for (auto kind : all_kinds()) {
        if (is_active_workspace_kind(kind)) active.push_back(static_cast<std::uint8_t>(kind));
    }
    EXPECT_EQ(active, (std::vector<std::uint8_t>{3, 19, 20}));
}

TEST(BackgroundJobCatalogue, HoldsTheFortyFourDefinitionsInOrder) {
    auto catalogue = build_background_job_catalogue();
    ASSERT_EQ(catalogue.size(), 44u);

    // Rows whose name differs from their kind's.
    std::vector<std::string> own_names;
    for (const auto& d : catalogue) {
        if (d.name != kind_name(d.kind)) own_names.push_back(d.name + "/" + std::to_string(int(d.kind)));
    }
    EXPECT_EQ(own_names, (std::vector<std::string>{"environment-terminal:workspace-ready/37",
                                                   "agent:model-refresh:registry-request/12",
                                                   "agent:usage-refresh:registry-request/13"}));

    // Kinds no trigger produces.
    std::set<int> without_row;
    for (auto kind : all_kinds()) without_row.insert(int(kind));
    for (const auto& d : catalogue) without_row.erase(int(d.kind));
    EXPECT_EQ(without_row, (std::set<int>{19, 38, 39, 45, 46, 47}));

    const auto& first = catalogue.front();
    EXPECT_EQ(first.name, "environment-terminal:snapshot-maintenance");
    EXPECT_EQ(first.priority, BackgroundPriority::low);
    EXPECT_EQ(first.lane, BackgroundLane::local_background);
    EXPECT_EQ(first.trigger, trigger_startup);
    EXPECT_EQ(first.prerequisites, (std::vector<StartupPrerequisite>{0, 2}));

    const auto& restore = catalogue[12];  // row 13
    EXPECT_EQ(restore.kind, BackgroundJobKind::task_restore_active_workspace);
    EXPECT_EQ(restore.lane, BackgroundLane::task_restore);
    EXPECT_EQ(restore.prerequisites, (std::vector<StartupPrerequisite>{0, 2, 3, 5, 10, 11, 14}));
    EXPECT_EQ(restore.context_rerun_policy, ContextRerunPolicy::project_or_workspace_changed);
    EXPECT_EQ(restore.duplicate_policy, DuplicatePolicy::skip_if_current_generation);

    const auto& last = catalogue.back();
    EXPECT_EQ(last.kind, BackgroundJobKind::workspace_worktree_lifecycle_terminals_active_context);
    EXPECT_EQ(last.trigger, 1);
    EXPECT_EQ(last.prerequisites, (std::vector<StartupPrerequisite>{0, 2, 10, 14, 15}));
    EXPECT_EQ(last.context_rerun_policy, ContextRerunPolicy::generation_changed);

    // Each call builds its own list.
    catalogue.front().name = "changed";
    EXPECT_EQ(build_background_job_catalogue().front().name, "environment-terminal:snapshot-maintenance");
}

TEST(BackgroundJobCatalogue, TriggersSelectTheirRows) {
    auto catalogue = build_background_job_catalogue();
    struct Case {
        std::string_view name;
        BackgroundTrigger trigger;
        std::size_t rows;
    };
    for_each_case<Case>({{"start-up", 3, 27},
                         {"active context 0", 0, 4},
                         {"active context 1", 1, 7},
                         {"active context 2", 2, 0},
                         {"event 6", 6, 1},
                         {"event 7", 7, 2},
                         {"event 8", 8, 1},
                         {"event 9", 9, 1},
                         {"event 10", 10, 1},
                         {"no row for 4", 4, 0},
                         {"no row for 5", 5, 0},
                         {"no row for 11", 11, 0}},
                        [&](const Case& c) { EXPECT_EQ(definitions_for_trigger(catalogue, c.trigger).size(), c.rows); });

    auto registry = definitions_for_trigger(catalogue, 7);
    EXPECT_EQ(registry[0].kind, BackgroundJobKind::agent_model_refresh);
    EXPECT_EQ(registry[1].kind, BackgroundJobKind::agent_usage_refresh);
    for (const auto& d : registry) EXPECT_EQ(d.duplicate_policy, DuplicatePolicy::submit);

    std::vector<std::string> hooks;
    for (const auto& d : catalogue) {
        if (d.kind != BackgroundJobKind::agent_managed_hooks_health_check) continue;
        hooks.push_back(std::to_string(d.trigger) + " " + std::string(background_job_capacity::priority_name(d.priority)) +
                        " " + std::string(background_job_capacity::lane_name(d.lane)));
    }
    EXPECT_EQ(hooks, (std::vector<std::string>{"3 high critical-local", "6 low local-background"}));
}

TEST(BackgroundJobTicket, MovesOnlyAlongItsLife) {
    BackgroundJobTicket t;
    EXPECT_TRUE(t.claim());
    EXPECT_FALSE(t.claim());
    EXPECT_TRUE(t.start());
    EXPECT_TRUE(t.start());  // a retry of a started job starts again
    EXPECT_FALSE(t.reject());
    EXPECT_TRUE(t.finish());
    EXPECT_FALSE(t.finish());
    EXPECT_FALSE(t.start());
    t.cancel();
    EXPECT_EQ(t.state(), TicketState::cancelled);

    BackgroundJobTicket rejected;
    EXPECT_TRUE(rejected.reject());
    EXPECT_FALSE(rejected.claim());
    EXPECT_FALSE(rejected.start());
}

TEST(BackgroundJobStatus, WritesOnlyWhatIsSet) {
    BackgroundJobStatus s;
    s.job_id = "mcp:startup";
    s.status = "started";
    EXPECT_EQ(json::write(s.to_json()),
              R"({"jobId":"mcp:startup","status":"started","priority":"normal","lane":"local-background",)"
              R"("phase":"background","scope":{}})");

    s.milestone = "m";
    s.scope.task_id = "t";
    s.scope.project_id = "p";
    s.scope.active_context_scope = ActiveContextScope::project;
    s.scope.integrated_preview_generation = 3;
    s.scope.project_or_workspace_changed = true;
    s.elapsed_ms = 5;
    s.queue_wait_ms = 1;
    s.run_ms = 4;
    s.generation = 9;
    s.reason = "r";
    s.details = json::object{{"k", 1}};
    s.resource_wait_ms["db"] = 12;
    s.resource_permits_acquired["db"] = 1;
    auto o = s.to_json();
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"jobId", "status", "priority", "lane", "phase", "milestone",
                                                    "scope", "elapsedMs", "queueWaitMs", "runMs", "generation",
                                                    "reason", "details", "resourceWaitMs",
                                                    "resourcePermitsAcquired"}));
    EXPECT_EQ(json::write(o["scope"]),
              R"({"projectId":"p","activeContextScope":"project","taskId":"t","integratedPreviewGeneration":3,)"
              R"("projectOrWorkspaceChanged":true})");
}

TEST(BackgroundJobStatus, BuiltFromAJobCarriesItsKindNameAndTimes) {
    BackgroundJob job;
    job.job_id = "restore:terminals:run-1";
    job.kind = BackgroundJobKind::restore_terminals;
    job.priority = BackgroundPriority::high;
    job.lane = BackgroundLane::critical_local;
    job.generation = 4;
    auto dropped = job_status_from_job(job, status_dropped_queue_full, std::nullopt, std::nullopt,
                                       "background job queue full: 128");
    EXPECT_EQ(json::write(dropped.to_json()),
              R"({"jobId":"restore:terminals","status":"dropped_queue_full","priority":"high",)"
              R"("lane":"critical-local","phase":"background","scope":{},"generation":4,)"
              R"("reason":"background job queue full: 128"})");
    auto failed = start_failure_status(job, 3, 8, "no threads");
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.queue_wait_ms, 3u);
    EXPECT_EQ(failed.elapsed_ms, 8u);
    EXPECT_EQ(failed.run_ms, 8u);
}

TEST(BackgroundJobStatus, NamesTheActiveContextProjectionWhenTheScopeMatches) {
    const ActiveContextProjection workspace{"proj-1", "P", "W", ActiveContextScope::workspace};
    const ActiveContextProjection project{"proj-2", "P", std::nullopt, ActiveContextScope::project};
    struct Case {
        std::string_view name;
        std::optional<ActiveContextProjection> projection;
        std::optional<std::string> project_id, workspace_id;
        std::optional<ActiveContextScope> scope;
        std::optional<std::string> expected;
    };
    for_each_case<Case>(
        {
            {"workspace scope named project", workspace, "P", "W", ActiveContextScope::project, std::nullopt},
            {"no scope name", workspace, "P", "W", std::nullopt, "proj-1"},
            {"workspace scope", workspace, "P", "W", ActiveContextScope::workspace, "proj-1"},
            {"other workspace", workspace, "P", "W2", std::nullopt, std::nullopt},
            {"project projection, no workspaces", project, "P", std::nullopt, ActiveContextScope::project, "proj-2"},
            {"project projection, job of a workspace", project, "P", "W", std::nullopt, std::nullopt},
            {"no projection", std::nullopt, "P", "W", std::nullopt, std::nullopt},
        },
        [](const Case& c) {
            BackgroundJobStatus s;
            s.job_id = "k";
            s.status = "started";
            s.scope.project_id = c.project_id;
            s.scope.workspace_id = c.workspace_id;
            s.scope.active_context_scope = c.scope;
            auto payload = job_status_payload(s, c.projection);
            const auto* id = payload.if_contains("activeContextProjectionId");
            if (c.expected) {
                ASSERT_TRUE(id);
                EXPECT_EQ(json::write(*id), "\"" + *c.expected + "\"");
            } else {
                EXPECT_FALSE(id);
            }
        });
}

TEST(BackgroundJobStatusPublisher, TellsTheActorBeforePublishing) {
    std::vector<std::string> order;
    auto link = std::make_shared<AppRuntimeActorLink>();
    link->attach(AppRuntimeActorEndpoint{
        std::thread::id(),
        nullptr,
        [&](BackgroundActorUpdate update) -> std::expected<void, std::string> {
            order.push_back(std::string(actor_update_name(update)) + " " +
                            std::get<BackgroundStartupPrerequisiteEvent>(update).status.status);
            return {};
        },
        nullptr});
    BackgroundJobStatusPublisher publisher(
        [&](std::string_view channel, json::value payload) {
            order.push_back(std::string(channel) + " " + json::write(payload.at("status")));
        },
        [] { return std::optional<ActiveContextProjection>(); }, link);

    BackgroundJobStatus s;
    s.job_id = "mcp:startup";
    s.status = "completed";
    publisher.publish_job_status(s);
    EXPECT_EQ(order, (std::vector<std::string>{"background_startup_prerequisite_event completed",
                                               "background_job:event \"completed\""}));

    // An actor that cannot take the update does not stop the publication.
    link->attach(AppRuntimeActorEndpoint{
        std::thread::id(), nullptr,
        [](BackgroundActorUpdate) -> std::expected<void, std::string> { return std::unexpected("queue full"); },
        nullptr});
    order.clear();
    publisher.publish_job_status(s);
    EXPECT_EQ(order, (std::vector<std::string>{"background_job:event \"completed\""}));
}

}  // namespace
}  // namespace dovrel::services::background_jobs
