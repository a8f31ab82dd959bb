#pragma once
// The `task-terminal` handler of the terminal endpoint: the
// "terminal.taskTerminal." methods. It serves the steer of a running turn;
// the other methods of the family answer -32004 until the task terminal
// service serves them, and any other method -32601.
//
//   {"method":"terminal.taskTerminal.steer","params":{"taskId":"t1","prompt":"also add tests"}}
//   -> the steer's admission, or -32001 "Task terminal is not active" with
//      data {"steerErrorCode":"task_not_active","taskId":"t1","provider":"codex","retryable":false}

#include "core/daemon/router.hpp"

namespace dovrel::daemon {

RpcRequestHandler make_task_terminal_request_handler();

}  // namespace dovrel::daemon
