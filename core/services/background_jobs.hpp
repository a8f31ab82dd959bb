#pragma once
// Background jobs as values: their kinds, the catalogue of jobs the daemon
// starts on its own, the job record with its shared ticket, and the status
// records published as `background_job:event`.

#include "base/json.hpp"
#include "core/services/background_job_capacity.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace dovrel::services::background_jobs {

using background_job_capacity::BackgroundLane;
using background_job_capacity::BackgroundPriority;
using background_job_capacity::BackgroundResource;

// ------------------------------------------------------------ kinds

// What a background job does. Id 14 is not used.
enum class BackgroundJobKind : std::uint8_t {
    restore_startup_context_bootstrap = 0,
    restore_startup_inactive_workspace_plan = 1,
    restore_terminals = 2,
    restore_terminals_active_workspace = 3,
    environment_availability_scan = 4,
    skills_projection_warmup = 5,
    skills_projection_active_context_refresh = 6,
    ios_simulator_availability_scan = 7,
    embedding_model_initialize = 8,
    task_title_enrichment_recovery = 9,
    utility_transcript_inventory = 10,
    agent_managed_hooks_health_check = 11,
    agent_model_refresh = 12,
    agent_usage_refresh = 13,
    agent_cli_availability_scan = 15,
    github_cli_status_scan = 16,
    project_configuration_hydrate_active_context = 17,
    git_status_active_context = 18,
    integrated_preview_watch_active_context = 19,
    task_restore_active_workspace = 20,
    task_restore_startup_other_workspaces = 21,
    resource_deletion_reconcile = 22,
    startup_maintenance_workspace_trash_retention = 23,
    startup_maintenance_task_trash_purge = 24,
    startup_maintenance_worktree_prune = 25,
    startup_maintenance_task_env_recovery = 26,
    startup_maintenance_pr_workflow_cleanup = 27,
    startup_maintenance_attachment_cleanup = 28,
    startup_maintenance_daemon_registry_cleanup = 29,
    mcp_startup = 30,
    mcp_runtime_reconcile = 31,
    github_active_context_watchers = 32,
    github_active_context_pull_requests_snapshot = 33,
    github_active_context_cicd_snapshot = 34,
    environment_terminal_active_project_recovery = 35,
    environment_terminal_active_workspace_recovery = 36,
    environment_terminal_workspace_ready_recovery = 37,
    environment_terminal_preview_ready_recovery = 38,
    environment_terminal_preview_disabled_release = 39,
    environment_terminal_snapshot_maintenance = 40,
    workspace_worktree_lifecycle_recovery = 41,
    workspace_worktree_lifecycle_terminals_recovery = 42,
    workspace_worktree_lifecycle_terminals_active_context = 43,
    workspace_worktree_lifecycle_event = 44,
    integrated_preview_recovery = 45,
    integrated_preview_source_snapshot = 46,
    integrated_preview_compose = 47,
};

inline constexpr std::uint8_t max_kind_id = 47;

// The kind's name ("restore:terminals"); empty for an id that names no kind.
std::string_view kind_name(BackgroundJobKind kind);
// The kind with this id, or nothing (14 and ids past 47).
std::optional<BackgroundJobKind> kind_from_id(std::uint8_t id);
std::optional<BackgroundJobKind> kind_from_name(std::string_view name);
// Every kind, in id order.
const std::vector<BackgroundJobKind>& all_kinds();

// Kinds 3, 19 and 20 follow the active workspace: the app runtime actor
// dispatches them from its own thread and the scheduler treats them apart.
bool is_active_workspace_kind(BackgroundJobKind kind);

// ------------------------------------------------------------ catalogue

// The actor's start-up prerequisite numbers used by the catalogue (0 to 16);
// their meaning belongs to the app runtime actor.
using StartupPrerequisite = std::uint8_t;

// When an active-context trigger reruns a definition.
enum class ContextRerunPolicy : std::uint8_t {
    always = 0,
    project_or_workspace_changed = 1,
    generation_changed = 2,
};

// What happens when a job with the same id is already pending.
enum class DuplicatePolicy : std::uint8_t {
    skip = 0,
    submit = 1,
    skip_if_current_generation = 3,
};

// Triggers: 0, 1, 2 the active-context triggers, 3 start-up, 6 to 10 one
// named event each.
using BackgroundTrigger = std::uint8_t;
inline constexpr BackgroundTrigger trigger_startup = 3;

struct BackgroundJobDefinition {
    std::string name;
    std::vector<StartupPrerequisite> prerequisites;
    ContextRerunPolicy context_rerun_policy = ContextRerunPolicy::always;
    BackgroundPriority priority = BackgroundPriority::normal;
    BackgroundLane lane = BackgroundLane::local_background;
    DuplicatePolicy duplicate_policy = DuplicatePolicy::skip;
    BackgroundTrigger trigger = trigger_startup;
    BackgroundJobKind kind = BackgroundJobKind::restore_startup_context_bootstrap;
};

// The 44 definitions, in catalogue order; a fresh list on every call.
std::vector<BackgroundJobDefinition> build_background_job_catalogue();

// The definitions a trigger fires, in catalogue order.
std::vector<BackgroundJobDefinition> definitions_for_trigger(const std::vector<BackgroundJobDefinition>& catalogue,
                                                             BackgroundTrigger trigger);

// ------------------------------------------------------------ scope

enum class ActiveContextScope : std::uint8_t { project, workspace };
DOVREL_TEXT_ENUM(ActiveContextScope, "project", "workspace")

// What a job concerns. Absent members are left out of its JSON form;
// `project_or_workspace_changed` is written only when true.
struct BackgroundJobScope {
    std::optional<std::string> startup_restore_run_id;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    std::optional<ActiveContextScope> active_context_scope;
    std::optional<std::string> panel_id;
    std::optional<std::string> task_id;
    std::optional<std::string> workspace_worktree_event_id;
    std::optional<std::string> workspace_worktree_event_type;
    std::optional<std::string> integrated_preview_event_id;
    std::optional<std::string> repository_id;
    std::optional<std::string> workstream_config_id;
    std::optional<std::string> workspace_repo_binding_id;
    std::optional<std::uint32_t> integrated_preview_generation;
    bool project_or_workspace_changed = false;

    json::object to_json() const;
    friend bool operator==(const BackgroundJobScope&, const BackgroundJobScope&) = default;
};

// ------------------------------------------------------------ jobs

// The life of one submitted job, shared by the submitter and the scheduler.
enum class TicketState : std::uint8_t { submitted = 0, queued = 1, rejected = 2, started = 3, finished = 4, cancelled = 5 };

class BackgroundJobTicket {
public:
    TicketState state() const { return static_cast<TicketState>(state_.load(std::memory_order_acquire)); }
    // submitted -> queued.
    bool claim();
    // -> rejected, only from submitted or queued.
    bool reject();
    // -> started, from submitted or queued; true as well when already started
    // (a retry of a started job).
    bool start();
    // started -> finished.
    bool finish();
    void cancel() { state_.store(static_cast<std::uint8_t>(TicketState::cancelled), std::memory_order_release); }

private:
    bool move_from_submitted_or_queued(TicketState to);
    std::atomic<std::uint8_t> state_{0};
};

// One background job. The id is the key for supersession, cancellation and
// retries; the scheduler never looks further inside.
struct BackgroundJob {
    std::string job_id;
    BackgroundJobScope scope;
    std::shared_ptr<BackgroundJobTicket> ticket;
    std::uint64_t generation = 0;
    BackgroundPriority priority = BackgroundPriority::normal;
    BackgroundLane lane = BackgroundLane::local_background;
    BackgroundJobKind kind = BackgroundJobKind::restore_startup_context_bootstrap;
};

// A job for a catalogue definition, with the definition's priority, lane
// and kind.
BackgroundJob job_from_definition(const BackgroundJobDefinition& definition, std::string job_id,
                                  BackgroundJobScope scope, std::uint64_t generation);

// ------------------------------------------------------------ status records

inline constexpr std::string_view background_job_event_channel = "background_job:event";
inline constexpr std::string_view background_phase = "background";
inline constexpr std::string_view status_dropped_queue_full = "dropped_queue_full";
inline constexpr std::string_view status_failed = "failed";
inline constexpr std::string_view status_serialization_failed = "serialization_failed";
inline constexpr std::string_view status_skipped = "skipped";
inline constexpr std::string_view status_cancelled = "cancelled";

struct BackgroundJobStatus {
    std::string job_id;  // the kind's name
    std::string status;
    BackgroundPriority priority = BackgroundPriority::normal;
    BackgroundLane lane = BackgroundLane::local_background;
    std::string phase{background_phase};
    std::optional<std::string> milestone;
    BackgroundJobScope scope;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::uint64_t> queue_wait_ms;
    std::optional<std::uint64_t> run_ms;
    std::optional<std::uint64_t> generation;
    std::optional<std::string> reason;
    std::optional<json::value> details;
    std::map<std::string, std::uint64_t> resource_wait_ms;
    std::map<std::string, std::uint64_t> resource_permits_acquired;

    // The event payload: keys in the order above, absent and empty members
    // left out.
    json::object to_json() const;
};

// A status for `job`: its kind's name, priority, lane, scope and generation,
// phase "background", `queue_wait_ms` as given and `elapsed_ms` and `run_ms`
// both as `elapsed_ms`.
BackgroundJobStatus job_status_from_job(const BackgroundJob& job, std::string_view status,
                                        std::optional<std::uint64_t> queue_wait_ms,
                                        std::optional<std::uint64_t> elapsed_ms, std::optional<std::string> reason);

// The same with status "failed" and both times, for a job whose thread could
// not be started.
BackgroundJobStatus start_failure_status(const BackgroundJob& job, std::uint64_t queue_wait_ms,
                                         std::uint64_t elapsed_ms, std::string reason);

// The current active-context projection.
struct ActiveContextProjection {
    std::string projection_id;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    ActiveContextScope scope = ActiveContextScope::workspace;
};

// The event payload for `status`: its JSON form (or the fallback payload
// when it cannot be built), with `activeContextProjectionId` when the
// status's scope matches `projection`.
json::object job_status_payload(const BackgroundJobStatus& status,
                                const std::optional<ActiveContextProjection>& projection);

// ------------------------------------------------------------ app runtime actor

// What the background machinery tells the app runtime actor.
struct BackgroundMarkDroppedQueueFull {
    BackgroundJob job;
    std::string text;
};
struct BackgroundMarkScheduleFailed {
    BackgroundJob job;
    std::string error;
};
struct BackgroundStartupPrerequisiteEvent {
    BackgroundJobStatus status;
};
using BackgroundActorUpdate =
    std::variant<BackgroundMarkDroppedQueueFull, BackgroundMarkScheduleFailed, BackgroundStartupPrerequisiteEvent>;

// The request names of the actor's call convention.
std::string_view actor_update_name(const BackgroundActorUpdate& update);

// How the app runtime actor is reached, given by the actor when it starts.
struct AppRuntimeActorEndpoint {
    // The actor's own thread.
    std::thread::id actor_thread;
    // Applies an update to the actor's state; called only on the actor's
    // thread, possibly from inside one of its request bodies.
    std::function<void(const BackgroundActorUpdate&)> apply_on_actor_thread;
    // Sends an update over the actor's bounded queue and waits for the reply
    // (bounded by the actor's call timeout); the error is the call's failure
    // text ("queue full", "actor queue disconnected", ...).
    std::function<std::expected<void, std::string>(BackgroundActorUpdate)> send_and_wait;
    // Publishes the retained app start-up snapshot again.
    std::function<void()> publish_app_startup_snapshot;
};

// The background machinery's link to the app runtime actor. Updates from the
// actor's own thread are applied inline: waiting on its own queue there
// would never return. Until an actor is attached, updates have nowhere to go
// and are skipped.
class AppRuntimeActorLink {
public:
    void attach(AppRuntimeActorEndpoint endpoint);
    void detach();
    bool attached() const;

    // Delivers one update and waits for the actor to take it. A failed call
    // is logged and otherwise ignored: the caller goes on either way.
    void deliver(BackgroundActorUpdate update) const;
    void publish_app_startup_snapshot() const;

private:
    std::shared_ptr<const AppRuntimeActorEndpoint> endpoint() const;

    mutable std::mutex mutex_;
    std::shared_ptr<const AppRuntimeActorEndpoint> endpoint_;
};

// ------------------------------------------------------------ publication

// Publishes a backend event: the process-wide event emitter, wired by the
// daemon. Called from any thread, never under a scheduler lock.
using PublishEvent = std::function<void(std::string_view channel, json::value payload)>;
// Reads the current active-context projection; nothing when none is set.
using ReadActiveContextProjection = std::function<std::optional<ActiveContextProjection>()>;

class BackgroundJobStatusPublisher {
public:
    BackgroundJobStatusPublisher(PublishEvent publish, ReadActiveContextProjection read_projection,
                                 std::shared_ptr<AppRuntimeActorLink> actor);

    // Tells the app runtime actor (for its start-up prerequisites), then
    // publishes the status on "background_job:event". Never fails.
    void publish_job_status(const BackgroundJobStatus& status) const;

    AppRuntimeActorLink& actor() const { return *actor_; }

private:
    PublishEvent publish_;
    ReadActiveContextProjection read_projection_;
    std::shared_ptr<AppRuntimeActorLink> actor_;
};

}  // namespace dovrel::services::background_jobs
