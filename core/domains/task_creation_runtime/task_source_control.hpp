#pragma once
// Which client views hold a task's source control. An owner id acquires a
// task: it gets the task's checkout target, and when the task has a
// checkout of its own the git status watcher keeps that checkout watched and
// the repository set is announced, retained, on "gitStatus:repoSet" under
// "task:<id>". Several owners may hold one task; the watch and the
// announcement last while one does. Each new projection of a task gets a
// higher context generation, so clients can tell old announcements from new.
//
// Acquires and releases are serialised by one process-wide lock; the
// registry's own mutex is held only for map work. The registry holds at
// most `owner_limit` owners; past it an acquire is refused.

#include "base/json.hpp"
#include "core/domains/task_creation_runtime/task_checkout_context.hpp"
#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::task_source_control {

inline constexpr std::string_view repo_set_channel = "gitStatus:repoSet";
inline constexpr std::int64_t residency_owner_key = -3003;
inline constexpr std::size_t owner_limit = 4096;

struct AcquireResult {
    std::string targetKind;  // "task" or "workspace"
    std::string targetId;
    task_checkout_context::TaskCheckoutTarget checkout;
};
json::object acquire_result_to_json(const AcquireResult& result);

struct Projection {
    std::string project_id;
    std::string workspace_id;
    std::string task_id;
    std::string normalized_path;
    std::string checkout_path;
    std::uint64_t context_generation = 0;
    std::set<std::string> owners;
};

std::expected<AcquireResult, std::string> acquire_task_source_control(sqlite::Connection& connection,
                                                                      std::string_view owner_id,
                                                                      std::string_view project_id,
                                                                      std::string_view workspace_id,
                                                                      std::string_view task_id);

// The same with the checkout target resolved by `resolve` (project,
// workspace, task) in place of the task entry preparation.
using TargetResolver = std::function<std::expected<task_checkout_context::TaskCheckoutTarget, std::string>(
    std::string_view, std::string_view, std::string_view)>;
std::expected<AcquireResult, std::string> acquire_task_source_control_with(std::string_view owner_id,
                                                                           std::string_view project_id,
                                                                           std::string_view workspace_id,
                                                                           std::string_view task_id,
                                                                           const TargetResolver& resolve);

// Removes the owner; the projection it dropped (with its new generation),
// if it was the last holder.
std::optional<Projection> release_task_source_control_owner(std::string_view owner_id, std::string_view task_id);

// Serves `releaseTaskSourceControl`: drops every hold of the owner under the
// acquisition lock; the last holder of a task announces "ready" with no
// repository paths.
std::expected<void, std::string> release_task_source_control(std::string_view owner_id);

void publish_task_repo_set(const Projection& projection, const std::vector<std::string>& repository_paths,
                           std::string_view status, const std::optional<std::string>& error);

std::optional<std::string> normalize_checkout_path(std::string_view text);

// For tests: forgets every owner and projection (generations stay).
void reset_owners_for_tests();

}  // namespace dovrel::services::task_source_control
