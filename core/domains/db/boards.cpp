#include "core/domains/db/boards.hpp"

#include "base/uuid.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/board_trash.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/settings_args.hpp"

#include <string>

namespace dovrel::domains::db {

using settings_args::failure;
using settings_args::optional_bool;
using settings_args::optional_integer;
using settings_args::optional_text;
using settings_args::required_text;

namespace {

using services::db_lifecycle::DatabasePool;

// Boards of the project's workspaces that are not trashed.
constexpr std::string_view project_workspaces = "SELECT id FROM Workspace WHERE project_id = ?1 AND deleted_at IS NULL";

DbResult fail(const DbError& error) { return std::unexpected(failure(error)); }

DbResult detail_reply(Result<BoardDetail, DbError> detail) {
    if (!detail) return fail(detail.error());
    return encode_board_detail(std::move(*detail));
}

DbResult get_or_create_board(sqlite::Connection& c, const std::string& project_id) {
    static const std::string sql = "SELECT id FROM Board WHERE workspace_id IN (" + std::string(project_workspaces) +
                                   ") AND board_type = 'task' AND deleted_at IS NULL ORDER BY last_accessed DESC, "
                                   "created_at ASC LIMIT 1";
    auto id = first_text(c, sql, {project_id});
    if (!id) return fail(id.error());
    if (!*id) return fail(not_found_error());
    return detail_reply(load_board_detail(c, **id));
}

struct BoardFields {
    std::optional<std::string> title, description, workspace_context, path, active_view, open_task_ids, ssh_host,
        ssh_user, ssh_key_path, ssh_remote_path;
    std::optional<std::int32_t> ssh_port;
};

BoardFields read_board_fields(const json::value& args) {
    BoardFields f;
    f.title = optional_text(args, "title");
    f.description = optional_text(args, "description");
    f.workspace_context = optional_text(args, "workspaceContext");
    f.path = optional_text(args, "path");
    f.active_view = optional_text(args, "activeView");
    f.open_task_ids = optional_text(args, "openTaskIds");
    f.ssh_host = optional_text(args, "sshHost");
    f.ssh_user = optional_text(args, "sshUser");
    f.ssh_key_path = optional_text(args, "sshKeyPath");
    f.ssh_remote_path = optional_text(args, "sshRemotePath");
    if (auto port = optional_integer(args, "sshPort")) f.ssh_port = static_cast<std::int32_t>(*port);
    return f;
}

DbResult create_board(sqlite::Connection& c, const std::string& project_id, const std::string& title,
                       const json::value& args) {
    BoardFields f = read_board_fields(args);
    const std::string ssh_host = f.ssh_host.value_or(""), ssh_user = f.ssh_user.value_or(""),
                      ssh_remote_path = f.ssh_remote_path.value_or("");
    const std::string notice = db_bridge::workspaces::remote_workspace_prompt_notice(ssh_host, ssh_user, ssh_remote_path);

    auto workspace = from_statement(db_bridge::workspaces::find_current_project_workspace(c, project_id));
    if (!workspace) return fail(workspace.error());
    auto existing = first_text(c,
                               "SELECT id FROM Board WHERE workspace_id = ?1 AND board_type = 'task' AND deleted_at IS "
                               "NULL LIMIT 1",
                               {workspace->id});
    if (!existing) return fail(existing.error());
    if (*existing) return detail_reply(load_board_detail(c, **existing));

    const std::string id = uuid::v4();
    const std::string now = now_sql_datetime();
    auto inserted = execute(c,
                            "INSERT INTO Board (id, workspace_id, board_type, title, description, workspace_context, "
                            "path, ssh_host, ssh_user, ssh_port, ssh_key_path, ssh_remote_path, environment_kind, "
                            "environment_display_name, environment_config_json, system_context, active_view, "
                            "open_task_ids, last_accessed, created_at, updated_at) VALUES (?1, ?2, 'task', ?3, ?4, '', "
                            "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'workspace', NULL, ?15, ?15, ?15)",
                            {id, workspace->id, title, f.description.value_or(""), f.path.value_or(workspace->path),
                             ssh_host, ssh_user, f.ssh_port.value_or(22), f.ssh_key_path.value_or(""), ssh_remote_path,
                             workspace->environment_kind, workspace->environment_display_name,
                             workspace->environment_config_json, notice, now});
    if (!inserted) return fail(inserted.error());
    if (auto groups = create_default_task_groups(c, id); !groups) return fail(groups.error());
    return detail_reply(load_board_detail(c, id));
}

DbResult update_board(sqlite::Connection& c, const std::string& project_id, const std::string& board_id,
                       const json::value& args) {
    static const std::string load_sql = "SELECT " + std::string(board_columns) +
                                        " FROM Board WHERE id = ?2 AND workspace_id IN (" +
                                        std::string(project_workspaces) + ") AND board_type = 'task' LIMIT 1";
    BoardFields f = read_board_fields(args);
    BoardRow board;
    {
        auto statement = prepare_bound(c, load_sql, {project_id, board_id});
        if (!statement) return fail(statement.error());
        auto row = step(*statement);
        if (!row) return fail(row.error());
        if (!*row) return fail(not_found_error());
        board = read_board_row(*statement);
    }
    std::optional<std::string> system_context;
    if (f.ssh_host || f.ssh_user || f.ssh_port || f.ssh_key_path || f.ssh_remote_path) {
        system_context = db_bridge::workspaces::remote_workspace_prompt_notice(
            f.ssh_host.value_or(board.ssh_host), f.ssh_user.value_or(board.ssh_user),
            f.ssh_remote_path.value_or(board.ssh_remote_path));
    }

    struct Change {
        std::string_view column;
        SqlValue value;
    };
    std::vector<Change> set;
    auto text = [&](std::string_view column, const std::optional<std::string>& v) {
        if (v) set.push_back({column, SqlValue(*v)});
    };
    text("title", f.title);
    text("description", f.description);
    text("workspace_context", f.workspace_context);
    text("path", f.path);
    text("ssh_host", f.ssh_host);
    text("ssh_user", f.ssh_user);
    if (f.ssh_port) set.push_back({"ssh_port", SqlValue(*f.ssh_port)});
    text("ssh_key_path", f.ssh_key_path);
    text("ssh_remote_path", f.ssh_remote_path);
    text("system_context", system_context);
    text("active_view", f.active_view);
    text("open_task_ids", f.open_task_ids);
    if (set.empty()) return fail(no_changes_error());

    std::string sql = "UPDATE Board SET ";
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += set[i].column;
        sql += " = ?" + std::to_string(i + 3);
    }
    sql += " WHERE id = ?2 AND workspace_id IN (" + std::string(project_workspaces) + ") AND board_type = 'task'";
    auto statement = prepare_bound(c, sql, {project_id, board_id});
    if (!statement) return fail(statement.error());
    int index = 3;
    for (const Change& change : set) {
        if (auto bound = bind_values(*statement, {change.value}, index++); !bound) return fail(bound.error());
    }
    if (auto ran = statement->run(); !ran) return fail(statement_error(ran.error()));

    auto tree = load_board_tree(c, board_id);
    if (!tree) return fail(tree.error());
    return encode_optional_board_detail(std::move(*tree));
}

// The required text members of each method, read before a connection is taken.
std::expected<std::vector<std::string>, std::string> required(const json::value& args,
                                                              const std::vector<std::string_view>& keys) {
    std::vector<std::string> values;
    for (std::string_view key : keys) {
        auto value = required_text(args, key);
        if (!value) return std::unexpected(value.error());
        values.push_back(std::move(*value));
    }
    return values;
}

}  // namespace

Result<std::vector<BoardSummary>, DbError> list_task_scoped_rows(sqlite::Connection& c, std::string_view project_id,
                                                                 std::string_view board_type) {
    static const std::string boards_sql = "SELECT " + std::string(board_columns) +
                                          " FROM Board WHERE workspace_id IN (" + std::string(project_workspaces) +
                                          ") AND board_type = ?2 AND deleted_at IS NULL ORDER BY last_accessed "
                                          "DESC, created_at ASC";
    std::vector<BoardSummary> summaries;
    {
        auto statement = DOVREL_TRY(prepare_bound(c, boards_sql, {project_id, board_type}));
        while (DOVREL_TRY(step(statement))) {
            summaries.push_back(BoardSummary{.board = read_board_row(statement),
                                             .project_id = std::string(project_id),
                                             .counts = {}});
        }
    }
    for (BoardSummary& s : summaries) {
        auto groups = DOVREL_TRY(prepare_bound(
            c, "SELECT id FROM TaskGroup WHERE board_id = ?1 AND deleted_at IS NULL AND deletion_state IS NULL",
            {s.board.id}));
        json::array ids;
        while (DOVREL_TRY(step(groups))) ids.emplace_back(json::text_value(groups.column_text(0)));
        s.counts.groups = static_cast<std::int64_t>(ids.size());
        if (ids.empty()) continue;
        auto tasks = DOVREL_TRY(prepare_bound(
            c,
            "SELECT COUNT(*), COALESCE(SUM(agent_status IN ('running', 'starting')), 0), "
            "COALESCE(SUM(agent_status = 'needs_input'), 0) FROM Task WHERE group_id IN (SELECT value FROM "
            "json_each(?1)) AND deleted_at IS NULL AND deletion_state IS NULL AND id NOT IN (SELECT child_task_id "
            "FROM TaskDelegation)",
            {json::write(ids)}));
        if (DOVREL_TRY(step(tasks))) {
            s.counts.tasks = tasks.column_int(0);
            s.counts.running = tasks.column_int(1);
            s.counts.needs_input = tasks.column_int(2);
        }
    }
    return summaries;
}

Result<std::optional<BoardDetail>, DbError> lookup_task_scoped_row(sqlite::Connection& c, std::string_view project_id,
                                                                   std::string_view board_id,
                                                                   std::string_view board_type) {
    static const std::string sql = "SELECT id FROM Board WHERE id = ?3 AND workspace_id IN (" +
                                   std::string(project_workspaces) +
                                   ") AND board_type = ?2 AND deleted_at IS NULL LIMIT 1";
    auto id = DOVREL_TRY(first_text(c, sql, {project_id, board_type, board_id}));
    if (!id) return std::optional<BoardDetail>{};
    return std::optional<BoardDetail>(DOVREL_TRY(load_board_detail(c, *id)));
}

DbResult handle_boards_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    std::vector<std::string_view> keys;
    if (method == "getOrCreateBoard" || method == "listBoards") {
        keys = {"projectId"};
    } else if (method == "findBoard" || method == "updateBoard") {
        keys = {"projectId", "boardId"};
    } else if (method == "createBoard") {
        keys = {"projectId", "title"};
    } else if (method == "touchAccess" || method == "getActiveView") {
        keys = {"boardId"};
    } else if (method == "setActiveView") {
        keys = {"boardId", "view"};
    } else if (method == "deleteBoard" || method == "restoreBoard" || method == "permanentDeleteBoard") {
        keys = {"projectId", "boardId"};
    } else if (method == "listTrash" || method == "emptyTrash") {
        keys = {"projectId"};
    } else if (method == "listTrashGroups") {
        keys = {"boardId"};
    } else if (method == "mergeBoards") {
        keys = {"projectId", "sourceBoardId", "targetBoardId"};
    } else {
        return std::unexpected(unknown_method_error(boards_collection, method));
    }
    auto values = required(args, keys);
    if (!values) return std::unexpected(values.error());
    const std::vector<std::string>& v = *values;

    auto connection = database.get();
    if (!connection) return fail(connection.error());
    sqlite::Connection& c = **connection;

    if (method == "getOrCreateBoard") return get_or_create_board(c, v[0]);
    if (method == "listBoards") {
        auto rows = list_task_scoped_rows(c, v[0], task_board_type);
        if (!rows) return fail(rows.error());
        return encode_board_summaries(*rows);
    }
    if (method == "findBoard") {
        auto detail = lookup_task_scoped_row(c, v[0], v[1], task_board_type);
        if (!detail) return fail(detail.error());
        return encode_optional_board_detail(std::move(*detail));
    }
    if (method == "createBoard") return create_board(c, v[0], v[1], args);
    if (method == "listTrash") {
        auto rows = list_board_trash(c, v[0]);
        if (!rows) return fail(rows.error());
        return encode_board_summaries(*rows);
    }
    if (method == "listTrashGroups") {
        auto groups = list_board_trash_groups(c, v[0]);
        if (!groups) return fail(groups.error());
        return std::move(*groups);
    }
    if (method == "deleteBoard") return delete_board(c, v[0], v[1]);
    if (method == "restoreBoard") return restore_board(c, v[0], v[1]);
    if (method == "permanentDeleteBoard") return permanent_delete_board(c, v[0], v[1]);
    if (method == "emptyTrash") return empty_board_trash(c, v[0]);
    if (method == "mergeBoards") return merge_boards(c, v[0], v[1], v[2]);
    if (method == "updateBoard") return update_board(c, v[0], v[1], args);
    if (method == "touchAccess") {
        if (auto touched = execute(c, "UPDATE Board SET last_accessed = ?1 WHERE id = ?2", {now_sql_datetime(), v[0]});
            !touched) {
            return fail(touched.error());
        }
        return nullptr;
    }
    if (method == "getActiveView") {
        auto view = first_text(c, "SELECT active_view FROM Board WHERE id = ?1 LIMIT 1", {v[0]});
        if (!view) return fail(view.error());
        if (!*view) return fail(not_found_error());
        return json::text_value(**view);
    }
    // setActiveView
    if (auto set = execute(c, "UPDATE Board SET active_view = ?1, updated_at = ?2 WHERE id = ?3",
                           {v[1], now_sql_datetime(), v[0]});
        !set) {
        return fail(set.error());
    }
    return nullptr;
}

}  // namespace dovrel::domains::db
