#include "core/daemon/task_terminal_requests.hpp"

#include "base/record.hpp"
#include "core/daemon/task_terminal_steer.hpp"

#include <algorithm>
#include <array>

namespace dovrel::daemon {

namespace {

constexpr int operation_failure_code = -32001;
constexpr int not_implemented_code = -32004;
constexpr int method_not_found_code = -32601;

constexpr std::array<std::string_view, 9> task_terminal_methods = {
    "terminal.taskTerminal.restorePresentationReady", "terminal.taskTerminal.setInputDraftState",
    "terminal.taskTerminal.start", "terminal.taskTerminal.submitPrompt", "terminal.taskTerminal.steer",
    "terminal.taskTerminal.sendTerminalInput", "terminal.taskTerminal.resize", "terminal.taskTerminal.terminate",
    "terminal.taskTerminal.kill"};

struct TaskTerminalSteerPayload {
    std::string taskId;
    std::optional<json::value> workspaceId;  // accepted, not consulted
    std::optional<std::string> expectedTerminalSessionId;
    std::string prompt;
    std::optional<std::string> idempotencyKey;
};
DOVREL_RECORD(TaskTerminalSteerPayload, (taskId, workspaceId, expectedTerminalSessionId, prompt, idempotencyKey),
              .closed = false, .positional = true)

transport::JsonRpcResponse steer_failure(json::value id, const TaskTerminalSteerError& error) {
    auto response = transport::jsonrpc_error_response(std::move(id), operation_failure_code, std::string(error.message()));
    std::get<transport::JsonRpcError>(response.body).data = json::value(error.details());
    return response;
}

// The request's `taskId` when it has one, for a refusal of its payload.
std::string task_id_of(const json::value* params) {
    if (!params) return {};
    if (const auto* t = json::find(*params, "taskId"); t && t->is_string()) return std::string(t->get_string());
    if (params->is_array() && !params->get_array().empty() && params->get_array()[0].is_string()) {
        return std::string(params->get_array()[0].get_string());
    }
    return {};
}

transport::JsonRpcResponse steer(const DaemonState& state, json::value id, const json::value* params) {
    std::expected<TaskTerminalSteerPayload, record::DecodeError> payload =
        std::unexpected(record::DecodeError{});
    if (params && (params->is_object() || params->is_array())) {
        payload = record::from_json<TaskTerminalSteerPayload>(*params);
    }
    if (!payload) {
        return steer_failure(std::move(id), TaskTerminalSteerError{task_id_of(params), "unknown",
                                                                   TaskTerminalSteerErrorKind::invalid_prompt});
    }
    TaskTerminalSteerRequest request{payload->taskId, payload->prompt, payload->expectedTerminalSessionId,
                                     payload->idempotencyKey};
    auto steered = steer_agent_task_terminal(state, request);
    if (!steered) return steer_failure(std::move(id), steered.error());
    return transport::jsonrpc_result_response(std::move(id), json::value(steered->to_json()));
}

}  // namespace

RpcRequestHandler make_task_terminal_request_handler() {
    return [](const DaemonState& state, const DomainRouting&, const RpcConnection&,
              RequestContext& context) -> transport::JsonRpcResponse {
        json::value id = nullptr;
        std::string method;
        const json::value* params = nullptr;
        if (const auto* request = context.request.if_object()) {
            if (const auto* v = json::find(*request, "id")) id = *v;
            if (const auto* m = json::find(*request, "method"); m && m->is_string()) method = std::string(m->get_string());
            params = json::find(*request, "params");
            if (params && params->is_null()) params = nullptr;
        }
        if (method == "terminal.taskTerminal.steer") return steer(state, std::move(id), params);
        if (std::find(task_terminal_methods.begin(), task_terminal_methods.end(), method) != task_terminal_methods.end()) {
            return transport::jsonrpc_error_response(std::move(id), not_implemented_code,
                                                     "Method not implemented yet: " + method);
        }
        return transport::jsonrpc_error_response(std::move(id), method_not_found_code, "Method not found: " + method);
    };
}

}  // namespace dovrel::daemon
