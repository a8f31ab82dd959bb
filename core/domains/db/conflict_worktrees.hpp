#pragma once
// The conflict worktree records as the desktop reads and maintains them:
// `settings` methods over the storage of services/pr_conflicts.hpp. The
// record answers with camelCase keys.

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/pr_conflicts.hpp"

#include <expected>
#include <string>

namespace dovrel::domains::db {

// {"id", "projectId", "prNumber", "worktreePath", "tmpBranch", "headRef", "baseRef", "status", "createdAt",
//  "updatedAt", "sourceHeadOid", "sourceBaseOid", "initialResolutionFingerprint", "hasUserActivity", "successorId"}
json::value conflict_worktree_json(const services::pr_conflicts::ConflictWorktreeRow& row);

using ConflictWorktreeReply = std::expected<json::value, std::string>;
ConflictWorktreeReply conflict_worktree_upsert(const json::value& args,
                                               const services::db_lifecycle::DatabasePool& database);
ConflictWorktreeReply conflict_worktree_find_active(const json::value& args,
                                                    const services::db_lifecycle::DatabasePool& database);
ConflictWorktreeReply conflict_worktree_complete(const json::value& args,
                                                 const services::db_lifecycle::DatabasePool& database);
ConflictWorktreeReply conflict_worktree_delete(const json::value& args,
                                               const services::db_lifecycle::DatabasePool& database);
ConflictWorktreeReply conflict_worktree_find_all_active(const services::db_lifecycle::DatabasePool& database);

}  // namespace dovrel::domains::db
