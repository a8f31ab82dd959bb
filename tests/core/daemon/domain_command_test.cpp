#include "core/daemon/domain_command.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::daemon::domains {
namespace {

using dovrel::testing::for_each_case;

TEST(DomainCommandErrors, HandlerFailuresMapToStableCodes) {
    struct Case {
        std::string_view name;
        DomainHandlerError failure;
        std::string_view code;
        std::string_view text;
    };
    for_each_case<Case>(
        {
            {"unknown prefix in any case", {"UNKNOWN command: x", HandlerErrorStatus::GenericFailure}, "invalid_args",
             "UNKNOWN command: x"},
            {"missing field", {"missing required field: path", HandlerErrorStatus::GenericFailure}, "invalid_args",
             "missing required field: path"},
            {"invalid db", {"Invalid db command format: x", HandlerErrorStatus::GenericFailure}, "invalid_args",
             "Invalid db command format: x"},
            {"method not allowed", {"method_not_allowed: write", HandlerErrorStatus::GenericFailure}, "invalid_args",
             "method_not_allowed: write"},
            {"other generic failure", {"disk full", HandlerErrorStatus::GenericFailure}, "internal", "disk full"},
            {"prefix must lead", {"an unknown thing", HandlerErrorStatus::GenericFailure}, "internal", "an unknown thing"},
            {"empty generic failure", {"", HandlerErrorStatus::GenericFailure}, "internal", "GenericFailure"},
            {"non-generic status", {"disk full", HandlerErrorStatus::InvalidArg}, "invalid_args", "disk full"},
            {"non-generic status without message", {"", HandlerErrorStatus::NumberExpected}, "invalid_args",
             "NumberExpected"},
        },
        [](const Case& c) {
            auto e = command_error_from_message(c.failure);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.message, c.text);
            EXPECT_EQ(e.details, std::optional<std::string>(c.text));
        });
}

TEST(DomainCommandArgs, ReadersTurnBadInputIntoInvalidArgs) {
    auto args = json::read(R"({"path":"/x","count":3,"flag":true,"text_flag":"true"})").value();
    EXPECT_EQ(required_str_arg(args, "path").value(), "/x");
    for (auto name : {"count", "absent"}) {
        auto missing = required_str_arg(args, name);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(), invalid_args_error("missing required field: " + std::string(name)));
    }
    EXPECT_EQ(optional_bool_arg(args, "flag"), true);
    EXPECT_EQ(optional_bool_arg(args, "text_flag"), std::nullopt);
    EXPECT_EQ(optional_bool_arg(args, "absent"), std::nullopt);

    auto empty = decode_command_args("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code, "invalid_args");
    ASSERT_TRUE(empty.error().details.has_value());
    EXPECT_TRUE(empty.error().details->starts_with("__IPC_ERR__{\"category\":\"database\",\"code\":\"DATABASE_ERROR\""))
        << *empty.error().details;
    EXPECT_TRUE(empty.error().details->ends_with("__END__Database request failed. Please try again."));

    auto framed = decode_command_args_details("{");
    ASSERT_FALSE(framed.has_value());
    EXPECT_TRUE(framed.error().starts_with("__IPC_ERR__"));
    EXPECT_TRUE(decode_command_args(" [1] ").has_value());
}

TEST(DomainCommandResults, EncodersWriteCompactJson) {
    EXPECT_EQ(encode_value_result(json::object{{"b", 1}, {"a", "x"}}).value(), R"({"a":"x","b":1})");
    EXPECT_EQ(encode_string_result("a\"b").value(), R"("a\"b")");
    EXPECT_EQ(encode_command_list_result({"a", "b"}).value(), R"(["a","b"])");
    EXPECT_EQ(encode_command_list_result({}).value(), "[]");
    EXPECT_EQ(encode_bool_command_result(false).value(), "false");
    EXPECT_EQ(encode_command_optional_string_result(std::nullopt).value(), "null");
    EXPECT_EQ(encode_command_optional_string_result("x").value(), R"("x")");
    EXPECT_EQ(encode_unit_command_result().value(), "null");
    EXPECT_TRUE(map_json_error_to_details(json::read("{")).error().starts_with("__IPC_ERR__"));
}

}  // namespace
}  // namespace dovrel::daemon::domains
