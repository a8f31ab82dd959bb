#include "core/daemon/core_api_decode.hpp"

#include "base/record.hpp"

namespace dovrel::daemon {
namespace {

// A `fromCursor` is read closed, although the published cursor schema is
// open: only its three members may be present.
bool cursor_members_closed(const json::value& request) {
    const auto* params = json::find(request, "params");
    const auto* cursor = params ? json::find(*params, "fromCursor") : nullptr;
    if (!cursor || !cursor->is_object()) return true;
    for (const auto& kv : cursor->get_object()) {
        if (kv.key() != "streamId" && kv.key() != "epoch" && kv.key() != "sequence") return false;
    }
    return true;
}

}  // namespace

std::expected<protocol::CoreRequestEnvelope, std::string> decode_core_request_envelope(const json::value& request) {
    auto decoded = record::from_json<protocol::CoreRequestEnvelope>(request);
    if (!decoded) return std::unexpected(std::string(core_envelope_mismatch_message));
    if (std::holds_alternative<protocol::CoreSubscribeRequest>(decoded->value) && !cursor_members_closed(request)) {
        return std::unexpected(std::string(core_envelope_mismatch_message));
    }
    return std::move(*decoded);
}

const std::string& core_request_id(const protocol::CoreRequestEnvelope& request) {
    return std::visit([](const auto& r) -> const std::string& { return r.id.value; }, request.value);
}

std::string core_trace_id(std::string_view request_id) { return "trace-" + std::string(request_id); }

CoreResponse core_success(std::string request_id, json::value value) {
    return CoreSuccessAnswer{std::move(request_id), std::move(value)};
}

CoreResponse core_failure(std::string request_id, const protocol::CoreFailure& failure) {
    auto trace = core_trace_id(request_id);
    return CoreErrorAnswer{
        .request_id = request_id,
        .code = protocol::core_failure_jsonrpc_code,
        .message = failure.message,
        .data = protocol::to_error_data(failure, request_id, std::move(trace)),
    };
}

std::expected<CoreErrorAnswer, std::string> core_jsonrpc_error_response(std::optional<std::string> request_id,
                                                                        std::int64_t code, std::string message,
                                                                        std::optional<protocol::CoreErrorData> data) {
    if (request_id) {
        if (auto valid = protocol::validate_core_request_id(*request_id); !valid) return std::unexpected(valid.error());
    } else if (code != protocol::jsonrpc_invalid_request_code && code != protocol::jsonrpc_parse_error_code) {
        return std::unexpected(std::string("a null id is only answered with -32600 or -32700"));
    }
    return CoreErrorAnswer{std::move(request_id), code, std::move(message), std::move(data)};
}

CoreResponse raw_request_failure_response(const json::value& raw_request, const protocol::CoreFailure& failure) {
    const auto* id = json::find(raw_request, "id");
    if (id && id->is_string()) {
        std::string_view candidate(id->get_string());
        if (protocol::validate_core_request_id(candidate)) return core_failure(std::string(candidate), failure);
    }
    return CoreErrorAnswer{
        .request_id = std::nullopt,
        .code = protocol::jsonrpc_invalid_request_code,
        .message = std::string(protocol::invalid_request_message),
        .data = std::nullopt,
    };
}

namespace {

json::value success_result(const CoreSuccessAnswer& s) {
    json::object result;
    result["value"] = s.value;
    result["meta"] = json::object{{"traceId", json::text_value(core_trace_id(s.request_id))}};
    return result;
}

json::value id_value(const std::optional<std::string>& id) { return id ? json::text_value(*id) : json::value(nullptr); }

}  // namespace

transport::JsonRpcResponse core_response_to_transport(CoreResponse response) {
    if (auto* s = std::get_if<CoreSuccessAnswer>(&response)) {
        return transport::jsonrpc_result_response(json::text_value(s->request_id), success_result(*s));
    }
    auto& e = std::get<CoreErrorAnswer>(response);
    transport::JsonRpcResponse out;
    out.id = id_value(e.request_id);
    transport::JsonRpcError error;
    error.code = static_cast<std::int32_t>(e.code);
    error.message = std::move(e.message);
    if (e.data) error.data = record::to_json(*e.data);
    out.body = std::move(error);
    return out;
}

json::value core_response_to_json(const CoreResponse& response) {
    json::object out;
    out["jsonrpc"] = "2.0";
    if (const auto* s = std::get_if<CoreSuccessAnswer>(&response)) {
        out["id"] = json::text_value(s->request_id);
        out["result"] = success_result(*s);
        return out;
    }
    const auto& e = std::get<CoreErrorAnswer>(response);
    out["id"] = id_value(e.request_id);
    json::object error{{"code", e.code}, {"message", json::text_value(e.message)}};
    if (e.data) error["data"] = record::to_json(*e.data);
    out["error"] = std::move(error);
    return out;
}

bool is_success(const CoreResponse& response) { return std::holds_alternative<CoreSuccessAnswer>(response); }

}  // namespace dovrel::daemon
