#pragma once
// The resident terminal methods of the `terminal` handler: snapshot load and
// store, the working directory, the client-ready step and the statuses of
// the terminals the daemon prepared or runs.
//
//   terminal.loadResidentTerminalSnapshot     the stored snapshot, or null
//   terminal.storeResidentTerminalSnapshot    the store result
//   terminal.updateResidentTerminalCwd        null
//   terminal.residentTerminalClientReady      the terminal's status
//   terminal.resolveResidentTerminalStatuses  every status, ordered
//   terminal.restoreStartupSessions           {attempted, restored, failed}

#include "base/json.hpp"
#include "core/daemon/resident_terminal_restore.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

bool is_resident_terminal_method(std::string_view method);

// The answer of a resident method (a failure is its message), or none when
// `method` is not one of them.
std::optional<std::expected<json::value, std::string>> dispatch_resident_terminal_request(
    std::string_view method, const json::value* params, const resident_terminal_runtime::ResidentSessionHost& host,
    const std::string& daemon_instance_id);

}  // namespace dovrel::daemon
