#include "core/daemon/terminal_task_requests.hpp"

#include "base/log.hpp"
#include "base/record.hpp"
#include "base/thread.hpp"
#include "core/daemon/daemon_actors.hpp"
#include "core/daemon/task_lifecycle_leases.hpp"
#include "core/daemon/terminal_requests.hpp"
#include "core/daemon/text.hpp"
#include "core/runtime/domain_events.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/process_tree_shutdown.hpp"
#include "core/services/task_agent_sessions.hpp"
#include "core/services/task_agent_switch_jobs.hpp"
#include "core/services/task_open_events.hpp"
#include "core/services/tasks.hpp"
#include "core/services/terminal_tracking.hpp"
#include "core/shared/db_time.hpp"
#include "core/shared/task_status.hpp"
#include "core/terminal/agent_process_inventory.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

namespace dovrel::daemon {

namespace {

using Answer = std::expected<json::value, std::string>;
using shared::task_status::AgentStatus;

constexpr std::string_view task_database_unavailable = "task database unavailable";
constexpr std::string_view switch_engine_unavailable = "task agent switch engine is unavailable";
constexpr std::string_view status_intent_source = "terminal_status_intent";
constexpr std::string_view missing_pty_reason = "missing PTY is handled by task recovery";
// Surfaces shown at once, and leases per surface; one more is dropped.
constexpr std::size_t max_visible_surfaces = 4096;
constexpr std::size_t max_leases_per_surface = 64;
// Ids bound in one statement of the delegation walk.
constexpr std::size_t delegation_chunk = 500;

// ------------------------------------------------------------ params records

struct TaskIdParams {
    std::string taskId;
};
DOVREL_RECORD(TaskIdParams, (taskId), .closed = false, .positional = true)

struct WorkspaceIdParams {
    std::string workspaceId;
};
DOVREL_RECORD(WorkspaceIdParams, (workspaceId), .closed = false, .positional = true)

struct ProjectIdParams {
    std::string projectId;
};
DOVREL_RECORD(ProjectIdParams, (projectId), .closed = false, .positional = true)

struct ActivatePanelBackgroundJobsParams {
    std::string projectId;
    std::string workspaceId;
    std::string scope;
    std::string panelId;
};
DOVREL_RECORD(ActivatePanelBackgroundJobsParams, (projectId, workspaceId, scope, panelId), .closed = false,
              .positional = true)

struct RestoreStartupParams {
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
};
DOVREL_RECORD(RestoreStartupParams, (cols, rows), .closed = false, .positional = true)

struct TerminalAgentSettingsPayload {
    std::optional<std::string> permissionProfile;
    std::optional<std::string> effort;
    std::optional<std::string> reasoningEffort;
    std::optional<std::uint32_t> maxTurns;
    std::optional<bool> fastMode;
};
DOVREL_RECORD(TerminalAgentSettingsPayload, (permissionProfile, effort, reasoningEffort, maxTurns, fastMode),
              .closed = false, .positional = true)

struct TerminalCreateTaskAndStartPayload {
    std::string groupId;
    std::string title;
    std::string submissionId;
    std::optional<std::string> description;
    std::optional<std::string> agentId;
    std::optional<std::string> agentOverrideId;
    std::optional<std::string> agentModel;
    std::optional<TerminalAgentSettingsPayload> agentSettings;
    std::string coreTaskSpecJson;
    std::optional<json::value> externalSource;
    std::optional<std::string> linearIssueId;
    std::optional<std::string> linearIssueIdentifier;
    std::optional<std::string> linearIssueUrl;
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
};
DOVREL_RECORD(TerminalCreateTaskAndStartPayload,
              (groupId, title, submissionId, description, agentId, agentOverrideId, agentModel, agentSettings,
               coreTaskSpecJson, externalSource, linearIssueId, linearIssueIdentifier, linearIssueUrl, cols, rows),
              .closed = false, .positional = true)

struct TaskLaunchRendererReadyParams {
    std::optional<std::string> wakeSource;
};
DOVREL_RECORD(TaskLaunchRendererReadyParams, (wakeSource), .closed = false, .positional = true)

struct TerminalTaskOpenPayload {
    std::string taskId;
    std::string source;
    std::string visibilityLeaseId;
};
DOVREL_RECORD(TerminalTaskOpenPayload, (taskId, source, visibilityLeaseId), .closed = false, .positional = true)

enum class VisibilityLeaseAction { acquire, renew, release };
DOVREL_TEXT_ENUM(VisibilityLeaseAction, "acquire", "renew", "release")

struct TerminalTaskVisibilityLeasePayload {
    std::string taskId;
    std::string visibilityLeaseId;
    VisibilityLeaseAction action = VisibilityLeaseAction::acquire;
};
DOVREL_RECORD(TerminalTaskVisibilityLeasePayload, (taskId, visibilityLeaseId, action), .closed = false,
              .positional = true)

}  // namespace

DOVREL_RECORD(ApplyTaskStatusIntentParams, (taskId, workspaceId, intent, error), .closed = false, .positional = true)

namespace {

struct TerminalTerminateTaskSessionPayload {
    std::string taskId;
    std::string workspaceId;
    std::optional<std::string> conversationId;
};
DOVREL_RECORD(TerminalTerminateTaskSessionPayload, (taskId, workspaceId, conversationId), .closed = false,
              .positional = true)

struct StopAgentRuntimeSessionPayload {
    std::optional<std::string> taskId;
    std::string terminalSessionId;
};
DOVREL_RECORD(StopAgentRuntimeSessionPayload, (taskId, terminalSessionId), .closed = false, .positional = true)

enum class AgentRuntimeStopScope { project, workspace };
DOVREL_TEXT_ENUM(AgentRuntimeStopScope, "project", "workspace")

struct StopAgentRuntimeSessionsByScopePayload {
    AgentRuntimeStopScope scope = AgentRuntimeStopScope::project;
    std::optional<std::string> projectId;
    std::optional<std::string> workspaceId;
};
DOVREL_RECORD(StopAgentRuntimeSessionsByScopePayload, (scope, projectId, workspaceId), .closed = false,
              .positional = true)

enum class HandoffMode { safe, condense, recent_context };
DOVREL_TEXT_ENUM(HandoffMode, "safe", "condense", "recent_context")
enum class ResumeHandoffMode { condense, recent_context };
DOVREL_TEXT_ENUM(ResumeHandoffMode, "condense", "recent_context")

struct TerminalStartTaskAgentSwitchPayload {
    std::string submissionId;
    std::string workspaceId;
    std::string taskId;
    std::string targetProvider;
    std::optional<std::string> targetModel;
    std::optional<TerminalAgentSettingsPayload> targetAgentSettings;
    HandoffMode handoffMode = HandoffMode::safe;
    bool sourceDraftPresent = false;
};
DOVREL_RECORD(TerminalStartTaskAgentSwitchPayload,
              (submissionId, workspaceId, taskId, targetProvider, targetModel, targetAgentSettings, handoffMode,
               sourceDraftPresent),
              .closed = false, .positional = true)

struct TaskAgentSwitchJobPayload {
    std::string workspaceId;
    std::string jobId;
};
DOVREL_RECORD(TaskAgentSwitchJobPayload, (workspaceId, jobId), .closed = false, .positional = true)

struct TerminalGetLatestTaskAgentSwitchPayload {
    std::string workspaceId;
    std::string taskId;
};
DOVREL_RECORD(TerminalGetLatestTaskAgentSwitchPayload, (workspaceId, taskId), .closed = false, .positional = true)

struct TerminalResumeTaskAgentSwitchPayload {
    std::string workspaceId;
    std::string jobId;
    std::int32_t expectedGeneration = 0;
    ResumeHandoffMode handoffMode = ResumeHandoffMode::condense;
};
DOVREL_RECORD(TerminalResumeTaskAgentSwitchPayload, (workspaceId, jobId, expectedGeneration, handoffMode),
              .closed = false, .positional = true)

template <class T>
std::expected<T, std::string> decode(const json::value* params) {
    static const json::value empty = json::object{};
    auto r = record::from_json<T>(params ? *params : empty);
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

json::value optional_text(const std::optional<std::string>& v) {
    return v ? json::text_value(*v) : json::value(nullptr);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view status_name(AgentStatus s) { return shared::task_status::agent_status_word(s); }

// ------------------------------------------------------------ the task database

std::expected<services::db_lifecycle::PooledConnection, std::string> task_connection(const DaemonState& state) {
    auto db = state ? state->database() : std::nullopt;
    if (!db) return std::unexpected(std::string(task_database_unavailable));
    auto connection = db->get();
    if (!connection) return std::unexpected(connection.error().message);
    return std::move(*connection);
}

// ------------------------------------------------------------ surface visibility

// The conversation surfaces the desktop shows: surface key to the ids of
// the visibility leases that hold it shown.
class SurfaceVisibility {
public:
    static SurfaceVisibility& global() {
        static SurfaceVisibility registry;
        return registry;
    }

    void set(const std::string& surface, const std::string& lease, bool visible) {
        std::lock_guard lock(mutex_);
        if (!visible) {
            auto it = surfaces_.find(surface);
            if (it == surfaces_.end()) return;
            it->second.erase(lease);
            if (it->second.empty()) surfaces_.erase(it);
            return;
        }
        auto it = surfaces_.find(surface);
        if (it == surfaces_.end()) {
            if (surfaces_.size() >= max_visible_surfaces) {
                log::warn("surface visibility lease dropped: too many visible surfaces",
                          {{"surface", json::text_value(surface)}});
                return;
            }
            it = surfaces_.emplace(surface, std::set<std::string, std::less<>>{}).first;
        }
        if (!it->second.contains(lease) && it->second.size() >= max_leases_per_surface) {
            log::warn("surface visibility lease dropped: too many leases", {{"surface", json::text_value(surface)}});
            return;
        }
        it->second.insert(lease);
    }

    bool shown(std::string_view surface) const {
        std::lock_guard lock(mutex_);
        return surfaces_.contains(surface);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> surfaces_;
};

void set_surface_visibility(const DaemonState& state, const std::string& surface, const std::string& lease,
                            bool visible) {
    SurfaceVisibility::global().set(surface, lease, visible);
    if (auto manager = state ? runtime_lifecycle_manager(state) : nullptr) {
        manager->set_visibility_lease(surface, lease, visible);
    }
}

std::string task_surface_key(std::string_view task_id) { return "task:" + std::string(task_id); }

Answer task_opened(const DaemonState& state, const json::value* params, bool opened) {
    auto p = decode<TerminalTaskOpenPayload>(params);
    if (!p) return std::unexpected(p.error());
    auto connection = task_connection(state);
    if (!connection) return std::unexpected(connection.error());
    auto recorded = opened ? services::task_open_events::record_task_opened(**connection, p->taskId)
                           : services::task_open_events::record_task_closed(**connection, p->taskId);
    if (!recorded) return std::unexpected(recorded.error().message);
    set_surface_visibility(state, task_surface_key(p->taskId), p->visibilityLeaseId, opened);
    return json::value(json::object{{"ok", true}});
}

Answer task_visibility_lease(const DaemonState& state, const json::value* params) {
    auto p = decode<TerminalTaskVisibilityLeasePayload>(params);
    if (!p) return std::unexpected(p.error());
    const auto task_id = std::string(trim(p->taskId));
    const auto lease_id = std::string(trim(p->visibilityLeaseId));
    if (task_id.empty() || lease_id.empty()) {
        return std::unexpected(std::string("task visibility lease requires taskId and visibilityLeaseId"));
    }
    set_surface_visibility(state, task_surface_key(task_id), lease_id, p->action != VisibilityLeaseAction::release);
    return json::value(json::object{{"ok", true}});
}

// ------------------------------------------------------------ launch and restore

Answer actor_operation(const TaskRuntimeActorHandle& actor, std::string_view name, json::value args = nullptr) {
    auto reply = actor.operation(name, std::move(args));
    if (!reply) return std::unexpected(std::move(reply).error().message);
    return std::move(*reply);
}

// Makes sure the terminal start deferral coordinator runs; a failure keeps
// the deferred queue as it is.
void ensure_terminal_start_deferral_coordinator(const TaskRuntimeActorHandle& actor) {
    if (auto reserved = actor_operation(actor, "reserve_terminal_start_coordinator"); !reserved) {
        log::debug("terminal start deferral coordinator not reserved", {{"error", json::text_value(reserved.error())}});
    }
}

std::string restore_thread_name(std::string_view task_id) {
    std::string name = "task-restore-user-promoted-";
    for (char c : task_id) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
    return name;
}

struct Promotion {
    std::string outcome;
    json::value job_id = nullptr;
    json::value attempt = nullptr;
    json::value restore = nullptr;
};

std::expected<Promotion, std::string> read_promotion(const json::value& reply) {
    const auto* o = reply.if_object();
    const auto* outcome = o ? json::find(*o, "outcome") : nullptr;
    if (!outcome || !outcome->is_string()) return std::unexpected(std::string("task launch promotion reply is invalid"));
    Promotion p;
    p.outcome = std::string(outcome->get_string());
    if (const auto* v = json::find(*o, "jobId")) p.job_id = *v;
    if (const auto* v = json::find(*o, "attempt")) p.attempt = *v;
    if (const auto* v = json::find(*o, "restore")) p.restore = *v;
    return p;
}

}  // namespace

std::expected<json::value, std::string> promote_task_launch(const TaskRuntimeActorHandle& actor,
                                                            std::string_view requested_task_id) {
    const std::string task_id(trim(requested_task_id));
    if (task_id.empty()) return std::unexpected(std::string("taskId is required"));
    const json::value args = json::object{{"taskId", json::text_value(task_id)}};
    auto promote = [&]() -> std::expected<Promotion, std::string> {
        auto reply = actor_operation(actor, "promote_task_launch_for_user", args);
        if (!reply) return std::unexpected(reply.error());
        return read_promotion(*reply);
    };
    auto promotion = promote();
    if (!promotion) return std::unexpected(promotion.error());
    if (promotion->outcome == "not_found") {
        auto hydrated = actor_operation(actor, "hydrate_task_launch_snapshot_read_only");
        if (!hydrated) return std::unexpected(hydrated.error());
        if (const auto* transitions = hydrated->if_array()) {
            for (const auto& t : *transitions) {
                json::value event = t;
                log::info("task launch registry transition",
                          {{"operation", "user_promotion"}, {"outcome", "reconciled"}, {"transition", event}});
                runtime::event_emitter::emit("task-launch:event", json::write(event));
            }
        }
        promotion = promote();
        if (!promotion) return std::unexpected(promotion.error());
    }
    if (promotion->outcome == "not_found") {
        auto restore = actor_operation(actor, "promote_scheduled_task_restore_for_user", args);
        if (!restore) return std::unexpected(restore.error());
        auto restored = read_promotion(*restore);
        if (!restored) return std::unexpected(restored.error());
        if (restored->outcome == "promoted") {
            // The restore dispatch belongs to the task restore runtime, which
            // this daemon does not run: the promotion is undone.
            (void)actor_operation(actor, "rollback_scheduled_task_restore_user_promotion", args);
            return std::unexpected("failed to dispatch user-promoted task restore for " + task_id + ": " +
                                   restore_thread_name(task_id) + " has no task restore runtime to run");
        }
        promotion = std::move(restored);
    }
    if (promotion->outcome == "promoted" || promotion->outcome == "already_promoted") {
        ensure_terminal_start_deferral_coordinator(actor);
    }
    return json::value(json::object{{"outcome", json::text_value(promotion->outcome)},
                                    {"jobId", promotion->job_id},
                                    {"attempt", promotion->attempt}});
}

std::expected<json::value, std::string> wake_task_launch_queue(const TaskRuntimeActorHandle& actor,
                                                               const std::optional<std::string>& wake_source) {
    const std::string source = wake_source.value_or("renderer_ready");
    if (source != "renderer_ready" && source != "daemon_recovery") {
        return std::unexpected(std::string("invalid task launch wake source"));
    }
    log::info("task launch queue wake requested", {{"wake_source", json::text_value(source)}});
    auto woken = actor_operation(actor, "wake_terminal_start_coordinator",
                                 json::object{{"wakeSource", json::text_value(source)}});
    if (!woken) return std::unexpected(woken.error());
    if (auto hydrated = actor_operation(actor, "hydrate_task_launch_snapshot"); !hydrated) {
        log::warn("task launch snapshot hydration was not started", {{"error", json::text_value(hydrated.error())}});
    }
    ensure_terminal_start_deferral_coordinator(actor);
    return json::value(nullptr);
}

namespace {

// The local snapshot as it stands: this daemon runs no other environment.
Answer local_snapshot(const DaemonState& state, std::string_view operation) {
    return actor_operation(task_runtime_actor_handle(state), operation);
}

Answer create_task_and_start(const DaemonState& state, const json::value* params) {
    auto p = decode<TerminalCreateTaskAndStartPayload>(params);
    if (!p) return std::unexpected(p.error());
    return actor_operation(task_runtime_actor_handle(state), "create_and_start_task",
                           params ? *params : json::value(nullptr));
}

// ------------------------------------------------------------ sessions by scope

Answer sessions_for_scope(const TerminalRuntime& runtime, std::string_view kind, std::string_view id) {
    auto list = runtime.actor.read_session_snapshots();
    if (!list) return std::unexpected(list.error());
    std::set<std::string> ids;
    for (const auto& s : *list) {
        if (!s.meta) continue;
        const auto& owner = kind == "workspace" ? s.meta->workspace_id : s.meta->project_id;
        if (owner && *owner == id) ids.insert(s.session_id);
    }
    json::array out;
    for (const auto& i : ids) out.push_back(json::text_value(i));
    return json::value(std::move(out));
}

Answer activate_panel(const json::value* params) {
    auto p = decode<ActivatePanelBackgroundJobsParams>(params);
    if (!p) return std::unexpected(p.error());
    if (p->scope != "workspace" && p->scope != "project") {
        return std::unexpected("invalid active context scope: " + p->scope);
    }
    // The app runtime's background work is told without waiting; its outcome
    // never reaches the caller.
    log::debug("panel background jobs activated",
               {{"scope", json::text_value(p->scope)}, {"project_id", json::text_value(p->projectId)},
                {"workspace_id", json::text_value(p->workspaceId)}, {"panel_id", json::text_value(p->panelId)}});
    return json::value(nullptr);
}

// ------------------------------------------------------------ status intents

struct StopReport {
    std::vector<std::string> failures;
    bool killed = false;
    std::optional<std::string> session_id;
};

// Stops what the task runs: its task terminal runtime and every raw
// terminal session that names the task.
StopReport stop_task_runtimes(const TerminalRuntime& runtime, const std::string& task_id) {
    StopReport report;
    if (auto handler = runtime.actor.task_terminal_handler()) {
        if (auto stopped = handler(task_id); !stopped) report.failures.push_back("managed runtime: " + stopped.error());
    }
    auto list = runtime.actor.read_session_snapshots();
    if (!list) {
        report.failures.push_back("raw terminal inventory: " + list.error());
        return report;
    }
    for (const auto& s : *list) {
        if (!s.meta || !s.meta->task_id || trim(*s.meta->task_id) != task_id) continue;
        if (s.state == terminal::TerminalSessionState::exited) continue;
        if (auto stopped = runtime.actor.stop_session(s.session_id); !stopped) {
            report.failures.push_back("orphan runtime " + s.session_id + ": " + stopped.error());
            continue;
        }
        if (!report.session_id) report.session_id = s.session_id;
        runtime.registry.forget_session(s.session_id);
        report.killed = true;
    }
    return report;
}

void publish_status_changed(sqlite::Connection& connection, const std::string& task_id, const std::string& workspace_id,
                            std::string_view status, const std::optional<std::string>& error, std::string_view intent) {
    runtime::TaskStatusChanged e;
    e.task_id = task_id;
    e.workspace_id = workspace_id;
    e.status = std::string(status);
    e.error = error;
    e.source = std::string(status_intent_source);
    e.intent = std::string(intent);
    if (auto row = services::tasks::get_task_row(connection, task_id)) {
        e.status_updated_at = row->agent_status_updated_at.value_or(row->updated_at);
        e.group_id = row->group_id;
        e.position = row->position;
    } else {
        e.status_updated_at = shared::db_time::now_sql_datetime();
    }
    runtime::DomainEventHub::global().publish(
        runtime::make_domain_event(std::string(status_intent_source), std::nullopt, runtime::DomainEventPayload{e}));
}

enum class FinalMode { complete, terminate };

// Marks every task completed or terminated in one transaction and announces
// each; a terminated task that had completed is not announced again.
std::expected<void, std::string> finalize_task_statuses(const DaemonState& state,
                                                        const std::vector<std::pair<std::string, std::string>>& tasks,
                                                        FinalMode mode) {
    const std::string_view status = mode == FinalMode::complete ? "completed" : "terminated";
    const std::string_view intent = mode == FinalMode::complete ? "complete_requested" : "termination_requested";
    auto connection = task_connection(state);
    if (!connection) return std::unexpected(connection.error());
    auto& c = **connection;
    std::map<std::string, bool> was_completed;
    for (const auto& [task_id, _] : tasks) {
        if (auto guard = services::task_agent_switch_jobs::ensure_no_switch_in_progress(c, task_id); !guard) {
            return std::unexpected(guard.error().message);
        }
        auto current = task_agent_status(c, task_id);
        was_completed[task_id] = current && *current && trim(**current) == "completed";
    }
    auto persisted = services::db_lifecycle::with_transaction(
        c, [&](sqlite::Connection& tx) -> services::tasks::DbResult<void> {
            for (const auto& [task_id, _] : tasks) {
                if (auto guard = services::task_agent_switch_jobs::ensure_no_switch_in_progress(tx, task_id); !guard) {
                    return std::unexpected(guard.error());
                }
                auto session = services::task_agent_sessions::start_agent_session(tx, task_id);
                if (!session) return std::unexpected(session.error());
                services::task_agent_sessions::StatusWrite write{.status = status};
                if (auto w = services::task_agent_sessions::update_agent_status(tx, session->id, write); !w) {
                    return std::unexpected(w.error());
                }
            }
            return {};
        });
    if (!persisted) return std::unexpected(persisted.error().message);
    for (const auto& [task_id, workspace_id] : tasks) {
        if (mode == FinalMode::terminate && was_completed[task_id]) continue;
        publish_status_changed(c, task_id, workspace_id, status, std::nullopt, intent);
    }
    return {};
}

std::expected<json::value, std::string> complete_task(const DaemonState& state, const TerminalRuntime& runtime,
                                                      const std::string& task_id, const std::string& workspace_id) {
    if (auto done = finalize_task_statuses(state, {{task_id, workspace_id}}, FinalMode::complete); !done) {
        return std::unexpected(done.error());
    }
    auto report = stop_task_runtimes(runtime, task_id);
    if (!report.failures.empty()) {
        std::string joined;
        for (const auto& f : report.failures) joined += (joined.empty() ? "" : "; ") + f;
        return std::unexpected(joined);
    }
    return json::value(json::object{{"success", true}});
}

json::value failure_answer() { return json::object{{"success", false}}; }

struct HeldLease {
    std::optional<TaskLifecycleScope> scope;
    std::optional<TaskLifecycleLease> lease;
};

// The task's lifecycle lease unless this thread holds it already.
std::expected<void, std::string> hold_lease(HeldLease& held, const std::string& task_id) {
    held.scope.emplace(task_id);
    if (held.scope->already_held()) return {};
    auto lease = acquire_task_lifecycle(task_id);
    if (!lease) return std::unexpected(std::string(task_lifecycle_unavailable_text));
    held.lease.emplace(std::move(*lease));
    return {};
}

// ------------------------------------------------------------ subtree termination

using Scope = std::vector<std::pair<std::string, std::string>>;

std::expected<Scope, std::string> resolve_termination_scope(const DaemonState& state, const std::string& task_id,
                                                            const std::string& workspace_id) {
    auto db = state ? state->database() : std::nullopt;
    if (!db) return std::unexpected("failed to resolve termination scope for task " + task_id);
    auto connection = db->get();
    if (!connection) return std::unexpected(connection.error().message);
    auto below = delegated_descendants(**connection, task_id);
    if (!below) return std::unexpected(below.error());
    Scope scope{{task_id, workspace_id}};
    for (const auto& child : *below) {
        auto context = services::tasks::find_task_workspace_context(**connection, child);
        if (!context) return std::unexpected(context.error().message);
        if (!*context) return std::unexpected("failed to resolve workspace for child task " + child);
        scope.emplace_back(child, (*context)->workspace_id);
    }
    return scope;
}

Answer terminate_task_subtree(const DaemonState& state, const TerminalRuntime& runtime,
                              const TerminalTerminateTaskSessionPayload& p) {
    const std::string task_id(trim(p.taskId));
    const std::string workspace_id(trim(p.workspaceId));
    log::info("[terminal-stop-trace]", {{"event", "request_received"}, {"task_id", json::text_value(task_id)}});
    if (task_id.empty() || workspace_id.empty()) {
        log::warn("[terminal-stop-trace]", {{"event", "request_rejected"},
                                            {"has_task_id", !task_id.empty()},
                                            {"has_workspace_id", !workspace_id.empty()}});
        return json::value(json::object{{"success", false}, {"killed", false}, {"sessionId", nullptr}});
    }
    auto scope = resolve_termination_scope(state, task_id, workspace_id);
    if (!scope) return std::unexpected(scope.error());
    while (true) {
        std::set<std::string> ids;
        for (const auto& [id, _] : *scope) ids.insert(id);
        std::vector<TaskLifecycleLease> leases;
        for (const auto& id : ids) {
            auto lease = acquire_task_lifecycle(id);
            if (!lease) return std::unexpected(std::string(task_lifecycle_unavailable_text));
            leases.push_back(std::move(*lease));
        }
        if (auto done = finalize_task_statuses(state, *scope, FinalMode::terminate); !done) {
            return std::unexpected(done.error());
        }
        auto again = resolve_termination_scope(state, task_id, workspace_id);
        if (!again) return std::unexpected(again.error());
        bool grew = false;
        for (auto& entry : *again) {
            if (ids.contains(entry.first)) continue;
            scope->push_back(std::move(entry));
            grew = true;
        }
        if (!grew) break;
    }
    std::vector<std::string> failures;
    bool killed = false;
    json::value session_id = nullptr;
    for (auto it = scope->rbegin(); it != scope->rend(); ++it) {
        auto report = stop_task_runtimes(runtime, it->first);
        if (!report.failures.empty()) {
            std::string joined;
            for (const auto& f : report.failures) joined += (joined.empty() ? "" : "; ") + f;
            failures.push_back(it->first + ": " + joined);
            continue;
        }
        killed = killed || report.killed;
        if (it->first == task_id && report.session_id) session_id = json::text_value(*report.session_id);
    }
    if (!failures.empty()) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        return std::unexpected("task subtree termination could not stop every runtime: " + joined);
    }
    return json::value(json::object{{"success", true}, {"killed", killed}, {"sessionId", session_id}});
}

// ------------------------------------------------------------ agent runtime sessions

bool is_agent_provider(std::string_view provider) { return provider == "claude" || provider == "codex"; }

std::vector<terminal::OwnershipEntry> agent_entries(const terminal::OwnershipSnapshot& snapshot) {
    std::vector<terminal::OwnershipEntry> out;
    for (const auto& e : snapshot.entries) {
        if (is_agent_provider(e.provider)) out.push_back(e);
    }
    return out;
}

std::string_view agent_session_status(const terminal::OwnershipEntry& e) {
    using S = terminal::TerminalSessionState;
    if (e.state == S::exited) return "terminated";
    if (e.runtime && e.runtime->shell_activity == "needs_input") return "needs_input";
    return "running";
}

std::string_view cleanup_status_name(terminal::CleanupState s) {
    switch (s) {
        case terminal::CleanupState::none: return "none";
        case terminal::CleanupState::pending: return "pending";
        case terminal::CleanupState::failed: return "failed";
    }
    return "none";
}

MeasurementStatus combine(MeasurementStatus a, MeasurementStatus b) {
    if (a == b) return a;
    return MeasurementStatus::partial;
}

// Measures every agent session's roots from one process table.
std::optional<AgentInventory> measure_inventory(const TerminalRuntime& runtime,
                                                const std::vector<terminal::OwnershipEntry>& entries,
                                                std::uint64_t key) {
    auto table = services::process_tree_shutdown::snapshot_process_table();
    if (!table) return std::nullopt;
    AgentInventory inventory;
    std::map<std::int32_t, std::set<std::string>> claims;
    bool any = false;
    for (const auto& e : entries) {
        MeasuredSession session;
        std::set<std::int32_t> seen;
        std::vector<std::pair<std::string, const terminal::ProcessRecord*>> roots;
        if (e.processes.primary) roots.emplace_back("terminal", &*e.processes.primary);
        for (const auto& a : e.processes.auxiliary) roots.emplace_back("helper", &a);
        bool first = true;
        for (const auto& [kind, record] : roots) {
            MeasuredRoot root;
            root.kind = kind;
            root.leader_pid = record->identity.pid;
            root.root_id = kind + ":" + std::to_string(record->identity.pid);
            auto leader = table->find(record->identity.pid);
            if (leader == table->end() ||
                (record->identity.start_ticks != 0 && leader->second.start_ticks != record->identity.start_ticks)) {
                root.status = MeasurementStatus::unavailable;
            } else {
                std::uint64_t rss = 0;
                std::uint64_t count = 0;
                bool partial = false;
                for (auto pid : services::process_tree_shutdown::descendants_of(*table, record->identity.pid)) {
                    claims[pid].insert(e.session_id);
                    ++count;
                    if (!seen.insert(pid).second) continue;
                    const auto& entry = table->at(pid);
                    if (entry.rss_bytes) rss += *entry.rss_bytes;
                    else partial = true;
                }
                root.rss_bytes = rss;
                root.process_count = count;
                root.status = partial ? MeasurementStatus::partial : MeasurementStatus::complete;
                session.rss_bytes = session.rss_bytes.value_or(0) + rss;
                session.process_count = session.process_count.value_or(0) + count;
            }
            session.status = first ? root.status : combine(session.status, root.status);
            first = false;
            session.roots.push_back(std::move(root));
        }
        inventory.root_count += session.roots.size();
        if (session.rss_bytes) inventory.rss_bytes = inventory.rss_bytes.value_or(0) + *session.rss_bytes;
        if (session.process_count) {
            inventory.process_count = inventory.process_count.value_or(0) + *session.process_count;
        }
        if (!session.roots.empty()) {
            inventory.status = any ? combine(inventory.status, session.status) : session.status;
            any = true;
        }
        inventory.sessions.emplace(e.session_id, std::move(session));
    }
    if (!any) inventory.status = entries.empty() ? MeasurementStatus::complete : MeasurementStatus::unavailable;
    std::map<std::set<std::string>, std::vector<std::int32_t>> overlaps;
    for (const auto& [pid, sessions] : claims) {
        if (sessions.size() > 1) overlaps[sessions].push_back(pid);
    }
    for (auto& [sessions, pids] : overlaps) {
        inventory.conflicts.push_back(OwnershipConflict{{sessions.begin(), sessions.end()}, std::move(pids)});
    }
    auto after = runtime.actor.agent_process_ownership_snapshot();
    inventory.race = after && after->revision != key;
    inventory.measured_at = std::chrono::steady_clock::now();
    return inventory;
}

json::value optional_number(const std::optional<std::uint64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

Answer list_agent_runtime_sessions(const TerminalRuntime& runtime) {
    auto snapshot = runtime.actor.agent_process_ownership_snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    const auto entries = agent_entries(*snapshot);
    auto inventory = runtime.agent_inventory->get(
        snapshot->revision, [&] { return measure_inventory(runtime, entries, snapshot->revision); });
    if (!inventory) {
        log::warn("agent process inventory capture unavailable");
    } else {
        for (const auto& c : (*inventory)->conflicts) {
            json::array sessions, pids;
            for (const auto& s : c.session_ids) sessions.push_back(json::text_value(s));
            for (auto p : c.pids) pids.push_back(p);
            log::warn("agent process ownership conflict", {{"session_ids", sessions}, {"pids", pids}});
        }
        if ((*inventory)->race) request_memory_guard_refresh(runtime, "agent-process-snapshot-race");
    }
    const auto wall_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    std::int64_t measured_at_ms = wall_now;
    if (inventory) {
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         (*inventory)->measured_at)
                       .count();
        measured_at_ms = std::max<std::int64_t>(wall_now - age, 0);
    }
    json::array sessions;
    for (const auto& e : entries) {
        const MeasuredSession* m = nullptr;
        if (inventory) {
            auto it = (*inventory)->sessions.find(e.session_id);
            if (it != (*inventory)->sessions.end()) m = &it->second;
        }
        json::array roots;
        if (m) {
            for (const auto& r : m->roots) {
                roots.push_back(json::object{{"rootId", json::text_value(r.root_id)},
                                             {"kind", json::text_value(r.kind)},
                                             {"leaderPid", r.leader_pid},
                                             {"rssBytes", optional_number(r.rss_bytes)},
                                             {"processCount", optional_number(r.process_count)},
                                             {"measurementStatus", json::text_value(measurement_status_name(r.status))}});
            }
        }
        json::value pid = nullptr;
        if (e.processes.primary) pid = e.processes.primary->identity.pid;
        json::value cwd = e.runtime ? optional_text(e.runtime->cwd) : json::value(nullptr);
        json::value foreground = e.runtime ? optional_text(e.runtime->foreground_process) : json::value(nullptr);
        sessions.push_back(json::object{
            {"provider", json::text_value(e.provider)},
            {"taskId", optional_text(e.task_id)},
            {"terminalSessionId", json::text_value(e.session_id)},
            {"pid", pid},
            {"cwd", cwd},
            {"status", json::text_value(agent_session_status(e))},
            {"projectId", optional_text(e.project_id)},
            {"workspaceId", optional_text(e.workspace_id)},
            {"conversationId", nullptr},
            {"foregroundProcessName", foreground},
            {"rssBytes", m ? optional_number(m->rss_bytes) : json::value(nullptr)},
            {"processCount", m ? optional_number(m->process_count) : json::value(nullptr)},
            {"rootCount", m ? m->roots.size() : 0},
            {"measurementStatus",
             json::text_value(measurement_status_name(m ? m->status : MeasurementStatus::unavailable))},
            {"measuredAtMs", measured_at_ms},
            {"cleanupStatus", json::text_value(cleanup_status_name(e.processes.cleanup))},
            {"processRoots", std::move(roots)}});
    }
    const AgentInventory* inv = inventory ? inventory->get() : nullptr;
    return json::value(json::object{
        {"sessions", std::move(sessions)},
        {"rssBytes", inv ? optional_number(inv->rss_bytes) : json::value(nullptr)},
        {"processCount", inv ? optional_number(inv->process_count) : json::value(nullptr)},
        {"rootCount", inv ? inv->root_count : 0},
        {"measurementStatus", json::text_value(measurement_status_name(inv ? inv->status : MeasurementStatus::unavailable))},
        {"measuredAtMs", measured_at_ms}});
}

json::value stop_result(bool success, std::uint64_t stopped, std::uint64_t count) {
    return json::object{{"success", success}, {"stoppedCount", stopped}, {"agentRuntimeSessionCount", count}};
}

std::expected<void, std::string> stop_agent_runtime_session(const TerminalRuntime& runtime,
                                                            const terminal::OwnershipEntry& e) {
    if (e.state == terminal::TerminalSessionState::exited) return {};
    if (auto stopped = runtime.actor.stop_session(e.session_id); !stopped) return std::unexpected(stopped.error());
    runtime.registry.forget_session(e.session_id);
    return {};
}

Answer stop_agent_runtime_sessions(const TerminalRuntime& runtime, std::string_view method, const json::value* params) {
    std::optional<StopAgentRuntimeSessionPayload> one;
    std::optional<StopAgentRuntimeSessionsByScopePayload> by_scope;
    if (method == "terminal.stopAgentRuntimeSession") {
        auto p = decode<StopAgentRuntimeSessionPayload>(params);
        if (!p) return std::unexpected(p.error());
        one = std::move(*p);
    } else if (method == "terminal.stopAgentRuntimeSessionsByScope") {
        auto p = decode<StopAgentRuntimeSessionsByScopePayload>(params);
        if (!p) return std::unexpected(p.error());
        by_scope = std::move(*p);
    }
    auto snapshot = runtime.actor.agent_process_ownership_snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    const auto entries = agent_entries(*snapshot);
    const std::uint64_t count = entries.size();
    if (one) {
        for (const auto& e : entries) {
            if (e.session_id != one->terminalSessionId) continue;
            if (one->taskId && e.task_id != one->taskId) continue;
            if (auto stopped = stop_agent_runtime_session(runtime, e); !stopped) return std::unexpected(stopped.error());
            request_memory_guard_refresh(runtime, "stop-agent-runtime-session");
            return stop_result(true, 1, count);
        }
        return stop_result(false, 0, count);
    }
    std::string wanted_project, wanted_workspace;
    if (by_scope) {
        wanted_project = std::string(trim(by_scope->projectId.value_or("")));
        wanted_workspace = std::string(trim(by_scope->workspaceId.value_or("")));
    }
    std::set<std::string> seen;
    std::uint64_t stopped = 0;
    bool checked = false;
    for (const auto& e : entries) {
        if (by_scope) {
            if (!checked) {
                checked = true;
                if (by_scope->scope == AgentRuntimeStopScope::project && wanted_project.empty()) {
                    return std::unexpected(std::string("Project-scoped agent runtime stop requires projectId"));
                }
                if (by_scope->scope == AgentRuntimeStopScope::workspace && wanted_workspace.empty()) {
                    return std::unexpected(std::string("Workspace-scoped agent runtime stop requires workspaceId"));
                }
            }
            if (by_scope->scope == AgentRuntimeStopScope::project) {
                if (e.project_id.value_or("") != wanted_project) continue;
            } else {
                if (e.workspace_id.value_or("") != wanted_workspace) continue;
                if (!wanted_project.empty() && e.project_id.value_or("") != wanted_project) continue;
            }
        }
        if (!seen.insert(e.session_id).second) continue;
        if (auto s = stop_agent_runtime_session(runtime, e); !s) return std::unexpected(s.error());
        ++stopped;
    }
    request_memory_guard_refresh(runtime, by_scope ? "stop-agent-runtime-sessions-by-scope"
                                                   : "stop-all-agent-runtime-sessions");
    return stop_result(true, stopped, count);
}

// ------------------------------------------------------------ agent switch

template <class T>
Answer switch_request(const json::value* params) {
    auto p = decode<T>(params);
    if (!p) return std::unexpected(p.error());
    return std::unexpected(std::string(switch_engine_unavailable));
}

}  // namespace

// ------------------------------------------------------------ inventory cache

std::string_view measurement_status_name(MeasurementStatus status) {
    switch (status) {
        case MeasurementStatus::complete: return "complete";
        case MeasurementStatus::partial: return "partial";
        case MeasurementStatus::unavailable: return "unavailable";
    }
    return "unavailable";
}

std::optional<std::shared_ptr<const AgentInventory>> AgentInventoryCache::get(std::uint64_t key, const Measure& measure) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (inventory_ && key_ == key && measured_generation_ == current_generation_ &&
            std::chrono::steady_clock::now() - inventory_->measured_at <= freshness_) {
            return inventory_;
        }
        if (in_flight_) {
            refreshed_.wait(lock);
            continue;
        }
        in_flight_ = true;
        const auto generation = current_generation_;
        ++measurements_;
        lock.unlock();
        std::optional<AgentInventory> measured;
        try {
            measured = measure();
        } catch (...) {
            measured.reset();
        }
        lock.lock();
        // Whatever the measurement's outcome, the waiters go on.
        in_flight_ = false;
        refreshed_.notify_all();
        if (!measured) return std::nullopt;
        auto built = std::make_shared<const AgentInventory>(std::move(*measured));
        if (built->race) {
            if (current_generation_ != std::numeric_limits<std::uint64_t>::max()) ++current_generation_;
            inventory_.reset();
        } else if (current_generation_ == generation) {
            inventory_ = built;
            key_ = key;
            measured_generation_ = generation;
        }
        return built;
    }
}

void AgentInventoryCache::invalidate() {
    {
        std::lock_guard lock(mutex_);
        inventory_.reset();
        if (current_generation_ != std::numeric_limits<std::uint64_t>::max()) ++current_generation_;
    }
    refreshed_.notify_all();
}

std::uint64_t AgentInventoryCache::measurements() const {
    std::lock_guard lock(mutex_);
    return measurements_;
}

void request_memory_guard_refresh(const TerminalRuntime& runtime, std::string_view reason) {
    if (runtime.agent_inventory) runtime.agent_inventory->invalidate();
    runtime::event_emitter::emit(std::string(memory_guard_channel),
                                 json::write(json::value(json::object{{"type", "refresh"},
                                                                      {"reason", json::text_value(reason)}})));
}

// ------------------------------------------------------------ task lookups

std::expected<std::vector<std::string>, std::string> delegated_descendants(sqlite::Connection& connection,
                                                                          std::string_view task_id) {
    std::set<std::string, std::less<>> visited{std::string(task_id)};
    std::vector<std::string> result;
    std::vector<std::string> frontier{std::string(task_id)};
    while (!frontier.empty()) {
        std::vector<std::string> next;
        // The frontier is bound in chunks; the children of one chunk come in
        // creation order, those of the next chunk after them.
        struct Row {
            std::string created_at, id, child;
        };
        std::vector<Row> rows;
        for (std::size_t begin = 0; begin < frontier.size(); begin += delegation_chunk) {
            const auto end = std::min(frontier.size(), begin + delegation_chunk);
            std::string sql = "SELECT created_at, id, child_task_id FROM TaskDelegation WHERE parent_task_id IN (";
            for (std::size_t i = begin; i < end; ++i) sql += i == begin ? "?" : ",?";
            sql += ")";
            auto s = connection.prepare(sql);
            if (!s) return std::unexpected(s.error().message);
            for (std::size_t i = begin; i < end; ++i) {
                if (auto b = s->bind_text(static_cast<int>(i - begin + 1), frontier[i]); !b) {
                    return std::unexpected(b.error().message);
                }
            }
            while (true) {
                auto row = s->step();
                if (!row) return std::unexpected(row.error().message);
                if (!*row) break;
                rows.push_back(Row{s->column_text(0), s->column_text(1), s->column_text(2)});
            }
        }
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
        });
        for (auto& r : rows) {
            if (visited.contains(r.child)) return std::unexpected("delegated task hierarchy repeats task " + r.child);
            visited.insert(r.child);
            result.push_back(r.child);
            next.push_back(std::move(r.child));
        }
        frontier = std::move(next);
    }
    return result;
}

std::expected<std::optional<std::string>, std::string> task_agent_status(sqlite::Connection& connection,
                                                                        std::string_view task_id) {
    auto s = connection.prepare_cached("SELECT agent_status FROM Task WHERE id = ?1");
    if (!s) return std::unexpected(s.error().message);
    if (auto b = (*s)->bind_text(1, task_id); !b) return std::unexpected(b.error().message);
    auto row = (*s)->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return std::optional<std::string>();
    return (*s)->column_optional_text(0);
}

// ------------------------------------------------------------ status intents

std::expected<json::value, std::string> apply_task_status_intent(const DaemonState& state, const TerminalRuntime& runtime,
                                                                 const ApplyTaskStatusIntentParams& params) {
    const std::string task_id(trim(params.taskId));
    const std::string workspace_id(trim(params.workspaceId));
    const std::string intent = ascii_lower(trim(params.intent));
    std::optional<std::string> error;
    if (params.error && !trim(*params.error).empty()) error = std::string(trim(*params.error));
    if (task_id.empty() || workspace_id.empty() || intent.empty()) return failure_answer();

    if (intent == "complete_requested") {
        HeldLease held;
        if (auto h = hold_lease(held, task_id); !h) return std::unexpected(h.error());
        return complete_task(state, runtime, task_id, workspace_id);
    }

    auto db = state ? state->database() : std::nullopt;
    if (!db) return failure_answer();
    auto connection = db->get();
    if (!connection) return std::unexpected(connection.error().message);
    auto& c = **connection;
    auto stored = task_agent_status(c, task_id);
    if (!stored) return std::unexpected(stored.error());
    std::optional<AgentStatus> current;
    if (*stored) current = shared::task_status::parse_agent_status(trim(**stored));
    auto ignored = [&]() {
        return json::value(json::object{{"success", true},
                                        {"ignored", true},
                                        {"currentStatus", current ? json::text_value(status_name(*current))
                                                                  : json::value(nullptr)}});
    };
    auto is = [&](std::initializer_list<AgentStatus> set) {
        return current && std::find(set.begin(), set.end(), *current) != set.end();
    };

    std::optional<AgentStatus> target;
    std::optional<std::string> message;
    if (intent == "draft_created") {
        target = AgentStatus::draft;
    } else if (intent == "start_requested" || intent == "resume_requested") {
        if (is({AgentStatus::starting, AgentStatus::running, AgentStatus::needs_input})) return ignored();
        target = AgentStatus::starting;
    } else if (intent == "session_started") {
        target = AgentStatus::running;
    } else if (intent == "session_needs_input" || intent == "import_ready") {
        target = AgentStatus::needs_input;
    } else if (intent == "idle_requested" || intent == "pipeline_reset") {
        target = AgentStatus::idle;
    } else if (intent == "termination_requested") {
        target = AgentStatus::terminated;
    } else if (intent == "spawn_failed") {
        target = AgentStatus::error;
        message = error.value_or("Agent spawn failed");
    } else if (intent == "resume_failed") {
        target = AgentStatus::error;
        message = error.value_or("Agent resume failed");
    } else if (intent == "resume_succeeded") {
        bool allowed = !current || is({AgentStatus::idle, AgentStatus::starting, AgentStatus::draft});
        if (!allowed && is({AgentStatus::terminated})) {
            // The task's terminal still runs: some live session names the task.
            auto list = runtime.actor.read_session_snapshots();
            if (list) {
                for (const auto& s : *list) {
                    if (s.meta && s.meta->task_id && trim(*s.meta->task_id) == task_id &&
                        s.state != terminal::TerminalSessionState::exited) {
                        allowed = true;
                    }
                }
            }
        }
        if (!allowed) return ignored();
        target = AgentStatus::needs_input;
    } else if (intent == "session_disconnected") {
        if (is({AgentStatus::idle, AgentStatus::starting, AgentStatus::running, AgentStatus::needs_input})) {
            return json::value(
                json::object{{"success", false}, {"preserved", true}, {"reason", json::text_value(missing_pty_reason)}});
        }
        return failure_answer();
    } else {
        return failure_answer();
    }

    const std::string status(status_name(*target));
    services::task_agent_sessions::StatusWrite write{.status = status, .error = message};
    if (auto w = services::task_agent_sessions::record_agent_session_state(c, task_id, write); !w) {
        return std::unexpected(w.error().message);
    }
    publish_status_changed(c, task_id, workspace_id, status, message, intent);
    return json::value(json::object{{"success", true}});
}

// ------------------------------------------------------------ dispatch

std::optional<std::expected<json::value, std::string>> dispatch_terminal_task_request(
    const DaemonState& state, const std::shared_ptr<TerminalRuntime>& runtime, std::string_view method,
    const json::value* params) {
    const auto& rt = *runtime;
    if (method == "terminal.taskOpened") return task_opened(state, params, true);
    if (method == "terminal.taskClosed") return task_opened(state, params, false);
    if (method == "terminal.taskVisibilityLease") return task_visibility_lease(state, params);
    if (method == "terminal.promoteTaskLaunch") {
        auto p = decode<TaskIdParams>(params);
        if (!p) return std::unexpected(p.error());
        return promote_task_launch(task_runtime_actor_handle(state), p->taskId);
    }
    if (method == "terminal.notifyTaskLaunchRendererReady") {
        auto p = decode<TaskLaunchRendererReadyParams>(params);
        if (!p) return std::unexpected(p.error());
        return wake_task_launch_queue(task_runtime_actor_handle(state), p->wakeSource);
    }
    if (method == "terminal.listTaskLaunchJobs") return local_snapshot(state, "list_task_launch_jobs");
    if (method == "terminal.getTaskRestoreRegistrySnapshot") {
        return local_snapshot(state, "get_task_restore_registry_snapshot");
    }
    if (method == "terminal.createTaskAndStart") return create_task_and_start(state, params);
    if (method == "terminal.initTaskDb" || method == "terminal.closeTaskDb") return json::value(nullptr);
    if (method == "terminal.sessionsForWorkspace") {
        auto p = decode<WorkspaceIdParams>(params);
        if (!p) return std::unexpected(p.error());
        return sessions_for_scope(rt, "workspace", p->workspaceId);
    }
    if (method == "terminal.sessionsForProject") {
        auto p = decode<ProjectIdParams>(params);
        if (!p) return std::unexpected(p.error());
        return sessions_for_scope(rt, "project", p->projectId);
    }
    if (method == "terminal.activatePanelBackgroundJobs") return activate_panel(params);
    if (method == "terminal.applyTaskStatusIntent") {
        auto p = decode<ApplyTaskStatusIntentParams>(params);
        if (!p) return std::unexpected(p.error());
        if (ascii_lower(trim(p->intent)) == "complete_requested") return apply_task_status_intent(state, rt, *p);
        const std::string task_id(trim(p->taskId));
        HeldLease held;
        if (!task_id.empty()) {
            if (auto h = hold_lease(held, task_id); !h) return std::unexpected(h.error());
            auto connection = task_connection(state);
            if (!connection) return std::unexpected(connection.error());
            if (auto g = services::task_agent_switch_jobs::ensure_no_switch_in_progress(**connection, task_id); !g) {
                return std::unexpected(g.error().message);
            }
        }
        return apply_task_status_intent(state, rt, *p);
    }
    if (method == "terminal.terminateTaskSession") {
        auto p = decode<TerminalTerminateTaskSessionPayload>(params);
        if (!p) return std::unexpected(p.error());
        return terminate_task_subtree(state, rt, *p);
    }
    if (method == "terminal.listAgentRuntimeSessions") return list_agent_runtime_sessions(rt);
    if (method == "terminal.stopAllAgentRuntimeSessions" || method == "terminal.stopAgentRuntimeSession" ||
        method == "terminal.stopAgentRuntimeSessionsByScope") {
        return stop_agent_runtime_sessions(rt, method, params);
    }
    if (method == "terminal.startTaskAgentSwitch") return switch_request<TerminalStartTaskAgentSwitchPayload>(params);
    if (method == "terminal.getTaskAgentSwitch" || method == "terminal.cancelTaskAgentSwitch" ||
        method == "terminal.acknowledgeTaskAgentSwitch") {
        return switch_request<TaskAgentSwitchJobPayload>(params);
    }
    if (method == "terminal.getLatestTaskAgentSwitch") {
        return switch_request<TerminalGetLatestTaskAgentSwitchPayload>(params);
    }
    if (method == "terminal.resumeTaskAgentSwitch") return switch_request<TerminalResumeTaskAgentSwitchPayload>(params);
    return std::nullopt;
}

void install_terminal_task_broadcasts() { services::terminal_tracking::install_task_domain_event_subscriber(); }

}  // namespace dovrel::daemon
