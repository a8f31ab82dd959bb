#include "core/domains/db/projects.hpp"

#include "base/uuid.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/deletion_jobs.hpp"
#include "core/domains/db/deletion_starts.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/project_creation.hpp"
#include "core/services/project_directory.hpp"
#include "core/services/projects.hpp"

#include <algorithm>

namespace dovrel::domains::db {

using settings_args::failure;
using settings_args::optional_bool;
using settings_args::optional_integer;
using settings_args::optional_text;
using settings_args::required_text;

namespace {

using services::db_lifecycle::DatabasePool;

template <class T>
std::expected<T, std::string> db_result(Result<T, DbError> result) {
    if (!result) return std::unexpected(failure(result.error()));
    return std::move(*result);
}

std::optional<std::int32_t> optional_int32_member(const json::value& args, std::string_view key,
                                             std::string_view alias = {}) {
    auto v = optional_integer(args, key, alias);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

bool has_ssh_change(const ProjectUpdate& u) {
    return u.ssh_host || u.ssh_user || u.ssh_port || u.ssh_key_path || u.ssh_remote_path;
}

// The stored members a request can change (besides `updated_at`).
bool has_stored_member(const ProjectUpdate& u) {
    ProjectUpdate without_time = u;
    without_time.updated_at.reset();
    without_time.last_accessed.reset();
    return !without_time.empty();
}

ProjectUpdate read_update_members(const json::value& args) {
    ProjectUpdate u;
    u.name = optional_text(args, "name");
    u.project_context = optional_text(args, "projectContext");
    u.path = optional_text(args, "path");
    u.archived = optional_bool(args, "archived");
    u.active_view = optional_text(args, "activeView");
    u.ssh_host = optional_text(args, "sshHost");
    u.ssh_user = optional_text(args, "sshUser");
    u.ssh_port = optional_int32_member(args, "sshPort");
    u.ssh_key_path = optional_text(args, "sshKeyPath");
    u.ssh_remote_path = optional_text(args, "sshRemotePath");
    u.environment_kind = optional_text(args, "environmentKind", "environment_kind");
    u.environment_display_name = optional_text(args, "environmentDisplayName", "environment_display_name");
    u.environment_config_json = optional_text(args, "environmentConfigJson", "environment_config_json");
    u.worktrees_enabled = optional_bool(args, "worktreesEnabled");
    u.worktree_max_disk_mb = optional_int32_member(args, "worktreeMaxDiskMb");
    return u;
}

DbResult request_deletion(sqlite::Connection& c, const std::string& id, bool permanent) {
    auto job = db_result(request_project_deletion(c, id, permanent, services::resource_deletion::requested_by_user));
    if (!job) return std::unexpected(job.error());
    return db_bridge::workspaces::encode_deletion_job(*job);
}

// Every project in the trash, whatever its age, for good; the first failure
// ends the request and the jobs already requested stay.
DbResult empty_trash(sqlite::Connection& c) {
    auto ids = db_result(all_texts(c, "SELECT id FROM Project WHERE deleted_at IS NOT NULL"));
    if (!ids) return std::unexpected(ids.error());
    json::array jobs;
    for (const std::string& id : *ids) {
        auto job = db_result(
            request_project_deletion(c, id, true, services::resource_deletion::requested_by_empty_trash));
        if (!job) return std::unexpected(job.error());
        jobs.emplace_back(db_bridge::workspaces::encode_deletion_job(*job));
    }
    return jobs;
}

DbResult find_by_path(sqlite::Connection& c, const json::value& args) {
    auto path = required_text(args, "path");
    if (!path) return std::unexpected(path.error());
    auto folder = services::project_directory::normalize_project_folder(*path, std::nullopt, std::nullopt);
    if (!folder) return std::unexpected(folder.error().message);
    auto row = db_result(find_project_by_path(c, *folder, false));
    if (!row) return std::unexpected(row.error());
    return encode_optional_project(*row);
}

DbResult create(sqlite::Connection& c, const json::value& args) {
    auto name = required_text(args, "name");
    if (!name) return std::unexpected(name.error());
    ProjectCreateInput in;
    in.name = *name;
    in.path = optional_text(args, "path").value_or("");
    in.project_context = optional_text(args, "projectContext");
    in.ssh_host = optional_text(args, "sshHost");
    in.ssh_user = optional_text(args, "sshUser");
    in.ssh_port = optional_int32_member(args, "sshPort");
    in.ssh_key_path = optional_text(args, "sshKeyPath");
    in.ssh_remote_path = optional_text(args, "sshRemotePath");
    in.environment_kind = optional_text(args, "environmentKind", "environment_kind");
    in.environment_display_name = optional_text(args, "environmentDisplayName", "environment_display_name");
    in.environment_config_json = optional_text(args, "environmentConfigJson", "environment_config_json");

    // The folder is checked for the environment the project will have.
    auto derived = services::projects::default_project_environment(in.path, in.ssh_host, in.ssh_user,
                                                                   in.ssh_port.value_or(22));
    std::optional<std::string> kind = in.environment_kind.value_or(derived.environment_kind);
    std::optional<std::string> config = in.environment_config_json.value_or(derived.environment_config_json);
    auto folder = services::project_directory::normalize_project_folder(in.path, kind, config);
    if (!folder) return std::unexpected(folder.error().message);
    in.path = std::move(*folder);

    auto project = db_result(create_project(c, in));
    if (!project) return std::unexpected(project.error());
    return encode_project_record(*project);
}

DbResult ensure_replica(sqlite::Connection& c, const json::value& args) {
    auto id = required_text(args, "id");
    if (!id) return std::unexpected(id.error());
    auto name = required_text(args, "name");
    if (!name) return std::unexpected(name.error());
    ProjectReplica replica{.id = *id, .name = *name, .members = {}};
    ProjectUpdate& u = replica.members;
    u.project_context = optional_text(args, "projectContext", "project_context");
    u.path = optional_text(args, "path");
    u.ssh_host = optional_text(args, "sshHost", "ssh_host");
    u.ssh_user = optional_text(args, "sshUser", "ssh_user");
    u.ssh_port = optional_int32_member(args, "sshPort", "ssh_port");
    u.ssh_key_path = optional_text(args, "sshKeyPath", "ssh_key_path");
    u.ssh_remote_path = optional_text(args, "sshRemotePath", "ssh_remote_path");
    u.environment_kind = optional_text(args, "environmentKind", "environment_kind");
    u.environment_display_name = optional_text(args, "environmentDisplayName", "environment_display_name");
    u.environment_config_json = optional_text(args, "environmentConfigJson", "environment_config_json");
    u.system_context = optional_text(args, "systemContext", "system_context");
    u.worktrees_enabled = optional_bool(args, "worktreesEnabled", "worktrees_enabled");
    u.worktree_max_disk_mb = optional_int32_member(args, "worktreeMaxDiskMb", "worktree_max_disk_mb");
    auto project = ensure_project_replica(c, replica);
    if (!project) return std::unexpected(project.error());
    return encode_project_record(*project);
}

DbResult update(sqlite::Connection& c, const json::value& args, ProjectUpdate u) {
    auto id = required_text(args, "id");
    if (!id) return std::unexpected(id.error());
    auto project = update_project(c, *id, std::move(u));
    if (!project) return std::unexpected(project.error());
    return encode_optional_project(*project);
}

DbResult touch_access(sqlite::Connection& c, const json::value& args) {
    auto id = required_text(args, "id");
    if (!id) return std::unexpected(id.error());
    auto touched = db_result(execute(c, "UPDATE Project SET last_accessed = ?1 WHERE id = ?2 AND deleted_at IS NULL",
                                     {now_sql_datetime(), *id}));
    if (!touched) return std::unexpected(touched.error());
    return nullptr;
}

DbResult restore(sqlite::Connection& c, const json::value& args) {
    auto id = required_text(args, "id");
    if (!id) return std::unexpected(id.error());
    auto restored = db_result(execute(
        c, "UPDATE Project SET deleted_at = NULL, updated_at = ?1 WHERE id = ?2 AND deleted_at IS NOT NULL",
        {now_sql_datetime(), *id}));
    if (!restored) return std::unexpected(restored.error());
    auto row = db_result(get_project_row(c, *id));
    if (!row) return std::unexpected(row.error());
    return encode_optional_project(*row);
}

DbResult find_one(sqlite::Connection& c, const json::value& args) {
    auto id = required_text(args, "id");
    if (!id) return std::unexpected(id.error());
    auto row = db_result(get_project_row(c, *id));
    if (!row) return std::unexpected(row.error());
    return encode_optional_project(*row);
}

}  // namespace

std::expected<std::optional<ProjectRow>, std::string> update_project(sqlite::Connection& c, std::string_view id,
                                                                     ProjectUpdate u) {
    if (!has_stored_member(u)) return db_result(get_project_row(c, id));

    auto loaded = db_result(get_project_row(c, id));
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::optional<ProjectRow>{};
    const ProjectRow& row = **loaded;

    if (u.path) {
        std::optional<std::string> kind = u.environment_kind ? u.environment_kind : row.environment_kind;
        std::optional<std::string> config =
            u.environment_config_json ? u.environment_config_json : row.environment_config_json;
        auto folder = services::project_directory::normalize_project_folder(*u.path, kind, config);
        if (!folder) return std::unexpected(folder.error().message);
        u.path = std::move(*folder);
    }
    if (u.worktree_max_disk_mb) u.worktree_max_disk_mb = std::max(*u.worktree_max_disk_mb, 0);
    if (has_ssh_change(u) && !u.system_context) {
        u.system_context = db_bridge::workspaces::remote_workspace_prompt_notice(
            u.ssh_host.value_or(row.ssh_host), u.ssh_user.value_or(row.ssh_user),
            u.ssh_remote_path.value_or(row.ssh_remote_path));
    }
    u.updated_at = now_sql_datetime();
    if (auto updated = db_result(update_project_row(c, id, u)); !updated) return std::unexpected(updated.error());
    return db_result(get_project_row(c, id));
}

std::expected<ProjectRow, std::string> ensure_project_replica(sqlite::Connection& c, const ProjectReplica& replica) {
    auto existing = db_result(get_project_row(c, replica.id));
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
        ProjectUpdate u = replica.members;
        u.name = replica.name;
        auto updated = update_project(c, replica.id, std::move(u));
        if (!updated) return std::unexpected(updated.error());
        if (!*updated) return std::unexpected(failure(not_found_error()));
        return std::move(**updated);
    }

    const ProjectUpdate& m = replica.members;
    const std::string now = now_sql_datetime();
    NewProject p;
    p.id = replica.id;
    p.name = replica.name;
    p.project_context = m.project_context.value_or("");
    p.path = m.path.value_or("");
    p.ssh_host = m.ssh_host.value_or("");
    p.ssh_user = m.ssh_user.value_or("");
    p.ssh_port = m.ssh_port.value_or(22);
    p.ssh_key_path = m.ssh_key_path.value_or("");
    p.ssh_remote_path = m.ssh_remote_path.value_or("");
    auto derived = services::projects::default_project_environment(p.path, m.ssh_host, m.ssh_user, p.ssh_port);
    p.environment_kind = m.environment_kind.value_or(derived.environment_kind);
    p.environment_display_name = m.environment_display_name.value_or(derived.environment_display_name);
    p.environment_config_json = m.environment_config_json.value_or(derived.environment_config_json);
    p.system_context = m.system_context.value_or(
        db_bridge::workspaces::remote_workspace_prompt_notice(p.ssh_host, p.ssh_user, p.ssh_remote_path));
    p.worktrees_enabled = m.worktrees_enabled.value_or(false);
    p.worktree_max_disk_mb = std::max(m.worktree_max_disk_mb.value_or(10240), 0);
    p.created_at = now;
    p.updated_at = now;
    p.last_accessed = now;
    if (auto inserted = db_result(insert_project_row(c, p)); !inserted) return std::unexpected(inserted.error());
    return db_result(load_project_row(c, p.id));
}

DbResult handle_projects_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    // Required members fail before a connection is taken.
    for (auto [m, key] : {std::pair{"findByPath", "path"}, {"findOne", "id"}, {"create", "name"}, {"ensureReplica", "id"},
                          {"ensureReplica", "name"}, {"update", "id"}, {"archive", "id"}, {"unarchive", "id"},
                          {"touchAccess", "id"}, {"restore", "id"}, {"remove", "id"}, {"permanentDelete", "id"}}) {
        if (method != m) continue;
        if (auto present = required_text(args, key); !present) return std::unexpected(present.error());
    }
    auto connection = database.get();
    if (!connection) return std::unexpected(failure(connection.error()));
    sqlite::Connection& c = **connection;

    if (method == "findByPath") return find_by_path(c, args);
    if (method == "findAll") {
        auto rows = db_result(list_projects(c, optional_bool(args, "includeArchived").value_or(false)));
        if (!rows) return std::unexpected(rows.error());
        return encode_project_list(*rows);
    }
    if (method == "findOne") return find_one(c, args);
    if (method == "create") return create(c, args);
    if (method == "ensureReplica") return ensure_replica(c, args);
    if (method == "update") return update(c, args, read_update_members(args));
    if (method == "archive" || method == "unarchive") {
        ProjectUpdate u;
        u.archived = method == "archive";
        return update(c, args, std::move(u));
    }
    if (method == "touchAccess") return touch_access(c, args);
    if (method == "listTrash") {
        auto rows = db_result(list_trashed_projects(c));
        if (!rows) return std::unexpected(rows.error());
        return encode_project_list(*rows);
    }
    if (method == "restore") return restore(c, args);
    if (method == "remove" || method == "permanentDelete") {
        return request_deletion(c, *required_text(args, "id"), method == "permanentDelete");
    }
    if (method == "emptyTrash") return empty_trash(c);
    return std::unexpected(unknown_method_error(projects_collection, method));
}

}  // namespace dovrel::domains::db
