#include "core/domains/db/workspaces.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/db_bridge/workspace_bindings.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/deletion_jobs.hpp"
#include "core/domains/db/workspace_defaults.hpp"
#include "core/domains/db/workspace_service.hpp"
#include "core/services/project_directory.hpp"
#include "core/services/task_queue_runtime.hpp"
#include "core/services/workspace_shared_repositories.hpp"

#include <functional>

namespace dovrel::domains::db {

namespace {

namespace ws = db_bridge::workspaces;
using settings_args::required_text;

std::optional<std::string> optional_text_member(const json::value& args, std::string_view key,
                                                std::string_view alias = {}) {
    return alias.empty() ? settings_args::optional_text(args, key) : settings_args::optional_text(args, key, alias);
}
using settings_args::optional_bool;
using settings_args::optional_integer;
std::string db_error_text(const DbError& error) { return settings_args::failure(error); }
using services::db_lifecycle::DbErrorKind;

constexpr std::string_view log_target = "workspace_create";

// A refusal of the domain travels as its own text; everything else is
// framed by the classifier.
std::string failure(const DbError& error) {
    if (error.kind == DbErrorKind::query_builder) return error.message;
    return db_error_text(error);
}
std::string failure(const sqlite::Error& error) { return db_error_text(DbError::from_statement(error)); }

#define WS_TRY_ARG(expr)                                                 \
    ({                                                                   \
        auto ws_arg_ = (expr);                                           \
        if (!ws_arg_) return std::unexpected(std::move(ws_arg_.error())); \
        std::move(*ws_arg_);                                             \
    })

#define WS_TRY_DB(expr)                                               \
    ({                                                                \
        auto ws_db_ = (expr);                                         \
        if (!ws_db_) return std::unexpected(failure(ws_db_.error())); \
        std::move(*ws_db_);                                           \
    })

json::value job_list(const std::vector<ws::DeletionJobWithProgress>& jobs) {
    json::array out;
    out.reserve(jobs.size());
    for (const auto& job : jobs) out.emplace_back(ws::encode_deletion_job(job));
    return out;
}

// ------------------------------------------------------------ reads

DbResult get_or_create_workspace(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    auto connection = WS_TRY_DB(database.get());
    auto row = WS_TRY_DB(ws::find_latest_project_workspace(*connection, project_id));
    return ws::workspace_to_json_value(row);
}

DbResult list_workspaces(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    auto connection = WS_TRY_DB(database.get());
    auto list = WS_TRY_DB(ws::list_project_workspaces_with_counts(*connection, project_id));
    return ws::workspace_list_to_json_value(list);
}

DbResult find_workspace(const json::value& args, const DatabasePool& database) {
    std::string id;
    if (const json::value* v = json::find(args, "workspaceId"); v != nullptr && v->is_string()) {
        id = std::string(v->get_string());
    } else if (const json::value* v = json::find(args, "id"); v != nullptr && v->is_string()) {
        id = std::string(v->get_string());
    } else {
        return std::unexpected(std::string(workspace_id_or_id_missing_message));
    }
    auto connection = WS_TRY_DB(database.get());
    std::optional<ws::WorkspaceRow> row;
    if (const json::value* project = json::find(args, "projectId"); project != nullptr && project->is_string()) {
        row = WS_TRY_DB(ws::find_project_workspace(*connection, std::string(project->get_string()), id));
    } else {
        row = WS_TRY_DB(ws::find_active_workspace_by_id(*connection, id));
    }
    return ws::optional_workspace_to_json_value(row);
}

DbResult get_active_view(const json::value& args, const DatabasePool& database) {
    std::string workspace_id = WS_TRY_ARG(required_text(args, "workspaceId"));
    auto connection = WS_TRY_DB(database.get());
    auto row = WS_TRY_DB(ws::load_workspace_row(*connection, workspace_id));
    return json::text_value(row.active_view);
}

DbResult get_active_process_id(const json::value& args, const DatabasePool& database) {
    std::string workspace_id = WS_TRY_ARG(required_text(args, "workspaceId"));
    auto connection = WS_TRY_DB(database.get());
    auto row = WS_TRY_DB(ws::load_workspace_row(*connection, workspace_id));
    if (!row.active_process_id) return nullptr;
    return json::text_value(*row.active_process_id);
}

DbResult operational_snapshot(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    std::string workspace_id = WS_TRY_ARG(required_text(args, "workspaceId"));
    auto connection = WS_TRY_DB(database.get());
    auto row = WS_TRY_DB(ws::find_project_workspace(*connection, project_id, workspace_id));
    if (!row) return std::unexpected(std::string(workspace_not_found_message));
    auto reconciled = WS_TRY_DB(ws::reconcile_workspace_repo_bindings(*connection, *row));
    auto listed = WS_TRY_DB(ws::list_workspace_repo_bindings(*connection, workspace_id));
    auto ordered = WS_TRY_DB(ws::order_bindings_by_shared_selection(*connection, workspace_id, std::move(listed)));
    const std::vector<ws::WorkspaceRepoBinding>& bindings = ordered.empty() ? reconciled : ordered;

    json::object snapshot;
    snapshot.reserve(11);
    snapshot.emplace("workspace", ws::workspace_row_to_snake_json(*row));
    snapshot.emplace("workspaceId", json::text_value(row->id));
    snapshot.emplace("workspaceMode", json::text_value(row->workspace_mode));
    snapshot.emplace("worktreeLevel", json::text_value(row->worktree_level));
    snapshot.emplace("workspaceRootPath", ws::serialize_optional_bytes_lossy(row->workspace_root_path));
    snapshot.emplace("defaultTerminalCwd", ws::serialize_optional_bytes_lossy(row->default_terminal_cwd));
    snapshot.emplace("setupState", json::text_value(row->setup_state));
    snapshot.emplace("activePreviewId",
                     row->active_preview_id ? json::text_value(*row->active_preview_id) : json::value(nullptr));
    snapshot.emplace("activeWriterSessionId", row->active_writer_session_id
                                                  ? json::text_value(*row->active_writer_session_id)
                                                  : json::value(nullptr));
    json::array list;
    list.reserve(bindings.size());
    for (const auto& binding : bindings) list.emplace_back(ws::binding_to_json_value(binding));
    snapshot.emplace("bindings", std::move(list));
    return snapshot;
}

// ------------------------------------------------------------ writes

// A JSON integer that fits 32 bits, else absent.
std::optional<std::int32_t> int32_member(const json::value& args, std::string_view key, std::string_view alias) {
    auto value = optional_integer(args, key, alias);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

// The repository list of a creation request, read strictly: the classified
// decoding failure on anything but a list of {repositoryId, baseBranch?}
// objects or [repositoryId, baseBranch] pairs.
std::expected<std::vector<services::workspaces::RepositorySelection>, std::string> read_repositories(
    const json::value& value) {
    auto fail = [](std::string message) {
        return std::unexpected(db_bridge::classify_error_message(message));
    };
    if (!value.is_array()) {
        return fail("invalid type: " + json::describe_unexpected(value) + ", expected a sequence");
    }
    std::vector<services::workspaces::RepositorySelection> out;
    for (const json::value& item : value.get_array()) {
        services::workspaces::RepositorySelection selection;
        if (item.is_array()) {
            const json::array& pair = item.get_array();
            if (pair.empty() || !pair[0].is_string()) {
                return fail("invalid type: expected `repositoryId` as a string");
            }
            if (pair.size() > 2) return fail("invalid length " + std::to_string(pair.size()) + ", expected 2 elements");
            selection.repository_id = std::string(pair[0].get_string());
            if (pair.size() == 2 && !pair[1].is_null()) {
                if (!pair[1].is_string()) return fail("invalid type: " + json::describe_unexpected(pair[1]) + ", expected a string");
                selection.base_branch = std::string(pair[1].get_string());
            }
        } else if (item.is_object()) {
            bool seen_id = false;
            bool seen_branch = false;
            for (const auto& member : item.get_object()) {
                std::string_view key = member.key();
                if (key == "repositoryId") {
                    if (seen_id) return fail("duplicate field `repositoryId`");
                    if (!member.value().is_string()) {
                        return fail("invalid type: " + json::describe_unexpected(member.value()) + ", expected a string");
                    }
                    selection.repository_id = std::string(member.value().get_string());
                    seen_id = true;
                } else if (key == "baseBranch") {
                    if (seen_branch) return fail("duplicate field `baseBranch`");
                    if (!member.value().is_null()) {
                        if (!member.value().is_string()) {
                            return fail("invalid type: " + json::describe_unexpected(member.value()) +
                                        ", expected a string");
                        }
                        selection.base_branch = std::string(member.value().get_string());
                    }
                    seen_branch = true;
                } else {
                    return fail("unknown field `" + std::string(key) + "`, expected `repositoryId` or `baseBranch`");
                }
            }
            if (!seen_id) return fail("missing field `repositoryId`");
        } else {
            return fail("invalid type: " + json::describe_unexpected(item) +
                        ", expected struct WorkspaceRepositorySelection");
        }
        out.push_back(std::move(selection));
    }
    return out;
}

std::size_t path_depth(std::string_view path) {
    std::size_t depth = 0;
    bool in_piece = false;
    for (char c : text::trim(path)) {
        if (c == '/' || c == '\\') {
            in_piece = false;
        } else if (!in_piece) {
            in_piece = true;
            ++depth;
        }
    }
    return depth;
}

bool given(const std::optional<std::string>& text) { return text && !text::is_blank(*text); }

DbResult create_workspace(const json::value& args, const DatabasePool& database) {
    services::workspaces::CreateWorkspaceRequest request;
    request.project_id = WS_TRY_ARG(required_text(args, "projectId"));
    request.title = WS_TRY_ARG(required_text(args, "title"));
    std::string level_text = "shared";
    if (auto level = optional_text_member(args, "worktreeLevel", "worktree_level")) {
        level_text = *level;
    } else if (auto isolated = optional_bool(args, "createIsolatedWorktree", "create_isolated_worktree")) {
        level_text = *isolated ? "workspace" : "shared";
    }
    request.description = optional_text_member(args, "description");
    request.path = optional_text_member(args, "path");
    request.repository_id = optional_text_member(args, "repositoryId", "repository_id");
    request.ssh_host = optional_text_member(args, "sshHost", "ssh_host");
    request.ssh_user = optional_text_member(args, "sshUser", "ssh_user");
    request.ssh_port = int32_member(args, "sshPort", "ssh_port");
    request.ssh_key_path = optional_text_member(args, "sshKeyPath", "ssh_key_path");
    request.ssh_remote_path = optional_text_member(args, "sshRemotePath", "ssh_remote_path");
    request.environment_kind = optional_text_member(args, "environmentKind", "environment_kind");
    request.environment_display_name = optional_text_member(args, "environmentDisplayName", "environment_display_name");
    request.environment_config_json = optional_text_member(args, "environmentConfigJson", "environment_config_json");
    request.base_branch = optional_text_member(args, "baseBranch", "base_branch");
    request.default_task_group_count =
        optional_integer(args, "defaultTaskGroupCount", "default_task_group_count");
    if (const json::value* repositories = json::find(args, "repositories")) {
        request.repositories = WS_TRY_ARG(read_repositories(*repositories));
    }
    if (request.path) {
        auto folder = services::project_directory::validate_project_directory(
            *request.path, request.ssh_host && !text::is_blank(*request.ssh_host) && !request.environment_kind
                               ? std::optional<std::string>("ssh")
                               : request.environment_kind);
        if (!folder) return std::unexpected(std::move(folder.error().message));
        request.path = std::move(*folder);
    }
    auto connection = WS_TRY_DB(database.get());
    request.worktree_level = WS_TRY_ARG(ws::parse_worktree_level(level_text));

    log::event(log::Level::info, log_target, "workspace create",
               {{"stage", "db_bridge_start"},
                {"project_id", json::text_value(request.project_id)},
                {"worktree_level", json::text_value(request.worktree_level)},
                {"repository_id", request.repository_id ? json::text_value(*request.repository_id) : json::value()},
                {"base_branch", request.base_branch ? json::text_value(*request.base_branch) : json::value()},
                {"has_path", given(request.path)},
                {"path_depth", request.path ? path_depth(*request.path) : 0},
                {"has_ssh_host", given(request.ssh_host)},
                {"has_ssh_remote_path", given(request.ssh_remote_path)}});
    auto created = services::workspaces::create_workspace(*connection, request);
    if (!created) {
        std::string error = failure(created.error());
        log::event(log::Level::warn, log_target, "workspace create failed",
                   {{"stage", "db_bridge_failed"},
                    {"project_id", json::text_value(request.project_id)},
                    {"error", json::text_value(error)}});
        return std::unexpected(std::move(error));
    }
    log::event(log::Level::info, log_target, "workspace created",
               {{"stage", "db_bridge_complete"},
                {"project_id", json::text_value(request.project_id)},
                {"workspace_id", json::text_value(created->id)},
                {"workspace_mode", json::text_value(created->workspace_mode)},
                {"worktree_level", json::text_value(created->worktree_level)},
                {"primary_repository_id",
                 created->primary_repository_id ? json::text_value(*created->primary_repository_id) : json::value()},
                {"base_branch", created->base_branch ? json::text_value(*created->base_branch) : json::value()}});
    return ws::workspace_to_json_value(*created);
}

DbResult update_workspace(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    std::string workspace_id = WS_TRY_ARG(required_text(args, "workspaceId"));

    ws::WorkspacePatch patch;
    for (std::string_view key : {std::string_view("baseBranch"), std::string_view("base_branch")}) {
        if (const json::value* branch = json::find(args, key)) {
            patch.base_branch = branch->is_string() ? std::optional<std::string>(std::string(branch->get_string()))
                                                    : std::nullopt;
            break;
        }
    }
    patch.title = optional_text_member(args, "title");
    patch.description = optional_text_member(args, "description");
    auto path = optional_text_member(args, "path");
    patch.workspace_context = optional_text_member(args, "workspaceContext", "workspace_context");
    patch.active_view = optional_text_member(args, "activeView", "active_view");
    patch.ssh_host = optional_text_member(args, "sshHost", "ssh_host");
    patch.ssh_user = optional_text_member(args, "sshUser", "ssh_user");
    patch.ssh_port = int32_member(args, "sshPort", "ssh_port");
    patch.ssh_key_path = optional_text_member(args, "sshKeyPath", "ssh_key_path");
    patch.ssh_remote_path = optional_text_member(args, "sshRemotePath", "ssh_remote_path");
    patch.environment_kind = optional_text_member(args, "environmentKind", "environment_kind");
    patch.environment_display_name = optional_text_member(args, "environmentDisplayName", "environment_display_name");
    patch.environment_config_json = optional_text_member(args, "environmentConfigJson", "environment_config_json");

    auto connection = WS_TRY_DB(database.get());
    if (path) {
        auto live = WS_TRY_DB(ws::find_project_workspace(*connection, project_id, workspace_id));
        if (!live) return nullptr;
        std::optional<std::string> kind = patch.environment_kind ? patch.environment_kind
                                                                 : std::optional<std::string>(live->environment_kind);
        auto folder = services::project_directory::validate_project_directory(*path, kind);
        if (!folder) return std::unexpected(std::move(folder.error().message));
        patch.path = std::move(*folder);
    }
    // Only a live workspace of the project is written; any other answers
    // null and stays as it is.
    auto stored = WS_TRY_DB(ws::find_project_workspace(*connection, project_id, workspace_id));
    if (!stored) return nullptr;

    auto container = WS_TRY_DB(services::workspace_checkout_containers::load_container_root_path(*connection,
                                                                                                 workspace_id));
    if (container && patch.path && *patch.path != *container) {
        return std::unexpected(std::string(managed_workspace_message));
    }
    if (patch.ssh_host || patch.ssh_user || patch.ssh_port || patch.ssh_key_path || patch.ssh_remote_path) {
        patch.system_context = ws::remote_workspace_prompt_notice(patch.ssh_host.value_or(stored->ssh_host),
                                                                  patch.ssh_user.value_or(stored->ssh_user),
                                                                  patch.ssh_remote_path.value_or(stored->ssh_remote_path));
    }
    patch.updated_at = now_sql_datetime();
    WS_TRY_DB(ws::update_workspace_row(*connection, project_id, workspace_id, patch, ws::live_condition));
    auto updated = WS_TRY_DB(ws::find_project_workspace(*connection, project_id, workspace_id));
    return ws::optional_workspace_to_json_value(updated);
}

DbResult simple_update(const json::value& args, const DatabasePool& database, std::string_view sql,
                       std::function<std::expected<std::optional<std::string>, std::string>()> value,
                       bool with_value) {
    std::string workspace_id = WS_TRY_ARG(required_text(args, "workspaceId"));
    std::optional<std::string> text = WS_TRY_ARG(value());
    auto connection = WS_TRY_DB(database.get());
    const std::string now = now_sql_datetime();
    if (with_value) {
        WS_TRY_DB(execute(*connection, sql, {text, now, workspace_id}));
    } else {
        WS_TRY_DB(execute(*connection, sql, {now, workspace_id}));
    }
    return nullptr;
}

// ------------------------------------------------------------ trash and deletion

DbResult list_trash(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    auto connection = WS_TRY_DB(database.get());
    auto rows = WS_TRY_DB(ws::list_trashed_workspaces(*connection, project_id, ws::trash_window_condition));
    auto counted = WS_TRY_DB(ws::attach_workspace_counts(*connection, std::move(rows)));
    return ws::workspace_list_to_json_value(counted);
}

DbResult delete_workspace(const json::value& args, const DatabasePool& database,
                          services::resource_deletion::DeletionMode mode) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    std::string workspace_id = WS_TRY_ARG(required_text(args, "workspaceId"));
    auto connection = WS_TRY_DB(database.get());
    auto job = WS_TRY_DB(services::resource_deletion::request_workspace_deletion(
        *connection, project_id, workspace_id, mode, services::resource_deletion::requested_by_user));
    (void)ws::dispose_workspace_prompt_queue_drafts(workspace_id);
    return ws::encode_deletion_job(job);
}

DbResult restore_workspace(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    std::string workspace_id = WS_TRY_ARG(required_text(args, "workspaceId"));
    auto restored =
        WS_TRY_DB(services::workspace_worktree_retirement::restore_workspace(database, project_id, workspace_id));
    return ws::optional_workspace_to_json_value(restored);
}

DbResult empty_trash(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    auto connection = WS_TRY_DB(database.get());
    auto ids = WS_TRY_DB(ws::list_trashed_workspace_ids(*connection, project_id));
    std::vector<ws::DeletionJobWithProgress> jobs;
    for (const std::string& id : ids) {
        auto job = services::resource_deletion::request_workspace_deletion(
            *connection, project_id, id, services::resource_deletion::DeletionMode::permanent_delete,
            services::resource_deletion::requested_by_empty_trash);
        if (!job) return std::unexpected(failure(job.error()));
        // The drafts of a workspace deleted for good go with it.
        (void)ws::dispose_workspace_prompt_queue_drafts(id);
        jobs.push_back(std::move(*job));
    }
    return job_list(jobs);
}

// ------------------------------------------------------------ creation defaults

std::optional<std::string> normalized_member(const json::value& args, std::string_view key, std::string_view alias) {
    auto text = optional_text_member(args, key, alias);
    if (!text || text::is_blank(*text)) return std::nullopt;
    return std::string(text::trim(*text));
}

DbResult get_environment_defaults(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    auto path = normalized_member(args, "sourceCheckoutPath", "source_checkout_path");
    auto connection = WS_TRY_DB(database.get());
    return WS_TRY_DB(ws::get_workspace_environment_defaults(*connection, project_id, path));
}

DbResult get_creation_preference(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    auto repository = normalized_member(args, "repositoryId", "repository_id");
    auto path = normalized_member(args, "sourceCheckoutPath", "source_checkout_path");
    auto connection = WS_TRY_DB(database.get());
    return WS_TRY_DB(ws::get_repository_creation_preference(*connection, project_id, repository, path));
}

DbResult get_last_creation_preference(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    auto connection = WS_TRY_DB(database.get());
    auto defaults = WS_TRY_DB(ws::load_environment_defaults_or_virtual(*connection, project_id));
    auto row = WS_TRY_DB(ws::find_latest_repository_preference(*connection, defaults.id));
    if (!row) return nullptr;
    return ws::compose_environment_defaults_view(defaults, row, false);
}

DbResult update_creation_preference(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    std::string level_text;
    if (auto level = optional_text_member(args, "worktreeLevel", "worktree_level")) {
        level_text = *level;
    } else {
        auto mode = optional_text_member(args, "checkoutMode", "checkout_mode");
        level_text = mode == std::optional<std::string>("worktree") ? "workspace" : "shared";
    }
    auto repository = normalized_member(args, "repositoryId", "repository_id");
    auto path = normalized_member(args, "sourceCheckoutPath", "source_checkout_path");
    auto branch = normalized_member(args, "baseBranch", "base_branch");
    std::string level = WS_TRY_ARG(ws::parse_worktree_level(level_text));
    // Nothing is read before the request is known to name its target.
    if (!repository && !path) return std::unexpected(std::string(ws::creation_preference_target_required_message));
    auto connection = WS_TRY_DB(database.get());
    return WS_TRY_DB(
        ws::update_repository_creation_preference(*connection, project_id, repository, path, level, branch));
}

DbResult update_environment_defaults(const json::value& args, const DatabasePool& database) {
    std::string project_id = WS_TRY_ARG(required_text(args, "projectId"));
    ws::EnvironmentDefaultsUpdate update;
    update.source_checkout_path = normalized_member(args, "sourceCheckoutPath", "source_checkout_path");
    update.repository_id = normalized_member(args, "repositoryId", "repository_id");
    update.checkout_mode = normalized_member(args, "checkoutMode", "checkout_mode");
    update.base_branch = normalized_member(args, "baseBranch", "base_branch");
    update.default_checkout_mode = normalized_member(args, "defaultCheckoutMode", "default_checkout_mode");
    update.workstream_config_id = normalized_member(args, "workstreamConfigId", "workstream_config_id");
    auto connection = WS_TRY_DB(database.get());
    return WS_TRY_DB(ws::update_workspace_environment_defaults(*connection, project_id, update));
}

DbResult run(std::string_view method, const json::value& args, const DatabasePool& database) {
    using services::resource_deletion::DeletionMode;
    if (method == "getOrCreateWorkspace") return get_or_create_workspace(args, database);
    if (method == "listWorkspaces") return list_workspaces(args, database);
    if (method == "findWorkspace") return find_workspace(args, database);
    if (method == "getWorkspaceOperationalSnapshot") return operational_snapshot(args, database);
    if (method == "getWorkspaceEnvironmentDefaults") return get_environment_defaults(args, database);
    if (method == "getWorkspaceRepositoryCreationPreference") return get_creation_preference(args, database);
    if (method == "getLastWorkspaceRepositoryCreationPreference") return get_last_creation_preference(args, database);
    if (method == "updateWorkspaceRepositoryCreationPreference") return update_creation_preference(args, database);
    if (method == "updateWorkspaceEnvironmentDefaults") return update_environment_defaults(args, database);
    if (method == "createWorkspace") return create_workspace(args, database);
    if (method == "updateWorkspace") return update_workspace(args, database);
    if (method == "deleteWorkspace") return delete_workspace(args, database, DeletionMode::soft_delete);
    if (method == "touchAccess") {
        return simple_update(args, database, "UPDATE Workspace SET last_accessed = ?1 WHERE id = ?2",
                             [] { return std::expected<std::optional<std::string>, std::string>(); }, false);
    }
    if (method == "getActiveView") return get_active_view(args, database);
    if (method == "setActiveView") {
        return simple_update(
            args, database, "UPDATE Workspace SET active_view = ?1, updated_at = ?2 WHERE id = ?3",
            [&]() -> std::expected<std::optional<std::string>, std::string> {
                return WS_TRY_ARG(required_text(args, "view"));
            },
            true);
    }
    if (method == "getActiveProcessId" || method == "getActiveWorkspaceProcessId") {
        return get_active_process_id(args, database);
    }
    if (method == "setActiveProcessId" || method == "setActiveWorkspaceProcessId") {
        return simple_update(
            args, database, "UPDATE Workspace SET active_process_id = ?1, updated_at = ?2 WHERE id = ?3",
            [&]() -> std::expected<std::optional<std::string>, std::string> {
                const json::value* v = json::find(args, "processId");
                if (v != nullptr && v->is_string()) return std::string(v->get_string());
                return std::nullopt;
            },
            true);
    }
    if (method == "listTrash") return list_trash(args, database);
    if (method == "restoreWorkspace") return restore_workspace(args, database);
    if (method == "permanentDeleteWorkspace") return delete_workspace(args, database, DeletionMode::permanent_delete);
    if (method == "emptyTrash") return empty_trash(args, database);
    return std::unexpected(unknown_method_error(workspaces_collection, method));
}

}  // namespace

DbResult handle_workspaces_collection(std::string_view method, std::string_view args_text,
                                      const DatabasePool& database) {
    auto args = daemon::domains::decode_command_args_details(args_text);
    if (!args) return std::unexpected(std::move(args.error()));
    return run(method, *args, database);
}

}  // namespace dovrel::domains::db
