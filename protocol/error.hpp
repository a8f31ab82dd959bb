#pragma once
// Core API failures: the failure value every check and handler returns, its
// wire form `CoreErrorData`, and the JSON-RPC error it travels in.

#include "base/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::protocol {

enum class CoreErrorCode {
    invalid_request,
    unauthenticated,
    permission_denied,
    not_found,
    conflict,
    confirmation_required,
    timeout,
    cancelled,
    rate_limited,
    unavailable,
    unknown_outcome,
    protocol_mismatch,
    resync_required,
    internal,
};
DOVREL_TEXT_ENUM(CoreErrorCode, "invalid_request", "unauthenticated", "permission_denied", "not_found", "conflict",
                 "confirmation_required", "timeout", "cancelled", "rate_limited", "unavailable", "unknown_outcome",
                 "protocol_mismatch", "resync_required", "internal")

// The stage of request handling at which a failure arose.
enum class CoreFailurePhase { validation, authorization, queue, execution, dependency, response, transport };
DOVREL_TEXT_ENUM(CoreFailurePhase, "validation", "authorization", "queue", "execution", "dependency", "response",
                 "transport")

// What is known about the request's effect.
enum class CoreOutcome { known_failed, known_succeeded, unknown };
DOVREL_TEXT_ENUM(CoreOutcome, "known_failed", "known_succeeded", "unknown")

struct CoreErrorData {
    CoreErrorCode code{};
    json::value details;
    bool retryable = false;
    std::optional<std::uint64_t> retryAfterMs;
    CoreOutcome outcome{};
    CoreFailurePhase failurePhase{};
    std::optional<std::string> requestId;
    std::optional<std::string> traceId;
};
DOVREL_RECORD(CoreErrorData, (code, details, retryable, retryAfterMs, outcome, failurePhase, requestId, traceId))

struct CoreJsonRpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<CoreErrorData> data;
};
DOVREL_RECORD(CoreJsonRpcError, (code, message, data))

// JSON-RPC error code of every Core API failure answered with a usable id.
inline constexpr std::int64_t core_failure_jsonrpc_code = -32000;
// The only codes a response with a null id may carry.
inline constexpr std::int64_t jsonrpc_invalid_request_code = -32600;
inline constexpr std::int64_t jsonrpc_parse_error_code = -32700;

inline constexpr std::string_view invalid_request_message = "invalid request";

// The failure value as handlers and checks return it; the response builder
// adds the request id and trace id.
struct CoreFailure {
    std::string message;
    CoreErrorCode code = CoreErrorCode::internal;
    json::value details = json::object();
    bool retryable = false;
    std::optional<std::uint64_t> retryAfterMs;
    CoreOutcome outcome = CoreOutcome::known_failed;
    CoreFailurePhase failurePhase = CoreFailurePhase::execution;
};

// A failure known to have had no effect.
CoreFailure known_failure(std::string_view message, CoreErrorCode code, CoreFailurePhase phase, bool retryable = false);

// "invalid request", invalid_request, validation, known_failed, not
// retryable; `details` is the caller's (an object whose `message` member is
// the decoder's or check's message).
CoreFailure invalid_request_error(json::value details);

// The same with details {"message": message}.
CoreFailure invalid_request_with_message(std::string_view message);

CoreErrorData to_error_data(const CoreFailure& failure, std::optional<std::string> request_id,
                            std::optional<std::string> trace_id);

// The JSON-RPC error of a failure answered for a request whose id is usable.
CoreJsonRpcError to_jsonrpc_error(const CoreFailure& failure, std::string request_id, std::string trace_id);

}  // namespace dovrel::protocol
