#include "core/daemon/startup_reconciliation.hpp"

#include "core/services/task_open_events.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "core/daemon/text.hpp"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

namespace dovrel::daemon {

namespace db = services::db_lifecycle;

namespace {

constexpr std::string_view local_native_environment_id = "local-native";

json::value text(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

void warn(std::string_view message, log::Fields fields) {
    log::event(log::Level::warn, reconciliation_log_target, message, fields);
}

// ------------------------------------------------------------ SQL

// The working path of a task's workspace: for an isolated worktree the first
// ready worktree of its primary repository ('' when there is none),
// otherwise the workspace folder.
constexpr std::string_view candidate_base = R"sql(
WITH base AS (
  SELECT t."id" AS task_id,
         t."task_phase" AS task_phase,
         t."title" AS task_title,
         t."group_id" AS group_id,
         t."agent_id" AS task_agent_id,
         t."conversation_id" AS task_conversation_id,
         t."agent_status" AS task_agent_status,
         t."active_agent_session_id" AS active_session_id,
         COALESCE(t."last_accessed", t."updated_at") AS task_recency,
         p."id" AS project_id,
         p."path" AS project_path,
         p."last_accessed" AS project_last_accessed,
         w."id" AS workspace_id,
         w."workspace_mode" AS workspace_mode,
         w."last_accessed" AS workspace_last_accessed,
         w."created_at" AS workspace_created_at,
         w."open_task_ids" AS workspace_open_task_ids,
         CASE WHEN w."workspace_mode" = 'isolated_worktree' THEN COALESCE((
                SELECT b."worktree_path" FROM "WorkspaceRepoBinding" b
                 WHERE b."workspace_id" = w."id" AND b."repository_id" = w."primary_repository_id"
                   AND b."checkout_mode" = 'worktree' AND b."checkout_state" = 'ready'
                   AND TRIM(COALESCE(b."worktree_path", '')) <> ''
                 ORDER BY b."id" ASC LIMIT 1), '')
              ELSE w."path" END AS workspace_path
    FROM "Task" t
    JOIN "TaskGroup" g ON g."id" = t."group_id"
    JOIN "Board" bd ON bd."id" = g."board_id"
    JOIN "Workspace" w ON w."id" = bd."workspace_id"
    JOIN "Project" p ON p."id" = w."project_id"
   WHERE t."deleted_at" IS NULL
     AND g."deleted_at" IS NULL
     AND bd."deleted_at" IS NULL
     AND w."deleted_at" IS NULL AND w."deletion_state" IS NULL
     AND p."deleted_at" IS NULL AND p."deletion_state" IS NULL
     AND (?1 IS NULL OR (p."id" = ?1 AND w."id" = ?2))
     AND (?3 IS NULL OR t."id" = ?3)
     AND NOT EXISTS (SELECT 1 FROM "ResourceDeletionJob" j
                      WHERE j."scope_type" = 'task_group' AND j."scope_id" = g."id"
                        AND j."state" IN ('queued', 'running', 'finalizing', 'failed'))
     AND NOT EXISTS (SELECT 1 FROM "TaskAgentSwitchJob" sj
                      WHERE sj."task_id" = t."id" AND sj."settled_at" IS NULL)
)
)sql";

constexpr std::string_view live_statuses = "('running', 'starting', 'needs_input', 'idle')";

std::string candidate_sql() {
    return std::string(candidate_base) + R"sql(
SELECT base.task_id, s."id", base.task_phase, s."phase", base.task_title, base.project_id, base.workspace_id,
       base.group_id, s."agent_id", s."agent_model", s."conversation_id", s."agent_status", base.workspace_mode,
       base.project_path, base.workspace_path, base.task_recency, base.workspace_last_accessed,
       base.workspace_open_task_ids
  FROM base
  JOIN "TaskAgentSession" s ON s."id" = base.active_session_id AND s."task_id" = base.task_id
 WHERE base.task_phase <> 'drafting'
   AND (base.workspace_mode <> 'isolated_worktree' OR base.workspace_path <> '')
   AND TRIM(COALESCE(s."conversation_id", '')) <> ''
   AND base.task_agent_status IN )sql" +
           std::string(live_statuses) + R"sql(
   AND s."agent_status" IN )sql" + std::string(live_statuses) + R"sql(
 ORDER BY base.workspace_last_accessed DESC, base.project_last_accessed DESC, base.workspace_created_at ASC,
          base.workspace_id ASC, base.task_recency DESC,
          CASE s."agent_status" WHEN 'running' THEN 0 WHEN 'needs_input' THEN 1 WHEN 'starting' THEN 2 ELSE 3 END ASC,
          base.task_id ASC
)sql";
}

std::string sessionless_sql() {
    return std::string(candidate_base) + R"sql(
SELECT base.task_id, base.task_agent_id, base.task_conversation_id, base.workspace_mode, base.workspace_path,
       base.project_path
  FROM base
 WHERE base.task_phase = 'execution'
   AND (base.workspace_mode <> 'isolated_worktree' OR base.workspace_path <> '')
   AND NOT EXISTS (SELECT 1 FROM "TaskAgentSession" s
                    WHERE s."id" = base.active_session_id AND s."task_id" = base.task_id)
   AND TRIM(COALESCE(base.task_conversation_id, '')) <> ''
   AND base.task_agent_status IN )sql" +
           std::string(live_statuses) + R"sql(
 ORDER BY base.workspace_last_accessed DESC, base.project_last_accessed DESC, base.workspace_created_at ASC,
          base.workspace_id ASC, base.task_recency DESC, base.task_id ASC
)sql";
}

// The task's agent session, made from the task's own agent, model, settings,
// conversation and status, and made its active session.
constexpr std::string_view insert_session_sql = R"sql(
INSERT INTO "TaskAgentSession" ("id", "task_id", "agent_id", "agent_model", "agent_settings_json", "conversation_id",
                                "agent_status", "phase", "agent_reasoning_level", "created_at", "updated_at")
SELECT ?1, t."id", t."agent_id", t."agent_model", t."agent_settings_json", t."conversation_id", t."agent_status",
       t."task_phase", t."agent_reasoning_level", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP
  FROM "Task" t WHERE t."id" = ?2
)sql";
constexpr std::string_view activate_session_sql = R"sql(
UPDATE "Task" SET "active_agent_session_id" = ?1 WHERE "id" = ?2
)sql";

struct SessionlessTask {
    std::string task_id;
    std::string agent_id;
    std::string conversation_id;
    std::string workspace_mode;
    std::string workspace_path;
    std::string project_path;
};

std::expected<void, std::string> bind_scope(sqlite::Statement& statement, const RestorationScope& scope) {
    for (auto [index, value] : {std::pair{1, &scope.project_id}, std::pair{2, &scope.workspace_id},
                                std::pair{3, &scope.task_id}}) {
        if (auto bound = statement.bind_optional_text(index, *value); !bound) return std::unexpected(bound.error().message);
    }
    return {};
}

std::expected<void, std::string> start_agent_session(sqlite::Connection& connection, const std::string& task_id) {
    const auto session_id = uuid::v4();
    for (auto sql : {insert_session_sql, activate_session_sql}) {
        auto statement = connection.prepare(sql);
        if (!statement) return std::unexpected(statement.error().message);
        if (auto b = statement->bind_text(1, session_id); !b) return std::unexpected(b.error().message);
        if (auto b = statement->bind_text(2, task_id); !b) return std::unexpected(b.error().message);
        if (auto r = statement->run(); !r) return std::unexpected(r.error().message);
    }
    return {};
}

std::expected<void, std::string> repair_sessionless_tasks(sqlite::Connection& connection, const RestorationScope& scope,
                                                          const ProviderSessionClassifier& classify) {
    auto statement = connection.prepare(sessionless_sql());
    if (!statement) return std::unexpected(statement.error().message);
    if (auto bound = bind_scope(*statement, scope); !bound) return bound;
    std::vector<SessionlessTask> tasks;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        tasks.push_back(SessionlessTask{statement->column_text(0), statement->column_text(1), statement->column_text(2),
                                        statement->column_text(3), statement->column_text(4),
                                        statement->column_text(5)});
    }
    statement = sqlite::Statement();
    for (const auto& task : tasks) {
        if (task.workspace_mode == "isolated_worktree") {
            std::error_code ec;
            if (is_blank(task.workspace_path) || !std::filesystem::exists(task.workspace_path, ec)) continue;
        }
        std::vector<std::string> paths{task.workspace_path};
        if (task.project_path != task.workspace_path) paths.push_back(task.project_path);
        auto kind = classify ? classify(connection, task.agent_id, task.conversation_id, paths)
                             : std::expected<ProviderSessionClass, std::string>(ProviderSessionClass::undecided);
        if (!kind) return std::unexpected(kind.error());
        if (*kind == ProviderSessionClass::undecided) {
            log::debug("left a session-less task alone: its conversation is not classified yet",
                       {{"task_id", text(task.task_id)}});
            continue;
        }
        if (*kind != ProviderSessionClass::user) continue;
        if (auto started = start_agent_session(connection, task.task_id); !started) return started;
    }
    return {};
}

}  // namespace

// ------------------------------------------------------------ database acquisition

std::string host_name_from_environment(const EnvLookup& env) {
    for (auto name : {"COMPUTERNAME", "HOSTNAME"}) {
        if (auto v = env(name); v && !is_blank(*v)) return std::string(trim(*v));
    }
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0 && !is_blank(buf)) return std::string(trim(buf));
    return "local";
}

std::expected<void, std::string> acquire_daemon_database(const db::DatabasePool& pool, DaemonRole role,
                                                         std::string_view environment_id, std::string_view host_name) {
    auto connection = pool.get();
    if (!connection) return std::unexpected("failed to acquire daemon database: " + connection.error().message);
    auto& c = **connection;

    // Only the seeded registry row moves to this daemon's environment: every
    // other row is the registry of another environment, and the environment
    // id is unique, so a row that already carries it is left as it is.
    auto registry = db::with_transaction(c, [&](sqlite::Connection& tx) -> Result<void, db::DbError> {
        auto update = tx.prepare(R"sql(
UPDATE "AgentRegistry" SET "environment_id" = ?1, "updated_at" = CURRENT_TIMESTAMP
 WHERE "id" = 'singleton' AND "environment_id" <> ?1
   AND NOT EXISTS (SELECT 1 FROM "AgentRegistry" WHERE "environment_id" = ?1)
)sql");
        if (!update) return std::unexpected(db::DbError::from_statement(update.error()));
        if (auto b = update->bind_text(1, environment_id); !b) return std::unexpected(db::DbError::from_statement(b.error()));
        if (auto r = update->run(); !r) return std::unexpected(db::DbError::from_statement(r.error()));
        return {};
    });
    if (!registry) return std::unexpected("failed to reconcile agent registry environment: " + registry.error().message);

    if (role != DaemonRole::default_role) return {};
    const std::string locator =
        json::write(json::object{{"kind", "local_native"}, {"host", text(host_name)}});
    auto environment = db::with_transaction(c, [&](sqlite::Connection& tx) -> Result<void, db::DbError> {
        auto upsert = tx.prepare(R"sql(
INSERT INTO "DaemonEnvironment" ("id", "kind", "display_name", "locator_json", "lifecycle_mode", "created_at", "updated_at")
VALUES (?1, 'local_native', 'This device', ?2, 'desktop_owned', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
ON CONFLICT ("id") DO UPDATE SET "kind" = excluded."kind", "display_name" = excluded."display_name",
  "locator_json" = excluded."locator_json", "lifecycle_mode" = excluded."lifecycle_mode",
  "updated_at" = excluded."updated_at"
)sql");
        if (!upsert) return std::unexpected(db::DbError::from_statement(upsert.error()));
        if (auto b = upsert->bind_text(1, local_native_environment_id); !b) {
            return std::unexpected(db::DbError::from_statement(b.error()));
        }
        if (auto b = upsert->bind_text(2, locator); !b) return std::unexpected(db::DbError::from_statement(b.error()));
        if (auto r = upsert->run(); !r) return std::unexpected(db::DbError::from_statement(r.error()));
        return {};
    });
    if (!environment) {
        return std::unexpected("failed to prepare default daemon environment registry: " + environment.error().message);
    }
    return {};
}

// ------------------------------------------------------------ restoration candidates

std::string_view task_phase_name(TaskPhase phase) {
    switch (phase) {
        case TaskPhase::drafting: return "drafting";
        case TaskPhase::planning: return "planning";
        case TaskPhase::execution: return "execution";
    }
    return "execution";
}

std::expected<TaskPhase, std::string> parse_task_phase(std::string_view text) {
    if (text == "drafting") return TaskPhase::drafting;
    if (text == "planning") return TaskPhase::planning;
    if (text == "execution") return TaskPhase::execution;
    return std::unexpected("invalid task phase: " + std::string(text));
}

std::vector<std::string> dedup_trimmed_string_list(std::string_view json_text) {
    return services::task_open_events::decode_string_list(json_text);
}

std::expected<ProviderSessionClass, std::string> stored_provider_session_class(sqlite::Connection& connection,
                                                                               std::string_view agent_id,
                                                                               std::string_view conversation_id,
                                                                               const std::vector<std::string>&) {
    auto statement = connection.prepare(R"sql(
SELECT "classification" FROM "UtilityProviderConversation" WHERE "provider_id" = ?1 AND "conversation_id" = ?2
)sql");
    if (!statement) return std::unexpected(statement.error().message);
    if (auto b = statement->bind_text(1, trim(agent_id)); !b) return std::unexpected(b.error().message);
    if (auto b = statement->bind_text(2, trim(conversation_id)); !b) return std::unexpected(b.error().message);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return ProviderSessionClass::undecided;
    return statement->column_text(0) == "user_confirmed_session" ? ProviderSessionClass::user
                                                                 : ProviderSessionClass::utility;
}

std::expected<std::vector<ActiveTaskRestorationCandidate>, std::string> load_active_task_restorations(
    sqlite::Connection& connection, const RestorationScope& scope, const ProviderSessionClassifier& classify) {
    if (scope.project_id.has_value() != scope.workspace_id.has_value()) {
        return std::unexpected(std::string("active task restoration requires project and workspace ids"));
    }
    if (scope.repair) {
        if (auto repaired = repair_sessionless_tasks(connection, scope, classify); !repaired) {
            return std::unexpected(repaired.error());
        }
    }
    auto statement = connection.prepare(candidate_sql());
    if (!statement) return std::unexpected(statement.error().message);
    if (auto bound = bind_scope(*statement, scope); !bound) return std::unexpected(bound.error());
    std::vector<ActiveTaskRestorationCandidate> out;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        auto& s = *statement;
        ActiveTaskRestorationCandidate c;
        c.task_id = s.column_text(0);
        c.task_agent_session_id = s.column_text(1);
        auto task_phase = parse_task_phase(s.column_text(2));
        if (!task_phase) return std::unexpected(task_phase.error());
        auto session_phase = parse_task_phase(s.column_text(3));
        if (!session_phase) return std::unexpected(session_phase.error());
        if (*task_phase != *session_phase) {
            return std::unexpected("task/session phase mismatch: task=" + c.task_id +
                                   " task_phase=" + std::string(task_phase_name(*task_phase)) +
                                   " session_phase=" + std::string(task_phase_name(*session_phase)));
        }
        c.task_phase = *task_phase;
        c.task_agent_session_phase = *session_phase;
        c.task_title = s.column_text(4);
        c.project_id = s.column_text(5);
        c.workspace_id = s.column_text(6);
        c.group_id = s.column_text(7);
        c.agent_id = s.column_text(8);
        c.agent_model = s.column_text(9);
        c.conversation_id = std::string(trim(s.column_text(10)));
        c.agent_status = s.column_text(11);
        c.workspace_mode = s.column_text(12);
        c.project_path = s.column_text(13);
        c.workspace_path = s.column_text(14);
        c.task_recency = s.column_text(15);
        c.workspace_last_accessed = s.column_text(16);
        c.workspace_open_task_ids = dedup_trimmed_string_list(s.column_text(17));
        out.push_back(std::move(c));
    }
    return out;
}

// ------------------------------------------------------------ start-up reconciliation

std::expected<std::vector<LiveTaskTerminal>, std::string> inspect_live_task_terminals(const DaemonState& state) {
    auto source = state->actor_set()->live_task_terminals;
    if (!source) return std::vector<LiveTaskTerminal>{};
    return source->inspect();
}

StartupReconciliationReport run_startup_reconciliation(const DaemonState& state,
                                                       const ProviderSessionClassifier& classify) {
    StartupReconciliationReport report;
    auto pool = state->database();
    if (!pool) return report;
    auto connection = pool->get();
    if (!connection) {
        warn("runtime lifecycle startup reconciliation could not open the task database",
             {{"error", text(connection.error().message)}});
        return report;
    }

    std::vector<ActiveTaskRestorationCandidate> candidates;
    {
        auto& c = **connection;
        auto loaded = [&]() -> std::expected<void, std::string> {
            auto transaction = c.transaction(sqlite::TransactionKind::immediate);
            if (!transaction) return std::unexpected(transaction.error().message);
            RestorationScope everything;
            everything.repair = true;
            auto rows = load_active_task_restorations(c, everything, classify);
            if (!rows) {
                (void)transaction->rollback();
                return std::unexpected(rows.error());
            }
            if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error().message);
            candidates = std::move(*rows);
            return {};
        }();
        if (!loaded) {
            warn("runtime lifecycle startup reconciliation could not load task restore candidates",
                 {{"error", text(loaded.error())}});
            return report;
        }
    }
    report.ran = true;
    report.candidates = candidates.size();

    auto manager = runtime_lifecycle_manager(state);
    auto register_runtime = [&](const TaskRuntimeRegistration& registration) {
        // Without a manager there is nothing to register with.
        if (manager) manager->register_runtime(registration);
    };

    auto live = inspect_live_task_terminals(state);
    if (!live) {
        warn("runtime lifecycle startup reconciliation could not inspect live task terminals",
             {{"error", text(live.error())}});
        live = std::vector<LiveTaskTerminal>{};
    }
    std::map<std::string, std::optional<std::string>> live_resume_ids;
    for (const auto& terminal : *live) {
        if (!terminal.task_id || terminal.provider_kind > 1) continue;
        register_runtime(TaskRuntimeRegistration{*terminal.task_id, terminal.provider_kind, terminal.workspace_id,
                                                 terminal.terminal_session_id, terminal.resume_id,
                                                 std::string(provider_name_for_kind(terminal.provider_kind))});
        live_resume_ids.insert_or_assign(*terminal.task_id, terminal.resume_id);
        ++report.live_registered;
    }

    for (const auto& candidate : candidates) {
        if (auto it = live_resume_ids.find(candidate.task_id); it != live_resume_ids.end()) {
            // Its live terminal is registered already.
            std::optional<std::string> candidate_resume = candidate.conversation_id;
            if (it->second != candidate_resume) {
                warn("startup reconciliation found a live task terminal with a mismatched resume identity",
                     {{"task_id", text(candidate.task_id)},
                      {"candidate_resume_id", text(candidate.conversation_id)},
                      {"live_resume_id", it->second ? text(*it->second) : json::value(nullptr)}});
                ++report.mismatched;
            }
            continue;
        }
        if (candidate.task_phase != TaskPhase::execution) continue;
        register_runtime(TaskRuntimeRegistration{candidate.task_id, 3, candidate.workspace_id,
                                                 candidate.task_agent_session_id, candidate.conversation_id,
                                                 candidate.agent_id});
        publish_task_terminal_lifecycle(candidate.task_id, candidate.task_agent_session_id, 7);
        ++report.restored_registered;
    }
    return report;
}

}  // namespace dovrel::daemon
