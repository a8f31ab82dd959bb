#pragma once
// Operations on resident terminals that the `terminals` collection of the
// `db` domain and the terminal request handlers share: the group-changed
// event, an instance's label, its command log and the command line that
// relaunches it.

#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::terminals {

inline constexpr std::string_view group_mutated_channel = "terminal:groupMutated";
// Log rows kept per instance.
inline constexpr std::int64_t command_log_limit = 200;

// Emits "terminal:groupMutated" {groupId} for the trimmed id; nothing for a
// blank one.
void publish_group_mutated(std::string_view group_id);

// Sets (none: clears) the label of the instance `instance_number` of the
// resident group `group_id`; a missing group or instance changes nothing.
Result<void, db_lifecycle::DbError> update_resident_instance_label(sqlite::Connection& connection,
                                                                   std::string_view group_id,
                                                                   std::int32_t instance_number,
                                                                   const std::optional<std::string>& label);

// Records a command typed in the instance `instance_number` of `group_id`
// and keeps its newest `command_log_limit` commands. A blank command or a
// missing instance records nothing. Runs in its own "BEGIN IMMEDIATE"
// transaction, so concurrent appends number their rows one after the other.
Result<void, db_lifecycle::DbError> append_instance_command_log(sqlite::Connection& connection,
                                                                std::string_view group_id,
                                                                std::int32_t instance_number,
                                                                std::string_view command_text,
                                                                const std::optional<std::string>& command_cwd);

// The command line that relaunches an instance: empty when its start-up
// command is blank or starts no agent program; otherwise the trimmed
// command, resuming `conversation_id` when that id is well formed and the
// command does not resume a session already.
std::vector<std::string> build_instance_launch_commands(const std::optional<std::string>& startup_command,
                                                        const std::optional<std::string>& conversation_id);

// 1 to 128 ASCII letters, digits, "-" and "_".
bool is_resumable_conversation_id(std::string_view conversation_id);

}  // namespace dovrel::services::terminals
