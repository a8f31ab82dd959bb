#pragma once
// Whether a provider can take a task over before the task's agent is
// switched to it: registered, enabled and available; signed in; its managed
// hooks ready; the launch folders trusted. The first stage that blocks
// answers with its failure class and a diagnostic object.
//
//   auto r = switch_readiness::check_switch_provider_readiness(context, "codex", task_id, false);
//   if (!r.ready) report(r.failure_class, r.diagnostic);

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::domains::agent::switch_readiness {

inline constexpr std::string_view remote_unsupported_message =
    "folder_trust_remote_unsupported: Folder approval requires a connected execution daemon for this remote workspace.";
inline constexpr std::string_view no_launch_folders_message = "workspace has no launch folders";

struct Readiness {
    bool ready = true;
    std::uint8_t failure_class = 0;
    json::object diagnostic;
};

// A provider's managed hook status, as its owner reports it.
struct ManagedHooksProviderStatus {
    std::string launch_readiness;  // "ready" when nothing is missing
    json::value action_required;
    json::value setup_state;
};
using HookStatusOperation = std::function<std::expected<ManagedHooksProviderStatus, std::string>(std::string_view provider)>;

// "managed-agent-hook-gate-error:" and its JSON when the hooks are not
// ready for a task; nothing for a blank task id or ready hooks (a failing
// status operation counts as not ready).
std::optional<std::string> hooks_required_notice(const HookStatusOperation& status, std::string_view provider,
                                                 std::string_view task_id);

struct WorkspaceTarget {
    std::string id;
};
struct TaskGroupTarget {
    std::string id;
};
struct TaskTarget {
    std::string id;
};
using LaunchTrustTarget = std::variant<WorkspaceTarget, TaskGroupTarget, TaskTarget>;

// The checkout folders of a shared workspace (none: not a shared workspace).
using SharedCheckouts =
    std::function<std::expected<std::optional<std::vector<std::string>>, std::string>(sqlite::Connection&, const std::string& workspace_id)>;
// The checkout folder a task runs in.
using TaskCheckout = std::function<std::expected<std::string, std::string>(sqlite::Connection&, const std::string& task_id)>;

struct LaunchFolderSources {
    SharedCheckouts shared_checkouts;  // default: the workspace's shared repository selection
    TaskCheckout task_checkout;        // default: the task's worktree, else its workspace folder
};

std::expected<void, std::string> ensure_launch_folder_trust(sqlite::Connection& connection, std::string_view provider,
                                                            const LaunchTrustTarget& target,
                                                            const LaunchFolderSources& sources = {});

struct SwitchContext {
    // The switch's own connection step: a connection, or its Blocked result.
    std::function<std::expected<services::db_lifecycle::PooledConnection, Readiness>()> connect;
    HookStatusOperation hook_status;
    LaunchFolderSources folders;
};

Readiness check_switch_provider_readiness(const SwitchContext& context, std::string_view provider, std::string_view task_id,
                                          bool second_class_set);

}  // namespace dovrel::domains::agent::switch_readiness
