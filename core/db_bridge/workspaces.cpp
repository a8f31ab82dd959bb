#include "core/db_bridge/workspaces.hpp"

#include "base/text.hpp"
#include "core/shared/db_time.hpp"

#include <string>
#include <utility>

namespace dovrel::db_bridge::workspaces {

namespace {

sqlite::Result<WorkspaceRow> first_row(sqlite::Connection& connection, const std::string& sql, std::string_view id) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
        return std::unexpected(
            sqlite::Error{.code = no_rows_code, .extended_code = no_rows_code, .message = "query returned no rows"});
    }
    return read_workspace_row(*statement);
}

}  // namespace

const std::string_view workspace_columns =
    "id, project_id, title, description, path, workspace_context, ssh_host, ssh_user, ssh_port, ssh_key_path, "
    "ssh_remote_path, system_context, active_view, open_task_ids, active_process_id, last_accessed, created_at, "
    "updated_at, deleted_at, base_branch, deletion_state, deletion_job_id, deletion_error, deletion_requested_at, "
    "workspace_mode, workspace_root_path, primary_repository_id, env_profile_id, setup_state, env_state_json, "
    "active_preview_id, active_writer_session_id, default_terminal_cwd, open_create_pr_draft_id, environment_kind, "
    "environment_display_name, environment_config_json, create_pr_dialog_open, worktree_level";

WorkspaceRow read_workspace_row(const sqlite::Statement& s, int c) {
    WorkspaceRow row;
    row.id = s.column_text(c++);
    row.project_id = s.column_text(c++);
    row.title = s.column_text(c++);
    row.description = s.column_text(c++);
    row.path = s.column_text(c++);
    row.workspace_context = s.column_text(c++);
    row.ssh_host = s.column_text(c++);
    row.ssh_user = s.column_text(c++);
    row.ssh_port = static_cast<std::int32_t>(s.column_int(c++));
    row.ssh_key_path = s.column_text(c++);
    row.ssh_remote_path = s.column_text(c++);
    row.system_context = s.column_text(c++);
    row.active_view = s.column_text(c++);
    row.open_task_ids = s.column_optional_text(c++);
    row.active_process_id = s.column_optional_text(c++);
    row.last_accessed = s.column_text(c++);
    row.created_at = s.column_text(c++);
    row.updated_at = s.column_text(c++);
    row.deleted_at = s.column_optional_text(c++);
    row.base_branch = s.column_optional_text(c++);
    row.deletion_state = s.column_optional_text(c++);
    row.deletion_job_id = s.column_optional_text(c++);
    row.deletion_error = s.column_optional_text(c++);
    row.deletion_requested_at = s.column_optional_text(c++);
    row.workspace_mode = s.column_text(c++);
    row.workspace_root_path = s.column_optional_text(c++);
    row.primary_repository_id = s.column_optional_text(c++);
    row.env_profile_id = s.column_optional_text(c++);
    row.setup_state = s.column_text(c++);
    row.env_state_json = s.column_text(c++);
    row.active_preview_id = s.column_optional_text(c++);
    row.active_writer_session_id = s.column_optional_text(c++);
    row.default_terminal_cwd = s.column_optional_text(c++);
    row.open_create_pr_draft_id = s.column_optional_text(c++);
    row.environment_kind = s.column_text(c++);
    row.environment_display_name = s.column_text(c++);
    row.environment_config_json = s.column_text(c++);
    row.create_pr_dialog_open = s.column_int(c++) != 0;
    row.worktree_level = s.column_text(c++);
    return row;
}

sqlite::Result<WorkspaceRow> load_workspace_row(sqlite::Connection& connection, std::string_view workspace_id) {
    static const std::string sql = "SELECT " + std::string(workspace_columns) + " FROM Workspace WHERE id = ?1 LIMIT 1";
    return first_row(connection, sql, workspace_id);
}

sqlite::Result<WorkspaceRow> find_current_project_workspace(sqlite::Connection& connection,
                                                            std::string_view project_id) {
    static const std::string sql = "SELECT " + std::string(workspace_columns) +
                                   " FROM Workspace WHERE project_id = ?1 AND deleted_at IS NULL AND deletion_state IS "
                                   "NULL ORDER BY last_accessed DESC, created_at ASC LIMIT 1";
    return first_row(connection, sql, project_id);
}

std::string remote_workspace_prompt_notice(std::string_view host, std::string_view user,
                                           std::string_view remote_path) {
    if (host.empty() || user.empty() || remote_path.empty()) return {};
    std::string notice = "IMPORTANT: You are working on a REMOTE SERVER.\nRemote host: ";
    notice += user;
    notice += '@';
    notice += host;
    notice += "\nRemote working directory: ";
    notice += remote_path;
    notice +=
        "\nShell and filesystem operations for this workspace execute on the remote host.\n"
        "Do not assume local filesystem paths refer to the remote workspace.";
    return notice;
}

namespace {

sqlite::Result<std::optional<WorkspaceRow>> optional_row(sqlite::Connection& connection, const std::string& sql,
                                                         std::initializer_list<std::string_view> values) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    int index = 1;
    for (std::string_view value : values) {
        if (auto bound = statement->bind_text(index++, value); !bound) return std::unexpected(bound.error());
    }
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<WorkspaceRow>();
    return std::optional<WorkspaceRow>(read_workspace_row(*statement));
}

std::string select_workspaces() { return "SELECT " + std::string(workspace_columns) + " FROM Workspace "; }

// "?,?,?" for `n` ids, or the always-false condition without ids.
std::string in_list(std::string_view column, std::size_t n) {
    if (n == 0) return "1=0";
    std::string out(column);
    out += " IN (";
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    out += ')';
    return out;
}

sqlite::Result<std::vector<std::string>> ids_of(sqlite::Connection& connection, const std::string& sql,
                                                const std::vector<std::string>& values) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto bound = statement->bind_text(static_cast<int>(i + 1), values[i]); !bound) {
            return std::unexpected(bound.error());
        }
    }
    std::vector<std::string> out;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(statement->column_text(0));
    }
    return out;
}

sqlite::Result<std::int64_t> count_of(sqlite::Connection& connection, const std::string& sql,
                                      const std::vector<std::string>& values) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto bound = statement->bind_text(static_cast<int>(i + 1), values[i]); !bound) {
            return std::unexpected(bound.error());
        }
    }
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    return *row ? statement->column_int(0) : 0;
}

sqlite::Result<std::vector<WorkspaceRow>> all_rows(sqlite::Statement& statement) {
    std::vector<WorkspaceRow> rows;
    while (true) {
        auto row = statement.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        rows.push_back(read_workspace_row(statement));
    }
    return rows;
}

json::value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::text_value(*text);
}

json::value optional_iso(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::text_value(shared::db_time::sqlite_datetime_to_iso(*text));
}

json::value lossy_path(std::string_view path) {
    if (text::is_valid_utf8(path)) return json::text_value(path);
    return json::text_value(text::decode_lossy_utf8(path));
}

}  // namespace

sqlite::Result<std::optional<WorkspaceRow>> find_project_workspace(sqlite::Connection& connection,
                                                                   std::string_view project_id,
                                                                   std::string_view workspace_id) {
    static const std::string sql = select_workspaces() +
                                   "WHERE id = ?1 AND project_id = ?2 AND deleted_at IS NULL AND deletion_state IS "
                                   "NULL LIMIT 1";
    return optional_row(connection, sql, {workspace_id, project_id});
}

sqlite::Result<std::optional<WorkspaceRow>> find_active_workspace_by_id(sqlite::Connection& connection,
                                                                        std::string_view workspace_id) {
    static const std::string sql =
        select_workspaces() + "WHERE id = ?1 AND deleted_at IS NULL AND deletion_state IS NULL LIMIT 1";
    return optional_row(connection, sql, {workspace_id});
}

sqlite::Result<std::optional<WorkspaceRow>> find_workspace_row(sqlite::Connection& connection,
                                                               std::string_view workspace_id) {
    static const std::string sql = select_workspaces() + "WHERE id = ?1 LIMIT 1";
    return optional_row(connection, sql, {workspace_id});
}

std::expected<std::string, std::string> parse_worktree_level(std::string_view text) {
    std::string_view trimmed = text::trim(text);
    if (trimmed == "shared" || trimmed == "workspace" || trimmed == "task") return std::string(trimmed);
    return std::unexpected("invalid workspace worktree level: " + std::string(trimmed));
}

sqlite::Result<std::vector<WorkspaceRow>> list_trashed_workspaces(sqlite::Connection& connection,
                                                                  std::string_view project_id,
                                                                  std::string_view condition) {
    std::string sql = select_workspaces() + "WHERE project_id = ?1 AND deleted_at IS NOT NULL";
    if (!condition.empty()) {
        sql += " AND (";
        sql += condition;
        sql += ')';
    }
    sql += " ORDER BY deleted_at DESC";
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, project_id); !bound) return std::unexpected(bound.error());
    return all_rows(*statement);
}

sqlite::Result<std::vector<std::string>> list_trashed_workspace_ids(sqlite::Connection& connection,
                                                                    std::string_view project_id) {
    return ids_of(connection, "SELECT id FROM Workspace WHERE project_id = ?1 AND deleted_at IS NOT NULL",
                  {std::string(project_id)});
}

sqlite::Result<std::vector<WorkspaceWithCounts>> attach_workspace_counts(sqlite::Connection& connection,
                                                                         std::vector<WorkspaceRow> rows) {
    std::vector<WorkspaceWithCounts> out;
    out.reserve(rows.size());
    for (WorkspaceRow& row : rows) {
        WorkspaceCounts counts;
        auto boards = ids_of(connection,
                             "SELECT id FROM Board WHERE workspace_id = ?1 AND board_type = ?2 AND deleted_at IS NULL",
                             {row.id, "task"});
        if (!boards) return std::unexpected(boards.error());
        if (!boards->empty()) {
            auto groups = ids_of(connection,
                                 "SELECT id FROM TaskGroup WHERE " + in_list("board_id", boards->size()) +
                                     " AND deleted_at IS NULL",
                                 *boards);
            if (!groups) return std::unexpected(groups.error());
            counts.groups = static_cast<std::int64_t>(groups->size());
            if (!groups->empty()) {
                const std::string base = "SELECT COUNT(*) FROM Task WHERE " + in_list("group_id", groups->size()) +
                                         " AND deleted_at IS NULL AND id NOT IN (SELECT child_task_id FROM "
                                         "TaskDelegation WHERE child_task_id IS NOT NULL)";
                auto tasks = count_of(connection, base, *groups);
                if (!tasks) return std::unexpected(tasks.error());
                // "+agent_status" keeps the planner on the group index: the
                // status index would visit every running task of the project
                // once per workspace.
                auto running = count_of(
                    connection, base + " AND (+agent_status = 'running' OR +agent_status = 'starting')", *groups);
                if (!running) return std::unexpected(running.error());
                auto waiting = count_of(connection, base + " AND +agent_status = 'needs_input'", *groups);
                if (!waiting) return std::unexpected(waiting.error());
                counts.tasks = *tasks;
                counts.running = *running;
                counts.needs_input = *waiting;
            }
        }
        out.push_back(WorkspaceWithCounts{.workspace = std::move(row), .counts = counts});
    }
    return out;
}

sqlite::Result<std::vector<WorkspaceWithCounts>> list_project_workspaces_with_counts(sqlite::Connection& connection,
                                                                                     std::string_view project_id) {
    static const std::string sql = [] {
        std::string columns;
        std::string_view all = workspace_columns;
        // Qualify every column with the table alias.
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find(',', start);
            if (end == std::string_view::npos) end = all.size();
            std::string_view name = text::trim(all.substr(start, end - start));
            if (!columns.empty()) columns += ", ";
            columns += "w.";
            columns += name;
            start = end + 1;
        }
        return "WITH live AS (SELECT id FROM Workspace WHERE project_id = ?1 AND deleted_at IS NULL AND "
               "deletion_state IS NULL), "
               "groups AS (SELECT b.workspace_id AS workspace_id, g.id AS group_id FROM Board b JOIN TaskGroup g ON "
               "g.board_id = b.id WHERE b.workspace_id IN (SELECT id FROM live) AND b.board_type = 'task' AND "
               "b.deleted_at IS NULL AND g.deleted_at IS NULL), "
               "group_counts AS (SELECT workspace_id, COUNT(*) AS n FROM groups GROUP BY workspace_id), "
               "task_counts AS (SELECT g.workspace_id AS workspace_id, COUNT(*) AS tasks, "
               "SUM(CASE WHEN t.agent_status = 'running' OR t.agent_status = 'starting' THEN 1 ELSE 0 END) AS running, "
               "SUM(CASE WHEN t.agent_status = 'needs_input' THEN 1 ELSE 0 END) AS needs_input "
               "FROM groups g JOIN Task t ON t.group_id = g.group_id WHERE t.deleted_at IS NULL AND NOT EXISTS "
               "(SELECT 1 FROM TaskDelegation d WHERE d.child_task_id = t.id) GROUP BY g.workspace_id) "
               "SELECT " +
               columns +
               ", COALESCE(gc.n, 0), COALESCE(tc.tasks, 0), COALESCE(tc.running, 0), COALESCE(tc.needs_input, 0) "
               "FROM Workspace w LEFT JOIN group_counts gc ON gc.workspace_id = w.id LEFT JOIN task_counts tc ON "
               "tc.workspace_id = w.id WHERE w.project_id = ?1 AND w.deleted_at IS NULL AND w.deletion_state IS NULL "
               "ORDER BY w.last_accessed DESC, w.created_at ASC";
    }();
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, project_id); !bound) return std::unexpected(bound.error());
    std::vector<WorkspaceWithCounts> out;
    constexpr int counts_at = 39;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        WorkspaceWithCounts item{.workspace = read_workspace_row(*statement), .counts = {}};
        item.counts.groups = statement->column_int(counts_at);
        item.counts.tasks = statement->column_int(counts_at + 1);
        item.counts.running = statement->column_int(counts_at + 2);
        item.counts.needs_input = statement->column_int(counts_at + 3);
        out.push_back(std::move(item));
    }
    return out;
}

sqlite::Result<std::int64_t> update_workspace_row(sqlite::Connection& connection, std::string_view project_id,
                                                  std::string_view workspace_id, const WorkspacePatch& p,
                                                  std::string_view extra_condition) {
    struct Assignment {
        std::string_view column;
        enum class Kind { text, null, integer } kind;
        std::string_view text;
        std::int64_t integer = 0;
    };
    std::vector<Assignment> set;
    auto text_of = [&](std::string_view column, const std::optional<std::string>& v) {
        if (v) set.push_back({column, Assignment::Kind::text, *v});
    };
    auto nullable = [&](std::string_view column, const PatchValue<std::string>& v) {
        if (!v) return;
        if (*v) {
            set.push_back({column, Assignment::Kind::text, **v});
        } else {
            set.push_back({column, Assignment::Kind::null, {}});
        }
    };
    text_of("title", p.title);
    text_of("description", p.description);
    text_of("path", p.path);
    text_of("workspace_context", p.workspace_context);
    text_of("ssh_host", p.ssh_host);
    text_of("ssh_user", p.ssh_user);
    if (p.ssh_port) set.push_back({"ssh_port", Assignment::Kind::integer, {}, *p.ssh_port});
    text_of("ssh_key_path", p.ssh_key_path);
    text_of("ssh_remote_path", p.ssh_remote_path);
    text_of("environment_kind", p.environment_kind);
    text_of("environment_display_name", p.environment_display_name);
    text_of("environment_config_json", p.environment_config_json);
    text_of("system_context", p.system_context);
    text_of("active_view", p.active_view);
    nullable("open_task_ids", p.open_task_ids);
    nullable("open_create_pr_draft_id", p.open_create_pr_draft_id);
    nullable("base_branch", p.base_branch);
    nullable("active_process_id", p.active_process_id);
    text_of("last_accessed", p.last_accessed);
    nullable("deleted_at", p.deleted_at);
    nullable("deletion_state", p.deletion_state);
    nullable("deletion_job_id", p.deletion_job_id);
    nullable("deletion_error", p.deletion_error);
    nullable("deletion_requested_at", p.deletion_requested_at);
    text_of("workspace_mode", p.workspace_mode);
    nullable("workspace_root_path", p.workspace_root_path);
    nullable("primary_repository_id", p.primary_repository_id);
    nullable("env_profile_id", p.env_profile_id);
    text_of("setup_state", p.setup_state);
    text_of("env_state_json", p.env_state_json);
    nullable("active_preview_id", p.active_preview_id);
    nullable("active_writer_session_id", p.active_writer_session_id);
    nullable("default_terminal_cwd", p.default_terminal_cwd);
    set.push_back({"updated_at", Assignment::Kind::text, p.updated_at});

    std::string sql = "UPDATE Workspace SET ";
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i != 0) sql += ", ";
        sql += set[i].column;
        sql += " = ?";
    }
    sql += " WHERE id = ? AND project_id = ?";
    if (!extra_condition.empty()) {
        sql += " AND ";
        sql += extra_condition;
    }
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    int index = 1;
    for (const Assignment& a : set) {
        sqlite::Result<void> bound;
        switch (a.kind) {
        case Assignment::Kind::text: bound = statement->bind_text(index, a.text); break;
        case Assignment::Kind::null: bound = statement->bind_null(index); break;
        case Assignment::Kind::integer: bound = statement->bind_int(index, a.integer); break;
        }
        if (!bound) return std::unexpected(bound.error());
        ++index;
    }
    if (auto bound = statement->bind_text(index++, workspace_id); !bound) return std::unexpected(bound.error());
    if (auto bound = statement->bind_text(index, project_id); !bound) return std::unexpected(bound.error());
    if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
    return connection.changes();
}

json::value serialize_optional_bytes_lossy(const std::optional<std::string>& path) {
    if (!path) return nullptr;
    return lossy_path(*path);
}

json::object workspace_to_json_value(const WorkspaceRow& r, const EnvironmentKeys& environment) {
    json::object o;
    o.reserve(42);
    o.emplace("id", json::text_value(r.id));
    o.emplace("projectId", json::text_value(r.project_id));
    o.emplace("title", json::text_value(r.title));
    o.emplace("description", json::text_value(r.description));
    o.emplace("path", lossy_path(r.path));
    o.emplace("workspaceContext", json::text_value(r.workspace_context));
    o.emplace("sshHost", json::text_value(r.ssh_host));
    o.emplace("sshUser", json::text_value(r.ssh_user));
    o.emplace("sshPort", r.ssh_port);
    o.emplace("sshKeyPath", lossy_path(r.ssh_key_path));
    o.emplace("sshRemotePath", json::text_value(r.ssh_remote_path));
    o.emplace("environmentKind", json::text_value(r.environment_kind));
    o.emplace("environmentDisplayName", json::text_value(r.environment_display_name));
    o.emplace("environmentConfigJson", json::text_value(r.environment_config_json));
    o.emplace("systemContext", json::text_value(r.system_context));
    o.emplace("activeView", json::text_value(r.active_view));
    o.emplace("openTaskIds", optional_text(r.open_task_ids));
    o.emplace("openCreatePrDraftId", optional_text(r.open_create_pr_draft_id));
    o.emplace("createPrDialogOpen", r.create_pr_dialog_open);
    o.emplace("baseBranch", optional_text(r.base_branch));
    o.emplace("activeProcessId", optional_text(r.active_process_id));
    o.emplace("lastAccessed", json::text_value(r.last_accessed));
    o.emplace("deletedAt", optional_iso(r.deleted_at));
    o.emplace("createdAt", json::text_value(shared::db_time::sqlite_datetime_to_iso(r.created_at)));
    o.emplace("updatedAt", json::text_value(shared::db_time::sqlite_datetime_to_iso(r.updated_at)));
    o.emplace("deletionState", optional_text(r.deletion_state));
    o.emplace("deletionJobId", optional_text(r.deletion_job_id));
    o.emplace("deletionError", optional_text(r.deletion_error));
    o.emplace("deletionRequestedAt", optional_iso(r.deletion_requested_at));
    o.emplace("workspaceMode", json::text_value(r.workspace_mode));
    o.emplace("worktreeLevel", json::text_value(r.worktree_level));
    o.emplace("workspaceRootPath", serialize_optional_bytes_lossy(r.workspace_root_path));
    o.emplace("primaryRepositoryId", optional_text(r.primary_repository_id));
    o.emplace("envProfileId", optional_text(r.env_profile_id));
    o.emplace("setupState", json::text_value(r.setup_state));
    o.emplace("envStateJson", json::text_value(r.env_state_json));
    o.emplace("activePreviewId", optional_text(r.active_preview_id));
    o.emplace("activeWriterSessionId", optional_text(r.active_writer_session_id));
    o.emplace("defaultTerminalCwd", serialize_optional_bytes_lossy(r.default_terminal_cwd));
    if (environment.environment_id) o.emplace("environmentId", json::text_value(*environment.environment_id));
    if (environment.origin_environment_id) {
        o.emplace("originEnvironmentId", json::text_value(*environment.origin_environment_id));
    }
    if (environment.environment_ids) {
        json::array ids;
        for (const std::string& id : *environment.environment_ids) ids.emplace_back(json::text_value(id));
        o.emplace("environmentIds", std::move(ids));
    }
    return o;
}

json::value optional_workspace_to_json_value(const std::optional<WorkspaceRow>& row) {
    if (!row) return nullptr;
    return workspace_to_json_value(*row);
}

json::array workspace_list_to_json_value(const std::vector<WorkspaceWithCounts>& list) {
    json::array out;
    out.reserve(list.size());
    for (const WorkspaceWithCounts& item : list) {
        json::object o = workspace_to_json_value(item.workspace);
        o.emplace("_count", json::object{{"groups", item.counts.groups},
                                         {"tasks", item.counts.tasks},
                                         {"running", item.counts.running},
                                         {"needsInput", item.counts.needs_input}});
        out.emplace_back(std::move(o));
    }
    return out;
}

json::object workspace_row_to_snake_json(const WorkspaceRow& r) {
    json::object o;
    o.reserve(39);
    o.emplace("id", json::text_value(r.id));
    o.emplace("project_id", json::text_value(r.project_id));
    o.emplace("title", json::text_value(r.title));
    o.emplace("description", json::text_value(r.description));
    o.emplace("path", lossy_path(r.path));
    o.emplace("workspace_context", json::text_value(r.workspace_context));
    o.emplace("ssh_host", json::text_value(r.ssh_host));
    o.emplace("ssh_user", json::text_value(r.ssh_user));
    o.emplace("ssh_port", r.ssh_port);
    o.emplace("ssh_key_path", lossy_path(r.ssh_key_path));
    o.emplace("ssh_remote_path", json::text_value(r.ssh_remote_path));
    o.emplace("system_context", json::text_value(r.system_context));
    o.emplace("active_view", json::text_value(r.active_view));
    o.emplace("open_task_ids", optional_text(r.open_task_ids));
    o.emplace("active_process_id", optional_text(r.active_process_id));
    o.emplace("last_accessed", json::text_value(r.last_accessed));
    o.emplace("created_at", json::text_value(r.created_at));
    o.emplace("updated_at", json::text_value(r.updated_at));
    o.emplace("deleted_at", optional_text(r.deleted_at));
    o.emplace("base_branch", optional_text(r.base_branch));
    o.emplace("deletion_state", optional_text(r.deletion_state));
    o.emplace("deletion_job_id", optional_text(r.deletion_job_id));
    o.emplace("deletion_error", optional_text(r.deletion_error));
    o.emplace("deletion_requested_at", optional_text(r.deletion_requested_at));
    o.emplace("workspace_mode", json::text_value(r.workspace_mode));
    o.emplace("workspace_root_path", serialize_optional_bytes_lossy(r.workspace_root_path));
    o.emplace("primary_repository_id", optional_text(r.primary_repository_id));
    o.emplace("env_profile_id", optional_text(r.env_profile_id));
    o.emplace("setup_state", json::text_value(r.setup_state));
    o.emplace("env_state_json", json::text_value(r.env_state_json));
    o.emplace("active_preview_id", optional_text(r.active_preview_id));
    o.emplace("active_writer_session_id", optional_text(r.active_writer_session_id));
    o.emplace("default_terminal_cwd", serialize_optional_bytes_lossy(r.default_terminal_cwd));
    o.emplace("open_create_pr_draft_id", optional_text(r.open_create_pr_draft_id));
    o.emplace("environment_kind", json::text_value(r.environment_kind));
    o.emplace("environment_display_name", json::text_value(r.environment_display_name));
    o.emplace("environment_config_json", json::text_value(r.environment_config_json));
    o.emplace("create_pr_dialog_open", r.create_pr_dialog_open);
    o.emplace("worktree_level", json::text_value(r.worktree_level));
    return o;
}

json::object encode_deletion_job(const DeletionJobWithProgress& job) {
    json::object o;
    o.reserve(15);
    o.emplace("id", json::text_value(job.id));
    o.emplace("scopeType", json::text_value(job.scope_type));
    o.emplace("scopeId", json::text_value(job.scope_id));
    o.emplace("projectId", optional_text(job.project_id));
    o.emplace("workspaceId", optional_text(job.workspace_id));
    o.emplace("mode", json::text_value(job.mode));
    o.emplace("state", json::text_value(job.state));
    o.emplace("phase", json::text_value(job.phase));
    o.emplace("error", optional_text(job.error));
    o.emplace("totalTargets", job.total_targets);
    o.emplace("completedTargets", job.completed_targets);
    o.emplace("failedTargets", job.failed_targets);
    o.emplace("createdAt", json::text_value(job.created_at));
    o.emplace("updatedAt", json::text_value(job.updated_at));
    o.emplace("finishedAt", optional_text(job.finished_at));
    return o;
}

}  // namespace dovrel::db_bridge::workspaces
