#include "base/json.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::json {
namespace {

using testing::for_each_case;

struct ReadCase {
    std::string_view name;
    std::string text;
    std::string error;  // empty: reads fine
};

TEST(JsonRead, ReportsReasonAndPosition) {
    for_each_case<ReadCase>(
        {
            {"empty", "", "EOF while parsing a value at line 1 column 0"},
            {"bare word", "x", "expected value at line 1 column 1"},
            {"open object", "{", "EOF while parsing an object at line 1 column 1"},
            {"open list", "[1", "EOF while parsing a list at line 1 column 2"},
            {"after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
            {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
            {"trailing comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
            {"number key", "{1:2}", "key must be a string at line 1 column 2"},
            {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
            {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
            {"second value", "1 2", "trailing characters at line 1 column 3"},
            {"later line", "{\n  \"a\": x\n}", "expected value at line 2 column 8"},
            {"bad escape", "\"\\q\"", "invalid escape at line 1 column 3"},
            {"raw control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
            {"huge exponent", "1e999", "number out of range at line 1 column 6"},
            {"whitespace after value", " {\"a\":[1,2.5,null,true]} \n", ""},
        },
        [](const ReadCase& c) {
            auto r = read(c.text);
            if (c.error.empty()) {
                EXPECT_TRUE(r.has_value()) << r.error().message();
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().message(), c.error);
            }
        });
}

TEST(JsonRead, LimitsNestingDepth) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(read(nested(128)).has_value());
    auto deep = read(nested(129));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().reason, "recursion limit exceeded");
    // The limit is the caller's to choose.
    EXPECT_FALSE(read(nested(4), ReadOptions{.max_depth = 3}).has_value());
}

TEST(JsonRead, RepeatedKeysFollowTheCallersPolicy) {
    const std::string text = R"({"a":1,"b":{"c":1,"c":2},"a":3})";

    auto kept = read(text);
    ASSERT_TRUE(kept.has_value());
    // The last value wins, in the first key's place.
    EXPECT_EQ(write(*kept), R"({"a":3,"b":{"c":2}})");

    auto rejected = read(text, ReadOptions{.duplicates = Duplicates::reject});
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().reason, "duplicate field `c`");

    auto top = read(text, ReadOptions{.duplicates = Duplicates::reject_top_level});
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error().reason, "duplicate field `a`");

    auto nested_only = read(R"({"b":{"c":1,"c":2}})", ReadOptions{.duplicates = Duplicates::reject_top_level});
    ASSERT_TRUE(nested_only.has_value());
    EXPECT_EQ(write(*nested_only), R"({"b":{"c":2}})");
}

TEST(JsonRead, FindsRepeatsInLargeObjectsAndEscapedKeys) {
    std::string big = "{";
    for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    auto ok = read(big + "\"last\":0}", ReadOptions{.duplicates = Duplicates::reject});
    EXPECT_TRUE(ok.has_value());
    auto repeated = read(big + "\"k7\":0}", ReadOptions{.duplicates = Duplicates::reject});
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().reason, "duplicate field `k7`");
    // A large object nested inside one keeps each object's keys apart.
    auto nested = read(big + "\"inner\":" + big + "\"last\":1}, \"k99x\":0, \"k42\":0}",
                       ReadOptions{.duplicates = Duplicates::reject});
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().reason, "duplicate field `k42`");
    // The same key spelled with an escape is the same key.
    auto escaped = read(R"({"ab":1,"\u0061b":2})", ReadOptions{.duplicates = Duplicates::reject});
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(escaped.error().reason, "duplicate field `ab`");
}

TEST(JsonRead, RejectsInvalidUtf8) {
    EXPECT_FALSE(read("\"\xff\"").has_value());
    EXPECT_TRUE(read("\"\xc3\xa9\"").has_value());
}

TEST(JsonRead, KeepsIntegerWidths) {
    auto v = read(R"([-9223372036854775808,18446744073709551615,1.0])");
    ASSERT_TRUE(v.has_value());
    const auto& a = v->as_array();
    EXPECT_TRUE(a[0].is_int64());
    EXPECT_TRUE(a[1].is_uint64());
    EXPECT_TRUE(a[2].is_double());
}

TEST(JsonWrite, EscapesOnlyWhatMustBeEscaped) {
    value v = "q\" b\\ / \xc3\xa9 \b\f\n\r\t \x01\x1f \x7f";
    EXPECT_EQ(write(v), "\"q\\\" b\\\\ / \xc3\xa9 \\b\\f\\n\\r\\t \\u0001\\u001f \x7f\"");
}

TEST(JsonWrite, NumbersReadBackAsTheirKind) {
    struct Case {
        std::string_view name;
        value v;
        std::string text;
    };
    for_each_case<Case>(
        {
            {"whole double", 1.0, "1.0"},
            {"fraction", 2.5, "2.5"},
            {"large", 2.5e30, "2.5e30"},
            {"small", 1e-7, "1e-7"},
            {"negative integer", std::int64_t{-3}, "-3"},
            {"max unsigned", std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
            {"not finite", std::numeric_limits<double>::infinity(), "null"},
        },
        [](const Case& c) { EXPECT_EQ(write(c.v), c.text); });
}

TEST(JsonWrite, SortedWriterOrdersKeysByBytes) {
    auto v = read(R"({"b":1,"a":{"z":1,"Z":2,"é":3,"aa":4},"":[{"y":1,"x":2}]})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(write_sorted(*v), R"({"":[{"x":2,"y":1}],"a":{"Z":2,"aa":4,"z":1,"é":3},"b":1})");
    // The plain writer keeps the stored order.
    EXPECT_EQ(write(*v), R"({"b":1,"a":{"z":1,"Z":2,"é":3,"aa":4},"":[{"y":1,"x":2}]})");
}

TEST(JsonWrite, PrettyWriterIndentsTwoSpacesWithSortedKeys) {
    auto v = read(R"({"b":[1,{"y":null,"x":"s"}],"a":{},"c":[],"d":2.0})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(write_pretty_sorted(*v),
              "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"x\": \"s\",\n      \"y\": null\n    }\n  ],\n"
              "  \"c\": [],\n  \"d\": 2.0\n}");
    EXPECT_EQ(write_pretty_sorted(value("x")), "\"x\"");
}

TEST(JsonDescribe, NamesWhatWasFound) {
    EXPECT_EQ(describe_unexpected(nullptr), "null");
    EXPECT_EQ(describe_unexpected(true), "boolean `true`");
    EXPECT_EQ(describe_unexpected(std::int64_t{-5}), "integer `-5`");
    EXPECT_EQ(describe_unexpected(1.5), "floating point `1.5`");
    EXPECT_EQ(describe_unexpected("a\"b"), "string \"a\\\"b\"");
    EXPECT_EQ(describe_unexpected(array{}), "sequence");
    EXPECT_EQ(describe_unexpected(object{}), "map");
}

}  // namespace
}  // namespace dovrel::json
