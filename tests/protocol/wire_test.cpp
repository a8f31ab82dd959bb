#include "protocol/error.hpp"
#include "protocol/wire.hpp"

#include "tests/support/cases.hpp"
#include "tests/support/schema_check.hpp"

#include <gtest/gtest.h>

#include <set>

namespace dovrel::protocol {
namespace {

using dovrel::testing::SchemaCheck;
using record::from_json;
using testing::for_each_case;

json::value parse(std::string_view text) { return *json::read(text); }

constexpr std::string_view v7_id = "0190a6f2-3b4c-7d8e-9f01-23456789abcd";

template <class T>
bool decodes(std::string_view text) {
    return from_json<T>(parse(text)).has_value();
}

template <class T>
bool schema_accepts(std::string_view text) {
    return SchemaCheck(record::root_schema<T>()).accepts(parse(text));
}

struct RecordCase {
    std::string_view name;
    bool (*decoder)(std::string_view);
    bool (*schema)(std::string_view);
    std::string text;
    bool decoder_accepts;
    bool schema_accepts;
};

#define BOTH(T) &decodes<T>, &schema_accepts<T>

TEST(CoreWire, RecordsAcceptWhatTheirSchemasAccept) {
    const std::string id = std::string(v7_id);
    for_each_case<RecordCase>(
        {
            {"capabilities params empty", BOTH(CoreCapabilitiesParams), "{}", true, true},
            {"capabilities params with a member", BOTH(CoreCapabilitiesParams), R"({"x":1})", false, false},
            {"invoke without meta", BOTH(CoreInvokeParams), R"({"command":"a.b","input":null})", true, true},
            {"invoke with partial meta", BOTH(CoreInvokeParams), R"({"command":"a","input":[1],"meta":{"timeoutMs":5}})", true, true},
            {"invoke without input", BOTH(CoreInvokeParams), R"({"command":"a"})", false, false},
            {"cursor with an extra member", BOTH(CoreCursor), R"({"streamId":"s","epoch":"0","sequence":"12","x":1})", true, true},
            {"cursor epoch with leading zero", BOTH(CoreCursor), R"({"streamId":"s","epoch":"01","sequence":"1"})", false, false},
            {"cursor sequence as number", BOTH(CoreCursor), R"({"streamId":"s","epoch":"1","sequence":1})", false, false},
            {"cursor at the 64-bit limit", BOTH(CoreCursor), R"({"streamId":"s","epoch":"1","sequence":"18446744073709551615"})", true, true},
            {"cancel with lower-case v7 id", BOTH(CoreCancelParams), R"({"requestId":")" + id + R"("})", true, true},
            {"cancel with upper-case id", BOTH(CoreCancelParams), R"({"requestId":"0190A6F2-3B4C-7D8E-9F01-23456789ABCD"})", false, false},
            {"cancel with v4 id", BOTH(CoreCancelParams), R"({"requestId":"0190a6f2-3b4c-4d8e-9f01-23456789abcd"})", false, false},
            {"cancel with wrong variant", BOTH(CoreCancelParams), R"({"requestId":"0190a6f2-3b4c-7d8e-cf01-23456789abcd"})", false, false},
            {"authenticate local", BOTH(CoreAuthenticateParams), R"({"mode":"localProcess","credential":"c"})", true, true},
            {"authenticate pair", BOTH(CoreAuthenticateParams), R"({"mode":"pair","pairingToken":"t","deviceName":"d"})", true, true},
            {"authenticate pair with credential", BOTH(CoreAuthenticateParams),
             R"({"mode":"pair","pairingToken":"t","deviceName":"d","credential":"c"})", false, false},
            {"authenticate unknown mode", BOTH(CoreAuthenticateParams), R"({"mode":"token","credential":"c"})", false, false},
            {"hello with a token", BOTH(CoreHelloParams),
             R"({"protocolVersion":"1","schemaHash":"h","clientApplicationVersion":"a","clientBuildVersion":"b","transportFeatures":[],"clientAuthToken":"t"})",
             false, false},
            {"confirm decision", BOTH(CoreConfirmParams), R"({"challengeId":"c","decision":"deny"})", true, true},
            {"confirm bad decision", BOTH(CoreConfirmParams), R"({"challengeId":"c","decision":"maybe"})", false, false},
            {"error data without retryAfterMs", BOTH(CoreErrorData),
             R"({"code":"timeout","details":"text","retryable":true,"outcome":"unknown","failurePhase":"execution"})", true, true},
            {"error data with an unknown member", BOTH(CoreErrorData),
             R"({"code":"timeout","details":[],"retryable":true,"outcome":"unknown","failurePhase":"execution","x":1})", false, false},
            {"error data with unknown code", BOTH(CoreErrorData),
             R"({"code":"nope","details":null,"retryable":true,"outcome":"unknown","failurePhase":"execution"})", false, false},
            {"ping request", BOTH(CoreRequestEnvelope), R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"core.ping","params":{"nonce":"n"}})", true, true},
            {"request of wrong version", BOTH(CoreRequestEnvelope), R"({"jsonrpc":"1.0","id":")" + id + R"(","method":"core.ping","params":{"nonce":"n"}})", false, false},
            {"request with unknown method", BOTH(CoreRequestEnvelope), R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"core.nope","params":{}})", false, false},
            {"failure with null id", BOTH(CoreResponseEnvelope), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})", true, true},
        },
        [](const RecordCase& c) {
            EXPECT_EQ(c.decoder(c.text), c.decoder_accepts);
            EXPECT_EQ(c.schema(c.text), c.schema_accepts);
        });
}

TEST(CoreWire, RequestEnvelopeFailsWithTheUntaggedMessage) {
    auto r = from_json<CoreRequestEnvelope>(parse(R"({"jsonrpc":"2.0","id":"x","method":"core.ping","params":{"nonce":"n"}})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum CoreRequestEnvelope");
}

TEST(CoreWire, InvokeWithoutMetaMeansAllMetaAbsent) {
    auto p = from_json<CoreInvokeParams>(parse(R"({"command":"c","input":{}})"));
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->meta->timeoutMs.has_value());
    EXPECT_FALSE(p->meta->idempotencyKey.has_value());
    EXPECT_FALSE(p->meta->traceparent.has_value());
}

TEST(CoreWire, WritesEveryFieldInOrderWithNullsForAbsentValues) {
    EXPECT_EQ(record::to_text(CoreSubscribeResult{.subscriptionId = "s", .acceptedCursor = std::nullopt}),
              R"({"subscriptionId":"s","acceptedCursor":null})");
    CoreCapabilitiesResult caps{.policyRevision = "p", .capabilityIds = {"b", "a"}, .commandIds = {"z.y", "a.b"}, .eventIds = {}};
    EXPECT_EQ(record::to_text(caps), R"({"policyRevision":"p","capabilityIds":["a","b"],"commandIds":["a.b","z.y"],"eventIds":[]})");
    CoreCursor cursor{.streamId = "s", .epoch = {3}, .sequence = {18446744073709551615ull}};
    EXPECT_EQ(record::to_text(cursor), R"({"streamId":"s","epoch":"3","sequence":"18446744073709551615"})");
}

TEST(CoreErrors, FailureBecomesErrorDataWithAllEightMembers) {
    auto f = invalid_request_with_message("missing field `nonce`");
    EXPECT_EQ(f.message, "invalid request");
    auto e = to_jsonrpc_error(f, std::string(v7_id), "trace-" + std::string(v7_id));
    EXPECT_EQ(record::to_text(e),
              R"({"code":-32000,"message":"invalid request","data":{"code":"invalid_request","details":{"message":"missing field `nonce`"},)"
              R"("retryable":false,"retryAfterMs":null,"outcome":"known_failed","failurePhase":"validation",)"
              R"("requestId":"0190a6f2-3b4c-7d8e-9f01-23456789abcd","traceId":"trace-0190a6f2-3b4c-7d8e-9f01-23456789abcd"}})");
}

TEST(CoreWire, ParsesCanonicalDecimals) {
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::uint64_t> value;
        std::string error;
    };
    for_each_case<Case>(
        {
            {"zero", "0", 0, ""},
            {"max", "18446744073709551615", 18446744073709551615ull, ""},
            {"overflow", "18446744073709551616", std::nullopt, "number too large to fit in target type"},
            {"leading zero", "01", std::nullopt, "expected a canonical unsigned decimal string"},
            {"empty", "", std::nullopt, "expected a canonical unsigned decimal string"},
            {"sign", "+1", std::nullopt, "expected a canonical unsigned decimal string"},
            {"space", "1 ", std::nullopt, "expected a canonical unsigned decimal string"},
        },
        [](const Case& c) {
            auto r = parse_canonical_decimal(c.text);
            if (c.value) {
                ASSERT_TRUE(r.has_value());
                EXPECT_EQ(*r, *c.value);
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), c.error);
            }
        });
}

// ---------------------------------------------------------------- schemas

json::value root_of(const std::vector<PublishedType>& types, std::string_view name) {
    for (const auto& t : types) {
        if (t.name == name) {
            record::SchemaGenerator gen;
            return t.root_schema(gen);
        }
    }
    ADD_FAILURE() << "no published type " << name;
    return nullptr;
}

TEST(CoreWireSchema, PublishesFiftyFourWireTypesAndFiveErrorTypesInOrder) {
    const auto& wire = wire_types();
    ASSERT_EQ(wire.size(), 54u);
    EXPECT_EQ(wire.front().name, "JsonRpcVersion");
    EXPECT_EQ(wire[13].name, "CoreRequestMeta");
    EXPECT_EQ(wire[22].name, "CoreInvokeParams");
    EXPECT_EQ(wire[31].name, "CoreConfirmDecision");
    EXPECT_EQ(wire[45].name, "CoreRequestEnvelope");
    EXPECT_EQ(wire.back().name, "CoreResponseEnvelope");
    std::set<std::string_view> names;
    for (const auto& t : wire) names.insert(t.name);
    EXPECT_EQ(names.size(), 54u);

    std::vector<std::string_view> errors;
    for (const auto& t : error_types()) errors.push_back(t.name);
    EXPECT_EQ(errors, (std::vector<std::string_view>{"CoreErrorCode", "CoreOutcome", "CoreFailurePhase", "CoreErrorData", "CoreJsonRpcError"}));
}

TEST(CoreWireSchema, RootsHaveTheirFixedForms) {
    const auto& wire = wire_types();
    struct Case {
        std::string_view name;
        std::string text;  // sorted-key text of the root schema
    };
    for_each_case<Case>(
        {
            {"CorePingParams",
             R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"nonce":{"type":"string"}},"required":["nonce"],"title":"CorePingParams","type":"object"})"},
            {"CoreCapabilitiesParams",
             R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"title":"CoreCapabilitiesParams","type":"object"})"},
            {"CoreConfirmResult",
             R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"approvalGrant":{"type":["string","null"]},"expiresAtMs":{"format":"uint64","minimum":0,"type":["integer","null"]}},"title":"CoreConfirmResult","type":"object"})"},
            {"CoreCancelResult",
             R"({"$defs":{"CoreRequestId":{"pattern":"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$","type":"string"}},"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"accepted":{"type":"boolean"},"requestId":{"$ref":"#/$defs/CoreRequestId"}},"required":["accepted","requestId"],"title":"CoreCancelResult","type":"object"})"},
            {"CoreCursor",
             R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"epoch":{"pattern":"^(0|[1-9][0-9]*)$","type":"string"},"sequence":{"pattern":"^(0|[1-9][0-9]*)$","type":"string"},"streamId":{"type":"string"}},"required":["streamId","epoch","sequence"],"title":"CoreCursor","type":"object"})"},
            {"CoreHelloMethod", R"({"$schema":"https://json-schema.org/draft/2020-12/schema","enum":["core.hello"],"title":"CoreHelloMethod","type":"string"})"},
            {"CoreInvokeParams",
             R"({"$defs":{"CoreRequestMeta":{"additionalProperties":false,"properties":{"idempotencyKey":{"type":["string","null"]},"timeoutMs":{"format":"uint64","minimum":0,"type":["integer","null"]},"traceparent":{"type":["string","null"]}},"type":"object"}},)"
             R"("$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"command":{"type":"string"},"input":true,)"
             R"("meta":{"$ref":"#/$defs/CoreRequestMeta","default":{"idempotencyKey":null,"timeoutMs":null,"traceparent":null}}},"required":["command","input"],"title":"CoreInvokeParams","type":"object"})"},
            {"CoreSubscribeResult",
             R"({"$defs":{"CoreCursor":{"properties":{"epoch":{"pattern":"^(0|[1-9][0-9]*)$","type":"string"},"sequence":{"pattern":"^(0|[1-9][0-9]*)$","type":"string"},"streamId":{"type":"string"}},"required":["streamId","epoch","sequence"],"type":"object"}},)"
             R"("$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"acceptedCursor":{"anyOf":[{"$ref":"#/$defs/CoreCursor"},{"type":"null"}]},"subscriptionId":{"type":"string"}},"required":["subscriptionId"],"title":"CoreSubscribeResult","type":"object"})"},
        },
        [&](const Case& c) { EXPECT_EQ(json::write_sorted(root_of(wire, c.name)), c.text); });
}

TEST(CoreWireSchema, UnionsEnumerationsAndIdsHaveNoAdditionalProperties) {
    for (std::string_view name : {"CoreAuthenticateParams", "CoreRequestEnvelope", "CoreNotificationEnvelope", "CoreResponseEnvelope",
                                  "CoreRequestId", "JsonRpcVersion", "CoreConnectionState"}) {
        EXPECT_FALSE(root_of(wire_types(), name).as_object().contains("additionalProperties")) << name;
    }
    auto auth = root_of(wire_types(), "CoreAuthenticateParams");
    for (const auto& variant : auth.at("oneOf").as_array()) {
        EXPECT_EQ(variant.at("additionalProperties"), false);
    }
    auto request = root_of(wire_types(), "CoreRequestEnvelope");
    EXPECT_EQ(request.at("anyOf").as_array().size(), 9u);
    // Nine requests, their nine methods and nine params, and the version, id,
    // meta, cursor and confirm decision they refer to.
    EXPECT_EQ(request.at("$defs").as_object().size(), 9u + 9u + 9u + 5u);
}

TEST(CoreErrorSchema, EnumerationsKeepDeclarationOrderAndEnvelopesReferThem) {
    auto codes = root_of(error_types(), "CoreErrorCode");
    const auto& values = codes.at("enum").as_array();
    ASSERT_EQ(values.size(), 14u);
    EXPECT_EQ(values.front(), "invalid_request");
    EXPECT_EQ(values.back(), "internal");

    auto failure = root_of(wire_types(), "CoreFailureEnvelope");
    const auto& defs = failure.at("$defs").as_object();
    for (std::string_view name : {"JsonRpcVersion", "CoreRequestId", "CoreJsonRpcError", "CoreErrorData", "CoreErrorCode", "CoreOutcome", "CoreFailurePhase"}) {
        EXPECT_TRUE(defs.contains(name)) << name;
    }
    EXPECT_EQ(json::write_sorted(defs.at("CoreJsonRpcError")),
              R"({"additionalProperties":false,"properties":{"code":{"format":"int64","type":"integer"},"data":{"anyOf":[{"$ref":"#/$defs/CoreErrorData"},{"type":"null"}]},"message":{"type":"string"}},"required":["code","message"],"type":"object"})");
}

}  // namespace
}  // namespace dovrel::protocol
