#pragma once
// The environment terminals of one owner as rows: the scope that names them
// (a project and the owner inside it), the resolved owner with its working
// path, the terminal records of a scope, and the writes the terminal socket
// makes in place (label, order, last working directory).

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/services/environment_execution_owner.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::environment_terminals {

inline constexpr std::string_view owner_mismatch = "environment terminal owner mismatch";
inline constexpr std::string_view terminal_not_found = "environment terminal not found";
inline constexpr std::string_view reorder_mismatch =
    "terminalInstanceIds must contain every environment terminal exactly once";
inline constexpr std::string_view invalid_cwd = "invalid environment terminal cwd";
inline constexpr std::size_t max_cwd_bytes = 8192;

// {projectId, owner}.
struct EnvironmentTerminalScope {
    std::string projectId;
    EnvironmentExecutionOwner owner;
};
DOVREL_RECORD(EnvironmentTerminalScope, (projectId, owner), .closed = false, .positional = true)

// A scope whose owner exists: the trimmed project id, the owner and the
// folder its terminals start in.
struct ResolvedScope {
    std::string project_id;
    EnvironmentExecutionOwner owner;
    std::string working_path;
};

struct EnvironmentTerminalRecord {
    std::string terminal_instance_id;
    std::string project_id;
    std::string terminal_group_id;
    std::int64_t position = 0;
    std::optional<std::string> label;
    std::string kind;  // "shell" or "process"
    std::optional<std::string> command;
    std::optional<std::string> command_working_directory;
    bool auto_start = false;
    std::optional<std::string> desired_runtime_state;
    std::optional<std::string> last_working_directory;
    std::optional<std::int64_t> snapshot_version;
    std::optional<std::string> snapshot_updated_at;
    std::optional<std::string> lifecycle_operation;
    std::string created_at;
    std::string updated_at;
};

// The owner must exist inside the project: "project not found: {id}",
// "workspace not found: {id}", "workspace repository binding not found:
// {id}", "integrated preview repository not found: {id}", a blank key as
// "{key} is required", or the database's text.
std::expected<ResolvedScope, std::string> resolve_environment_terminal_scope(sqlite::Connection& c,
                                                                            const EnvironmentTerminalScope& scope);

// The scope's terminals in position order.
std::expected<std::vector<EnvironmentTerminalRecord>, std::string> load_scope_environment_terminals(
    sqlite::Connection& c, const ResolvedScope& scope);

// One terminal of the scope: "environment terminal not found" when no row
// has the id, "environment terminal owner mismatch" when it belongs to
// another owner.
std::expected<EnvironmentTerminalRecord, std::string> load_scope_environment_terminal(sqlite::Connection& c,
                                                                                     const ResolvedScope& scope,
                                                                                     std::string_view id);

json::value environment_terminal_json(const EnvironmentTerminalRecord& r);
json::value environment_terminal_list_json(const std::vector<EnvironmentTerminalRecord>& list);

// In one transaction; the updated record. Database failures come back as
// the persistence failure text.
std::expected<EnvironmentTerminalRecord, std::string> rename_environment_terminal(sqlite::Connection& c,
                                                                                 const ResolvedScope& scope,
                                                                                 std::string_view id,
                                                                                 std::string_view label);

// Positions 1..n in the order given, which must name every terminal of the
// scope once ("terminalInstanceIds must contain every environment terminal
// exactly once"); in one transaction, through negative positions so that
// no two rows ever share one.
std::expected<void, std::string> reorder_environment_terminals(sqlite::Connection& c, const ResolvedScope& scope,
                                                               const std::vector<std::string>& ids);

// Stores the trimmed directory as the terminal's last working directory:
// "cwd is required", "invalid environment terminal cwd" (over 8,192 bytes
// or a NUL), the scope's failures, or the database's text.
std::expected<void, std::string> update_environment_terminal_cwd(sqlite::Connection& c, std::string_view id,
                                                                 const EnvironmentTerminalScope& scope,
                                                                 std::string_view cwd);

// "environment terminal persistence failed: {text}", with the contention
// prefix when the database reported lock contention; a text that already
// carries the prefix is passed on.
std::string persistence_failure_text(std::string_view database_text);

// {terminalErrorCode, retryable: true} for the failure texts that tell the
// desktop how to recover an environment terminal; nothing for others.
std::optional<json::value> environment_terminal_error_payload(std::string_view failure);

}  // namespace dovrel::services::environment_terminals
