#pragma once
// Which checkout is a task's own and where its agents run. The context
// loads and cross-checks the task, its board placement and its workspace;
// from it come either one directory (transcripts and other per-checkout
// files) or a full checkout target (task entry, source control). Reads only.
//
//   auto context = load_checked_task_checkout_context(connection, project, workspace, task);
//   auto target = prepare_task_entry(connection, project, workspace, task);  // TaskCheckoutTarget
//
// Every failure is a plain message the caller wraps in its own error.

#include "base/json.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/services/task_record.hpp"
#include "core/sqlite/connection.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::task_checkout_context {

enum class WorktreeLevel { shared, workspace, task };
enum class CheckoutOwner { shared, workspace, task };

std::string_view level_word(WorktreeLevel level);
std::string_view owner_word(CheckoutOwner owner);
// "primary shared checkout", "primary workspace worktree", "primary task worktree".
std::string_view owner_label(CheckoutOwner owner);

struct TaskCheckoutContext {
    tasks::Task task;
    db_bridge::workspaces::WorkspaceRow workspace;
    WorktreeLevel level = WorktreeLevel::shared;
};

struct TaskCheckoutTarget {
    std::string projectId;
    std::string workspaceId;
    std::string taskId;
    WorktreeLevel worktreeLevel = WorktreeLevel::shared;
    CheckoutOwner checkoutOwner = CheckoutOwner::shared;
    std::string checkoutPath;
    std::string executionPath;
    std::optional<std::string> sourceRoot;
    std::optional<std::string> repositoryId;
    std::optional<std::string> workspaceRepoBindingId;
    std::optional<std::string> workspaceRepositoryId;
    std::optional<std::string> activeBranch;
    std::optional<std::string> baseBranch;
    std::optional<std::string> baseCommit;
    friend bool operator==(const TaskCheckoutTarget&, const TaskCheckoutTarget&) = default;
};

// The 14 members in their fixed order (`sourceRoot` written lossily when it
// is not UTF-8).
json::object target_to_json(const TaskCheckoutTarget& target);

using Loaded = std::expected<TaskCheckoutContext, std::string>;

Loaded load_task_checkout_context(sqlite::Connection& connection, std::string_view project_id,
                                  std::string_view workspace_id, std::string_view task_id);
// As above; a workspace at level task is refused (task worktrees are not
// available in this release). Every target resolution loads through here.
Loaded load_checked_task_checkout_context(sqlite::Connection& connection, std::string_view project_id,
                                          std::string_view workspace_id, std::string_view task_id);

// The checkout directory by level, unchecked on disk.
std::expected<std::string, std::string> resolve_task_checkout(sqlite::Connection& connection,
                                                              std::string_view project_id,
                                                              std::string_view workspace_id, std::string_view task_id);

std::expected<TaskCheckoutTarget, std::string> resolve_shared_checkout_target(sqlite::Connection& connection,
                                                                              const TaskCheckoutContext& context);
std::expected<TaskCheckoutTarget, std::string> resolve_primary_checkout_target(
    sqlite::Connection& connection, const TaskCheckoutContext& context, CheckoutOwner owner,
    std::string_view expected_mode, const std::optional<std::string>& explicit_path);

// The canonical absolute directory (symbolic links resolved).
std::expected<std::string, std::string> canonical_checkout_directory(const std::optional<std::string>& path,
                                                                     std::string_view label);

// The task's entry target: shared or workspace checkout by the workspace's
// level; drafting tasks are refused.
std::expected<TaskCheckoutTarget, std::string> prepare_task_entry(sqlite::Connection& connection,
                                                                  std::string_view project_id,
                                                                  std::string_view workspace_id,
                                                                  std::string_view task_id);

}  // namespace dovrel::services::task_checkout_context

namespace dovrel::db_bridge::workspaces {
// The live Workspace row with this id in this project, if any.
sqlite::Result<std::optional<WorkspaceRow>> query_project_workspace(sqlite::Connection& connection,
                                                                    std::string_view workspace_id,
                                                                    std::string_view project_id);
}  // namespace dovrel::db_bridge::workspaces
