#pragma once
// The `terminals` collection of the `db` domain: the resident terminal
// layout of every workspace and project (groups, their numbered instances,
// the active group), the instances' command logs and relaunch command lines,
// the terminals to relaunch at start-up, quick commands and pinned task
// terminals.
//
// Only groups of kind "resident" are read or written here; the environment
// groups of the same table are never touched. Every group method of an
// owner filters on scope, kind and the owner column together. Events
// ("terminal:residentInstanceDeleted", "terminal:groupMutated") are
// published only after the commit of the request that caused them.

#include "base/record.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

inline constexpr std::string_view terminals_collection = "terminals";

// ------------------------------------------------------------ records

// One terminal of a group. `instanceId` is its number within the group
// (its layout position), not its row id.
struct TerminalInstanceStateResponse {
    std::string id;
    std::int32_t instanceId = 0;
    std::optional<std::string> label;
    std::optional<std::string> launchAction;
    std::optional<std::string> startupCommand;
    std::optional<std::string> startupCommandCwd;
    std::optional<std::string> conversationId;
    record::Defaulted<bool> autoRun;
};
DOVREL_RECORD(TerminalInstanceStateResponse,
              (id, instanceId, label, launchAction, startupCommand, startupCommandCwd, conversationId, autoRun),
              .closed = false, .positional = true)

// A resident group. `splitFractions` is the stored split layout text,
// never parsed.
struct TerminalGroupStateResponse {
    std::string id;
    std::string name;
    std::optional<std::string> splitFractions;
    std::optional<std::string> defaultLaunchAction;
    std::vector<TerminalInstanceStateResponse> instances;
};
DOVREL_RECORD(TerminalGroupStateResponse, (id, name, splitFractions, defaultLaunchAction, instances), .closed = false,
              .positional = true)

}  // namespace dovrel::domains::db

namespace dovrel::domains::db::terminals {

inline constexpr std::string_view resident_instance_deleted_channel = "terminal:residentInstanceDeleted";
inline constexpr std::string_view not_resumable_prefix = "utility_transcript_not_resumable:";

// ------------------------------------------------------------ launch actions

// The text when it is exactly "terminal", "claude" or "codex"; "terminal"
// otherwise.
std::string normalize_launch_action(const std::optional<std::string>& action);
// The trimmed text when it is one of the three; none otherwise.
std::optional<std::string> valid_launch_action(const std::optional<std::string>& action);

// ------------------------------------------------------------ shared lookups

// A full `TerminalInstance` row.
struct InstanceRow {
    std::string id;
    std::string terminal_group_id;
    std::int32_t instance_number = 0;
    std::optional<std::string> label;
    std::optional<std::string> launch_action;
    std::optional<std::string> startup_command;
    std::optional<std::string> startup_command_cwd;
    std::optional<std::string> conversation_id;
    std::string created_at;
    std::string updated_at;
    bool auto_run = false;
    std::optional<std::string> last_working_directory;
    std::optional<std::int64_t> snapshot_version;
    std::optional<std::string> snapshot_updated_at;
};

Result<bool, DbError> resident_group_exists(sqlite::Connection& c, std::string_view group_id);
Result<std::optional<InstanceRow>, DbError> find_instance_by_number(sqlite::Connection& c, std::string_view group_id,
                                                                    std::int32_t instance_number);
// The group's instances as records, by instance number.
Result<std::vector<TerminalInstanceStateResponse>, DbError> load_group_instances(sqlite::Connection& c,
                                                                                 std::string_view group_id);

// Whether a terminal that starts an agent may keep its stored conversation:
// true without a conversation or without an agent (by the command or the
// launch action); false for a malformed conversation id or one the utility
// transcript classifier refuses. Runs in the caller's transaction.
Result<bool, DbError> conversation_resumable(sqlite::Connection& c, const std::optional<std::string>& startup_command,
                                             const std::optional<std::string>& launch_action,
                                             const std::optional<std::string>& conversation_id,
                                             const std::optional<std::string>& startup_cwd);
// The same without a launch action, in its own "BEGIN IMMEDIATE" transaction.
Result<bool, DbError> conversation_resumable_in_transaction(sqlite::Connection& c,
                                                            const std::optional<std::string>& startup_command,
                                                            const std::optional<std::string>& conversation_id,
                                                            const std::optional<std::string>& startup_cwd);

// ------------------------------------------------------------ method groups

// Each answers the methods of its part of the collection, or none when the
// method is not one of them.
std::optional<DbResult> handle_terminal_layout_method(std::string_view method, const json::value& args,
                                                      const DatabasePool& database);
std::optional<DbResult> handle_terminal_launch_method(std::string_view method, const json::value& args,
                                                      const DatabasePool& database);
std::optional<DbResult> handle_quick_command_method(std::string_view method, const json::value& args,
                                                    const DatabasePool& database);
std::optional<DbResult> handle_pinned_terminal_method(std::string_view method, const json::value& args,
                                                      const DatabasePool& database);

}  // namespace dovrel::domains::db::terminals

namespace dovrel::domains::db {

// The collection's entry (a handler: it decodes its argument text).
DbResult handle_terminals_command(std::string_view method, std::string_view args_text, const DatabasePool& database);

}  // namespace dovrel::domains::db
