#pragma once
// The messages of one Codex conversation as the desktop's history view
// shows them: what the user wrote, what the agent answered and the agent's
// reasoning summaries, read from the rollout transcript the Codex CLI keeps
// under its sessions folder ($CODEX_HOME/sessions, else ~/.codex/sessions,
// in year/month/day folders). The conversation must first pass the utility
// transcript classifier of the active database.
//
//   agents readSessionHistory {threadId}
//     -> [{"type": "user_message" | "agent_message" | "agent_reasoning",
//          "text": "...", "timestamp": "..."}, ...]   (file order)

#include "base/json.hpp"
#include "core/daemon/domain_command.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::agent {

inline constexpr std::size_t session_history_max_lines = 50'000;
inline constexpr std::size_t session_history_max_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t session_history_read_buffer = 8192;

inline constexpr std::string_view history_user_message = "user_message";
inline constexpr std::string_view history_agent_message = "agent_message";
inline constexpr std::string_view history_agent_reasoning = "agent_reasoning";

// $CODEX_HOME/sessions, else sessions below the home directory's ".codex".
std::optional<std::filesystem::path> codex_sessions_root();
// The first regular ".jsonl" file whose name contains `id`, in the day
// folders three levels below `root`, newest folder names first.
std::optional<std::filesystem::path> find_codex_rollout(const std::filesystem::path& root, std::string_view id);

// The history items of a rollout file, within the line and byte limits; a
// read error or text that is not UTF-8 ends the reading with what was
// collected. Fails only when the file cannot be opened.
std::expected<json::array, std::string> read_rollout_history(const std::filesystem::path& file);

// The `readSessionHistory` command.
std::expected<std::string, daemon::domains::DomainCommandError> read_session_history(std::string_view thread_id);

}  // namespace dovrel::domains::agent
