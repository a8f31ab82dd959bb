#include "core/services/workspace_shared_repositories.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/shared/db_time.hpp"

#include <set>

namespace dovrel::services::workspace_shared_repositories {

namespace {

using db_lifecycle::DbError;

std::expected<SelectedRepository, std::string> read_entry(const json::value& entry) {
    if (entry.is_array()) {
        const json::array& pair = entry.get_array();
        if (pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return std::unexpected("an entry array must hold two strings");
        }
        return SelectedRepository{std::string(pair[0].get_string()), std::string(pair[1].get_string())};
    }
    if (!entry.is_object()) return std::unexpected("an entry must be an object with `repositoryId` and `path`");
    const json::object& object = entry.get_object();
    std::optional<std::string> repository_id;
    std::optional<std::string> path;
    for (const auto& member : object) {
        std::string_view key = member.key();
        std::optional<std::string>* slot = key == "repositoryId" ? &repository_id : key == "path" ? &path : nullptr;
        if (slot == nullptr) return std::unexpected("unknown field `" + std::string(key) + "`, expected `repositoryId` or `path`");
        if (!member.value().is_string()) return std::unexpected("field `" + std::string(key) + "` must be a string");
        *slot = std::string(member.value().get_string());
    }
    if (!repository_id) return std::unexpected("missing field `repositoryId`");
    if (!path) return std::unexpected("missing field `path`");
    return SelectedRepository{std::move(*repository_id), std::move(*path)};
}

}  // namespace

Result<std::vector<SelectedRepository>, DbError> parse_shared_repository_selection(std::string_view selection_json) {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::reject;
    auto parsed = json::read(selection_json, options);
    if (!parsed) {
        return std::unexpected(db_lifecycle::transaction_abort_error(std::string(selection_invalid_prefix) +
                                                                     parsed.error().message()));
    }
    if (!parsed->is_array()) {
        return std::unexpected(db_lifecycle::transaction_abort_error(std::string(selection_invalid_prefix) +
                                                                     "expected an array of repositories"));
    }
    std::vector<SelectedRepository> entries;
    std::set<std::string, std::less<>> ids;
    std::set<std::string, std::less<>> paths;
    for (const json::value& item : parsed->get_array()) {
        auto entry = read_entry(item);
        if (!entry) {
            return std::unexpected(
                db_lifecycle::transaction_abort_error(std::string(selection_invalid_prefix) + entry.error()));
        }
        if (text::trim(entry->repository_id).empty() || entry->path.empty() || entry->path.front() != '/' ||
            ids.contains(entry->repository_id) || paths.contains(entry->path)) {
            return std::unexpected(db_lifecycle::transaction_abort_error(std::string(selection_duplicate_message)));
        }
        ids.insert(entry->repository_id);
        paths.insert(entry->path);
        entries.push_back(std::move(*entry));
    }
    return entries;
}

Result<std::optional<std::vector<SelectedRepository>>, DbError> load_shared_repository_set(
    sqlite::Connection& connection, std::string_view workspace_id) {
    auto statement =
        connection.prepare("SELECT selection_json FROM WorkspaceSharedRepositorySet WHERE workspace_id = ?1 LIMIT 1");
    if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
    if (auto bound = statement->bind_text(1, workspace_id); !bound) {
        return std::unexpected(DbError::from_statement(bound.error()));
    }
    auto row = statement->step();
    if (!row) return std::unexpected(DbError::from_statement(row.error()));
    if (!*row) return std::nullopt;
    auto entries = parse_shared_repository_selection(statement->column_text(0));
    if (!entries) return std::unexpected(std::move(entries.error()));
    return std::optional<std::vector<SelectedRepository>>(std::move(*entries));
}

}  // namespace dovrel::services::workspace_shared_repositories

namespace dovrel::services::repo_management {

Result<bool, db_lifecycle::DbError> workspace_has_shared_repository_set(sqlite::Connection& connection,
                                                                        std::string_view workspace_id) {
    auto statement = connection.prepare("SELECT COUNT(*) FROM WorkspaceSharedRepositorySet WHERE workspace_id = ?1");
    if (!statement) return std::unexpected(db_lifecycle::DbError::from_statement(statement.error()));
    if (auto bound = statement->bind_text(1, workspace_id); !bound) {
        return std::unexpected(db_lifecycle::DbError::from_statement(bound.error()));
    }
    auto row = statement->step();
    if (!row) return std::unexpected(db_lifecycle::DbError::from_statement(row.error()));
    return *row && statement->column_int(0) == 1;
}

}  // namespace dovrel::services::repo_management

namespace dovrel::db_bridge::workspaces {

using services::db_lifecycle::DbError;

Result<std::vector<WorkspaceRepoBinding>, DbError> order_bindings_by_shared_selection(
    sqlite::Connection& connection, std::string_view workspace_id, std::vector<WorkspaceRepoBinding> bindings) {
    auto selection = services::workspace_shared_repositories::load_shared_repository_set(connection, workspace_id);
    if (!selection) return std::unexpected(std::move(selection.error()));
    if (!*selection) return bindings;
    std::vector<WorkspaceRepoBinding> ordered;
    for (const auto& entry : **selection) {
        for (const WorkspaceRepoBinding& binding : bindings) {
            if (binding.repository_id == entry.repository_id) {
                ordered.push_back(binding);
                break;
            }
        }
    }
    return ordered;
}

namespace {

struct Membership {
    std::string repository_id;
    std::optional<std::string> workspace_path;
    std::optional<std::string> active_workstream_config_id;
};

Result<std::vector<Membership>, DbError> active_memberships(sqlite::Connection& connection,
                                                            std::string_view workspace_id) {
    auto statement = connection.prepare(
        "SELECT repository_id, workspace_path, active_workstream_config_id FROM WorkspaceRepository WHERE "
        "workspace_id = ?1 AND status = 'active' ORDER BY is_primary DESC, created_at ASC");
    if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
    if (auto bound = statement->bind_text(1, workspace_id); !bound) {
        return std::unexpected(DbError::from_statement(bound.error()));
    }
    std::vector<Membership> out;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(DbError::from_statement(row.error()));
        if (!*row) break;
        out.push_back({statement->column_text(0), statement->column_optional_text(1),
                       statement->column_optional_text(2)});
    }
    return out;
}

Result<void, DbError> insert_all(sqlite::Connection& connection, const std::vector<WorkspaceRepoBinding>& bindings) {
    if (auto begun = connection.exec("SAVEPOINT reconcile_workspace_bindings"); !begun) {
        return std::unexpected(DbError::from_statement(begun.error()));
    }
    for (const WorkspaceRepoBinding& binding : bindings) {
        if (auto inserted = insert_binding_row(connection, binding); !inserted) {
            (void)connection.exec("ROLLBACK TO reconcile_workspace_bindings; RELEASE reconcile_workspace_bindings");
            return std::unexpected(DbError::from_statement(inserted.error()));
        }
    }
    if (auto released = connection.exec("RELEASE reconcile_workspace_bindings"); !released) {
        (void)connection.exec("ROLLBACK TO reconcile_workspace_bindings; RELEASE reconcile_workspace_bindings");
        return std::unexpected(DbError::from_statement(released.error()));
    }
    return {};
}

}  // namespace

Result<std::vector<WorkspaceRepoBinding>, DbError> reconcile_workspace_repo_bindings(sqlite::Connection& connection,
                                                                                     const WorkspaceRow& workspace) {
    auto existing = list_workspace_bindings_by_creation(connection, workspace.id);
    if (!existing) return std::unexpected(DbError::from_statement(existing.error()));
    auto shared = services::repo_management::workspace_has_shared_repository_set(connection, workspace.id);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (*shared) return order_bindings_by_shared_selection(connection, workspace.id, std::move(*existing));
    if (!existing->empty()) return std::move(*existing);

    auto memberships = active_memberships(connection, workspace.id);
    if (!memberships) return std::unexpected(std::move(memberships.error()));
    if (memberships->empty()) return std::vector<WorkspaceRepoBinding>{};

    const std::string now = shared::db_time::now_sql_datetime();
    std::vector<WorkspaceRepoBinding> created;
    for (const Membership& membership : *memberships) {
        auto repository = load_repository(connection, membership.repository_id);
        if (!repository) return std::unexpected(DbError::from_statement(repository.error()));
        if (!*repository) return std::unexpected(DbError::from_statement(sqlite::Error{
            .code = no_rows_code, .extended_code = no_rows_code, .message = "query returned no rows"}));
        std::optional<WorkstreamConfig> config;
        if (membership.active_workstream_config_id) {
            auto loaded = load_workstream_config(connection, *membership.active_workstream_config_id);
            if (loaded) {
                config = std::move(*loaded);
            } else if (loaded.error().code != no_rows_code) {
                return std::unexpected(DbError::from_statement(loaded.error()));
            }
        }
        WorkspaceRepoBinding binding;
        binding.id = uuid::v4();
        binding.workspace_id = workspace.id;
        binding.repository_id = membership.repository_id;
        binding.workstream_config_id = config ? std::optional<std::string>(config->id) : std::nullopt;
        binding.checkout_mode = "shared";
        binding.base_branch = config ? std::optional<std::string>(config->base_branch) : (*repository)->default_branch;
        binding.active_branch = (*repository)->default_branch;
        binding.git_root = (*repository)->git_root;
        binding.worktree_path = membership.workspace_path     ? membership.workspace_path
                                : workspace.workspace_root_path ? workspace.workspace_root_path
                                                                : std::optional<std::string>((*repository)->git_root);
        binding.checkout_state = "ready";
        binding.setup_state = "unknown";
        binding.git_status_summary_json = "{}";
        binding.checks_enabled = config ? config->cicd_watch_enabled : false;
        binding.created_at = now;
        binding.updated_at = now;
        created.push_back(std::move(binding));
    }
    if (auto inserted = insert_all(connection, created); !inserted) return std::unexpected(std::move(inserted.error()));
    return created;
}

}  // namespace dovrel::db_bridge::workspaces

namespace dovrel::services::workspace_repo_bindings {

namespace ws = db_bridge::workspaces;

sqlite::Result<ws::WorkspaceRow> load_workspace_row(sqlite::Connection& connection, std::string_view workspace_id) {
    return ws::load_workspace_row(connection, workspace_id);
}

std::expected<PrimaryRepositoryBinding, std::string> load_primary_repository_binding(sqlite::Connection& connection,
                                                                                    std::string_view workspace_id) {
    auto workspace = load_workspace_row(connection, workspace_id);
    if (!workspace) {
        if (workspace.error().code == ws::no_rows_code) {
            return std::unexpected("workspace " + std::string(workspace_id) + " was not found");
        }
        return std::unexpected("failed to load workspace " + std::string(workspace_id) + ": " +
                               workspace.error().message);
    }
    std::string primary(text::trim(workspace->primary_repository_id.value_or("")));
    if (primary.empty()) return std::unexpected("workspace primary repository is not configured");

    auto statement = connection.prepare("SELECT " + std::string(ws::binding_columns) +
                                        " FROM WorkspaceRepoBinding WHERE workspace_id = ?1 AND repository_id = ?2");
    if (!statement) return std::unexpected("failed to load primary workspace repository binding: " + statement.error().message);
    (void)statement->bind_text(1, workspace_id);
    (void)statement->bind_text(2, primary);
    std::vector<ws::WorkspaceRepoBinding> bindings;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected("failed to load primary workspace repository binding: " + row.error().message);
        if (!*row) break;
        bindings.push_back(ws::read_binding_row(*statement));
    }
    if (bindings.size() != 1) {
        return std::unexpected("workspace primary repository requires exactly one binding; found " +
                               std::to_string(bindings.size()));
    }
    auto repository = ws::load_repository(connection, primary);
    if (!repository) return std::unexpected("failed to load primary repository: " + repository.error().message);
    if (!*repository) return std::unexpected("workspace primary repository row is missing");
    std::string config_id(text::trim(bindings.front().workstream_config_id.value_or("")));
    if (config_id.empty()) return std::unexpected("workspace primary repository workstream is not configured");

    auto config_statement = connection.prepare("SELECT " + std::string(ws::workstream_config_columns) +
                                               " FROM RepositoryWorkstreamConfig WHERE id = ?1 AND repository_id = ?2 "
                                               "LIMIT 1");
    if (!config_statement) {
        return std::unexpected("failed to load primary repository workstream: " + config_statement.error().message);
    }
    (void)config_statement->bind_text(1, config_id);
    (void)config_statement->bind_text(2, primary);
    auto row = config_statement->step();
    if (!row) return std::unexpected("failed to load primary repository workstream: " + row.error().message);
    if (!*row) return std::unexpected("workspace primary repository workstream row is missing");
    auto config = ws::read_workstream_config_row(*config_statement);
    if (!config) return std::unexpected("failed to load primary repository workstream: " + config.error().message);
    return PrimaryRepositoryBinding{std::move(**repository), std::move(bindings.front()), std::move(*config)};
}

}  // namespace dovrel::services::workspace_repo_bindings
