#include "protocol/error.hpp"

namespace dovrel::protocol {

CoreFailure known_failure(std::string_view message, CoreErrorCode code, CoreFailurePhase phase, bool retryable) {
    CoreFailure f;
    f.message = std::string(message);
    f.code = code;
    f.failurePhase = phase;
    f.retryable = retryable;
    f.outcome = CoreOutcome::known_failed;
    return f;
}

CoreFailure invalid_request_error(json::value details) {
    CoreFailure f;
    f.message = std::string(invalid_request_message);
    f.code = CoreErrorCode::invalid_request;
    f.details = std::move(details);
    f.retryable = false;
    f.outcome = CoreOutcome::known_failed;
    f.failurePhase = CoreFailurePhase::validation;
    return f;
}

CoreFailure invalid_request_with_message(std::string_view message) {
    return invalid_request_error(json::object{{"message", message}});
}

CoreErrorData to_error_data(const CoreFailure& failure, std::optional<std::string> request_id,
                            std::optional<std::string> trace_id) {
    return CoreErrorData{
        .code = failure.code,
        .details = failure.details,
        .retryable = failure.retryable,
        .retryAfterMs = failure.retryAfterMs,
        .outcome = failure.outcome,
        .failurePhase = failure.failurePhase,
        .requestId = std::move(request_id),
        .traceId = std::move(trace_id),
    };
}

CoreJsonRpcError to_jsonrpc_error(const CoreFailure& failure, std::string request_id, std::string trace_id) {
    return CoreJsonRpcError{
        .code = core_failure_jsonrpc_code,
        .message = failure.message,
        .data = to_error_data(failure, std::move(request_id), std::move(trace_id)),
    };
}

}  // namespace dovrel::protocol
