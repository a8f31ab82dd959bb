#include "core/domains/db/project_creation.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/board_rows.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/workspace_rows.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/projects.hpp"

namespace dovrel::domains::db {

namespace {

bool present_non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// Steps after BEGIN IMMEDIATE: find or create the project, add the default
// workspace and its boards, refresh the repository registry.
Result<ProjectRow, DbError> create_in_transaction(sqlite::Connection& connection, const ProjectCreateInput& in,
                                                  ProjectRepositoryRegistryChange& change) {
    const bool remote = present_non_empty(in.ssh_host) && present_non_empty(in.ssh_user) &&
                        present_non_empty(in.ssh_remote_path);
    auto existing = remote ? DOVREL_TRY(find_live_project_by_ssh_location(connection, *in.ssh_host, *in.ssh_user,
                                                                          *in.ssh_remote_path))
                           : DOVREL_TRY(find_live_project_by_path(connection, in.path));

    std::string project_id;
    if (!existing) {
        const std::string now = now_sql_datetime();
        const std::int32_t port = in.ssh_port.value_or(22);
        auto environment =
            services::projects::default_project_environment(in.path, in.ssh_host, in.ssh_user, port);
        NewProject p;
        p.id = uuid::v4();
        p.name = in.name;
        p.project_context = in.project_context.value_or("");
        p.path = in.path;
        p.ssh_host = in.ssh_host.value_or("");
        p.ssh_user = in.ssh_user.value_or("");
        p.ssh_port = port;
        p.ssh_key_path = in.ssh_key_path.value_or("");
        p.ssh_remote_path = in.ssh_remote_path.value_or("");
        p.environment_kind = in.environment_kind.value_or(environment.environment_kind);
        p.environment_display_name = in.environment_display_name.value_or(environment.environment_display_name);
        p.environment_config_json = in.environment_config_json.value_or(environment.environment_config_json);
        p.system_context =
            db_bridge::workspaces::remote_workspace_prompt_notice(p.ssh_host, p.ssh_user, p.ssh_remote_path);
        p.created_at = now;
        p.updated_at = now;
        p.last_accessed = now;
        DOVREL_TRY(insert_project_row(connection, p));
        project_id = p.id;
    } else if (existing->archived) {
        const std::string now = now_sql_datetime();
        ProjectUpdate u;
        u.name = in.name;
        u.project_context = in.project_context.value_or("");
        u.archived = false;
        u.updated_at = now;
        u.last_accessed = now;
        DOVREL_TRY(update_project_row(connection, existing->id, u));
        project_id = existing->id;
    } else {
        const std::string now = now_sql_datetime();
        const bool context_differs = in.project_context && *in.project_context != existing->project_context;
        if (in.name != existing->name || context_differs) {
            ProjectUpdate u;
            u.name = in.name;
            u.project_context = context_differs ? *in.project_context : existing->project_context;
            u.updated_at = now;
            u.last_accessed = now;
            DOVREL_TRY(update_project_row(connection, existing->id, u));
        } else {
            DOVREL_TRY(touch_project_last_accessed(connection, existing->id, now));
        }
        project_id = existing->id;
    }

    ProjectRow project = DOVREL_TRY(load_project_row(connection, project_id));
    ProjectLocation location = DOVREL_TRY(load_project_location(connection, project_id));

    NewWorkspace w;
    w.id = uuid::v4();
    w.project_id = project_id;
    w.title = std::string(default_workspace_title);
    w.path = location.path;
    w.workspace_root_path = location.path;
    w.default_terminal_cwd = location.path;
    w.ssh_host = location.ssh_host;
    w.ssh_user = location.ssh_user;
    w.ssh_port = location.ssh_port;
    w.ssh_key_path = location.ssh_key_path;
    w.ssh_remote_path = location.ssh_remote_path;
    w.environment_kind = location.environment_kind;
    w.environment_display_name = location.environment_display_name;
    w.environment_config_json = location.environment_config_json;
    w.system_context = location.system_context;
    w.last_accessed = now_sql_datetime();
    DOVREL_TRY(insert_workspace_row(connection, w));

    auto workspace = DOVREL_TRY(from_statement(db_bridge::workspaces::load_workspace_row(connection, w.id)));
    DOVREL_TRY(create_default_boards(connection, workspace));
    change = refresh_project_repository_registry(connection, project_id);
    return project;
}

}  // namespace

std::string ProjectRepositoryRegistryChange::to_json() const {
    json::object o;
    o.emplace("projectId", json::text_value(project_id));
    o.emplace("status", json::text_value(status));
    o.emplace("activeRepositoryCount", active_repository_count);
    o.emplace("missingRepositoryCount", missing_repository_count);
    if (error) o.emplace("error", json::text_value(*error));
    return json::write_sorted(o);
}

ProjectRepositoryRegistryChange refresh_project_repository_registry(sqlite::Connection& connection,
                                                                    std::string_view project_id) {
    ProjectRepositoryRegistryChange change{.project_id = std::string(project_id), .status = "stale"};
    auto counted = [&]() -> Result<void, DbError> {
        auto statement = DOVREL_TRY(prepare_bound(connection,
                                                  "SELECT COALESCE(SUM(status = 'active'), 0), "
                                                  "COALESCE(SUM(status <> 'active'), 0) FROM ProjectRepository "
                                                  "WHERE project_id = ?1",
                                                  {project_id}));
        if (DOVREL_TRY(step(statement))) {
            change.active_repository_count = statement.column_int(0);
            change.missing_repository_count = statement.column_int(1);
        }
        return {};
    }();
    // The bindings are only counted: this daemon has no reconciliation of a
    // project's repositories yet, so the registry is reported stale.
    change.error = counted ? std::string(repository_reconciliation_unavailable_message)
                           : std::string(repository_reconciliation_unavailable_message) + ": " + counted.error().message;
    return change;
}

void publish_project_repository_registry_changed(const ProjectRepositoryRegistryChange& change) {
    runtime::event_emitter::emit(std::string(project_repository_registry_changed_channel), change.to_json());
}

Result<ProjectRow, DbError> create_project(sqlite::Connection& connection, const ProjectCreateInput& input) {
    ProjectRepositoryRegistryChange change;
    auto project = services::db_lifecycle::with_transaction(
        connection, [&](sqlite::Connection& c) { return create_in_transaction(c, input, change); });
    if (!project) return project;
    publish_project_repository_registry_changed(change);
    return project;
}

}  // namespace dovrel::domains::db
