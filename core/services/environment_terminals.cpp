#include "core/services/environment_terminals.hpp"

#include "base/text.hpp"
#include "core/shared/db_time.hpp"
#include "core/sqlite/connection.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace dovrel::services::environment_terminals {
namespace {

using Unexpected = std::unexpected<std::string>;

Unexpected db_failure(const sqlite::Error& e) { return Unexpected(e.message); }

Unexpected required(std::string_view key) { return Unexpected(std::string(key) + " is required"); }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
}

// The owner's groups, with its keys bound from ?10 on.
struct OwnerCondition {
    std::string sql;
    std::vector<std::string> values;
};

OwnerCondition owner_condition(const EnvironmentExecutionOwner& owner, std::string_view project_id) {
    if (const auto* w = std::get_if<WorkspaceOwner>(&owner.value)) {
        return {"g.scope = 'workspace' AND g.workspace_id = ?10 AND g.workspace_repo_binding_id = ?11 AND g.repository_id = ?12",
                {std::string(text::trim(w->workspaceId)), std::string(text::trim(w->workspaceRepoBindingId)),
                 std::string(text::trim(w->repositoryId))}};
    }
    if (const auto* p = std::get_if<IntegratedPreviewOwner>(&owner.value)) {
        return {"g.scope = 'integrated-preview' AND g.workstream_config_id = ?10 AND g.repository_id = ?11",
                {std::string(text::trim(p->workstreamConfigId)), std::string(text::trim(p->repositoryId))}};
    }
    return {"g.scope = 'project' AND g.project_id = ?10", {std::string(project_id)}};
}

constexpr std::string_view record_columns =
    "SELECT e.terminal_instance_id, e.project_id, i.terminal_group_id, i.instance_number, i.label, e.terminal_kind, "
    "e.command, e.command_working_directory, e.auto_start, e.desired_runtime_state, e.last_working_directory, "
    "e.snapshot_version, e.snapshot_updated_at, e.lifecycle_operation, e.created_at, e.updated_at "
    "FROM EnvironmentTerminal e JOIN TerminalInstance i ON i.id = e.terminal_instance_id "
    "JOIN TerminalGroup g ON g.id = i.terminal_group_id WHERE g.kind = 'environment' AND e.project_id = ?9 AND ";

EnvironmentTerminalRecord read_record(const sqlite::Statement& s) {
    EnvironmentTerminalRecord r;
    r.terminal_instance_id = s.column_text(0);
    r.project_id = s.column_text(1);
    r.terminal_group_id = s.column_text(2);
    r.position = s.column_int(3);
    r.label = s.column_optional_text(4);
    r.kind = s.column_text(5);
    r.command = s.column_optional_text(6);
    r.command_working_directory = s.column_optional_text(7);
    r.auto_start = s.column_int(8) != 0;
    r.desired_runtime_state = s.column_optional_text(9);
    r.last_working_directory = s.column_optional_text(10);
    r.snapshot_version = s.column_optional_int(11);
    r.snapshot_updated_at = s.column_optional_text(12);
    r.lifecycle_operation = s.column_optional_text(13);
    r.created_at = s.column_text(14);
    r.updated_at = s.column_text(15);
    return r;
}

// The scope's records, or the one of `id` when given.
std::expected<std::vector<EnvironmentTerminalRecord>, std::string> select_records(sqlite::Connection& c,
                                                                                const ResolvedScope& scope,
                                                                                std::optional<std::string_view> id) {
    auto condition = owner_condition(scope.owner, scope.project_id);
    std::string sql(record_columns);
    sql += condition.sql;
    sql += id ? " AND e.terminal_instance_id = ?1" : " ORDER BY i.instance_number, e.terminal_instance_id";
    auto select = c.prepare(sql);
    if (!select) return db_failure(select.error());
    sqlite::Result<void> bound = select->bind_text(9, scope.project_id);
    for (std::size_t k = 0; bound && k < condition.values.size(); ++k) {
        bound = select->bind_text(10 + static_cast<int>(k), condition.values[k]);
    }
    if (bound && id) bound = select->bind_text(1, *id);
    if (!bound) return db_failure(bound.error());
    std::vector<EnvironmentTerminalRecord> out;
    while (true) {
        auto row = select->step();
        if (!row) return db_failure(row.error());
        if (!*row) break;
        out.push_back(read_record(*select));
    }
    return out;
}

// The working path of the first row of `sql` with `values` bound from ?1,
// or `missing`.
std::expected<std::string, std::string> owner_path(sqlite::Connection& c, std::string_view sql,
                                                   const std::vector<std::string_view>& values, std::string missing) {
    auto select = c.prepare(sql);
    if (!select) return db_failure(select.error());
    sqlite::Result<void> bound;
    for (std::size_t k = 0; bound && k < values.size(); ++k) bound = select->bind_text(static_cast<int>(k) + 1, values[k]);
    if (!bound) return db_failure(bound.error());
    auto row = select->step();
    if (!row) return db_failure(row.error());
    if (!*row) return Unexpected(std::move(missing));
    return select->column_optional_text(0).value_or("");
}

template <class Body>
std::expected<void, std::string> in_transaction(sqlite::Connection& c, Body&& body) {
    auto transaction = c.transaction(sqlite::TransactionKind::immediate);
    if (!transaction) return Unexpected(persistence_failure_text(transaction.error().message));
    if (auto done = body(); !done) {
        (void)transaction->rollback();
        return done;
    }
    if (auto committed = transaction->commit(); !committed) {
        return Unexpected(persistence_failure_text(committed.error().message));
    }
    return {};
}

// One statement with text parameters from ?1.
sqlite::Result<void> run(sqlite::Connection& c, std::string_view sql, std::initializer_list<std::string_view> values) {
    auto statement = c.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    int index = 1;
    for (auto v : values) {
        if (auto bound = statement->bind_text(index++, v); !bound) return bound;
    }
    return statement->run();
}

}  // namespace

std::expected<ResolvedScope, std::string> resolve_environment_terminal_scope(sqlite::Connection& c,
                                                                            const EnvironmentTerminalScope& scope) {
    const std::string project(text::trim(scope.projectId));
    if (project.empty()) return required("projectId");
    ResolvedScope out{project, scope.owner, {}};
    std::expected<std::string, std::string> path;
    if (const auto* w = std::get_if<WorkspaceOwner>(&scope.owner.value)) {
        const auto workspace = text::trim(w->workspaceId), binding = text::trim(w->workspaceRepoBindingId),
                   repository = text::trim(w->repositoryId);
        if (workspace.empty()) return required("workspaceId");
        if (binding.empty()) return required("workspaceRepoBindingId");
        if (repository.empty()) return required("repositoryId");
        path = owner_path(c,
                          "SELECT w.path FROM Workspace w JOIN Project p ON p.id = w.project_id WHERE w.id = ?1 "
                          "AND w.project_id = ?2 AND w.deleted_at IS NULL AND p.deleted_at IS NULL",
                          {workspace, project}, "workspace not found: " + std::string(workspace));
        if (path) {
            auto bound_path = owner_path(c,
                                         "SELECT COALESCE(worktree_path, git_root) FROM WorkspaceRepoBinding "
                                         "WHERE id = ?1 AND workspace_id = ?2 AND repository_id = ?3",
                                         {binding, workspace, repository},
                                         "workspace repository binding not found: " + std::string(binding));
            if (!bound_path) return Unexpected(bound_path.error());
            if (!bound_path->empty()) path = std::move(*bound_path);
        }
    } else if (const auto* p = std::get_if<IntegratedPreviewOwner>(&scope.owner.value)) {
        const auto config = text::trim(p->workstreamConfigId), repository = text::trim(p->repositoryId);
        if (config.empty()) return required("workstreamConfigId");
        if (repository.empty()) return required("repositoryId");
        path = owner_path(c,
                          "SELECT r.git_root FROM ProjectRepository pr JOIN Repository r ON r.id = pr.repository_id "
                          "WHERE pr.project_id = ?1 AND pr.repository_id = ?2 AND pr.status = 'active'",
                          {project, repository}, "integrated preview repository not found: " + std::string(repository));
    } else {
        const auto& owner_project = std::get<ProjectOwner>(scope.owner.value).projectId;
        if (text::trim(owner_project) != project) return Unexpected(std::string(owner_mismatch));
        path = owner_path(c, "SELECT path FROM Project WHERE id = ?1 AND deleted_at IS NULL", {project},
                          "project not found: " + project);
    }
    if (!path) return Unexpected(path.error());
    out.working_path = std::move(*path);
    return out;
}

std::expected<std::vector<EnvironmentTerminalRecord>, std::string> load_scope_environment_terminals(
    sqlite::Connection& c, const ResolvedScope& scope) {
    return select_records(c, scope, std::nullopt);
}

std::expected<EnvironmentTerminalRecord, std::string> load_scope_environment_terminal(sqlite::Connection& c,
                                                                                     const ResolvedScope& scope,
                                                                                     std::string_view id) {
    auto found = select_records(c, scope, id);
    if (!found) return Unexpected(found.error());
    if (!found->empty()) return std::move(found->front());
    auto exists = owner_path(c, "SELECT terminal_instance_id FROM EnvironmentTerminal WHERE terminal_instance_id = ?1",
                             {id}, std::string(terminal_not_found));
    if (!exists) return Unexpected(exists.error());
    return Unexpected(std::string(owner_mismatch));
}

json::value environment_terminal_json(const EnvironmentTerminalRecord& r) {
    auto text = [](const std::optional<std::string>& v) { return v ? json::text_value(*v) : json::value(nullptr); };
    json::object o;
    o["terminalInstanceId"] = json::text_value(r.terminal_instance_id);
    o["projectId"] = json::text_value(r.project_id);
    o["terminalGroupId"] = json::text_value(r.terminal_group_id);
    o["position"] = r.position;
    o["label"] = text(r.label);
    o["kind"] = json::text_value(r.kind);
    o["command"] = text(r.command);
    o["commandWorkingDirectory"] = text(r.command_working_directory);
    o["autoStart"] = r.auto_start;
    o["desiredRuntimeState"] = text(r.desired_runtime_state);
    o["lastWorkingDirectory"] = text(r.last_working_directory);
    o["snapshotVersion"] = r.snapshot_version ? json::value(*r.snapshot_version) : json::value(nullptr);
    o["snapshotUpdatedAt"] = text(r.snapshot_updated_at);
    o["lifecycleOperation"] = text(r.lifecycle_operation);
    o["createdAt"] = json::text_value(r.created_at);
    o["updatedAt"] = json::text_value(r.updated_at);
    return o;
}

json::value environment_terminal_list_json(const std::vector<EnvironmentTerminalRecord>& list) {
    json::array out;
    for (const auto& r : list) out.push_back(environment_terminal_json(r));
    return out;
}

std::expected<EnvironmentTerminalRecord, std::string> rename_environment_terminal(sqlite::Connection& c,
                                                                                 const ResolvedScope& scope,
                                                                                 std::string_view id_text,
                                                                                 std::string_view label_text) {
    const auto id = text::trim(id_text), label = text::trim(label_text);
    if (id.empty()) return required("terminalInstanceId");
    if (label.empty()) return required("label");
    std::optional<EnvironmentTerminalRecord> updated;
    auto done = in_transaction(c, [&]() -> std::expected<void, std::string> {
        auto current = load_scope_environment_terminal(c, scope, id);
        if (!current) return Unexpected(current.error());
        const auto now = shared::db_time::now_sql_datetime();
        sqlite::Result<void> ran = run(c, "UPDATE TerminalInstance SET label = ?1, updated_at = ?2 WHERE id = ?3", {label, now, id});
        if (ran) ran = run(c, "UPDATE EnvironmentTerminal SET updated_at = ?1 WHERE terminal_instance_id = ?2", {now, id});
        if (!ran) {
            if (ran.error().message.find(owner_mismatch) != std::string::npos) return Unexpected(std::string(owner_mismatch));
            return Unexpected(persistence_failure_text(ran.error().message));
        }
        updated = std::move(*current);
        updated->label = std::string(label);
        updated->updated_at = now;
        return {};
    });
    if (!done) return Unexpected(done.error());
    return std::move(*updated);
}

std::expected<void, std::string> reorder_environment_terminals(sqlite::Connection& c, const ResolvedScope& scope,
                                                               const std::vector<std::string>& ids_in) {
    std::vector<std::string> ids;
    ids.reserve(ids_in.size());
    for (const auto& id : ids_in) ids.emplace_back(text::trim(id));
    return in_transaction(c, [&]() -> std::expected<void, std::string> {
        auto stored = load_scope_environment_terminals(c, scope);
        if (!stored) return Unexpected(persistence_failure_text(stored.error()));
        const std::set<std::string> requested(ids.begin(), ids.end());
        std::set<std::string> present;
        for (const auto& r : *stored) present.insert(r.terminal_instance_id);
        if (ids.size() != requested.size() || ids.size() != stored->size() || requested != present) {
            return Unexpected(std::string(reorder_mismatch));
        }
        const auto now = shared::db_time::now_sql_datetime();
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t k = 0; k < ids.size(); ++k) {
                const auto position = std::to_string(pass == 0 ? -static_cast<long long>(k + 1) : static_cast<long long>(k + 1));
                auto ran = run(c, "UPDATE TerminalInstance SET instance_number = CAST(?1 AS INTEGER), updated_at = ?2 WHERE id = ?3",
                               {position, now, ids[k]});
                if (ran && pass == 1) {
                    ran = run(c, "UPDATE EnvironmentTerminal SET updated_at = ?1 WHERE terminal_instance_id = ?2", {now, ids[k]});
                }
                if (!ran) return Unexpected(persistence_failure_text(ran.error().message));
            }
        }
        return {};
    });
}

std::expected<void, std::string> update_environment_terminal_cwd(sqlite::Connection& c, std::string_view id_text,
                                                                 const EnvironmentTerminalScope& scope,
                                                                 std::string_view cwd_text) {
    const auto id = text::trim(id_text), cwd = text::trim(cwd_text);
    if (id.empty()) return required("terminalInstanceId");
    if (cwd.empty()) return required("cwd");
    if (cwd.size() > max_cwd_bytes || cwd.find('\0') != std::string_view::npos) return Unexpected(std::string(invalid_cwd));
    auto resolved = resolve_environment_terminal_scope(c, scope);
    if (!resolved) return Unexpected(resolved.error());
    if (auto terminal = load_scope_environment_terminal(c, *resolved, id); !terminal) return Unexpected(terminal.error());
    if (auto ran = run(c, "UPDATE EnvironmentTerminal SET last_working_directory = ?1, updated_at = ?2 WHERE terminal_instance_id = ?3",
                       {cwd, shared::db_time::now_sql_datetime(), id});
        !ran) {
        return db_failure(ran.error());
    }
    return {};
}

std::string persistence_failure_text(std::string_view database_text) {
    static constexpr std::string_view contention_prefix = "retryable:database_contention:";
    const auto l = lower(database_text);
    if (l.find(contention_prefix) != std::string::npos) return std::string(database_text);
    std::string out = "environment terminal persistence failed: " + std::string(database_text);
    if (l.find("database is locked") != std::string::npos || l.find("database is busy") != std::string::npos) {
        out.insert(0, contention_prefix);
    }
    return out;
}

std::optional<json::value> environment_terminal_error_payload(std::string_view failure) {
    std::string_view code;
    if (failure == "environment terminal identity changed before client ready" ||
        failure == "environment terminal client ready daemon mismatch" ||
        failure == "environment terminal client ready generation mismatch" ||
        failure == "environment terminal client ready reserved session mismatch" ||
        failure.starts_with("environment terminal client ready project mismatch")) {
        code = "environment_terminal_identity_obsolete";
    } else if (failure == "environment terminal has no pending prepare") {
        code = "environment_terminal_prepare_missing";
    } else if (failure == "environment terminal runtime changed during recovery" ||
               failure == "environment terminal restart prepare is unavailable") {
        code = "environment_terminal_runtime_replaced";
    } else if (failure == "ENVIRONMENT_TERMINAL_RESTART_DEFERRED") {
        code = "environment_terminal_restart_deferred";
    } else if (failure.find("environment terminal snapshot project mismat") != std::string_view::npos) {
        code = "environment_terminal_snapshot_owner_mismatch";
    } else {
        return std::nullopt;
    }
    return json::value(json::object{{"terminalErrorCode", json::text_value(code)}, {"retryable", true}});
}

}  // namespace dovrel::services::environment_terminals
