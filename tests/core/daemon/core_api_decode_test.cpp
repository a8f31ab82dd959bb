#include "core/daemon/core_api_decode.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;

constexpr std::string_view id = "0190a6f2-3b4c-7d8e-9f01-23456789abcd";

json::value parse(std::string_view text) {
    auto v = json::read(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::value();
}

std::string request(std::string_view method, std::string_view params, std::string_view request_id = id) {
    return R"({"jsonrpc":"2.0","id":")" + std::string(request_id) + R"(","method":")" + std::string(method) +
           R"(","params":)" + std::string(params) + "}";
}

std::string answer_text(CoreResponse response) {
    std::string out;
    transport::serialize_response(out, core_response_to_transport(std::move(response)));
    return out;
}

TEST(CoreRequestDecoding, AcceptsExactlyTheNineKinds) {
    struct Case {
        std::string_view name;
        std::string text;
        int kind;  // index of the decoded kind; -1: does not decode
    };
    const std::string hello =
        R"({"protocolVersion":"0.1.0-dev.2","schemaHash":"h","clientApplicationVersion":"1","clientBuildVersion":"2",)"
        R"("transportFeatures":["a","a"]})";
    const std::string cursor = R"({"streamId":"networkStatusRuntime.updated","epoch":"1","sequence":"2"})";
    auto subscribe = [](std::string_view from) {
        return request("core.subscribe", R"({"event":"networkStatusRuntime.updated","selector":{},"fromCursor":)" +
                                             std::string(from) + "}");
    };
    for_each_case<Case>(
        {
            {"hello", request("core.hello", hello), 0},
            {"authenticate localProcess", request("core.authenticate", R"({"mode":"localProcess","credential":"c"})"),
             1},
            {"authenticate pair",
             request("core.authenticate", R"({"mode":"pair","pairingToken":"t","deviceName":"n"})"), 1},
            {"authenticate pair with a credential",
             request("core.authenticate", R"({"mode":"pair","pairingToken":"t","deviceName":"n","credential":"c"})"),
             -1},
            {"authenticate of an unknown mode", request("core.authenticate", R"({"mode":"magic","credential":"c"})"),
             -1},
            {"ping", request("core.ping", R"({"nonce":"n"})"), 2},
            {"capabilities", request("core.capabilities", "{}"), 3},
            {"capabilities with a member", request("core.capabilities", R"({"x":1})"), -1},
            {"invoke without meta", request("core.invoke", R"({"command":"a.b","input":null})"), 4},
            {"invoke with meta", request("core.invoke", R"({"command":"a.b","input":[1],"meta":{"timeoutMs":5}})"), 4},
            {"invoke without input", request("core.invoke", R"({"command":"a.b"})"), -1},
            {"invoke with an unknown meta member",
             request("core.invoke", R"({"command":"a.b","input":1,"meta":{"x":1}})"), -1},
            {"invoke with a negative timeout",
             request("core.invoke", R"({"command":"a.b","input":1,"meta":{"timeoutMs":-1}})"), -1},
            {"subscribe without cursor", request("core.subscribe", R"({"event":"e.f","selector":null})"), 5},
            {"subscribe with cursor", subscribe(cursor), 5},
            {"cursor sequence at 2^64-1",
             subscribe(R"({"streamId":"s","epoch":"1","sequence":"18446744073709551615"})"), 5},
            {"cursor sequence at 2^64", subscribe(R"({"streamId":"s","epoch":"1","sequence":"18446744073709551616"})"),
             -1},
            {"cursor epoch with a leading zero", subscribe(R"({"streamId":"s","epoch":"01","sequence":"2"})"), -1},
            {"cursor epoch zero", subscribe(R"({"streamId":"s","epoch":"0","sequence":"2"})"), 5},
            {"cursor sequence as a number", subscribe(R"({"streamId":"s","epoch":"1","sequence":2})"), -1},
            {"cursor with a sign", subscribe(R"({"streamId":"s","epoch":"+1","sequence":"2"})"), -1},
            {"cursor with an extra member", subscribe(R"({"streamId":"s","epoch":"1","sequence":"2","x":1})"), -1},
            {"unsubscribe", request("core.unsubscribe", R"({"subscriptionId":"s"})"), 6},
            {"cancel", request("core.cancel", R"({"requestId":")" + std::string(id) + R"("})"), 7},
            {"cancel of a non-canonical request id",
             request("core.cancel", R"({"requestId":"0190A6F2-3B4C-7D8E-9F01-23456789ABCD"})"), -1},
            {"confirm", request("core.confirm", R"({"challengeId":"c","decision":"deny"})"), 8},
            {"confirm with another decision", request("core.confirm", R"({"challengeId":"c","decision":"maybe"})"), -1},
            {"unknown method", request("core.nothing", "{}"), -1},
            {"method in another case", request("core.Ping", R"({"nonce":"n"})"), -1},
            {"extra top-level member",
             R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":"core.ping","params":{"nonce":"n"},"x":1})",
             -1},
            {"jsonrpc 1.0",
             R"({"jsonrpc":"1.0","id":")" + std::string(id) + R"(","method":"core.ping","params":{"nonce":"n"}})", -1},
            {"params missing", R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":"core.capabilities"})",
             -1},
            {"repeated params member keeps the last", request("core.ping", R"({"nonce":1,"nonce":"n"})"), 2},
            {"not an object", "[]", -1},
        },
        [](const Case& c) {
            auto decoded = decode_core_request_envelope(parse(c.text));
            if (c.kind < 0) {
                ASSERT_FALSE(decoded);
                EXPECT_EQ(decoded.error(), "data did not match any variant of untagged enum CoreRequestEnvelope");
            } else {
                ASSERT_TRUE(decoded) << decoded.error();
                EXPECT_EQ(static_cast<int>(decoded->value.index()), c.kind);
                EXPECT_EQ(core_request_id(*decoded), id);
            }
        });
}

TEST(CoreRequestDecoding, RequestIdsMustBeCanonicalVersionSevenUuids) {
    struct Case {
        std::string_view name;
        std::string id;
        bool ok;
    };
    for_each_case<Case>(
        {
            {"canonical", std::string(id), true},
            {"variant 8", "0190a6f2-3b4c-7d8e-8f01-23456789abcd", true},
            {"variant b", "0190a6f2-3b4c-7d8e-bf01-23456789abcd", true},
            {"variant c", "0190a6f2-3b4c-7d8e-cf01-23456789abcd", false},
            {"variant 7", "0190a6f2-3b4c-7d8e-7f01-23456789abcd", false},
            {"upper case", "0190A6F2-3B4C-7D8E-9F01-23456789ABCD", false},
            {"version 4", "0190a6f2-3b4c-4d8e-9f01-23456789abcd", false},
            {"without hyphens", "0190a6f23b4c7d8e9f0123456789abcd", false},
            {"braces", "{0190a6f2-3b4c-7d8e-9f01-23456789abcd}", false},
            {"urn", "urn:uuid:0190a6f2-3b4c-7d8e-9f01-23456789abcd", false},
        },
        [](const Case& c) {
            // Through the decoder, the id rule decides the whole request.
            EXPECT_EQ(decode_core_request_envelope(parse(request("core.capabilities", "{}", c.id))).has_value(), c.ok);
            // And it decides whether a failure can be answered with the id.
            auto answer = raw_request_failure_response(parse(request("core.capabilities", "{}", c.id)),
                                                       protocol::invalid_request_with_message("m"));
            const auto& error = std::get<CoreErrorAnswer>(answer);
            EXPECT_EQ(error.request_id.has_value(), c.ok);
            EXPECT_EQ(error.code, c.ok ? -32000 : -32600);
        });
}

TEST(CoreAnswers, KeepTheirShapes) {
    // A request whose id is not usable: a null id and nothing else.
    for (std::string_view raw :
         {R"({"id":7,"method":"core.ping"})", R"({"method":"core.ping"})", R"({"id":null,"method":"core.ping"})",
          R"({"id":"0190A6F2-3B4C-7D8E-9F01-23456789ABCD","method":"core.ping"})"}) {
        EXPECT_EQ(answer_text(raw_request_failure_response(parse(raw), protocol::invalid_request_with_message("m"))),
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})")
            << raw;
    }
    // A usable id: -32000, the failure's message, its data with the id and trace id.
    auto failed = answer_text(raw_request_failure_response(parse(request("core.ping", "{}")),
                                                           protocol::invalid_request_with_message("boom")));
    EXPECT_EQ(failed, R"({"jsonrpc":"2.0","id":")" + std::string(id) +
                          R"(","error":{"code":-32000,"message":"invalid request","data":{"code":"invalid_request",)"
                          R"("details":{"message":"boom"},"failurePhase":"validation","outcome":"known_failed",)"
                          R"("requestId":")" +
                          std::string(id) +
                          R"(","retryAfterMs":null,"retryable":false,)"
                          R"("traceId":"trace-)" +
                          std::string(id) + R"("}}})");
    EXPECT_EQ(answer_text(core_success(std::string(id), json::object{{"x", 1}})),
              R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","result":{"meta":{"traceId":"trace-)" +
                  std::string(id) + R"("},"value":{"x":1}}})");
    EXPECT_EQ(core_response_to_json(core_success(std::string(id), 1)).at("result").at("meta").at("traceId"),
              json::value("trace-" + std::string(id)));

    // The constructor refuses what the rules forbid.
    EXPECT_TRUE(core_jsonrpc_error_response(std::nullopt, -32600, "invalid request", std::nullopt));
    EXPECT_TRUE(core_jsonrpc_error_response(std::nullopt, -32700, "parse error", std::nullopt));
    EXPECT_FALSE(core_jsonrpc_error_response(std::nullopt, -32000, "x", std::nullopt));
    EXPECT_FALSE(core_jsonrpc_error_response("1", -32000, "x", std::nullopt));
    EXPECT_TRUE(core_jsonrpc_error_response(std::string(id), -32000, "x", std::nullopt));
}

}  // namespace
}  // namespace dovrel::daemon
