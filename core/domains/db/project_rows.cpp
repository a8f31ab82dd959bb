#include "core/domains/db/project_rows.hpp"

#include "core/domains/db/datetime.hpp"

#include <string>

namespace dovrel::domains::db {

namespace {

const std::string& select_projects() {
    static const std::string sql = "SELECT " + std::string(project_columns) + " FROM Project ";
    return sql;
}

Result<std::optional<ProjectRow>, DbError> first_project(sqlite::Connection& connection, const std::string& sql,
                                                         std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_bound(connection, sql, values));
    if (!DOVREL_TRY(step(statement))) return std::optional<ProjectRow>{};
    return std::optional<ProjectRow>(read_project_row(statement));
}

Result<std::vector<ProjectRow>, DbError> all_projects(sqlite::Connection& connection, const std::string& sql) {
    auto statement = DOVREL_TRY(prepare_bound(connection, sql));
    std::vector<ProjectRow> rows;
    while (DOVREL_TRY(step(statement))) rows.push_back(read_project_row(statement));
    return rows;
}

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::text_value(*text) : json::value(nullptr);
}

// A stored time in the "T"/"Z" form; an empty stored time (a project never
// opened has no `last_accessed`) stays empty.
json::value iso_time(std::string_view stored) {
    if (stored.empty()) return json::text_value("");
    return json::text_value(sqlite_datetime_to_iso(stored));
}
json::value optional_iso_time(const std::optional<std::string>& stored) {
    return stored ? iso_time(*stored) : json::value(nullptr);
}

// One "column = ?" of a partial update.
struct Assignment {
    std::string_view column;
    SqlValue value;
};

}  // namespace

const std::string_view project_columns =
    "id, name, project_context, path, created_at, updated_at, archived, active_view, deleted_at, ssh_host, ssh_user, "
    "ssh_port, ssh_key_path, ssh_remote_path, system_context, worktrees_enabled, worktree_max_disk_mb, "
    "last_accessed, deletion_state, deletion_job_id, deletion_error, deletion_requested_at, environment_kind, "
    "environment_display_name, environment_config_json";

ProjectRow read_project_row(const sqlite::Statement& s, int c) {
    ProjectRow row;
    row.id = s.column_text(c++);
    row.name = s.column_text(c++);
    row.project_context = s.column_text(c++);
    row.path = s.column_text(c++);
    row.created_at = s.column_text(c++);
    row.updated_at = s.column_text(c++);
    row.archived = s.column_int(c++) != 0;
    row.active_view = s.column_text(c++);
    row.deleted_at = s.column_optional_text(c++);
    row.ssh_host = s.column_text(c++);
    row.ssh_user = s.column_text(c++);
    row.ssh_port = static_cast<std::int32_t>(s.column_int(c++));
    row.ssh_key_path = s.column_text(c++);
    row.ssh_remote_path = s.column_text(c++);
    row.system_context = s.column_text(c++);
    row.worktrees_enabled = s.column_int(c++) != 0;
    row.worktree_max_disk_mb = static_cast<std::int32_t>(s.column_int(c++));
    row.last_accessed = s.column_text(c++);
    row.deletion_state = s.column_optional_text(c++);
    row.deletion_job_id = s.column_optional_text(c++);
    row.deletion_error = s.column_optional_text(c++);
    row.deletion_requested_at = s.column_optional_text(c++);
    row.environment_kind = s.column_text(c++);
    row.environment_display_name = s.column_text(c++);
    row.environment_config_json = s.column_text(c++);
    return row;
}

bool ProjectUpdate::empty() const {
    return !name && !project_context && !path && !archived && !active_view && !deleted_at && !ssh_host && !ssh_user &&
           !ssh_port && !ssh_key_path && !ssh_remote_path && !environment_kind && !environment_display_name &&
           !environment_config_json && !system_context && !worktrees_enabled && !worktree_max_disk_mb && !updated_at &&
           !last_accessed && !deletion_state && !deletion_job_id && !deletion_error && !deletion_requested_at;
}

Result<std::int64_t, DbError> insert_project_row(sqlite::Connection& connection, const NewProject& p) {
    return execute(connection,
                   "INSERT INTO Project (id, name, project_context, path, archived, active_view, ssh_host, ssh_user, "
                   "ssh_port, ssh_key_path, ssh_remote_path, environment_kind, environment_display_name, "
                   "environment_config_json, system_context, worktrees_enabled, worktree_max_disk_mb, created_at, "
                   "updated_at, last_accessed, deletion_state, deletion_job_id, deletion_error, deletion_requested_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
                   "?21, ?22, ?23, ?24)",
                   {p.id, p.name, p.project_context, p.path, p.archived, p.active_view, p.ssh_host, p.ssh_user,
                    p.ssh_port, p.ssh_key_path, p.ssh_remote_path, p.environment_kind, p.environment_display_name,
                    p.environment_config_json, p.system_context, p.worktrees_enabled, p.worktree_max_disk_mb,
                    p.created_at, p.updated_at, p.last_accessed, p.deletion_state, p.deletion_job_id,
                    p.deletion_error, p.deletion_requested_at});
}

Result<ProjectRow, DbError> load_project_row(sqlite::Connection& connection, std::string_view id) {
    auto row = DOVREL_TRY(get_project_row(connection, id));
    if (!row) return std::unexpected(not_found_error());
    return std::move(*row);
}

Result<std::optional<ProjectRow>, DbError> get_project_row(sqlite::Connection& connection, std::string_view id) {
    static const std::string sql = select_projects() + "WHERE id = ?1 LIMIT 1";
    return first_project(connection, sql, {id});
}

Result<std::int64_t, DbError> update_project_row(sqlite::Connection& connection, std::string_view id,
                                                 const ProjectUpdate& u) {
    std::vector<Assignment> set;
    auto text = [&](std::string_view column, const std::optional<std::string>& v) {
        if (v) set.push_back({column, SqlValue(*v)});
    };
    auto nullable = [&](std::string_view column, const Nullable<std::string>& v) {
        if (v) set.push_back({column, SqlValue(*v)});
    };
    auto integer = [&](std::string_view column, std::optional<std::int64_t> v) {
        if (v) set.push_back({column, SqlValue(*v)});
    };
    auto flag = [&](std::string_view column, std::optional<bool> v) {
        if (v) set.push_back({column, SqlValue(*v)});
    };
    text("name", u.name);
    text("project_context", u.project_context);
    text("path", u.path);
    flag("archived", u.archived);
    text("active_view", u.active_view);
    nullable("deleted_at", u.deleted_at);
    text("ssh_host", u.ssh_host);
    text("ssh_user", u.ssh_user);
    integer("ssh_port", u.ssh_port);
    text("ssh_key_path", u.ssh_key_path);
    text("ssh_remote_path", u.ssh_remote_path);
    text("environment_kind", u.environment_kind);
    text("environment_display_name", u.environment_display_name);
    text("environment_config_json", u.environment_config_json);
    text("system_context", u.system_context);
    flag("worktrees_enabled", u.worktrees_enabled);
    integer("worktree_max_disk_mb", u.worktree_max_disk_mb);
    text("updated_at", u.updated_at);
    text("last_accessed", u.last_accessed);
    nullable("deletion_state", u.deletion_state);
    nullable("deletion_job_id", u.deletion_job_id);
    nullable("deletion_error", u.deletion_error);
    nullable("deletion_requested_at", u.deletion_requested_at);
    if (set.empty()) return std::unexpected(no_changes_error());

    std::string sql = "UPDATE Project SET ";
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += set[i].column;
        sql += " = ?";
    }
    sql += " WHERE id = ?";
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement_error(statement.error()));
    int index = 1;
    for (const Assignment& a : set) DOVREL_TRY(bind_values(*statement, {a.value}, index++));
    DOVREL_TRY(bind_values(*statement, {SqlValue(id)}, index));
    if (auto ran = statement->run(); !ran) return std::unexpected(statement_error(ran.error()));
    return connection.changes();
}

Result<std::optional<ProjectRow>, DbError> find_project_by_path(sqlite::Connection& connection, std::string_view path,
                                                                bool archived) {
    static const std::string sql = select_projects() +
                                   "WHERE path = ?1 AND archived = ?2 AND deleted_at IS NULL "
                                   "ORDER BY last_accessed DESC, updated_at DESC LIMIT 1";
    return first_project(connection, sql, {path, archived});
}

Result<std::optional<ProjectRow>, DbError> find_live_project_by_path(sqlite::Connection& connection,
                                                                     std::string_view path) {
    static const std::string sql = select_projects() +
                                   "WHERE path = ?1 AND deleted_at IS NULL AND deletion_state IS NULL "
                                   "ORDER BY updated_at DESC LIMIT 1";
    return first_project(connection, sql, {path});
}

Result<std::optional<ProjectRow>, DbError> find_live_project_by_ssh_location(sqlite::Connection& connection,
                                                                             std::string_view host,
                                                                             std::string_view user,
                                                                             std::string_view remote_path) {
    static const std::string sql = select_projects() +
                                   "WHERE ssh_host = ?1 AND ssh_user = ?2 AND ssh_remote_path = ?3 AND deleted_at IS "
                                   "NULL AND deletion_state IS NULL ORDER BY updated_at DESC LIMIT 1";
    return first_project(connection, sql, {host, user, remote_path});
}

Result<void, DbError> touch_project_last_accessed(sqlite::Connection& connection, std::string_view id,
                                                  std::string_view now) {
    DOVREL_TRY(execute(connection, "UPDATE Project SET last_accessed = ?1 WHERE id = ?2", {now, id}));
    return {};
}

Result<ProjectLocation, DbError> load_project_location(sqlite::Connection& connection, std::string_view id) {
    auto statement = DOVREL_TRY(prepare_bound(connection,
                                              "SELECT path, ssh_host, ssh_user, ssh_port, ssh_key_path, "
                                              "ssh_remote_path, environment_kind, environment_display_name, "
                                              "environment_config_json, system_context FROM Project WHERE id = ?1 "
                                              "LIMIT 1",
                                              {id}));
    if (!DOVREL_TRY(step(statement))) return std::unexpected(not_found_error());
    ProjectLocation l;
    l.path = statement.column_text(0);
    l.ssh_host = statement.column_text(1);
    l.ssh_user = statement.column_text(2);
    l.ssh_port = static_cast<std::int32_t>(statement.column_int(3));
    l.ssh_key_path = statement.column_text(4);
    l.ssh_remote_path = statement.column_text(5);
    l.environment_kind = statement.column_text(6);
    l.environment_display_name = statement.column_text(7);
    l.environment_config_json = statement.column_text(8);
    l.system_context = statement.column_text(9);
    return l;
}

Result<std::vector<ProjectRow>, DbError> list_projects(sqlite::Connection& connection, bool include_archived) {
    static const std::string live = select_projects() +
                                    "WHERE deleted_at IS NULL AND deletion_state IS NULL AND archived = false "
                                    "ORDER BY last_accessed DESC, updated_at DESC";
    static const std::string with_archived = select_projects() +
                                             "WHERE deleted_at IS NULL AND deletion_state IS NULL "
                                             "ORDER BY last_accessed DESC, updated_at DESC";
    return all_projects(connection, include_archived ? with_archived : live);
}

Result<std::vector<ProjectRow>, DbError> list_trashed_projects(sqlite::Connection& connection) {
    static const std::string sql = select_projects() +
                                   "WHERE deleted_at IS NOT NULL AND julianday(deleted_at) > julianday('now', "
                                   "'-30 days') ORDER BY deleted_at DESC";
    return all_projects(connection, sql);
}

json::object encode_project_record(const ProjectRow& r) {
    json::object o;
    o.reserve(26);
    o.emplace("id", json::text_value(r.id));
    o.emplace("name", json::text_value(r.name));
    o.emplace("projectContext", json::text_value(r.project_context));
    o.emplace("path", json::text_value(r.path));
    o.emplace("archived", r.archived);
    o.emplace("deletedAt", optional_iso_time(r.deleted_at));
    o.emplace("createdAt", iso_time(r.created_at));
    o.emplace("updatedAt", iso_time(r.updated_at));
    o.emplace("lastAccessed", iso_time(r.last_accessed));
    o.emplace("activeView", json::text_value(r.active_view));
    o.emplace("designMode", "design");
    o.emplace("sshHost", json::text_value(r.ssh_host));
    o.emplace("sshUser", json::text_value(r.ssh_user));
    o.emplace("sshPort", r.ssh_port);
    o.emplace("sshKeyPath", json::text_value(r.ssh_key_path));
    o.emplace("sshRemotePath", json::text_value(r.ssh_remote_path));
    o.emplace("environmentKind", json::text_value(r.environment_kind));
    o.emplace("environmentDisplayName", json::text_value(r.environment_display_name));
    o.emplace("environmentConfigJson", json::text_value(r.environment_config_json));
    o.emplace("systemContext", json::text_value(r.system_context));
    o.emplace("worktreesEnabled", r.worktrees_enabled);
    o.emplace("worktreeMaxDiskMb", r.worktree_max_disk_mb);
    o.emplace("deletionState", optional_text(r.deletion_state));
    o.emplace("deletionJobId", optional_text(r.deletion_job_id));
    o.emplace("deletionError", optional_text(r.deletion_error));
    o.emplace("deletionRequestedAt", optional_iso_time(r.deletion_requested_at));
    return o;
}

json::value encode_optional_project(const std::optional<ProjectRow>& row) {
    if (!row) return nullptr;
    return encode_project_record(*row);
}

json::array encode_project_list(const std::vector<ProjectRow>& rows) {
    json::array out;
    out.reserve(rows.size());
    for (const ProjectRow& row : rows) out.emplace_back(encode_project_record(row));
    return out;
}

}  // namespace dovrel::domains::db
