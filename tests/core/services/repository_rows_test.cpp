#include "core/services/repository_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace dovrel::services {
namespace {

constexpr std::string_view project_columns =
    "'pr-1' AS project_repository_id, 'p-1' AS project_id, 'r-1' AS repository_id, '/src/app' AS git_root, "
    "NULL AS relative_path, 1 AS is_primary, 'active' AS repository_status, 'member' AS membership_status, "
    "'origin' AS remote_name, NULL AS remote_url, NULL AS remote_platform, 'main' AS default_branch, "
    "0 AS worktrees_enabled";

// A workspace row as its query yields it for a repository without a checkout
// binding: the binding's columns NULL, the workstream and preview defaults
// filled in.
std::string workspace_columns(std::string_view preview_branch_name = "'preview'") {
    return "'wr-1' AS workspace_repository_id, NULL AS workspace_repo_binding_id, 'w-1' AS workspace_id, "
           "'r-1' AS repository_id, '/src/app' AS git_root, NULL AS workspace_path, NULL AS checkout_mode, "
           "NULL AS active_branch, NULL AS base_commit, NULL AS current_commit, NULL AS worktree_path, "
           "NULL AS checkout_state, NULL AS setup_state, 7 AS is_primary, 'active' AS repository_status, "
           "'member' AS membership_status, NULL AS remote_name, NULL AS remote_url, NULL AS remote_platform, "
           "NULL AS workstream_config_id, NULL AS base_branch, 1 AS worktrees_enabled, 0 AS preview_enabled, " +
           std::string(preview_branch_name) +
           " AS preview_branch_name, 'strict' AS preview_quarantine_policy, 'abort' AS preview_conflict_policy, "
           "0 AS pr_watch_enabled, 1 AS cicd_watch_enabled, 1 AS git_status_enabled, "
           "'make setup' AS preview_env_setup_command, NULL AS preview_env_teardown_command, "
           "NULL AS preview_env_run_command, '[]' AS preview_env_refresh_rules_json";
}

template <class Read>
auto read_one(const std::string& sql, Read read) -> std::invoke_result_t<Read, const sqlite::Statement&> {
    auto db = sqlite::Connection::open(":memory:");
    auto select = db ? db->prepare(sql) : std::unexpected(db.error());
    if (!select || select->step() != true) {
        ADD_FAILURE() << "query failed: " << sql;
        return std::unexpected(RowReadError{});
    }
    return read(*select);
}

TEST(RepositoryRows, ReadColumnsByNameWhateverTheirOrder) {
    // The same columns in reverse order read the same record.
    auto row = read_one("SELECT " + std::string(project_columns), read_project_repository_row);
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->git_root, "/src/app");
    EXPECT_TRUE(row->is_primary);
    EXPECT_FALSE(row->worktrees_enabled);
    EXPECT_EQ(row->relative_path, std::nullopt);
    EXPECT_EQ(row->remote_name, "origin");
    auto reversed = read_one(
        "SELECT worktrees_enabled, default_branch, remote_platform, remote_url, remote_name, membership_status, "
        "repository_status, is_primary, relative_path, git_root, repository_id, project_id, project_repository_id "
        "FROM (SELECT " + std::string(project_columns) + ")",
        read_project_repository_row);
    ASSERT_TRUE(reversed) << reversed.error().message;
    EXPECT_EQ(*reversed, *row);
}

TEST(RepositoryRows, WorkspaceRowWithoutCheckoutBindingHasEmptyCheckoutFields) {
    auto row = read_one("SELECT " + workspace_columns(), read_workspace_repository_row);
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->workspace_repo_binding_id, std::nullopt);
    EXPECT_EQ(row->checkout_mode, std::nullopt);
    EXPECT_EQ(row->worktree_path, std::nullopt);
    EXPECT_TRUE(row->is_primary);  // any non-zero integer
    EXPECT_EQ(row->preview_branch_name, "preview");
    EXPECT_EQ(row->preview_env_setup_command, "make setup");
    EXPECT_EQ(row->preview_env_refresh_rules_json, "[]");
}

TEST(RepositoryRows, RowsMissingAColumnOrHoldingNullInRequiredTextFail) {
    struct Case {
        std::string name;
        std::string sql;
        RowReadError error;
    };
    const std::vector<Case> cases = {
        {"NULL preview branch name", "SELECT " + workspace_columns("NULL"),
         {"preview_branch_name", "unexpected NULL in column preview_branch_name"}},
        {"missing column", "SELECT workspace_id FROM (SELECT " + workspace_columns() + ")",
         {"workspace_repository_id", "no such column: workspace_repository_id"}},
        {"number in a text column", "SELECT " + workspace_columns("42"),
         {"preview_branch_name", "column preview_branch_name holds an integer, expected text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = read_one(c.sql, read_workspace_repository_row);
        ASSERT_FALSE(row);
        EXPECT_EQ(row.error(), c.error);
    }
    auto project = read_one("SELECT " + std::string(project_columns) + ", NULL AS git_root_override",
                            read_project_repository_row);
    EXPECT_TRUE(project);
    auto no_flag = read_one(
        "SELECT project_repository_id, project_id, repository_id, git_root, relative_path, NULL AS is_primary "
        "FROM (SELECT " + std::string(project_columns) + ")",
        read_project_repository_row);
    ASSERT_FALSE(no_flag);
    EXPECT_EQ(no_flag.error().message, "unexpected NULL in column is_primary");
}

}  // namespace
}  // namespace dovrel::services
