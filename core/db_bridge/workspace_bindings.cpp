#include "core/db_bridge/workspace_bindings.hpp"

#include "core/db_bridge/workspaces.hpp"

#include <string>

namespace dovrel::db_bridge::workspaces {

namespace {

json::value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::text_value(*text);
}

sqlite::Result<std::vector<WorkspaceRepoBinding>> bindings(sqlite::Connection& connection, const std::string& sql,
                                                           std::string_view workspace_id) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, workspace_id); !bound) return std::unexpected(bound.error());
    std::vector<WorkspaceRepoBinding> out;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(read_binding_row(*statement));
    }
    return out;
}

sqlite::Error type_error(std::string_view column) {
    return sqlite::Error{.code = 20, .extended_code = 20,  // SQLITE_MISMATCH
                        .message = "column " + std::string(column) + " has an unexpected type"};
}

}  // namespace

const std::string_view binding_columns =
    "id, workspace_id, repository_id, workstream_config_id, checkout_mode, base_branch, active_branch, base_commit, "
    "current_commit, git_root, worktree_path, checkout_state, setup_state, git_status_summary_json, checks_enabled, "
    "pr_id, created_at, updated_at";

WorkspaceRepoBinding read_binding_row(const sqlite::Statement& s, int c) {
    WorkspaceRepoBinding b;
    b.id = s.column_text(c++);
    b.workspace_id = s.column_text(c++);
    b.repository_id = s.column_text(c++);
    b.workstream_config_id = s.column_optional_text(c++);
    b.checkout_mode = s.column_text(c++);
    b.base_branch = s.column_optional_text(c++);
    b.active_branch = s.column_optional_text(c++);
    b.base_commit = s.column_optional_text(c++);
    b.current_commit = s.column_optional_text(c++);
    b.git_root = s.column_optional_text(c++);
    b.worktree_path = s.column_optional_text(c++);
    b.checkout_state = s.column_text(c++);
    b.setup_state = s.column_text(c++);
    b.git_status_summary_json = s.column_text(c++);
    b.checks_enabled = s.column_int(c++) != 0;
    b.pr_id = s.column_optional_text(c++);
    b.created_at = s.column_text(c++);
    b.updated_at = s.column_text(c++);
    return b;
}

sqlite::Result<std::vector<WorkspaceRepoBinding>> list_workspace_repo_bindings(sqlite::Connection& connection,
                                                                              std::string_view workspace_id) {
    static const std::string sql = "SELECT " + std::string(binding_columns) +
                                   " FROM WorkspaceRepoBinding WHERE workspace_id = ?1 ORDER BY checkout_mode ASC, "
                                   "created_at ASC";
    return bindings(connection, sql, workspace_id);
}

sqlite::Result<std::vector<WorkspaceRepoBinding>> list_workspace_bindings_by_creation(sqlite::Connection& connection,
                                                                                     std::string_view workspace_id) {
    static const std::string sql = "SELECT " + std::string(binding_columns) +
                                   " FROM WorkspaceRepoBinding WHERE workspace_id = ?1 ORDER BY created_at ASC";
    return bindings(connection, sql, workspace_id);
}

sqlite::Result<void> insert_binding_row(sqlite::Connection& connection, const WorkspaceRepoBinding& b) {
    static const std::string sql = "INSERT INTO WorkspaceRepoBinding (" + std::string(binding_columns) +
                                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                                   "?17, ?18)";
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    sqlite::Statement& s = *statement;
    int i = 1;
    for (auto bound : {s.bind_text(i++, b.id), s.bind_text(i++, b.workspace_id), s.bind_text(i++, b.repository_id),
                       s.bind_optional_text(i++, b.workstream_config_id), s.bind_text(i++, b.checkout_mode),
                       s.bind_optional_text(i++, b.base_branch), s.bind_optional_text(i++, b.active_branch),
                       s.bind_optional_text(i++, b.base_commit), s.bind_optional_text(i++, b.current_commit),
                       s.bind_optional_text(i++, b.git_root), s.bind_optional_text(i++, b.worktree_path),
                       s.bind_text(i++, b.checkout_state), s.bind_text(i++, b.setup_state),
                       s.bind_text(i++, b.git_status_summary_json), s.bind_int(i++, b.checks_enabled ? 1 : 0),
                       s.bind_optional_text(i++, b.pr_id), s.bind_text(i++, b.created_at),
                       s.bind_text(i++, b.updated_at)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    return s.run();
}

json::object binding_to_json_value(const WorkspaceRepoBinding& b) {
    json::object o;
    o.reserve(18);
    o.emplace("id", json::text_value(b.id));
    o.emplace("workspaceId", json::text_value(b.workspace_id));
    o.emplace("repositoryId", json::text_value(b.repository_id));
    o.emplace("workstreamConfigId", optional_text(b.workstream_config_id));
    o.emplace("checkoutMode", json::text_value(b.checkout_mode));
    o.emplace("baseBranch", optional_text(b.base_branch));
    o.emplace("activeBranch", optional_text(b.active_branch));
    o.emplace("baseCommit", optional_text(b.base_commit));
    o.emplace("currentCommit", optional_text(b.current_commit));
    o.emplace("gitRoot", optional_text(b.git_root));
    o.emplace("worktreePath", optional_text(b.worktree_path));
    o.emplace("checkoutState", json::text_value(b.checkout_state));
    o.emplace("setupState", json::text_value(b.setup_state));
    o.emplace("gitStatusSummaryJson", json::text_value(b.git_status_summary_json));
    o.emplace("checksEnabled", b.checks_enabled);
    o.emplace("prId", optional_text(b.pr_id));
    o.emplace("createdAt", json::text_value(b.created_at));
    o.emplace("updatedAt", json::text_value(b.updated_at));
    return o;
}

sqlite::Result<std::optional<RepositoryRecord>> load_repository(sqlite::Connection& connection,
                                                                std::string_view repository_id) {
    auto statement = connection.prepare(
        "SELECT id, git_root, default_branch, worktrees_enabled, status, last_seen_at, created_at, updated_at, "
        "remote_name, remote_url, remote_platform FROM Repository WHERE id = ?1 LIMIT 1");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, repository_id); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    const sqlite::Statement& s = *statement;
    RepositoryRecord r;
    int c = 0;
    r.id = s.column_text(c++);
    r.git_root = s.column_text(c++);
    r.default_branch = s.column_optional_text(c++);
    r.worktrees_enabled = s.column_int(c++) != 0;
    r.status = s.column_text(c++);
    r.last_seen_at = s.column_text(c++);
    r.created_at = s.column_text(c++);
    r.updated_at = s.column_text(c++);
    r.remote_name = s.column_optional_text(c++);
    r.remote_url = s.column_optional_text(c++);
    r.remote_platform = s.column_optional_text(c++);
    return r;
}

const std::string_view workstream_config_columns =
    "id, repository_id, base_branch, worktrees_enabled, preview_enabled, preview_branch_name, pr_watch_enabled, "
    "cicd_watch_enabled, git_status_enabled, status, created_at, updated_at, preview_quarantine_policy, "
    "preview_conflict_policy";

sqlite::Result<WorkstreamConfig> read_workstream_config_row(const sqlite::Statement& s, int c) {
    constexpr std::string_view names[] = {
        "id",           "repository_id",      "base_branch",        "worktrees_enabled", "preview_enabled",
        "preview_branch_name", "pr_watch_enabled", "cicd_watch_enabled", "git_status_enabled", "status",
        "created_at",   "updated_at",         "preview_quarantine_policy", "preview_conflict_policy"};
    constexpr bool flag[] = {false, false, false, true, true, false, true, true, true, false, false, false, false, false};
    for (int i = 0; i < 14; ++i) {
        auto type = s.column_type(c + i);
        bool ok = flag[i] ? type == sqlite::ColumnType::integer : type == sqlite::ColumnType::text;
        if (!ok) return std::unexpected(type_error(names[i]));
    }
    WorkstreamConfig w;
    w.id = s.column_text(c++);
    w.repository_id = s.column_text(c++);
    w.base_branch = s.column_text(c++);
    w.worktrees_enabled = s.column_int(c++) != 0;
    w.preview_enabled = s.column_int(c++) != 0;
    w.preview_branch_name = s.column_text(c++);
    w.pr_watch_enabled = s.column_int(c++) != 0;
    w.cicd_watch_enabled = s.column_int(c++) != 0;
    w.git_status_enabled = s.column_int(c++) != 0;
    w.status = s.column_text(c++);
    w.created_at = s.column_text(c++);
    w.updated_at = s.column_text(c++);
    w.preview_quarantine_policy = s.column_text(c++);
    w.preview_conflict_policy = s.column_text(c++);
    return w;
}

sqlite::Result<WorkstreamConfig> load_workstream_config(sqlite::Connection& connection, std::string_view config_id) {
    static const std::string sql =
        "SELECT " + std::string(workstream_config_columns) + " FROM RepositoryWorkstreamConfig WHERE id = ?1 LIMIT 1";
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, config_id); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
        return std::unexpected(
            sqlite::Error{.code = no_rows_code, .extended_code = no_rows_code, .message = "query returned no rows"});
    }
    return read_workstream_config_row(*statement);
}

}  // namespace dovrel::db_bridge::workspaces
