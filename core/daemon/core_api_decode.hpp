#pragma once
// Core API requests and answers at the edge of a session: the strict decoding
// of a request into one of the nine request kinds, and the answers the
// adapter gives (success with its trace id, failure with its `CoreErrorData`,
// or the bare "invalid request" with a null id when the request's id cannot
// be used).

#include "base/json.hpp"
#include "core/daemon/transport.hpp"
#include "protocol/error.hpp"
#include "protocol/wire.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dovrel::daemon {

// The one message of every request that does not decode, whatever broke.
inline constexpr std::string_view core_envelope_mismatch_message =
    "data did not match any variant of untagged enum CoreRequestEnvelope";

// Decodes one request value into exactly one of the nine request kinds:
// an object of exactly `jsonrpc` ("2.0"), `id` (a canonical lower-case
// UUIDv7), `method` and the method's `params`, with no member outside any
// record (a `fromCursor` included) and canonical decimal cursor numbers.
std::expected<protocol::CoreRequestEnvelope, std::string> decode_core_request_envelope(const json::value& request);

// The request id of a decoded request.
const std::string& core_request_id(const protocol::CoreRequestEnvelope& request);

// "trace-" followed by the request id.
std::string core_trace_id(std::string_view request_id);

// ------------------------------------------------------------ answers

struct CoreSuccessAnswer {
    std::string request_id;
    json::value value;
};

struct CoreErrorAnswer {
    std::optional<std::string> request_id;  // none: written as null
    std::int64_t code = 0;
    std::string message;
    std::optional<protocol::CoreErrorData> data;  // none: no `data` member
};

using CoreResponse = std::variant<CoreSuccessAnswer, CoreErrorAnswer>;

CoreResponse core_success(std::string request_id, json::value value);
// A failure answered with a usable id: -32000, the failure's message, and
// its `CoreErrorData` carrying the id and trace id.
CoreResponse core_failure(std::string request_id, const protocol::CoreFailure& failure);

// An error answer, refused when a present id breaks the request id rule or a
// null id comes with a code other than -32600 or -32700.
std::expected<CoreErrorAnswer, std::string> core_jsonrpc_error_response(std::optional<std::string> request_id,
                                                                        std::int64_t code, std::string message,
                                                                        std::optional<protocol::CoreErrorData> data);

// The answer to a request that failed before or during decoding: with its
// `id` when that is text passing the request id rule, else the bare
// {"code":-32600,"message":"invalid request"} with a null id.
CoreResponse raw_request_failure_response(const json::value& raw_request, const protocol::CoreFailure& failure);

// The response as the connection writes it.
transport::JsonRpcResponse core_response_to_transport(CoreResponse response);
// The response as one JSON-RPC message value (for the mobile gateway).
json::value core_response_to_json(const CoreResponse& response);

bool is_success(const CoreResponse& response);

}  // namespace dovrel::daemon
