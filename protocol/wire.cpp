#include "protocol/wire.hpp"

#include "base/uuid.hpp"

#include <charconv>

namespace dovrel::protocol {

std::expected<CoreRequestId, std::string> validate_core_request_id(std::string_view text) {
    auto id = uuid::Uuid::parse(text);
    if (!id || id->version() != 7 || id->variant_nibble() < 0x8 || id->variant_nibble() > 0xB ||
        id->to_string() != text) {
        return std::unexpected(std::string(core_request_id_message));
    }
    return CoreRequestId{std::string(text)};
}

std::expected<std::uint64_t, std::string> parse_canonical_decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::unexpected(std::string(canonical_decimal_message));
    }
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(std::string(canonical_decimal_message));
    }
    std::uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        return std::unexpected(std::string(decimal_overflow_message));
    }
    return v;
}

namespace {

template <class T>
json::value root_of(record::SchemaGenerator& gen) {
    return record::root_schema<T>(gen);
}

template <class T>
PublishedType published() {
    return PublishedType{record::Codec<T>::name, &root_of<T>};
}

}  // namespace

const std::vector<PublishedType>& wire_types() {
    static const std::vector<PublishedType> types = {
        published<JsonRpcVersion>(),
        published<CoreRequestId>(),
        published<CoreHelloMethod>(),
        published<CoreAuthenticateMethod>(),
        published<CorePingMethod>(),
        published<CoreCapabilitiesMethod>(),
        published<CoreInvokeMethod>(),
        published<CoreSubscribeMethod>(),
        published<CoreUnsubscribeMethod>(),
        published<CoreCancelMethod>(),
        published<CoreConfirmMethod>(),
        published<CoreEventMethod>(),
        published<CoreCapabilitiesChangedMethod>(),
        published<CoreRequestMeta>(),
        published<CoreHelloParams>(),
        published<CoreHelloResult>(),
        published<CoreAuthenticateParams>(),
        published<CoreAuthenticateResult>(),
        published<CorePingParams>(),
        published<CorePingResult>(),
        published<CoreCapabilitiesParams>(),
        published<CoreCapabilitiesResult>(),
        published<CoreInvokeParams>(),
        published<CoreCancelParams>(),
        published<CoreCancelResult>(),
        published<CoreSubscribeParams>(),
        published<CoreSubscribeResult>(),
        published<CoreUnsubscribeParams>(),
        published<CoreUnsubscribeResult>(),
        published<CoreConfirmParams>(),
        published<CoreConfirmResult>(),
        published<CoreConfirmDecision>(),
        published<CoreCursor>(),
        published<CoreEventEnvelope>(),
        published<CoreCapabilitiesChangedParams>(),
        published<CoreConnectionState>(),
        published<CoreHelloRequest>(),
        published<CoreAuthenticateRequest>(),
        published<CorePingRequest>(),
        published<CoreCapabilitiesRequest>(),
        published<CoreInvokeRequest>(),
        published<CoreSubscribeRequest>(),
        published<CoreUnsubscribeRequest>(),
        published<CoreCancelRequest>(),
        published<CoreConfirmRequest>(),
        published<CoreRequestEnvelope>(),
        published<CoreEventNotification>(),
        published<CoreCapabilitiesChangedNotification>(),
        published<CoreNotificationEnvelope>(),
        published<CoreResponseMeta>(),
        published<CoreSuccessResult>(),
        published<CoreSuccessEnvelope>(),
        published<CoreFailureEnvelope>(),
        published<CoreResponseEnvelope>(),
    };
    return types;
}

const std::vector<PublishedType>& error_types() {
    static const std::vector<PublishedType> types = {
        published<CoreErrorCode>(),
        published<CoreOutcome>(),
        published<CoreFailurePhase>(),
        published<CoreErrorData>(),
        published<CoreJsonRpcError>(),
    };
    return types;
}

}  // namespace dovrel::protocol

namespace dovrel::record {

void Codec<protocol::CoreRequestId>::encode(const protocol::CoreRequestId& v, json::value& out) {
    out = boost::json::string_view(v.value.data(), v.value.size());
}

bool Codec<protocol::CoreRequestId>::decode(const json::value& in, protocol::CoreRequestId& out, DecodeError& err) {
    const auto* s = in.if_string();
    if (!s) {
        err = invalid_type(in, "a string");
        return false;
    }
    auto id = protocol::validate_core_request_id(std::string_view(s->data(), s->size()));
    if (!id) {
        err = DecodeError{id.error()};
        return false;
    }
    out = std::move(*id);
    return true;
}

json::value Codec<protocol::CoreRequestId>::definition(SchemaGenerator&) {
    return json::object{{"type", "string"}, {"pattern", protocol::core_request_id_pattern}};
}

void Codec<protocol::CanonicalDecimal>::encode(const protocol::CanonicalDecimal& v, json::value& out) {
    out = std::to_string(v.value);
}

bool Codec<protocol::CanonicalDecimal>::decode(const json::value& in, protocol::CanonicalDecimal& out,
                                               DecodeError& err) {
    const auto* s = in.if_string();
    if (!s) {
        err = invalid_type(in, "a string");
        return false;
    }
    auto v = protocol::parse_canonical_decimal(std::string_view(s->data(), s->size()));
    if (!v) {
        err = DecodeError{v.error()};
        return false;
    }
    out.value = *v;
    return true;
}

json::value Codec<protocol::CanonicalDecimal>::schema(SchemaGenerator&) {
    return json::object{{"type", "string"}, {"pattern", protocol::canonical_decimal_pattern}};
}

}  // namespace dovrel::record
