#pragma once
// The `workspaceMutationRuntime` backend domain: the desktop's workspace,
// task-group and task commands addressed by project id and workspace id,
// translated into `db` commands of the collections `workspaces`, `projects`,
// `boards`, `taskGroups` and `tasks`.
//
// A command is one of 53 bare names (no collection prefix, case-sensitive);
// its arguments are one JSON value. The runtime checks the members it needs,
// finds the board behind the workspace (tasks and groups are stored per
// board), runs the `db` commands in-process on the calling worker through
// `domains::db::handle_db_command`, shapes the answer and, after a change,
// publishes `workspace:dataChanged`. It keeps no state between requests.
//
//   auto answer = run_workspace_mutation("createTaskOnWorkspace",
//       json::object{{"projectId", p}, {"workspaceId", w}, {"groupId", g}, {"payload", {...}}});
//
// Failures are texts shown to the caller: the runtime's own messages below,
// or a `db` failure returned unchanged. Objects the runtime writes (answers
// and events) have their members in ascending key order.

#include "base/json.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/daemon/domain_registry.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::workspace_mutation_runtime {

using MutationResult = std::expected<json::value, std::string>;

inline constexpr std::string_view domain_name = "workspaceMutationRuntime";

// ------------------------------------------------------------ texts

inline constexpr std::string_view unclassified_command_prefix = "unclassified workspace command: ";
inline constexpr std::string_view invalid_args_prefix = "invalid workspaceMutationRuntime args: ";
inline constexpr std::string_view missing_field_prefix = "Missing required workspace mutation field: ";
inline constexpr std::string_view workspace_response_not_object = "workspace response must be an object";
inline constexpr std::string_view backing_board_serialize_prefix = "failed to serialize backing board: ";

// `Workspace "W" not found in project "P"`
std::string workspace_not_found_message(std::string_view project_id, std::string_view workspace_id);
// `Backing board not found for workspace "W" in project "P"`
std::string backing_board_not_found_message(std::string_view project_id, std::string_view workspace_id);
// `No workspaces found for project "P"`
std::string no_workspaces_message(std::string_view project_id);
// `Task group "G" not found in workspace "W" after restore`
std::string group_not_restored_message(std::string_view group_id, std::string_view workspace_id);

// ------------------------------------------------------------ workspace:dataChanged

inline constexpr std::string_view data_changed_channel = "workspace:dataChanged";

namespace entity {
inline constexpr std::string_view workspace = "workspace";
inline constexpr std::string_view task = "task";
inline constexpr std::string_view task_group = "taskGroup";
// Task-scope changes of delegated child tasks, published through here too.
inline constexpr std::string_view task_delegation = "taskDelegation";
}  // namespace entity

namespace operation {
inline constexpr std::string_view create = "create";
inline constexpr std::string_view update = "update";
inline constexpr std::string_view remove = "delete";
inline constexpr std::string_view restore = "restore";
inline constexpr std::string_view rename = "rename";
inline constexpr std::string_view reorder = "reorder";
}  // namespace operation

// Publishes one event built from `args` (its trimmed `projectId` and
// `workspaceId`, both required, and its string `groupId` and `taskId` when
// present). Workspace events are retained under "<projectId>:<workspaceId>"
// so a later subscriber still gets the last change of each workspace. Never
// fails; an event without both ids is not published.
void publish_workspace_data_changed(const json::value& args, std::string_view entity, std::string_view operation);

// ------------------------------------------------------------ arguments

// A non-empty JSON string member, used verbatim; otherwise
// "Missing required workspace mutation field: <name>".
std::expected<std::string, std::string> required_mutation_field(const json::value& args, std::string_view name);
// The string member `ctx` (empty allowed); otherwise the missing-field text.
std::expected<std::string, std::string> required_context_field(const json::value& args);
// A copy of an object member; none when absent or of another type.
std::optional<json::object> optional_object_field(const json::value& args, std::string_view name);

// ------------------------------------------------------------ db bridge

// Runs one `db` command ("tasks:create") in-process on this thread. A `db`
// failure comes back unchanged.
MutationResult call_db_command(std::string_view command, const json::value& args);

// ------------------------------------------------------------ backing boards and views

struct BackingBoard {
    std::string id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> open_task_ids;
    json::array groups;
};

std::expected<std::optional<BackingBoard>, std::string> find_backing_board(std::string_view project_id,
                                                                           std::string_view workspace_id);
std::expected<BackingBoard, std::string> require_backing_board(std::string_view project_id,
                                                               std::string_view workspace_id);
// The live workspace object; the not-found text for none.
MutationResult find_workspace(std::string_view project_id, std::string_view workspace_id);
// The workspace object with `board` and `groups` set.
MutationResult load_workspace_with_board(std::string_view project_id, std::string_view workspace_id);
// The view of the project's default workspace.
MutationResult get_project_workspace(std::string_view project_id);

// ------------------------------------------------------------ launch readiness and fallbacks

inline constexpr std::string_view local_environment_id = "local-native";

struct WorkspaceLaunchReadiness {
    std::string workspace_id;
    bool ready = false;
    std::string code;
    std::optional<std::string> path;
    std::string message;
};
json::value readiness_to_json(const WorkspaceLaunchReadiness& readiness);

// One stat of the saved folder (following links); never fails.
WorkspaceLaunchReadiness check_saved_workspace_folder(const json::value& workspace);
// False for archived, trashed and deleting projects.
bool is_project_live(const json::value& project);
// The trimmed, non-empty string elements of an array member.
std::set<std::string, std::less<>> string_set_field(const json::value& args, std::string_view name);

struct FallbackCandidateFilter {
    std::optional<std::string> project_id;
    std::optional<std::string> preferred_project_id;
    std::set<std::string, std::less<>> blocked_workspace_ids;
    std::set<std::string, std::less<>> blocked_environment_ids;
};
struct WorkspaceFallbackCandidate {
    std::string project_id;
    std::string project_name;
    std::string workspace_id;
    std::string workspace_title;
    std::optional<std::string> environment_id;
    std::string environment_display_name;
};
// The ordered candidates of the projects and their workspace lists (keyed
// by project id).
std::vector<WorkspaceFallbackCandidate> build_workspace_fallback_candidates(
    const json::array& projects, const std::map<std::string, json::array, std::less<>>& workspaces,
    const FallbackCandidateFilter& filter);

// ------------------------------------------------------------ entry

// Every command name, in table order (53).
std::span<const std::string_view> workspace_mutation_commands();

// Runs one command on decoded arguments.
MutationResult run_workspace_mutation(std::string_view command, const json::value& args);
// The domain entry: command and argument text in, JSON text or failure out.
daemon::CommandReply handle_workspace_mutation_command(std::string command, std::string args_text);
// The handler the daemon installs for `DomainId::workspace_mutation_runtime`.
std::shared_ptr<daemon::DomainHandler> make_workspace_mutation_domain_handler();

}  // namespace dovrel::domains::workspace_mutation_runtime
