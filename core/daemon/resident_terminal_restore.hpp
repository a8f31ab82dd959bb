#pragma once
// Bringing resident terminals back after a daemon start, in two steps:
//
//   terminal.restoreStartupSessions   every resident terminal of a live
//       project (and of its local workspaces) is prepared on one worker
//       thread ("startup-terminal-restore-worker-1"): a live session of its
//       slot is adopted, a prepare of the same run is reused, or a fresh
//       prepare reserves a session id; "resident-terminal:prepare" and
//       "resident-terminal:status" tell the desktop.
//   terminal.residentTerminalClientReady   once the desktop's pane is ready
//       (its identity checked), a prepared shell pane starts its session
//       with the reserved id and the pane's identity in its environment.

#include "base/json.hpp"
#include "core/daemon/resident_terminal_runtime.hpp"
#include "core/daemon/shell_directory.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace dovrel::daemon::resident_terminal_runtime {

// What the terminal handler lends the resident runtime: starting a session
// (the params of "terminal.start"; its id or the failure) and finding the
// live session of a terminal slot.
struct ResidentSessionHost {
    std::function<std::expected<std::string, std::string>(const json::value& start_params)> start;
    std::function<std::optional<std::string>(const std::string& group_id, std::int32_t instance_number)> live_session;
    // A live shell as a typed command meets it: whether a process other
    // than the shell holds its terminal, and the shell's kind; none when
    // its runtime state cannot be read.
    struct ShellState {
        bool busy = false;
        ShellKind kind = ShellKind::posix;
    };
    std::function<std::expected<std::optional<ShellState>, std::string>(const std::string& session_id)> shell_state;
    // Types `bytes` into the session as terminal input.
    std::function<std::expected<void, std::string>(const std::string& session_id, std::string bytes)> type_input;
};

// Columns 80 to 320 (160 when absent), rows 20 to 120 (42 when absent).
std::pair<std::uint16_t, std::uint16_t> restore_size(std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows);

// The answer of "terminal.restoreStartupSessions": {attempted, restored,
// failed}, all zero without a database.
std::expected<json::value, std::string> restore_startup_terminals(const json::value* params,
                                                                  const ResidentSessionHost& host,
                                                                  const std::string& daemon_instance_id);

// The "terminal.start" params of a prepared resident pane: its slot meta
// with the resident identity, its directory and the pane's environment
// (DOVREL_TERMINAL_SESSION_ID, DOVREL_TERMINAL_GROUP_ID,
// DOVREL_TERMINAL_INSTANCE_ID, DOVREL_AGENT_RUN_ID, DOVREL_PROJECT_ID,
// DOVREL_WORKSPACE_ID).
json::value resident_start_params(const ResidentTerminalPrepareEntry& entry, const std::string& cwd,
                                  std::uint16_t cols, std::uint16_t rows);

// Starts a prepared pane after its client is ready: a runtime entry
// ("running") on success; the prepare marked "failed" with the error
// otherwise. Either way its status is published.
std::expected<json::value, std::string> start_prepared_resident_terminal(const std::string& terminal_instance_id,
                                                                         std::uint16_t cols, std::uint16_t rows,
                                                                         const ResidentSessionHost& host);

}  // namespace dovrel::daemon::resident_terminal_runtime
