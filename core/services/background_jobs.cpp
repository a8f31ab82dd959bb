#include "core/services/background_jobs.hpp"

#include "base/log.hpp"

#include <exception>
#include <utility>

namespace dovrel::services::background_jobs {
namespace {

// A text as a log field value.
json::value field_text(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

constexpr std::array<std::string_view, max_kind_id + 1> kind_names = {
    "restore:startup-context-bootstrap",
    "restore:startup-inactive-workspace-plan",
    "restore:terminals",
    "restore:terminals-active-workspace",
    "environment:availability-scan",
    "skills-projection:warmup",
    "skills-projection:active-context-refresh",
    "ios-simulator:availability-scan",
    "embedding:model-initialize",
    "task-title-enrichment:recovery",
    "utility-transcript:inventory",
    "agent:managed-hooks-health-check",
    "agent:model-refresh",
    "agent:usage-refresh",
    "",  // 14: not used
    "agent:cli-availability-scan",
    "github:cli-status-scan",
    "project-configuration:hydrate-active-context",
    "git-status:active-context",
    "integrated-preview:watch-active-context",
    "task-restore:active-workspace",
    "task-restore:startup-other-workspaces",
    "resource-deletion:reconcile",
    "startup-maintenance:workspace-trash-retention",
    "startup-maintenance:task-trash-purge",
    "startup-maintenance:worktree-prune",
    "startup-maintenance:task-env-recovery",
    "startup-maintenance:pr-workflow-cleanup",
    "startup-maintenance:attachment-cleanup",
    "startup-maintenance:daemon-registry-cleanup",
    "mcp:startup",
    "mcp:runtime-reconcile",
    "github-active-context:watchers",
    "github-active-context:pull-requests-snapshot",
    "github-active-context:cicd-snapshot",
    "environment-terminal:active-project-recovery",
    "environment-terminal:active-workspace-recovery",
    "environment-terminal:workspace-ready-recovery",
    "environment-terminal:preview-ready-recovery",
    "environment-terminal:preview-disabled-release",
    "environment-terminal:snapshot-maintenance",
    "workspace-worktree:lifecycle-recovery",
    "workspace-worktree:lifecycle-terminals-recovery",
    "workspace-worktree:lifecycle-terminals-active-context",
    "workspace-worktree:lifecycle-event",
    "integrated-preview:recovery",
    "integrated-preview:source-snapshot",
    "integrated-preview:compose",
};

void put_text(json::object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
}

void put_number(json::object& o, std::string_view key, const std::optional<std::uint64_t>& v) {
    if (v) o[key] = *v;
}

json::object counts_object(const std::map<std::string, std::uint64_t>& counts) {
    json::object o;
    for (const auto& [k, v] : counts) o[k] = v;
    return o;
}

json::object fallback_payload(const BackgroundJobStatus& s, std::string error) {
    json::object o;
    o["jobId"] = s.job_id;
    o["status"] = status_serialization_failed;
    o["priority"] = background_job_capacity::priority_name(s.priority);
    o["lane"] = background_job_capacity::lane_name(s.lane);
    o["phase"] = background_phase;
    try {
        o["scope"] = s.scope.to_json();
    } catch (const std::exception&) {
        o["scope"] = json::object();
    }
    o["reason"] = std::move(error);
    return o;
}

bool projection_matches(const BackgroundJobScope& scope, const ActiveContextProjection& projection) {
    if (scope.project_id != projection.project_id) return false;
    if (scope.workspace_id != projection.workspace_id) return false;
    return !scope.active_context_scope || *scope.active_context_scope == projection.scope;
}

}  // namespace

// ------------------------------------------------------------ kinds

std::string_view kind_name(BackgroundJobKind kind) {
    auto id = static_cast<std::uint8_t>(kind);
    return id <= max_kind_id ? kind_names[id] : std::string_view();
}

std::optional<BackgroundJobKind> kind_from_id(std::uint8_t id) {
    if (id > max_kind_id || kind_names[id].empty()) return std::nullopt;
    return static_cast<BackgroundJobKind>(id);
}

std::optional<BackgroundJobKind> kind_from_name(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (std::uint8_t id = 0; id <= max_kind_id; ++id) {
        if (kind_names[id] == name) return static_cast<BackgroundJobKind>(id);
    }
    return std::nullopt;
}

const std::vector<BackgroundJobKind>& all_kinds() {
    static const std::vector<BackgroundJobKind> kinds = [] {
        std::vector<BackgroundJobKind> out;
        for (std::uint8_t id = 0; id <= max_kind_id; ++id) {
            if (auto kind = kind_from_id(id)) out.push_back(*kind);
        }
        return out;
    }();
    return kinds;
}

bool is_active_workspace_kind(BackgroundJobKind kind) {
    return kind == BackgroundJobKind::restore_terminals_active_workspace ||
           kind == BackgroundJobKind::integrated_preview_watch_active_context ||
           kind == BackgroundJobKind::task_restore_active_workspace;
}

// ------------------------------------------------------------ catalogue

std::vector<BackgroundJobDefinition> build_background_job_catalogue() {
    using K = BackgroundJobKind;
    constexpr auto h = BackgroundPriority::high;
    constexpr auto n = BackgroundPriority::normal;
    constexpr auto l = BackgroundPriority::low;
    constexpr auto CL = BackgroundLane::critical_local;
    constexpr auto LB = BackgroundLane::local_background;
    constexpr auto NB = BackgroundLane::network_background;
    constexpr auto TR = BackgroundLane::task_restore;
    constexpr auto always = ContextRerunPolicy::always;
    constexpr auto changed = ContextRerunPolicy::project_or_workspace_changed;
    constexpr auto generation = ContextRerunPolicy::generation_changed;
    constexpr auto skip = DuplicatePolicy::skip;
    constexpr auto submit = DuplicatePolicy::submit;
    constexpr auto skip_current = DuplicatePolicy::skip_if_current_generation;

    // A row named after its kind.
    auto row = [](K kind, BackgroundPriority priority, BackgroundLane lane, BackgroundTrigger trigger,
                  std::vector<StartupPrerequisite> prerequisites, ContextRerunPolicy context,
                  DuplicatePolicy duplicate) {
        return BackgroundJobDefinition{std::string(kind_name(kind)), std::move(prerequisites), context, priority, lane,
                                       duplicate, trigger, kind};
    };
    // A row with a name of its own.
    auto named = [](std::string_view name, K kind, BackgroundPriority priority, BackgroundLane lane,
                    BackgroundTrigger trigger, std::vector<StartupPrerequisite> prerequisites,
                    ContextRerunPolicy context, DuplicatePolicy duplicate) {
        return BackgroundJobDefinition{std::string(name), std::move(prerequisites), context, priority, lane, duplicate,
                                       trigger, kind};
    };

    std::vector<BackgroundJobDefinition> c;
    c.reserve(44);
    c.push_back(row(K::environment_terminal_snapshot_maintenance, l, LB, 3, {0, 2}, always, skip));
    c.push_back(named("environment-terminal:workspace-ready", K::environment_terminal_workspace_ready_recovery, n, LB,
                      10, {0, 2}, always, submit));
    c.push_back(row(K::restore_startup_context_bootstrap, h, CL, 3, {0, 2, 9}, always, skip));
    c.push_back(row(K::restore_startup_inactive_workspace_plan, l, LB, 3, {0, 2, 11, 13}, always, skip));
    c.push_back(row(K::restore_terminals_active_workspace, h, CL, 0, {0, 2, 10, 11, 14}, changed, skip_current));
    c.push_back(row(K::environment_availability_scan, h, LB, 3, {0, 1}, always, skip));
    c.push_back(row(K::skills_projection_warmup, l, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::skills_projection_active_context_refresh, h, LB, 0, {0, 2, 14}, generation, skip_current));
    c.push_back(row(K::ios_simulator_availability_scan, h, LB, 3, {0}, always, skip));
    c.push_back(row(K::embedding_model_initialize, l, LB, 3, {0, 2, 5}, always, skip));
    c.push_back(row(K::task_title_enrichment_recovery, l, NB, 3, {0, 2, 5, 6}, always, skip));
    c.push_back(row(K::utility_transcript_inventory, l, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::task_restore_active_workspace, h, TR, 0, {0, 2, 3, 5, 10, 11, 14}, changed, skip_current));
    c.push_back(row(K::restore_terminals, h, CL, 3, {0, 2, 10, 13, 12}, always, skip));
    c.push_back(row(K::task_restore_startup_other_workspaces, l, TR, 3, {0, 2, 3, 5, 10, 13, 12}, always, skip));
    c.push_back(row(K::resource_deletion_reconcile, l, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::workspace_worktree_lifecycle_recovery, h, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::workspace_worktree_lifecycle_terminals_recovery, h, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::workspace_worktree_lifecycle_event, n, LB, 9, {0, 2}, always, skip));
    c.push_back(row(K::startup_maintenance_workspace_trash_retention, l, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::startup_maintenance_task_trash_purge, l, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::startup_maintenance_worktree_prune, l, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::startup_maintenance_task_env_recovery, l, LB, 3, {0}, always, skip));
    c.push_back(row(K::startup_maintenance_pr_workflow_cleanup, l, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::startup_maintenance_attachment_cleanup, l, LB, 3, {0, 2}, always, skip));
    c.push_back(row(K::startup_maintenance_daemon_registry_cleanup, l, LB, 3, {0}, always, skip));
    c.push_back(row(K::mcp_startup, h, LB, 3, {0, 2, 4}, always, skip));
    c.push_back(row(K::mcp_runtime_reconcile, n, LB, 8, {0, 2}, always, submit));
    c.push_back(row(K::agent_managed_hooks_health_check, h, CL, 3, {2}, always, skip));
    c.push_back(row(K::agent_managed_hooks_health_check, l, LB, 6, {0, 2, 6}, always, submit));
    c.push_back(row(K::agent_usage_refresh, l, NB, 3, {0, 2, 5, 6}, always, skip));
    c.push_back(row(K::agent_cli_availability_scan, l, LB, 3, {0, 1}, always, skip));
    c.push_back(row(K::github_cli_status_scan, h, LB, 3, {0}, always, skip));
    c.push_back(row(K::agent_model_refresh, l, NB, 3, {0, 2, 5, 6}, always, skip));
    c.push_back(named("agent:model-refresh:registry-request", K::agent_model_refresh, n, NB, 7, {0, 2, 5}, always,
                      submit));
    c.push_back(named("agent:usage-refresh:registry-request", K::agent_usage_refresh, n, NB, 7, {0, 2, 5}, always,
                      submit));
    c.push_back(row(K::project_configuration_hydrate_active_context, h, CL, 0, {2, 14}, always, skip_current));
    c.push_back(row(K::git_status_active_context, h, CL, 1, {0, 2, 14, 15}, always, skip_current));
    c.push_back(row(K::github_active_context_watchers, h, NB, 1, {0, 2, 5, 7, 14, 15}, always, skip_current));
    c.push_back(
        row(K::github_active_context_pull_requests_snapshot, n, NB, 1, {0, 2, 5, 7, 14, 15}, always, skip_current));
    c.push_back(row(K::github_active_context_cicd_snapshot, n, NB, 1, {0, 2, 5, 7, 14, 15}, always, skip_current));
    c.push_back(
        row(K::environment_terminal_active_project_recovery, n, LB, 1, {0, 2, 14, 15}, generation, skip_current));
    c.push_back(
        row(K::environment_terminal_active_workspace_recovery, n, LB, 1, {0, 2, 14, 15}, generation, skip_current));
    c.push_back(row(K::workspace_worktree_lifecycle_terminals_active_context, n, LB, 1, {0, 2, 10, 14, 15}, generation,
                    skip_current));
    return c;
}

std::vector<BackgroundJobDefinition> definitions_for_trigger(const std::vector<BackgroundJobDefinition>& catalogue,
                                                             BackgroundTrigger trigger) {
    std::vector<BackgroundJobDefinition> out;
    for (const auto& d : catalogue) {
        if (d.trigger == trigger) out.push_back(d);
    }
    return out;
}

// ------------------------------------------------------------ scope

json::object BackgroundJobScope::to_json() const {
    json::object o;
    put_text(o, "startupRestoreRunId", startup_restore_run_id);
    put_text(o, "projectId", project_id);
    put_text(o, "workspaceId", workspace_id);
    if (active_context_scope) o["activeContextScope"] = record::to_string(*active_context_scope);
    put_text(o, "panelId", panel_id);
    put_text(o, "taskId", task_id);
    put_text(o, "workspaceWorktreeEventId", workspace_worktree_event_id);
    put_text(o, "workspaceWorktreeEventType", workspace_worktree_event_type);
    put_text(o, "integratedPreviewEventId", integrated_preview_event_id);
    put_text(o, "repositoryId", repository_id);
    put_text(o, "workstreamConfigId", workstream_config_id);
    put_text(o, "workspaceRepoBindingId", workspace_repo_binding_id);
    if (integrated_preview_generation) o["integratedPreviewGeneration"] = *integrated_preview_generation;
    if (project_or_workspace_changed) o["projectOrWorkspaceChanged"] = true;
    return o;
}

// ------------------------------------------------------------ tickets

bool BackgroundJobTicket::claim() {
    auto expected = static_cast<std::uint8_t>(TicketState::submitted);
    return state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(TicketState::queued),
                                          std::memory_order_acq_rel);
}

bool BackgroundJobTicket::move_from_submitted_or_queued(TicketState to) {
    auto current = state_.load(std::memory_order_acquire);
    while (current == static_cast<std::uint8_t>(TicketState::submitted) ||
           current == static_cast<std::uint8_t>(TicketState::queued)) {
        if (state_.compare_exchange_weak(current, static_cast<std::uint8_t>(to), std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

bool BackgroundJobTicket::reject() { return move_from_submitted_or_queued(TicketState::rejected); }

bool BackgroundJobTicket::start() {
    if (move_from_submitted_or_queued(TicketState::started)) return true;
    return state() == TicketState::started;
}

bool BackgroundJobTicket::finish() {
    auto expected = static_cast<std::uint8_t>(TicketState::started);
    return state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(TicketState::finished),
                                          std::memory_order_acq_rel);
}

BackgroundJob job_from_definition(const BackgroundJobDefinition& definition, std::string job_id,
                                  BackgroundJobScope scope, std::uint64_t generation) {
    BackgroundJob job;
    job.job_id = std::move(job_id);
    job.scope = std::move(scope);
    job.ticket = std::make_shared<BackgroundJobTicket>();
    job.generation = generation;
    job.priority = definition.priority;
    job.lane = definition.lane;
    job.kind = definition.kind;
    return job;
}

// ------------------------------------------------------------ status records

json::object BackgroundJobStatus::to_json() const {
    json::object o;
    o["jobId"] = job_id;
    o["status"] = status;
    o["priority"] = background_job_capacity::priority_name(priority);
    o["lane"] = background_job_capacity::lane_name(lane);
    o["phase"] = phase;
    put_text(o, "milestone", milestone);
    o["scope"] = scope.to_json();
    put_number(o, "elapsedMs", elapsed_ms);
    put_number(o, "queueWaitMs", queue_wait_ms);
    put_number(o, "runMs", run_ms);
    put_number(o, "generation", generation);
    put_text(o, "reason", reason);
    if (details) o["details"] = *details;
    if (!resource_wait_ms.empty()) o["resourceWaitMs"] = counts_object(resource_wait_ms);
    if (!resource_permits_acquired.empty()) o["resourcePermitsAcquired"] = counts_object(resource_permits_acquired);
    return o;
}

BackgroundJobStatus job_status_from_job(const BackgroundJob& job, std::string_view status,
                                        std::optional<std::uint64_t> queue_wait_ms,
                                        std::optional<std::uint64_t> elapsed_ms, std::optional<std::string> reason) {
    BackgroundJobStatus s;
    s.job_id = std::string(kind_name(job.kind));
    s.status = std::string(status);
    s.priority = job.priority;
    s.lane = job.lane;
    s.phase = std::string(background_phase);
    s.scope = job.scope;
    s.queue_wait_ms = queue_wait_ms;
    s.elapsed_ms = elapsed_ms;
    s.run_ms = elapsed_ms;
    s.generation = job.generation;
    s.reason = std::move(reason);
    return s;
}

BackgroundJobStatus start_failure_status(const BackgroundJob& job, std::uint64_t queue_wait_ms,
                                         std::uint64_t elapsed_ms, std::string reason) {
    return job_status_from_job(job, status_failed, queue_wait_ms, elapsed_ms, std::move(reason));
}

json::object job_status_payload(const BackgroundJobStatus& status,
                                const std::optional<ActiveContextProjection>& projection) {
    json::object payload;
    try {
        payload = status.to_json();
    } catch (const std::exception& e) {
        payload = fallback_payload(status, e.what());
    }
    if (projection && projection_matches(status.scope, *projection)) {
        payload["activeContextProjectionId"] = projection->projection_id;
    }
    return payload;
}

// ------------------------------------------------------------ app runtime actor

std::string_view actor_update_name(const BackgroundActorUpdate& update) {
    struct Names {
        std::string_view operator()(const BackgroundMarkDroppedQueueFull&) const {
            return "background_mark_dropped_queue_full";
        }
        std::string_view operator()(const BackgroundMarkScheduleFailed&) const {
            return "background_mark_schedule_failed";
        }
        std::string_view operator()(const BackgroundStartupPrerequisiteEvent&) const {
            return "background_startup_prerequisite_event";
        }
    };
    return std::visit(Names{}, update);
}

void AppRuntimeActorLink::attach(AppRuntimeActorEndpoint endpoint) {
    auto shared = std::make_shared<const AppRuntimeActorEndpoint>(std::move(endpoint));
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(shared);
}

void AppRuntimeActorLink::detach() {
    std::shared_ptr<const AppRuntimeActorEndpoint> old;
    std::lock_guard lock(mutex_);
    old = std::move(endpoint_);
}

bool AppRuntimeActorLink::attached() const { return endpoint() != nullptr; }

std::shared_ptr<const AppRuntimeActorEndpoint> AppRuntimeActorLink::endpoint() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
}

void AppRuntimeActorLink::deliver(BackgroundActorUpdate update) const {
    auto ep = endpoint();
    if (!ep) {
        log::debug("background job update not delivered: no app runtime actor",
                   {{"request", field_text(actor_update_name(update))}});
        return;
    }
    if (std::this_thread::get_id() == ep->actor_thread) {
        if (ep->apply_on_actor_thread) ep->apply_on_actor_thread(update);
        return;
    }
    if (!ep->send_and_wait) return;
    std::string name(actor_update_name(update));
    if (auto sent = ep->send_and_wait(std::move(update)); !sent) {
        log::debug("background job update not delivered to the app runtime actor",
                   {{"request", field_text(name)}, {"error", field_text(sent.error())}});
    }
}

void AppRuntimeActorLink::publish_app_startup_snapshot() const {
    if (auto ep = endpoint(); ep && ep->publish_app_startup_snapshot) ep->publish_app_startup_snapshot();
}

// ------------------------------------------------------------ publication

BackgroundJobStatusPublisher::BackgroundJobStatusPublisher(PublishEvent publish,
                                                           ReadActiveContextProjection read_projection,
                                                           std::shared_ptr<AppRuntimeActorLink> actor)
    : publish_(std::move(publish)),
      read_projection_(std::move(read_projection)),
      actor_(actor ? std::move(actor) : std::make_shared<AppRuntimeActorLink>()) {}

void BackgroundJobStatusPublisher::publish_job_status(const BackgroundJobStatus& status) const {
    actor_->deliver(BackgroundStartupPrerequisiteEvent{status});
    std::optional<ActiveContextProjection> projection;
    if (read_projection_) projection = read_projection_();
    auto payload = job_status_payload(status, projection);
    if (publish_) publish_(background_job_event_channel, json::value(std::move(payload)));
}

}  // namespace dovrel::services::background_jobs
