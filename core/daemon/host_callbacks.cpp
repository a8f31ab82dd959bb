#include "core/daemon/host_callbacks.hpp"

#include <mutex>

namespace dovrel::daemon {

namespace {
std::mutex start_mutex;
TaskTerminalStartOperation installed_start;
}  // namespace

void install_task_terminal_start(TaskTerminalStartOperation start) {
    std::lock_guard lock(start_mutex);
    installed_start = std::move(start);
}

std::optional<std::string> DaemonTaskDelegationHost::ensure_child_task_terminal(const std::string& task_id,
                                                                               const std::string& workspace_id) const {
    TaskTerminalStartOperation start;
    {
        std::lock_guard lock(start_mutex);
        start = installed_start;
    }
    if (!start) return std::nullopt;
    TaskTerminalStartRequest request;
    request.task_id = task_id;
    request.workspace_id = workspace_id;
    request.cols = child_task_terminal_cols;
    request.rows = child_task_terminal_rows;
    request.internal = true;
    request.replace_existing = false;
    auto started = start(state_, request);
    if (!started) return std::nullopt;
    return std::move(*started);
}

std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerError> DaemonTaskDelegationHost::steer_task_terminal(
    const TaskTerminalSteerRequest& request) const {
    return steer_agent_task_terminal(state_, request);
}

std::shared_ptr<terminal_data::TerminalDataServer> DaemonTerminalRuntimeHost::terminal_data_server_sender() const {
    auto state = state_.lock();
    if (!state) return nullptr;
    return state->terminal_data_server();
}

}  // namespace dovrel::daemon
