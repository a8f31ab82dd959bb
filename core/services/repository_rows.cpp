#include "core/services/repository_rows.hpp"

#include <string_view>

namespace dovrel::services {
namespace {

std::string_view type_name(sqlite::ColumnType type) {
    switch (type) {
        case sqlite::ColumnType::integer: return "an integer";
        case sqlite::ColumnType::real: return "a real number";
        case sqlite::ColumnType::text: return "text";
        case sqlite::ColumnType::blob: return "a blob";
        case sqlite::ColumnType::null: return "NULL";
    }
    return "a value";
}

// Reads named columns of one row and keeps the first failure.
class RowReader {
public:
    explicit RowReader(const sqlite::Statement& row) : row_(row) {}

    void text(std::string_view column, std::string& out) {
        const int index = locate(column);
        if (index < 0) return;
        const auto type = row_.column_type(index);
        if (type == sqlite::ColumnType::null) return fail(column, "unexpected NULL in column " + std::string(column));
        if (type != sqlite::ColumnType::text) return wrong_type(column, type, "text");
        out = row_.column_text(index);
    }

    void optional_text(std::string_view column, std::optional<std::string>& out) {
        const int index = locate(column);
        if (index < 0) return;
        const auto type = row_.column_type(index);
        if (type == sqlite::ColumnType::null) return;
        if (type != sqlite::ColumnType::text) return wrong_type(column, type, "text");
        out = row_.column_text(index);
    }

    void flag(std::string_view column, bool& out) {
        const int index = locate(column);
        if (index < 0) return;
        const auto type = row_.column_type(index);
        if (type == sqlite::ColumnType::null) return fail(column, "unexpected NULL in column " + std::string(column));
        if (type != sqlite::ColumnType::integer) return wrong_type(column, type, "an integer");
        out = row_.column_int(index) != 0;
    }

    template <class Row>
    std::expected<Row, RowReadError> finish(Row row) {
        if (error_) return std::unexpected(std::move(*error_));
        return row;
    }

private:
    int locate(std::string_view column) {
        if (error_) return -1;
        const int index = row_.column_index(column);
        if (index < 0) fail(column, "no such column: " + std::string(column));
        return index;
    }
    void wrong_type(std::string_view column, sqlite::ColumnType type, std::string_view expected) {
        fail(column, "column " + std::string(column) + " holds " + std::string(type_name(type)) + ", expected " +
                         std::string(expected));
    }
    void fail(std::string_view column, std::string message) {
        if (!error_) error_ = RowReadError{std::string(column), std::move(message)};
    }

    const sqlite::Statement& row_;
    std::optional<RowReadError> error_;
};

}  // namespace

std::expected<ProjectRepositoryRow, RowReadError> read_project_repository_row(const sqlite::Statement& statement) {
    RowReader r(statement);
    ProjectRepositoryRow row;
    r.text("project_repository_id", row.project_repository_id);
    r.text("project_id", row.project_id);
    r.text("repository_id", row.repository_id);
    r.text("git_root", row.git_root);
    r.optional_text("relative_path", row.relative_path);
    r.flag("is_primary", row.is_primary);
    r.text("repository_status", row.repository_status);
    r.text("membership_status", row.membership_status);
    r.optional_text("remote_name", row.remote_name);
    r.optional_text("remote_url", row.remote_url);
    r.optional_text("remote_platform", row.remote_platform);
    r.optional_text("default_branch", row.default_branch);
    r.flag("worktrees_enabled", row.worktrees_enabled);
    return r.finish(std::move(row));
}

std::expected<WorkspaceRepositoryRow, RowReadError> read_workspace_repository_row(const sqlite::Statement& statement) {
    RowReader r(statement);
    WorkspaceRepositoryRow row;
    r.text("workspace_repository_id", row.workspace_repository_id);
    r.optional_text("workspace_repo_binding_id", row.workspace_repo_binding_id);
    r.text("workspace_id", row.workspace_id);
    r.text("repository_id", row.repository_id);
    r.text("git_root", row.git_root);
    r.optional_text("workspace_path", row.workspace_path);
    r.optional_text("checkout_mode", row.checkout_mode);
    r.optional_text("active_branch", row.active_branch);
    r.optional_text("base_commit", row.base_commit);
    r.optional_text("current_commit", row.current_commit);
    r.optional_text("worktree_path", row.worktree_path);
    r.optional_text("checkout_state", row.checkout_state);
    r.optional_text("setup_state", row.setup_state);
    r.flag("is_primary", row.is_primary);
    r.text("repository_status", row.repository_status);
    r.text("membership_status", row.membership_status);
    r.optional_text("remote_name", row.remote_name);
    r.optional_text("remote_url", row.remote_url);
    r.optional_text("remote_platform", row.remote_platform);
    r.optional_text("workstream_config_id", row.workstream_config_id);
    r.optional_text("base_branch", row.base_branch);
    r.flag("worktrees_enabled", row.worktrees_enabled);
    r.flag("preview_enabled", row.preview_enabled);
    r.text("preview_branch_name", row.preview_branch_name);
    r.text("preview_quarantine_policy", row.preview_quarantine_policy);
    r.text("preview_conflict_policy", row.preview_conflict_policy);
    r.flag("pr_watch_enabled", row.pr_watch_enabled);
    r.flag("cicd_watch_enabled", row.cicd_watch_enabled);
    r.flag("git_status_enabled", row.git_status_enabled);
    r.optional_text("preview_env_setup_command", row.preview_env_setup_command);
    r.optional_text("preview_env_teardown_command", row.preview_env_teardown_command);
    r.optional_text("preview_env_run_command", row.preview_env_run_command);
    r.text("preview_env_refresh_rules_json", row.preview_env_refresh_rules_json);
    return r.finish(std::move(row));
}

}  // namespace dovrel::services
