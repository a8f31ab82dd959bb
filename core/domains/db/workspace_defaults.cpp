#include "core/domains/db/workspace_defaults.hpp"

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/shared/db_time.hpp"

namespace dovrel::db_bridge::workspaces {

namespace {

using domains::db::execute;
using domains::db::prepare_bound;

constexpr std::string_view defaults_columns =
    "id, project_id, default_checkout_mode, default_env_profile_id, default_setup_command, default_teardown_command, "
    "default_run_command, default_preview_config_id, created_at, updated_at";
constexpr std::string_view repo_defaults_columns =
    "id, defaults_id, repository_id, workstream_config_id, source_checkout_path, checkout_mode, worktree_level, "
    "base_branch, preview_enabled, checks_enabled, setup_enabled, created_at, updated_at";

std::optional<std::string> normalized(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

RepoDefaultsRow read_repo_defaults(const sqlite::Statement& s) {
    RepoDefaultsRow row;
    int c = 0;
    row.id = s.column_text(c++);
    row.defaults_id = s.column_text(c++);
    row.repository_id = s.column_optional_text(c++);
    row.workstream_config_id = s.column_optional_text(c++);
    row.source_checkout_path = s.column_optional_text(c++);
    row.checkout_mode = s.column_text(c++);
    row.worktree_level = s.column_text(c++);
    row.base_branch = s.column_optional_text(c++);
    row.preview_enabled = s.column_int(c++) != 0;
    row.checks_enabled = s.column_int(c++) != 0;
    row.setup_enabled = s.column_int(c++) != 0;
    row.created_at = s.column_text(c++);
    row.updated_at = s.column_text(c++);
    return row;
}

Result<std::optional<RepoDefaultsRow>, DbError> first_repo_defaults(sqlite::Connection& connection,
                                                                    std::string_view where,
                                                                    std::initializer_list<domains::db::SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_bound(connection,
                                              "SELECT " + std::string(repo_defaults_columns) +
                                                  " FROM WorkspaceEnvironmentRepoDefaults WHERE " + std::string(where),
                                              values));
    if (!DOVREL_TRY(domains::db::step(statement))) return std::nullopt;
    return read_repo_defaults(statement);
}

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::text_value(*text) : json::value(nullptr);
}

}  // namespace

Result<std::optional<EnvironmentDefaultsRecord>, DbError> load_environment_defaults_row(sqlite::Connection& connection,
                                                                                        std::string_view project_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection,
                                              "SELECT " + std::string(defaults_columns) +
                                                  " FROM WorkspaceEnvironmentDefaults WHERE project_id = ?1 LIMIT 1",
                                              {project_id}));
    if (!DOVREL_TRY(domains::db::step(statement))) return std::nullopt;
    EnvironmentDefaultsRecord record;
    int c = 0;
    record.id = statement.column_text(c++);
    record.project_id = statement.column_text(c++);
    record.default_checkout_mode = statement.column_text(c++);
    record.default_env_profile_id = statement.column_optional_text(c++);
    record.default_setup_command = statement.column_optional_text(c++);
    record.default_teardown_command = statement.column_optional_text(c++);
    record.default_run_command = statement.column_optional_text(c++);
    record.default_preview_config_id = statement.column_optional_text(c++);
    record.created_at = statement.column_text(c++);
    record.updated_at = statement.column_text(c++);
    return record;
}

Result<EnvironmentDefaultsRecord, DbError> load_environment_defaults_or_virtual(sqlite::Connection& connection,
                                                                               std::string_view project_id) {
    auto row = DOVREL_TRY(load_environment_defaults_row(connection, project_id));
    if (row) return std::move(*row);
    EnvironmentDefaultsRecord record;
    record.id = "virtual:" + std::string(project_id);
    record.project_id = std::string(project_id);
    record.created_at = domains::db::now_sql_datetime();
    record.updated_at = record.created_at;
    return record;
}

Result<EnvironmentDefaultsRecord, DbError> ensure_environment_defaults_row(sqlite::Connection& connection,
                                                                          std::string_view project_id) {
    if (auto row = DOVREL_TRY(load_environment_defaults_row(connection, project_id))) return std::move(*row);
    const std::string now = domains::db::now_sql_datetime();
    DOVREL_TRY(execute(connection,
                       "INSERT OR IGNORE INTO WorkspaceEnvironmentDefaults (id, project_id, default_checkout_mode, "
                       "default_env_profile_id, default_setup_command, default_teardown_command, default_run_command, "
                       "default_preview_config_id, created_at, updated_at) VALUES (?1, ?2, 'shared_checkout', NULL, "
                       "NULL, NULL, NULL, NULL, ?3, ?3)",
                       {uuid::v4(), project_id, now}));
    auto row = DOVREL_TRY(load_environment_defaults_row(connection, project_id));
    if (!row) return std::unexpected(domains::db::not_found_error());
    return std::move(*row);
}

Result<std::int64_t, DbError> set_default_checkout_mode(sqlite::Connection& connection, std::string_view defaults_id,
                                                        const std::optional<std::string>& mode, std::string_view now) {
    if (mode) {
        return execute(connection,
                       "UPDATE WorkspaceEnvironmentDefaults SET default_checkout_mode = ?1, updated_at = ?2 WHERE id = ?3",
                       {*mode, now, defaults_id});
    }
    return execute(connection, "UPDATE WorkspaceEnvironmentDefaults SET updated_at = ?1 WHERE id = ?2",
                   {now, defaults_id});
}

Result<std::optional<RepoDefaultsRow>, DbError> find_source_repo_defaults(sqlite::Connection& connection,
                                                                          std::string_view defaults_id,
                                                                          const std::optional<std::string>& path) {
    if (path) {
        return first_repo_defaults(connection, "defaults_id = ?1 AND source_checkout_path = ?2 LIMIT 1",
                                   {defaults_id, *path});
    }
    return first_repo_defaults(connection,
                               "defaults_id = ?1 AND repository_id IS NULL AND source_checkout_path IS NULL ORDER BY "
                               "updated_at DESC LIMIT 1",
                               {defaults_id});
}

Result<std::optional<RepoDefaultsRow>, DbError> find_repository_repo_defaults(sqlite::Connection& connection,
                                                                              std::string_view defaults_id,
                                                                              std::string_view repository_id) {
    return first_repo_defaults(connection,
                               "defaults_id = ?1 AND repository_id = ?2 AND workstream_config_id IS NULL ORDER BY "
                               "updated_at DESC LIMIT 1",
                               {defaults_id, repository_id});
}

Result<std::optional<RepoDefaultsRow>, DbError> find_latest_repository_preference(sqlite::Connection& connection,
                                                                                  std::string_view defaults_id) {
    return first_repo_defaults(connection,
                               "defaults_id = ?1 AND (repository_id IS NOT NULL OR source_checkout_path IS NOT NULL) "
                               "AND workstream_config_id IS NULL ORDER BY updated_at DESC LIMIT 1",
                               {defaults_id});
}

Result<std::int64_t, DbError> insert_repo_defaults_row(sqlite::Connection& connection, const RepoDefaultsRow& row) {
    return execute(connection,
                   "INSERT INTO WorkspaceEnvironmentRepoDefaults (id, defaults_id, repository_id, workstream_config_id, "
                   "source_checkout_path, checkout_mode, worktree_level, base_branch, preview_enabled, checks_enabled, "
                   "setup_enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                   "?13)",
                   {row.id, row.defaults_id, row.repository_id, row.workstream_config_id, row.source_checkout_path,
                    row.checkout_mode, row.worktree_level, row.base_branch, row.preview_enabled, row.checks_enabled,
                    row.setup_enabled, row.created_at, row.updated_at});
}

Result<std::int64_t, DbError> update_repo_defaults_row(sqlite::Connection& connection, const RepoDefaultsRow& row) {
    return execute(connection,
                   "UPDATE WorkspaceEnvironmentRepoDefaults SET repository_id = ?1, workstream_config_id = ?2, "
                   "source_checkout_path = ?3, checkout_mode = ?4, worktree_level = ?5, base_branch = ?6, updated_at = "
                   "?7 WHERE id = ?8",
                   {row.repository_id, row.workstream_config_id, row.source_checkout_path, row.checkout_mode,
                    row.worktree_level, row.base_branch, row.updated_at, row.id});
}

std::string_view worktree_level_for_checkout_mode(std::string_view mode) {
    return mode == "worktree" ? "workspace" : "shared";
}

json::object compose_environment_defaults_view(const EnvironmentDefaultsRecord& defaults,
                                               const std::optional<RepoDefaultsRow>& row, bool derive_from_defaults) {
    std::string mode;
    if (row) {
        mode = row->checkout_mode;
    } else {
        mode = derive_from_defaults && defaults.default_checkout_mode == "isolated_worktree" ? "worktree" : "shared";
    }
    std::string default_mode = mode == "worktree" ? "isolated_worktree"
                               : mode == "shared" ? "shared_checkout"
                                                  : defaults.default_checkout_mode;
    json::object view;
    view.reserve(20);
    view.emplace("id", json::text_value(defaults.id));
    view.emplace("projectId", json::text_value(defaults.project_id));
    view.emplace("defaultCheckoutMode", json::text_value(default_mode));
    view.emplace("defaultEnvProfileId", optional_text(defaults.default_env_profile_id));
    view.emplace("defaultSetupCommand", optional_text(defaults.default_setup_command));
    view.emplace("defaultTeardownCommand", optional_text(defaults.default_teardown_command));
    view.emplace("defaultRunCommand", optional_text(defaults.default_run_command));
    view.emplace("defaultPreviewConfigId", optional_text(defaults.default_preview_config_id));
    view.emplace("repoDefaultId", row ? json::text_value(row->id) : json::value(nullptr));
    view.emplace("repositoryId", row ? optional_text(row->repository_id) : json::value(nullptr));
    view.emplace("workstreamConfigId", row ? optional_text(row->workstream_config_id) : json::value(nullptr));
    view.emplace("sourceCheckoutPath",
                 row && row->source_checkout_path ? json::text_value(text::decode_lossy_utf8(*row->source_checkout_path))
                                                  : json::value(nullptr));
    view.emplace("checkoutMode", json::text_value(mode));
    view.emplace("worktreeLevel", json::text_value(row ? row->worktree_level : "shared"));
    view.emplace("baseBranch", row ? optional_text(row->base_branch) : json::value(nullptr));
    view.emplace("previewEnabled", row ? row->preview_enabled : false);
    view.emplace("checksEnabled", row ? row->checks_enabled : false);
    view.emplace("setupEnabled", row ? row->setup_enabled : true);
    view.emplace("createdAt", json::text_value(shared::db_time::sqlite_datetime_to_iso(defaults.created_at)));
    view.emplace("updatedAt", json::text_value(shared::db_time::sqlite_datetime_to_iso(defaults.updated_at)));
    return view;
}

Result<json::object, DbError> get_workspace_environment_defaults(sqlite::Connection& connection,
                                                                 std::string_view project_id,
                                                                 const std::optional<std::string>& source_path) {
    auto defaults = DOVREL_TRY(load_environment_defaults_or_virtual(connection, project_id));
    std::optional<RepoDefaultsRow> row;
    // The virtual record has no rows under it.
    if (!defaults.id.starts_with("virtual:")) {
        row = DOVREL_TRY(find_source_repo_defaults(connection, defaults.id, normalized(source_path)));
    }
    return compose_environment_defaults_view(defaults, row, true);
}

Result<json::object, DbError> get_repository_creation_preference(sqlite::Connection& connection,
                                                                 std::string_view project_id,
                                                                 const std::optional<std::string>& repository_id,
                                                                 const std::optional<std::string>& source_path) {
    auto defaults = DOVREL_TRY(load_environment_defaults_or_virtual(connection, project_id));
    std::optional<std::string> repository = normalized(repository_id);
    std::optional<std::string> path = normalized(source_path);
    std::optional<RepoDefaultsRow> row;
    if (repository) row = DOVREL_TRY(find_repository_repo_defaults(connection, defaults.id, *repository));
    if (!row && path) {
        row = DOVREL_TRY(first_repo_defaults(connection,
                                             "defaults_id = ?1 AND source_checkout_path = ?2 AND repository_id IS NULL "
                                             "AND workstream_config_id IS NULL ORDER BY updated_at DESC LIMIT 1",
                                             {defaults.id, *path}));
    }
    return compose_environment_defaults_view(defaults, row, false);
}

Result<json::object, DbError> update_repository_creation_preference(sqlite::Connection& connection,
                                                                    std::string_view project_id,
                                                                    const std::optional<std::string>& repository_id,
                                                                    const std::optional<std::string>& source_path,
                                                                    std::string_view worktree_level,
                                                                    const std::optional<std::string>& base_branch) {
    std::optional<std::string> repository = normalized(repository_id);
    std::optional<std::string> path = normalized(source_path);
    std::optional<std::string> branch = normalized(base_branch);
    if (!repository && !path) {
        return std::unexpected(services::db_lifecycle::transaction_abort_error(
            std::string(creation_preference_target_required_message)));
    }
    const std::string level(worktree_level);
    const std::string mode = level == "shared" ? "shared" : "worktree";
    DOVREL_TRY(domains::db::with_nested_transaction(
        connection, "update_creation_preference", [&](sqlite::Connection& c) -> Result<void, DbError> {
            auto defaults = DOVREL_TRY(ensure_environment_defaults_row(c, project_id));
            const std::string now = domains::db::now_sql_datetime();
            std::optional<RepoDefaultsRow> repository_row;
            if (repository) repository_row = DOVREL_TRY(find_repository_repo_defaults(c, defaults.id, *repository));
            // Without a path there is no source row: the project-wide row is
            // neither converted nor removed.
            std::optional<RepoDefaultsRow> source_row;
            if (path) source_row = DOVREL_TRY(find_source_repo_defaults(c, defaults.id, path));
            std::optional<std::string> effective = branch;
            if (!effective && repository_row) effective = repository_row->base_branch;
            if (!effective && source_row) effective = source_row->base_branch;
            if (repository_row && source_row && repository_row->id != source_row->id) {
                DOVREL_TRY(execute(c, "DELETE FROM WorkspaceEnvironmentRepoDefaults WHERE id = ?1", {source_row->id}));
            }
            std::optional<RepoDefaultsRow> target = repository_row ? repository_row : source_row;
            RepoDefaultsRow row = target ? *target : RepoDefaultsRow{};
            row.repository_id = repository;
            row.workstream_config_id.reset();
            row.source_checkout_path = path;
            row.checkout_mode = mode;
            row.worktree_level = level;
            row.base_branch = effective;
            row.updated_at = now;
            if (target) {
                DOVREL_TRY(update_repo_defaults_row(c, row));
            } else {
                row.id = uuid::v4();
                row.defaults_id = defaults.id;
                row.preview_enabled = false;
                row.checks_enabled = false;
                row.setup_enabled = true;
                row.created_at = now;
                DOVREL_TRY(insert_repo_defaults_row(c, row));
            }
            return {};
        }));
    return get_repository_creation_preference(connection, project_id, repository, path);
}

Result<json::object, DbError> update_workspace_environment_defaults(sqlite::Connection& connection,
                                                                    std::string_view project_id,
                                                                    const EnvironmentDefaultsUpdate& update) {
    DOVREL_TRY(domains::db::with_nested_transaction(
        connection, "update_environment_defaults", [&](sqlite::Connection& c) -> Result<void, DbError> {
            auto defaults = DOVREL_TRY(ensure_environment_defaults_row(c, project_id));
            const std::string now = domains::db::now_sql_datetime();
            DOVREL_TRY(set_default_checkout_mode(c, defaults.id, update.default_checkout_mode, now));
            std::string mode;
            if (update.checkout_mode) {
                mode = text::trim(*update.checkout_mode) == "worktree" ? "worktree" : "shared";
            } else {
                mode = update.default_checkout_mode == std::optional<std::string>("isolated_worktree") ? "worktree"
                                                                                                       : "shared";
            }
            auto found = DOVREL_TRY(find_source_repo_defaults(c, defaults.id, update.source_checkout_path));
            RepoDefaultsRow row = found ? *found : RepoDefaultsRow{};
            row.repository_id = update.repository_id;
            row.workstream_config_id = update.workstream_config_id;
            row.source_checkout_path = update.source_checkout_path;
            row.checkout_mode = mode;
            row.worktree_level = std::string(worktree_level_for_checkout_mode(mode));
            row.base_branch = update.base_branch;
            row.updated_at = now;
            if (found) {
                DOVREL_TRY(update_repo_defaults_row(c, row));
                return {};
            }
            if (!update.source_checkout_path && !update.repository_id && !update.base_branch) return {};
            row.id = uuid::v4();
            row.defaults_id = defaults.id;
            row.created_at = now;
            DOVREL_TRY(insert_repo_defaults_row(c, row));
            return {};
        }));
    return get_workspace_environment_defaults(connection, project_id, update.source_checkout_path);
}

}  // namespace dovrel::db_bridge::workspaces
