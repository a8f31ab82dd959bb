#pragma once
// Internal to the runtime: the command table and the helpers its command
// bodies share (forwarded objects, the workspace view). Not for other
// modules; they use runtime.hpp.

#include "core/domains/workspace_mutation_runtime/runtime.hpp"

#include "base/result.hpp"

#include <initializer_list>
#include <span>
#include <string_view>

namespace dovrel::domains::workspace_mutation_runtime {

using CommandBody = MutationResult (*)(const json::value& args);

// The body of a command name, or null when the name is not one of the 53.
const CommandBody* find_command(std::string_view command);
std::span<const std::string_view> command_names();

// An object of fixed members, then every member of `payload` copied in (a
// payload member replaces a fixed one of the same name).
json::object forwarded(std::initializer_list<std::pair<std::string_view, json::value>> fixed,
                       const std::optional<json::object>& payload = std::nullopt);
// A member copied verbatim, JSON null when absent.
json::value member_or_null(const json::value& args, std::string_view name);

// Command bodies by Part of the runtime.
MutationResult get_workspace(const json::value& args);
MutationResult get_workspace_by_id(const json::value& args);
MutationResult get_workspace_launch_metadata(const json::value& args);
MutationResult resolve_workspace_backing_board(const json::value& args);
MutationResult check_workspace_launch_readiness(const json::value& args);
MutationResult find_workspace_fallback_candidates(const json::value& args);
MutationResult approve_folder_trust(const json::value& args);

}  // namespace dovrel::domains::workspace_mutation_runtime
