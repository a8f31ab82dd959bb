#include "core/domains/db/workspace_service.hpp"

#include "core/domains/db/repo_management.hpp"
#include "core/domains/db/workspace_defaults.hpp"

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/domains/db/board_rows.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/workspace_rows.hpp"
#include "core/services/projects.hpp"
#include "core/services/workspace_shared_repositories.hpp"

namespace dovrel::services::workspaces {

using domains::db::DbError;
namespace ws = db_bridge::workspaces;

namespace {

std::string trimmed(const std::optional<std::string>& text) {
    return text ? std::string(text::trim(*text)) : std::string();
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::expected<ws::WorkspaceRow, DbError> create_workspace(sqlite::Connection& connection,
                                                          const CreateWorkspaceRequest& request) {
    if (request.repositories) {
        if (request.repositories->empty()) {
            return std::unexpected(services::db_lifecycle::transaction_abort_error(std::string(no_repository_selected_message)));
        }
        return std::unexpected(services::db_lifecycle::transaction_abort_error(std::string(repository_workspaces_unavailable_message)));
    }
    if (request.worktree_level == "task") {
        return std::unexpected(services::db_lifecycle::transaction_abort_error(std::string(task_worktrees_unavailable_message)));
    }
    if (request.worktree_level != "shared") {
        return std::unexpected(services::db_lifecycle::transaction_abort_error(std::string(isolated_worktrees_unavailable_message)));
    }
    if (!trimmed(request.repository_id).empty()) {
        return std::unexpected(services::db_lifecycle::transaction_abort_error(std::string(repository_workspaces_unavailable_message)));
    }

    const std::string host = request.ssh_host.value_or("");
    const std::string user = request.ssh_user.value_or("");
    const std::string remote = request.ssh_remote_path.value_or("");
    const std::int32_t port = request.ssh_port.value_or(22);
    const std::string folder = request.path.value_or("");
    auto environment = services::projects::derive_project_environment(folder, host, user, port);

    domains::db::NewWorkspace row;
    row.id = uuid::v4();
    row.project_id = request.project_id;
    row.title = request.title;
    row.description = request.description.value_or("");
    row.path = folder;
    row.ssh_host = host;
    row.ssh_user = user;
    row.ssh_port = port;
    row.ssh_key_path = request.ssh_key_path.value_or("");
    row.ssh_remote_path = remote;
    row.environment_kind = request.environment_kind.value_or(environment.environment_kind);
    row.environment_display_name = request.environment_display_name.value_or(environment.environment_display_name);
    row.environment_config_json = request.environment_config_json.value_or(environment.environment_config_json);
    row.system_context = ws::remote_workspace_prompt_notice(host, user, remote);
    row.base_branch = non_empty(trimmed(request.base_branch));
    row.last_accessed = domains::db::now_sql_datetime();
    row.workspace_mode = "shared_checkout";
    row.worktree_level = "shared";

    return services::db_lifecycle::with_transaction(
        connection, [&](sqlite::Connection& c) -> std::expected<ws::WorkspaceRow, DbError> {
            DOVREL_TRY(domains::db::insert_workspace_row(c, row));
            auto created = ws::load_workspace_row(c, row.id);
            if (!created) return std::unexpected(domains::db::statement_error(created.error()));
            DOVREL_TRY(domains::db::create_default_boards(c, *created));
            // The repositories found in the folder become memberships, and
            // the memberships bindings. Either may fail without failing the
            // creation; a failed discovery leaves nothing half written.
            (void)domains::db::with_nested_transaction(
                c, "discover_workspace_repositories",
                [&](sqlite::Connection& inner) -> Result<void, DbError> {
                    DOVREL_TRY(services::repo_management::reconcile_workspace_repositories(inner, created->id));
                    return {};
                });
            (void)ws::reconcile_workspace_repo_bindings(c, *created);
            if (!trimmed(folder).empty()) {
                DOVREL_TRY(ws::update_repository_creation_preference(c, request.project_id, std::nullopt, folder,
                                                                     "shared", row.base_branch));
            }
            return std::move(*created);
        });
}

}  // namespace dovrel::services::workspaces

namespace dovrel::services::workspace_worktree_retirement {

std::expected<std::optional<db_bridge::workspaces::WorkspaceRow>, domains::db::DbError> restore_workspace(
    const services::db_lifecycle::DatabasePool& pool, std::string_view project_id, std::string_view workspace_id) {
    auto connection = DOVREL_TRY(pool.get());
    const std::string now = domains::db::now_sql_datetime();
    auto restored = DOVREL_TRY(domains::db::execute(
        *connection,
        "UPDATE Workspace SET deleted_at = NULL, deletion_state = NULL, deletion_job_id = NULL, deletion_error = "
        "NULL, deletion_requested_at = NULL, updated_at = ?1 WHERE id = ?2 AND project_id = ?3 AND deleted_at IS NOT "
        "NULL AND deletion_state IS NULL",
        {now, workspace_id, project_id}));
    if (restored == 0) return std::nullopt;
    auto row = db_bridge::workspaces::find_project_workspace(*connection, project_id, workspace_id);
    if (!row) return std::unexpected(domains::db::statement_error(row.error()));
    return std::move(*row);
}

}  // namespace dovrel::services::workspace_worktree_retirement

namespace dovrel::services::workspace_checkout_containers {

std::expected<std::optional<std::string>, domains::db::DbError> load_container_root_path(
    sqlite::Connection& connection, std::string_view workspace_id) {
    return domains::db::first_text(connection,
                                   "SELECT root_path FROM WorkspaceCheckoutContainer WHERE workspace_id = ?1 LIMIT 1",
                                   {workspace_id});
}

}  // namespace dovrel::services::workspace_checkout_containers
