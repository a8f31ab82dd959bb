#include "base/record.hpp"

#include "tests/support/cases.hpp"
#include "tests/support/schema_check.hpp"

#include <gtest/gtest.h>

namespace dovrel::record_test {

enum class Colour { red, dark_blue };
DOVREL_TEXT_ENUM(Colour, "red", "dark_blue")

struct Inner {
    std::string label;
};
DOVREL_RECORD(Inner, (label))

struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    record::Omittable<std::int64_t> extra;
    Colour colour{};
    std::vector<Inner> inners;
    record::Defaulted<Inner> inner;
};
DOVREL_RECORD(Sample, (name, count, note, extra, colour, inners, inner))

struct Open {
    std::string id;
    std::optional<bool> flag;
};
DOVREL_RECORD(Open, (id, flag), .closed = false, .positional = true)

struct Alpha {
    static constexpr std::string_view tag_value = "alpha";
    std::string a;
};
DOVREL_RECORD(Alpha, (a), .named = false)

struct Beta {
    static constexpr std::string_view tag_value = "beta";
    std::uint64_t b = 0;
};
DOVREL_RECORD(Beta, (b), .named = false)

struct Tagged {
    static constexpr std::string_view schema_name = "Tagged";
    static constexpr record::UnionKind kind = record::UnionKind::one_of;
    static constexpr std::string_view tag_field = "kind";
    std::variant<Alpha, Beta> value;
};

struct Either {
    static constexpr std::string_view schema_name = "Either";
    static constexpr record::UnionKind kind = record::UnionKind::any_of;
    std::variant<Inner, Open> value;
};

namespace {

using record::from_json;
using record::from_text;
using record::to_text;
using testing::for_each_case;

json::value parse(std::string_view text) { return *json::read(text); }

TEST(Record, WritesFieldsInDeclaredOrder) {
    Sample s{.name = "n", .count = 3, .note = std::nullopt, .extra = {}, .colour = Colour::dark_blue, .inners = {{"x"}}, .inner = Inner{"y"}};
    // Nullable fields are written as null; omittable ones are left out.
    EXPECT_EQ(to_text(s), R"({"name":"n","count":3,"note":null,"colour":"dark_blue","inners":[{"label":"x"}],"inner":{"label":"y"}})");
    s.extra = 7;
    EXPECT_EQ(to_text(s), R"({"name":"n","count":3,"note":null,"extra":7,"colour":"dark_blue","inners":[{"label":"x"}],"inner":{"label":"y"}})");
}

TEST(Record, ReadsBackWhatItWrites) {
    Sample s{.name = "n", .count = 3, .note = "hi", .extra = 9, .colour = Colour::red, .inners = {{"x"}, {"z"}}, .inner = Inner{"y"}};
    auto back = from_json<Sample>(record::to_json(s));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(to_text(*back), to_text(s));
}

struct DecodeCase {
    std::string_view name;
    std::string text;
    std::string error;  // empty: decodes
};

TEST(Record, DecodeErrorsNameTheProblem) {
    for_each_case<DecodeCase>(
        {
            {"minimal", R"({"name":"n","count":1,"colour":"red","inners":[]})", ""},
            {"nullable null and omittable null", R"({"name":"n","count":1,"note":null,"extra":null,"colour":"red","inners":[]})", ""},
            {"missing required", R"({"count":1,"colour":"red","inners":[]})", "missing field `name`"},
            {"required null", R"({"name":null,"count":1,"colour":"red","inners":[]})", "invalid type: null, expected a string"},
            {"unknown member", R"({"name":"n","count":1,"colour":"red","inners":[],"x":1})",
             "unknown field `x`, expected one of `name`, `count`, `note`, `extra`, `colour`, `inners`, `inner`"},
            {"negative count", R"({"name":"n","count":-1,"colour":"red","inners":[]})", "invalid value: integer `-1`, expected u32"},
            {"count too large", R"({"name":"n","count":4294967296,"colour":"red","inners":[]})", "invalid value: integer `4294967296`, expected u32"},
            {"fractional count", R"({"name":"n","count":1.5,"colour":"red","inners":[]})", "invalid type: floating point `1.5`, expected u32"},
            {"unknown variant", R"({"name":"n","count":1,"colour":"green","inners":[]})", "unknown variant `green`, expected `red` or `dark_blue`"},
            {"variant as map", R"({"name":"n","count":1,"colour":{"red":null},"inners":[]})", ""},
            {"variant map of two", R"({"name":"n","count":1,"colour":{"red":null,"dark_blue":null},"inners":[]})",
             "invalid value: map, expected map with a single key"},
            {"variant of wrong type", R"({"name":"n","count":1,"colour":3,"inners":[]})", "invalid type: integer `3`, expected string or map"},
            {"nested record", R"({"name":"n","count":1,"colour":"red","inners":[{"label":2}]})", "invalid type: integer `2`, expected a string"},
            {"not an object", R"([1])", "invalid type: sequence, expected struct Sample"},
            {"default given null", R"({"name":"n","count":1,"colour":"red","inners":[],"inner":null})", "invalid type: null, expected struct Inner"},
        },
        [](const DecodeCase& c) {
            auto r = from_json<Sample>(parse(c.text));
            if (c.error.empty()) {
                EXPECT_TRUE(r.has_value()) << r.error().message;
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().message, c.error);
            }
        });
}

TEST(Record, OpenRecordsIgnoreUnknownMembersAndReadPositionalForm) {
    auto r = from_json<Open>(parse(R"({"id":"a","other":1})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, "a");

    auto positional = from_json<Open>(parse(R"(["a",true])"));
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->flag, true);
    // A trailing nullable member may be left off; too many or too few fail.
    EXPECT_TRUE(from_json<Open>(parse(R"(["a"])")).has_value());
    EXPECT_EQ(from_json<Open>(parse(R"([])")).error().message, "invalid length 0, expected struct Open with 2 elements");
    EXPECT_EQ(from_json<Open>(parse(R"(["a",true,1])")).error().message,
              "invalid length 3, expected struct Open with 2 elements");
}

TEST(Record, TextDecodingAddsThePosition) {
    EXPECT_EQ(from_text<Open>("{\n\"other\":1}").error().message, "missing field `id` at line 2 column 10");
    EXPECT_EQ(from_text<Inner>("{\"label\":").error().message, "EOF while parsing a value at line 1 column 9");
}

TEST(Record, TaggedUnionsReadTheTagFirst) {
    auto a = from_json<Tagged>(parse(R"({"kind":"alpha","a":"x"})"));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(std::get<Alpha>(a->value).a, "x");
    EXPECT_EQ(record::to_text(*a), R"({"kind":"alpha","a":"x"})");

    EXPECT_EQ(from_json<Tagged>(parse(R"({"kind":"gamma"})")).error().message,
              "unknown variant `gamma`, expected `alpha` or `beta`");
    EXPECT_EQ(from_json<Tagged>(parse(R"({"a":"x"})")).error().message, "missing field `kind`");
    // A member of another shape is outside this one.
    EXPECT_EQ(from_json<Tagged>(parse(R"({"kind":"beta","b":1,"a":"x"})")).error().message,
              "unknown field `a`, expected `b`");
}

TEST(Record, UntaggedUnionsTakeTheFirstAlternativeThatFits) {
    auto r = from_json<Either>(parse(R"({"label":"x"})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value.index(), 0u);
    r = from_json<Either>(parse(R"({"id":"x"})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value.index(), 1u);
    EXPECT_EQ(from_json<Either>(parse("1")).error().message, "data did not match any variant of untagged enum Either");
}

TEST(RecordSchema, FollowsTheFieldKinds) {
    auto root = record::root_schema<Sample>();
    EXPECT_EQ(json::write_sorted(root),
              R"({"$defs":{"Colour":{"enum":["red","dark_blue"],"type":"string"},)"
              R"("Inner":{"additionalProperties":false,"properties":{"label":{"type":"string"}},"required":["label"],"type":"object"}},)"
              R"("$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)"
              R"("properties":{"colour":{"$ref":"#/$defs/Colour"},"count":{"format":"uint32","minimum":0,"type":"integer"},)"
              R"("extra":{"format":"int64","type":["integer","null"]},)"
              R"("inner":{"$ref":"#/$defs/Inner","default":{"label":""}},)"
              R"("inners":{"items":{"$ref":"#/$defs/Inner"},"type":"array"},)"
              R"("name":{"type":"string"},"note":{"type":["string","null"]}},)"
              R"("required":["name","count","colour","inners"],"title":"Sample","type":"object"})");

    // Under the serialize contract nullable and defaulted fields are required.
    auto out = record::root_schema<Sample>(record::Contract::serialize);
    EXPECT_EQ(json::write(out.as_object().at("required")), R"(["name","count","note","colour","inners","inner"])");
}

TEST(RecordSchema, UnionsAndOpenRecords) {
    auto tagged = record::root_schema<Tagged>();
    EXPECT_EQ(json::write_sorted(tagged),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","oneOf":[)"
              R"({"additionalProperties":false,"properties":{"a":{"type":"string"},"kind":{"const":"alpha","type":"string"}},"required":["kind","a"],"type":"object"},)"
              R"({"additionalProperties":false,"properties":{"b":{"format":"uint64","minimum":0,"type":"integer"},"kind":{"const":"beta","type":"string"}},"required":["kind","b"],"type":"object"}],)"
              R"("title":"Tagged"})");
    auto open = record::root_schema<Open>();
    EXPECT_FALSE(open.as_object().contains("additionalProperties"));
    auto either = record::root_schema<Either>();
    EXPECT_EQ(json::write(either.as_object().at("anyOf")), R"([{"$ref":"#/$defs/Inner"},{"$ref":"#/$defs/Open"}])");
}

// The schema and the decoder agree on what is valid.
TEST(RecordSchema, AgreesWithTheDecoder) {
    dovrel::testing::SchemaCheck sample(record::root_schema<Sample>());
    dovrel::testing::SchemaCheck tagged(record::root_schema<Tagged>());
    struct Case {
        std::string_view name;
        const dovrel::testing::SchemaCheck* schema;
        bool (*decodes)(const json::value&);
        std::string text;
    };
    auto sample_decodes = [](const json::value& v) { return from_json<Sample>(v).has_value(); };
    auto tagged_decodes = [](const json::value& v) { return from_json<Tagged>(v).has_value(); };
    for_each_case<Case>(
        {
            {"valid", &sample, sample_decodes, R"({"name":"n","count":1,"colour":"red","inners":[]})"},
            {"nulls", &sample, sample_decodes, R"({"name":"n","count":1,"note":null,"extra":null,"colour":"red","inners":[]})"},
            {"unknown", &sample, sample_decodes, R"({"name":"n","count":1,"colour":"red","inners":[],"q":1})"},
            {"bad enum", &sample, sample_decodes, R"({"name":"n","count":1,"colour":"pink","inners":[]})"},
            {"negative", &sample, sample_decodes, R"({"name":"n","count":-1,"colour":"red","inners":[]})"},
            {"tag alpha", &tagged, tagged_decodes, R"({"kind":"alpha","a":"x"})"},
            {"tag mixed", &tagged, tagged_decodes, R"({"kind":"alpha","b":1})"},
            {"tag missing", &tagged, tagged_decodes, R"({"a":"x"})"},
        },
        [](const Case& c) {
            auto v = parse(c.text);
            EXPECT_EQ(c.schema->accepts(v), c.decodes(v));
        });
}

}  // namespace
}  // namespace dovrel::record_test
