#pragma once
// The `taskCreationRuntime` backend domain's task entry and source-control
// commands: `prepareTaskEntry` answers a task's checkout target (TaskEntry),
// `acquireTaskSourceControl` and `releaseTaskSourceControl` take and drop an
// owner's hold on a task's source control. Arguments are closed records
// ("invalid taskCreationRuntime.<command> args: <decoder error>"); other
// names fail with "unknown taskCreationRuntime command: <name>".

#include "core/daemon/domain_command.hpp"
#include "core/daemon/domain_registry.hpp"

#include <memory>
#include <string>

namespace dovrel::domains::task_creation_runtime {

inline constexpr std::string_view unknown_command_prefix = "unknown taskCreationRuntime command: ";

daemon::CommandReply handle_task_creation_command(std::string command, std::string args_text);
std::shared_ptr<daemon::DomainHandler> make_task_creation_domain_handler();

}  // namespace dovrel::domains::task_creation_runtime
