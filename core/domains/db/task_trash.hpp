#pragma once
// The trash of tasks and task groups, by task board. A trashed row has
// `deleted_at` set; it comes back live (restore) or goes for good (permanent
// deletion, emptying the trash, or expiry 30 days after it was trashed). A
// task goes for good only together with every task it delegated to,
// directly or further down; a task whose delegated subtree reaches outside
// what may be removed stays. Removing a task row takes its runs, queued
// prompts, delegations and embeddings with it (cascade) and its terminal
// conversation bindings first.
//
// The purges open no transaction: each DELETE stands on its own, so a purge
// that fails part-way keeps what it removed and the next one goes on.

#include "core/domains/db/sql.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

inline constexpr std::string_view trash_retention_modifier = "-30 days";
inline constexpr std::string_view descendants_first_message = "delegated descendants must be deleted before their parent";

// The task and every task it delegated to, breadth first, each id once;
// deleted deepest first when all of them are in `allowed`. False (and
// nothing deleted) otherwise.
Result<bool, DbError> hard_delete_task_tree(sqlite::Connection& connection, std::string_view task_id,
                                            const std::set<std::string>& allowed);
// Deletes every listed task still there whose subtree lies inside the list.
Result<void, DbError> purge_task_ids(sqlite::Connection& connection, const std::vector<std::string>& ids);
// Deletes every listed group that holds no task row.
Result<void, DbError> purge_group_ids(sqlite::Connection& connection, const std::vector<std::string>& ids);
// The board's tasks, then groups, trashed at or before 30 days ago.
Result<void, DbError> purge_expired_board_trash(sqlite::Connection& connection, std::string_view board_id);
// The same over every board.
Result<void, DbError> purge_expired_trash(sqlite::Connection& connection);

}  // namespace dovrel::domains::db
