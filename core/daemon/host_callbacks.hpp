#pragma once
// Operations through which one part of the daemon calls back into another
// without depending on it: the task delegation runtime's host (child task
// terminals and steers) and the PTY runtime's host (a sender on the terminal
// data server). Their owners install what they serve; until then each
// operation answers its "nothing" form, never a fake success.
//
//   DaemonTaskDelegationHost host(state);
//   auto started = host.ensure_child_task_terminal(child_id, workspace_id);  // none on failure

#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/task_terminal_steer.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dovrel::terminal_data {
class TerminalDataServer;
}

namespace dovrel::daemon {

// What starts or continues a task's agent terminal.
struct TaskTerminalStartRequest {
    std::string task_id;
    std::string workspace_id;
    std::optional<std::string> intent;
    std::optional<std::string> origin;
    std::optional<std::string> terminal_session_id;
    std::optional<std::string> presentation_fence;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool internal = false;
    bool replace_existing = false;
};
// The task terminal start operation: the started terminal's identity, or why not.
using TaskTerminalStartOperation =
    std::function<std::expected<std::string, std::string>(const DaemonState&, const TaskTerminalStartRequest&)>;
void install_task_terminal_start(TaskTerminalStartOperation start);

inline constexpr std::uint16_t child_task_terminal_cols = 160;
inline constexpr std::uint16_t child_task_terminal_rows = 42;

class DaemonTaskDelegationHost {
public:
    explicit DaemonTaskDelegationHost(DaemonState state) : state_(std::move(state)) {}
    // Starts the child task's terminal at 160x42; the started terminal's
    // identity, none on failure (the failure text stays here).
    std::optional<std::string> ensure_child_task_terminal(const std::string& task_id,
                                                          const std::string& workspace_id) const;
    // Steers a child task; a failure carries the kind and its public message.
    std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerError> steer_task_terminal(
        const TaskTerminalSteerRequest& request) const;

private:
    DaemonState state_;
};

class DaemonTerminalRuntimeHost {
public:
    explicit DaemonTerminalRuntimeHost(const DaemonState& state) : state_(state) {}
    // One more sender on the terminal data server; none once the daemon
    // state is gone, or while the server is closed or not started.
    std::shared_ptr<terminal_data::TerminalDataServer> terminal_data_server_sender() const;

private:
    std::weak_ptr<DaemonRuntimeState> state_;
};

}  // namespace dovrel::daemon
