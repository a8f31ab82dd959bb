#pragma once
// The records of pull request conflict worktrees (`ConflictWorktree`): one
// "active" record per project and pull request while its worktree is in
// use, "completed" afterwards. These operations only store what they are
// given; the path and refs are never handed to git or the file system here.
// The resolver columns (source commits, fingerprint, user activity,
// successor) are written by the conflict resolver and only read here.

#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::pr_conflicts {

struct ConflictWorktreeRow {
    std::string id;
    std::string project_id;
    std::int32_t pr_number = 0;
    std::string worktree_path;
    std::optional<std::string> tmp_branch;
    std::string head_ref;
    std::string base_ref;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> source_head_oid;
    std::optional<std::string> source_base_oid;
    std::optional<std::string> initial_resolution_fingerprint;
    bool has_user_activity = false;
    std::optional<std::string> successor_id;
};

inline constexpr std::string_view active_status = "active";
inline constexpr std::string_view completed_status = "completed";

struct ConflictWorktreeTarget {
    std::string project_id;
    std::int32_t pr_number = 0;
    std::string worktree_path;
    std::optional<std::string> tmp_branch;
    std::string head_ref;
    std::string base_ref;
};

using db_lifecycle::DbError;

// Rewrites the project's active record of that pull request (path, branch,
// refs, `updated_at`; NULL branch when none is given) or inserts a new
// active one, in one "BEGIN IMMEDIATE" transaction; the stored record.
Result<ConflictWorktreeRow, DbError> upsert_conflict_worktree(sqlite::Connection& connection,
                                                              const ConflictWorktreeTarget& target);
// The first active record of the project and pull request, or none.
Result<std::optional<ConflictWorktreeRow>, DbError> find_active_conflict_worktree(sqlite::Connection& connection,
                                                                                  std::string_view project_id,
                                                                                  std::int64_t pr_number);
// Every active record, all projects, in the store's order.
Result<std::vector<ConflictWorktreeRow>, DbError> find_all_active_conflict_worktrees(sqlite::Connection& connection);
// Marks the record "completed"; an unknown id changes nothing.
Result<void, DbError> complete_conflict_worktree(sqlite::Connection& connection, std::string_view id);
// Deletes the record; the number of rows deleted (0 or 1).
Result<std::int64_t, DbError> delete_conflict_worktree_record(sqlite::Connection& connection, std::string_view id);

}  // namespace dovrel::services::pr_conflicts
