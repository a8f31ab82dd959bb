#pragma once
// The Core API's wire records: request envelopes and params of every method,
// results, the success and failure envelopes, the two notifications, the
// request id, the event cursor and the small enumerations.

#include "base/record.hpp"
#include "protocol/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::protocol {

// ------------------------------------------------------------ scalars

enum class JsonRpcVersion { v2_0 };
DOVREL_TEXT_ENUM(JsonRpcVersion, "2.0")

// A request id: a canonical lower-case UUID of version 7.
struct CoreRequestId {
    std::string value;
    friend bool operator==(const CoreRequestId&, const CoreRequestId&) = default;
};

inline constexpr std::string_view core_request_id_pattern =
    "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";
inline constexpr std::string_view core_request_id_message = "request id must be a canonical lowercase UUIDv7";

// The request id rule: lower-case hyphenated text of a UUID whose version is
// 7 and whose variant nibble is 8, 9, a or b (as the published pattern says).
std::expected<CoreRequestId, std::string> validate_core_request_id(std::string_view text);

// A canonical unsigned decimal: digits only, no leading zero unless the
// number is 0, within 64 bits.
inline constexpr std::string_view canonical_decimal_pattern = "^(0|[1-9][0-9]*)$";
inline constexpr std::string_view canonical_decimal_message = "expected a canonical unsigned decimal string";
inline constexpr std::string_view decimal_overflow_message = "number too large to fit in target type";
std::expected<std::uint64_t, std::string> parse_canonical_decimal(std::string_view text);

// An unsigned 64-bit number carried as canonical decimal text.
struct CanonicalDecimal {
    std::uint64_t value = 0;
    friend bool operator==(const CanonicalDecimal&, const CanonicalDecimal&) = default;
};

enum class CoreConfirmDecision { approve, deny };
DOVREL_TEXT_ENUM(CoreConfirmDecision, "approve", "deny")

// The states of a client's Core API connection, published for clients.
enum class CoreConnectionState {
    disconnected,
    connecting,
    negotiating,
    authenticating,
    resyncing,
    ready,
    update_required,
    revoked,
};
DOVREL_TEXT_ENUM(CoreConnectionState, "disconnected", "connecting", "negotiating", "authenticating", "resyncing",
                 "ready", "update_required", "revoked")

// ------------------------------------------------------------ method constants

enum class CoreHelloMethod { value };
DOVREL_TEXT_ENUM(CoreHelloMethod, "core.hello")
enum class CoreAuthenticateMethod { value };
DOVREL_TEXT_ENUM(CoreAuthenticateMethod, "core.authenticate")
enum class CorePingMethod { value };
DOVREL_TEXT_ENUM(CorePingMethod, "core.ping")
enum class CoreCapabilitiesMethod { value };
DOVREL_TEXT_ENUM(CoreCapabilitiesMethod, "core.capabilities")
enum class CoreInvokeMethod { value };
DOVREL_TEXT_ENUM(CoreInvokeMethod, "core.invoke")
enum class CoreSubscribeMethod { value };
DOVREL_TEXT_ENUM(CoreSubscribeMethod, "core.subscribe")
enum class CoreUnsubscribeMethod { value };
DOVREL_TEXT_ENUM(CoreUnsubscribeMethod, "core.unsubscribe")
enum class CoreCancelMethod { value };
DOVREL_TEXT_ENUM(CoreCancelMethod, "core.cancel")
enum class CoreConfirmMethod { value };
DOVREL_TEXT_ENUM(CoreConfirmMethod, "core.confirm")
enum class CoreEventMethod { value };
DOVREL_TEXT_ENUM(CoreEventMethod, "core.event")
enum class CoreCapabilitiesChangedMethod { value };
DOVREL_TEXT_ENUM(CoreCapabilitiesChangedMethod, "core.capabilitiesChanged")

// ------------------------------------------------------------ small records

// A position in an event stream. The one open record: its schema has no
// `additionalProperties`.
struct CoreCursor {
    std::string streamId;
    CanonicalDecimal epoch;
    CanonicalDecimal sequence;
    friend bool operator==(const CoreCursor&, const CoreCursor&) = default;
};
DOVREL_RECORD(CoreCursor, (streamId, epoch, sequence), .closed = false)

struct CoreRequestMeta {
    std::optional<std::uint64_t> timeoutMs;
    std::optional<std::string> idempotencyKey;
    std::optional<std::string> traceparent;
};
DOVREL_RECORD(CoreRequestMeta, (timeoutMs, idempotencyKey, traceparent))

// ------------------------------------------------------------ params

struct CoreHelloParams {
    std::string protocolVersion;
    std::string schemaHash;
    std::string clientApplicationVersion;
    std::string clientBuildVersion;
    record::TextSet transportFeatures;
};
DOVREL_RECORD(CoreHelloParams, (protocolVersion, schemaHash, clientApplicationVersion, clientBuildVersion, transportFeatures))

struct CoreAuthenticateLocalProcess {
    static constexpr std::string_view tag_value = "localProcess";
    std::string credential;
};
DOVREL_RECORD(CoreAuthenticateLocalProcess, (credential), .named = false)

struct CoreAuthenticatePair {
    static constexpr std::string_view tag_value = "pair";
    std::string pairingToken;
    std::string deviceName;
};
DOVREL_RECORD(CoreAuthenticatePair, (pairingToken, deviceName), .named = false)

struct CoreAuthenticateResume {
    static constexpr std::string_view tag_value = "resume";
    std::string deviceId;
    std::string credential;
};
DOVREL_RECORD(CoreAuthenticateResume, (deviceId, credential), .named = false)

// One of three shapes, told apart by the member `mode`.
struct CoreAuthenticateParams {
    static constexpr std::string_view schema_name = "CoreAuthenticateParams";
    static constexpr record::UnionKind kind = record::UnionKind::one_of;
    static constexpr std::string_view tag_field = "mode";
    std::variant<CoreAuthenticateLocalProcess, CoreAuthenticatePair, CoreAuthenticateResume> value;
};

struct CorePingParams {
    std::string nonce;
};
DOVREL_RECORD(CorePingParams, (nonce))

struct CoreCapabilitiesParams {};
DOVREL_RECORD(CoreCapabilitiesParams, ())

struct CoreInvokeParams {
    std::string command;
    json::value input;
    record::Defaulted<CoreRequestMeta> meta;
};
DOVREL_RECORD(CoreInvokeParams, (command, input, meta))

struct CoreSubscribeParams {
    std::string event;
    json::value selector;
    std::optional<CoreCursor> fromCursor;
};
DOVREL_RECORD(CoreSubscribeParams, (event, selector, fromCursor))

struct CoreUnsubscribeParams {
    std::string subscriptionId;
};
DOVREL_RECORD(CoreUnsubscribeParams, (subscriptionId))

struct CoreCancelParams {
    CoreRequestId requestId;
};
DOVREL_RECORD(CoreCancelParams, (requestId))

struct CoreConfirmParams {
    std::string challengeId;
    CoreConfirmDecision decision{};
};
DOVREL_RECORD(CoreConfirmParams, (challengeId, decision))

// ------------------------------------------------------------ results

struct CoreHelloResult {
    std::string protocolVersion;
    std::string schemaHash;
    record::TextSet transportFeatures;
};
DOVREL_RECORD(CoreHelloResult, (protocolVersion, schemaHash, transportFeatures))

struct CoreAuthenticateResult {
    std::string sessionId;
    std::optional<std::string> deviceId;
    std::uint64_t expiresAtMs = 0;
    std::uint64_t revocationEpoch = 0;
    std::string policyRevision;
};
DOVREL_RECORD(CoreAuthenticateResult, (sessionId, deviceId, expiresAtMs, revocationEpoch, policyRevision))

struct CorePingResult {
    std::string nonce;
    std::uint64_t serverTimeMs = 0;
};
DOVREL_RECORD(CorePingResult, (nonce, serverTimeMs))

struct CoreCapabilitiesResult {
    std::string policyRevision;
    record::TextSet capabilityIds;
    record::TextSet commandIds;
    record::TextSet eventIds;
};
DOVREL_RECORD(CoreCapabilitiesResult, (policyRevision, capabilityIds, commandIds, eventIds))

struct CoreCancelResult {
    bool accepted = false;
    CoreRequestId requestId;
};
DOVREL_RECORD(CoreCancelResult, (accepted, requestId))

struct CoreSubscribeResult {
    std::string subscriptionId;
    std::optional<CoreCursor> acceptedCursor;
};
DOVREL_RECORD(CoreSubscribeResult, (subscriptionId, acceptedCursor))

struct CoreUnsubscribeResult {
    bool removed = false;
};
DOVREL_RECORD(CoreUnsubscribeResult, (removed))

struct CoreConfirmResult {
    std::optional<std::string> approvalGrant;
    std::optional<std::uint64_t> expiresAtMs;
};
DOVREL_RECORD(CoreConfirmResult, (approvalGrant, expiresAtMs))

// ------------------------------------------------------------ requests

#define DOVREL_CORE_REQUEST(Name, Method, Params) \
    struct Name {                                 \
        JsonRpcVersion jsonrpc{};                 \
        CoreRequestId id;                         \
        Method method{};                          \
        Params params;                            \
    };                                            \
    DOVREL_RECORD(Name, (jsonrpc, id, method, params))

DOVREL_CORE_REQUEST(CoreHelloRequest, CoreHelloMethod, CoreHelloParams)
DOVREL_CORE_REQUEST(CoreAuthenticateRequest, CoreAuthenticateMethod, CoreAuthenticateParams)
DOVREL_CORE_REQUEST(CorePingRequest, CorePingMethod, CorePingParams)
DOVREL_CORE_REQUEST(CoreCapabilitiesRequest, CoreCapabilitiesMethod, CoreCapabilitiesParams)
DOVREL_CORE_REQUEST(CoreInvokeRequest, CoreInvokeMethod, CoreInvokeParams)
DOVREL_CORE_REQUEST(CoreSubscribeRequest, CoreSubscribeMethod, CoreSubscribeParams)
DOVREL_CORE_REQUEST(CoreUnsubscribeRequest, CoreUnsubscribeMethod, CoreUnsubscribeParams)
DOVREL_CORE_REQUEST(CoreCancelRequest, CoreCancelMethod, CoreCancelParams)
DOVREL_CORE_REQUEST(CoreConfirmRequest, CoreConfirmMethod, CoreConfirmParams)

#undef DOVREL_CORE_REQUEST

// Any of the nine requests, tried in the order above.
struct CoreRequestEnvelope {
    static constexpr std::string_view schema_name = "CoreRequestEnvelope";
    static constexpr record::UnionKind kind = record::UnionKind::any_of;
    std::variant<CoreHelloRequest, CoreAuthenticateRequest, CorePingRequest, CoreCapabilitiesRequest, CoreInvokeRequest,
                 CoreSubscribeRequest, CoreUnsubscribeRequest, CoreCancelRequest, CoreConfirmRequest>
        value;
};

// ------------------------------------------------------------ responses

struct CoreResponseMeta {
    std::string traceId;
};
DOVREL_RECORD(CoreResponseMeta, (traceId))

struct CoreSuccessResult {
    json::value value;
    CoreResponseMeta meta;
};
DOVREL_RECORD(CoreSuccessResult, (value, meta))

struct CoreSuccessEnvelope {
    JsonRpcVersion jsonrpc{};
    CoreRequestId id;
    CoreSuccessResult result;
};
DOVREL_RECORD(CoreSuccessEnvelope, (jsonrpc, id, result))

struct CoreFailureEnvelope {
    JsonRpcVersion jsonrpc{};
    std::optional<CoreRequestId> id;
    CoreJsonRpcError error;
};
DOVREL_RECORD(CoreFailureEnvelope, (jsonrpc, id, error))

struct CoreResponseEnvelope {
    static constexpr std::string_view schema_name = "CoreResponseEnvelope";
    static constexpr record::UnionKind kind = record::UnionKind::one_of;
    std::variant<CoreSuccessEnvelope, CoreFailureEnvelope> value;
};

// ------------------------------------------------------------ notifications

struct CoreEventEnvelope {
    std::string eventId;
    std::string subscriptionId;
    std::string event;
    CoreCursor cursor;
    std::uint64_t occurredAtMs = 0;
    json::value resourceScope;
    std::string traceId;
    json::value payload;
};
DOVREL_RECORD(CoreEventEnvelope, (eventId, subscriptionId, event, cursor, occurredAtMs, resourceScope, traceId, payload))

struct CoreEventNotification {
    JsonRpcVersion jsonrpc{};
    CoreEventMethod method{};
    CoreEventEnvelope params;
};
DOVREL_RECORD(CoreEventNotification, (jsonrpc, method, params))

struct CoreCapabilitiesChangedParams {
    std::string policyRevision;
};
DOVREL_RECORD(CoreCapabilitiesChangedParams, (policyRevision))

struct CoreCapabilitiesChangedNotification {
    JsonRpcVersion jsonrpc{};
    CoreCapabilitiesChangedMethod method{};
    CoreCapabilitiesChangedParams params;
};
DOVREL_RECORD(CoreCapabilitiesChangedNotification, (jsonrpc, method, params))

struct CoreNotificationEnvelope {
    static constexpr std::string_view schema_name = "CoreNotificationEnvelope";
    static constexpr record::UnionKind kind = record::UnionKind::any_of;
    std::variant<CoreEventNotification, CoreCapabilitiesChangedNotification> value;
};

// ------------------------------------------------------------ published types

// A published type: its name and the generator of its root schema into a
// fresh definitions collection.
struct PublishedType {
    std::string_view name;
    json::value (*root_schema)(record::SchemaGenerator&);
};

// The 54 wire types, in their published order.
const std::vector<PublishedType>& wire_types();
// The five error types, in their published order.
const std::vector<PublishedType>& error_types();

}  // namespace dovrel::protocol

// Codecs of the two text newtypes.
namespace dovrel::record {

template <>
struct Codec<protocol::CoreRequestId> {
    static constexpr std::string_view name = "CoreRequestId";
    static void encode(const protocol::CoreRequestId& v, json::value& out);
    static bool decode(const json::value& in, protocol::CoreRequestId& out, DecodeError& err);
    static json::value definition(SchemaGenerator&);
    static json::value schema(SchemaGenerator& gen) { return gen.reference(name, &definition); }
};

template <>
struct Codec<protocol::CanonicalDecimal> {
    static void encode(const protocol::CanonicalDecimal& v, json::value& out);
    static bool decode(const json::value& in, protocol::CanonicalDecimal& out, DecodeError& err);
    static json::value schema(SchemaGenerator&);
};

}  // namespace dovrel::record
