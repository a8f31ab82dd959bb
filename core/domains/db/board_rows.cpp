#include "core/domains/db/board_rows.hpp"

#include "base/uuid.hpp"
#include "core/domains/db/datetime.hpp"

#include <string>
#include <unordered_map>

namespace dovrel::domains::db {

namespace {

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::text_value(*text) : json::value(nullptr);
}

json::value optional_iso(const std::optional<std::string>& text) {
    return text ? json::text_value(sqlite_datetime_to_iso(std::string_view(*text))) : json::value(nullptr);
}

json::value iso(std::string_view text) { return json::text_value(sqlite_datetime_to_iso(text)); }

void add_board_members(json::object& o, const BoardRow& b, std::string_view project_id) {
    o.emplace("id", json::text_value(b.id));
    o.emplace("projectId", json::text_value(project_id));
    o.emplace("workspaceId", json::text_value(b.workspace_id));
    o.emplace("boardType", json::text_value(b.board_type));
    o.emplace("title", json::text_value(b.title));
    o.emplace("description", json::text_value(b.description));
    o.emplace("workspaceContext", json::text_value(b.workspace_context));
    o.emplace("path", json::text_value(b.path));
    o.emplace("sshHost", json::text_value(b.ssh_host));
    o.emplace("sshUser", json::text_value(b.ssh_user));
    o.emplace("sshPort", b.ssh_port);
    o.emplace("sshKeyPath", json::text_value(b.ssh_key_path));
    o.emplace("sshRemotePath", json::text_value(b.ssh_remote_path));
    o.emplace("environmentKind", json::text_value(b.environment_kind));
    o.emplace("environmentDisplayName", json::text_value(b.environment_display_name));
    o.emplace("environmentConfigJson", json::text_value(b.environment_config_json));
    o.emplace("systemContext", json::text_value(b.system_context));
    o.emplace("activeView", json::text_value(b.active_view));
    o.emplace("openTaskIds", optional_text(b.open_task_ids));
    o.emplace("lastAccessed", iso(b.last_accessed));
    o.emplace("deletedAt", optional_iso(b.deleted_at));
    o.emplace("createdAt", iso(b.created_at));
    o.emplace("updatedAt", iso(b.updated_at));
}

}  // namespace

const std::string_view board_columns =
    "id, workspace_id, board_type, title, description, workspace_context, path, ssh_host, ssh_user, ssh_port, "
    "ssh_key_path, ssh_remote_path, system_context, active_view, open_task_ids, last_accessed, created_at, "
    "updated_at, deleted_at, environment_kind, environment_display_name, environment_config_json";

BoardRow read_board_row(const sqlite::Statement& s, int c) {
    BoardRow b;
    b.id = s.column_text(c++);
    b.workspace_id = s.column_text(c++);
    b.board_type = s.column_text(c++);
    b.title = s.column_text(c++);
    b.description = s.column_text(c++);
    b.workspace_context = s.column_text(c++);
    b.path = s.column_text(c++);
    b.ssh_host = s.column_text(c++);
    b.ssh_user = s.column_text(c++);
    b.ssh_port = static_cast<std::int32_t>(s.column_int(c++));
    b.ssh_key_path = s.column_text(c++);
    b.ssh_remote_path = s.column_text(c++);
    b.system_context = s.column_text(c++);
    b.active_view = s.column_text(c++);
    b.open_task_ids = s.column_optional_text(c++);
    b.last_accessed = s.column_text(c++);
    b.created_at = s.column_text(c++);
    b.updated_at = s.column_text(c++);
    b.deleted_at = s.column_optional_text(c++);
    b.environment_kind = s.column_text(c++);
    b.environment_display_name = s.column_text(c++);
    b.environment_config_json = s.column_text(c++);
    return b;
}

const std::string_view task_group_columns =
    "id, board_id, title, position, task_group_context, sequential, worktree_branch, pipeline_status, "
    "auto_decide_timeout, deleted_at, deletion_state, deletion_job_id, deletion_error, deletion_requested_at";

TaskGroupRow read_task_group_row(const sqlite::Statement& s, int c) {
    TaskGroupRow g;
    g.id = s.column_text(c++);
    g.board_id = s.column_text(c++);
    g.title = s.column_text(c++);
    g.position = static_cast<std::int32_t>(s.column_int(c++));
    g.task_group_context = s.column_text(c++);
    g.sequential = s.column_int(c++) != 0;
    g.worktree_branch = s.column_optional_text(c++);
    g.pipeline_status = s.column_text(c++);
    g.auto_decide_timeout = static_cast<std::int32_t>(s.column_int(c++));
    g.deleted_at = s.column_optional_text(c++);
    g.deletion_state = s.column_optional_text(c++);
    g.deletion_job_id = s.column_optional_text(c++);
    g.deletion_error = s.column_optional_text(c++);
    g.deletion_requested_at = s.column_optional_text(c++);
    return g;
}

Result<std::optional<BoardDetail>, DbError> load_board_tree(sqlite::Connection& connection, std::string_view board_id) {
    static const std::string board_sql = "SELECT " + std::string(board_columns) + " FROM Board WHERE id = ?1 LIMIT 1";
    static const std::string groups_sql = "SELECT " + std::string(task_group_columns) +
                                          " FROM TaskGroup WHERE board_id = ?1 AND deleted_at IS NULL AND "
                                          "deletion_state IS NULL ORDER BY position ASC";
    BoardRow board;
    {
        auto statement = DOVREL_TRY(prepare_cached_bound(connection, board_sql, {board_id}));
        if (!DOVREL_TRY(step(*statement))) return std::optional<BoardDetail>{};
        board = read_board_row(*statement);
    }
    auto project_id = DOVREL_TRY(
        first_text_cached(connection, "SELECT project_id FROM Workspace WHERE id = ?1 LIMIT 1",
                          {board.workspace_id}));
    std::vector<TaskGroupRow> groups;
    {
        auto statement = DOVREL_TRY(prepare_cached_bound(connection, groups_sql, {board_id}));
        while (DOVREL_TRY(step(*statement))) groups.push_back(read_task_group_row(*statement));
    }
    return std::optional<BoardDetail>(DOVREL_TRY(
        assemble_board_detail(connection, std::move(board), project_id.value_or(std::string()), std::move(groups))));
}

Result<BoardDetail, DbError> load_board_detail(sqlite::Connection& connection, std::string_view board_id) {
    auto tree = DOVREL_TRY(load_board_tree(connection, board_id));
    if (!tree) return std::unexpected(not_found_error());
    return std::move(*tree);
}

Result<BoardDetail, DbError> assemble_board_detail(sqlite::Connection& connection, BoardRow board,
                                                   std::string project_id, std::vector<TaskGroupRow> groups) {
    BoardDetail detail{.board = std::move(board), .project_id = std::move(project_id), .groups = {}};
    std::vector<std::string> ids;
    ids.reserve(groups.size());
    for (const TaskGroupRow& g : groups) ids.push_back(g.id);
    auto tasks = DOVREL_TRY(load_group_tasks(connection, ids));

    detail.groups.reserve(groups.size());
    std::unordered_map<std::string_view, std::size_t> index;
    for (TaskGroupRow& g : groups) {
        detail.groups.push_back(GroupDetail{.group = std::move(g), .tasks = {}});
    }
    for (std::size_t i = 0; i < detail.groups.size(); ++i) index.emplace(detail.groups[i].group.id, i);
    for (GroupTask& task : tasks) {
        if (auto at = index.find(task.group_id); at != index.end()) {
            detail.groups[at->second].tasks.emplace_back(std::move(task.record));
        }
    }
    return detail;
}

Result<GroupDetail, DbError> group_record_with_tasks(sqlite::Connection& connection, TaskGroupRow group) {
    auto tasks = DOVREL_TRY(load_group_tasks(connection, {group.id}));
    GroupDetail detail{.group = std::move(group), .tasks = {}};
    detail.tasks.reserve(tasks.size());
    for (GroupTask& task : tasks) detail.tasks.emplace_back(std::move(task.record));
    return detail;
}

Result<TaskGroupRow, DbError> insert_task_group(sqlite::Connection& connection, std::string_view board_id,
                                                std::string_view title, std::int32_t position) {
    static const std::string read_sql =
        "SELECT " + std::string(task_group_columns) + " FROM TaskGroup WHERE id = ?1 LIMIT 1";
    const std::string id = uuid::v4();
    DOVREL_TRY(execute(connection,
                       "INSERT INTO TaskGroup (id, board_id, title, position, task_group_context, sequential, "
                       "worktree_branch, pipeline_status, auto_decide_timeout) VALUES (?1, ?2, ?3, ?4, '', false, "
                       "NULL, 'idle', 60)",
                       {id, board_id, title, position}));
    auto statement = DOVREL_TRY(prepare_bound(connection, read_sql, {id}));
    if (!DOVREL_TRY(step(statement))) return std::unexpected(not_found_error());
    return read_task_group_row(statement);
}

Result<void, DbError> create_default_task_groups(sqlite::Connection& connection, std::string_view board_id) {
    for (std::int32_t position = 0; position < 3; ++position) {
        DOVREL_TRY(insert_task_group(connection, board_id, "", position));
    }
    return {};
}

Result<BoardDetail, DbError> create_workspace_board(sqlite::Connection& connection,
                                                    const db_bridge::workspaces::WorkspaceRow& w,
                                                    std::string_view board_type, std::string_view title,
                                                    bool with_starting_groups) {
    const std::string now = now_sql_datetime();
    const std::string id = uuid::v4();
    DOVREL_TRY(execute(connection,
                       "INSERT INTO Board (id, workspace_id, board_type, title, description, workspace_context, path, "
                       "ssh_host, ssh_user, ssh_port, ssh_key_path, ssh_remote_path, environment_kind, "
                       "environment_display_name, environment_config_json, system_context, active_view, "
                       "open_task_ids, last_accessed, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, ?7, "
                       "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, NULL, ?17, ?17, ?17)",
                       {id, w.id, board_type, title, w.workspace_context, w.path, w.ssh_host, w.ssh_user, w.ssh_port,
                        w.ssh_key_path, w.ssh_remote_path, w.environment_kind, w.environment_display_name,
                        w.environment_config_json, w.system_context, w.active_view, now}));
    if (with_starting_groups) DOVREL_TRY(create_default_task_groups(connection, id));
    return load_board_detail(connection, id);
}

Result<BoardDetail, DbError> create_default_boards(sqlite::Connection& connection,
                                                   const db_bridge::workspaces::WorkspaceRow& workspace) {
    auto task_board = DOVREL_TRY(create_workspace_board(connection, workspace, task_board_type, task_board_title, true));
    DOVREL_TRY(create_workspace_board(connection, workspace, tamberlowtion_board_type, tamberlowtion_board_title, false));
    return task_board;
}

Result<void, DbError> ensure_workspace_not_deleting(sqlite::Connection& connection,
                                                    std::string_view board_or_workspace_id) {
    auto state = DOVREL_TRY(first_text(connection,
                                       "SELECT deletion_state FROM Workspace WHERE id = COALESCE((SELECT workspace_id "
                                       "FROM Board WHERE id = ?1 LIMIT 1), ?1) LIMIT 1",
                                       {board_or_workspace_id}));
    if (!state) return {};
    if (*state == "deleting" || *state == "retiring") return std::unexpected(query_error(std::string(workspace_deleting_message)));
    if (*state == "delete_failed" || *state == "retirement_failed") {
        return std::unexpected(query_error(std::string(workspace_delete_failed_message)));
    }
    return {};
}

Result<void, DbError> ensure_board_workspace_writable(sqlite::Connection& connection, std::string_view board_id) {
    return ensure_workspace_not_deleting(connection, board_id);
}

json::object encode_board_record(const BoardRow& board, std::string_view project_id) {
    json::object o;
    o.reserve(23);
    add_board_members(o, board, project_id);
    return o;
}

json::object encode_task_group_record(const TaskGroupRow& g, json::array tasks) {
    json::object o;
    o.reserve(17);
    o.emplace("id", json::text_value(g.id));
    o.emplace("boardId", json::text_value(g.board_id));
    o.emplace("title", json::text_value(g.title));
    o.emplace("position", g.position);
    o.emplace("taskGroupContext", json::text_value(g.task_group_context));
    o.emplace("sequential", g.sequential);
    o.emplace("worktreeBranch", optional_text(g.worktree_branch));
    o.emplace("pipelineStatus", json::text_value(g.pipeline_status));
    o.emplace("autoDecideTimeout", g.auto_decide_timeout);
    o.emplace("deletionState", optional_text(g.deletion_state));
    o.emplace("deletionJobId", optional_text(g.deletion_job_id));
    o.emplace("deletionError", optional_text(g.deletion_error));
    o.emplace("deletionRequestedAt", optional_iso(g.deletion_requested_at));
    o.emplace("deletedAt", optional_iso(g.deleted_at));
    o.emplace("createdAt", "");
    o.emplace("updatedAt", "");
    o.emplace("tasks", std::move(tasks));
    return o;
}

json::object encode_board_detail(BoardDetail detail) {
    json::array groups;
    groups.reserve(detail.groups.size());
    for (GroupDetail& g : detail.groups) groups.emplace_back(encode_task_group_record(g.group, std::move(g.tasks)));
    json::object o;
    o.reserve(2);
    o.emplace("board", encode_board_record(detail.board, detail.project_id));
    o.emplace("groups", std::move(groups));
    return o;
}

json::value encode_optional_board_detail(std::optional<BoardDetail> detail) {
    if (!detail) return nullptr;
    return encode_board_detail(std::move(*detail));
}

json::array encode_board_summaries(const std::vector<BoardSummary>& summaries) {
    json::array out;
    out.reserve(summaries.size());
    for (const BoardSummary& s : summaries) {
        json::object o;
        o.reserve(24);
        add_board_members(o, s.board, s.project_id);
        json::object counts;
        counts.emplace("groups", s.counts.groups);
        counts.emplace("tasks", s.counts.tasks);
        counts.emplace("running", s.counts.running);
        counts.emplace("needsInput", s.counts.needs_input);
        o.emplace("_count", std::move(counts));
        out.emplace_back(std::move(o));
    }
    return out;
}

}  // namespace dovrel::domains::db
