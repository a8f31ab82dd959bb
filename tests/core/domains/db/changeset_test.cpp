// The changeset decoder: objects and positional arrays, null as absence or
// as a clear, and every way a text can fail.

#include "core/domains/db/app_settings.hpp"
#include "core/domains/db/changeset.hpp"
#include "core/domains/db/system_exploration.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::domains::db {

struct ClearableProbe {
    std::optional<std::int32_t> limit;
    Clearable<std::string> deleted_at;
};
DOVREL_RECORD(ClearableProbe, (limit, deleted_at), .closed = false, .positional = true)

namespace {

using dovrel::testing::for_each_case;

TEST(Changeset, DecodesObjectsAndPositionalArrays) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<std::string> properties;
        std::optional<std::string> thread;
    };
    for_each_case<Case>(
        {
            {"empty object", "{}", std::nullopt, std::nullopt},
            {"both", R"({"properties_json":"not json","active_thread_id":"t1"})", "not json", "t1"},
            {"null is absent", R"({"properties_json":null,"active_thread_id":"t"})", std::nullopt, "t"},
            {"unknown keys skipped", R"({"x":{"a":[1,2]},"x2":1,"active_thread_id":"t"})", std::nullopt, "t"},
            {"nested repeats are not members", R"({"x":{"a":1,"a":2}})", std::nullopt, std::nullopt},
            {"positional", R"(["p", null])", "p", std::nullopt},
            {"white space around", " \n{\"properties_json\":\"\"}\t", "", std::nullopt},
        },
        [](const Case& c) {
            auto u = decode_changeset<SystemExplorationUpdate>(c.text);
            ASSERT_TRUE(u) << u.error().message;
            EXPECT_EQ(u->properties_json, c.properties);
            EXPECT_EQ(u->active_thread_id, c.thread);
        });
}

TEST(Changeset, RefusesWhatIsNotTheRecord) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view message_start;
    };
    for_each_case<Case>(
        {
            {"repeated key", R"({"properties_json":"a","properties_json":"b"})", "duplicate field `properties_json`"},
            {"wrong type", R"({"active_thread_id":5})", "invalid type: integer `5`, expected a string"},
            {"short array", R"(["a"])", "invalid length 1, expected struct SystemExplorationUpdate with 2 elements"},
            {"long array", R"(["a",null,null])",
             "invalid length 3, expected struct SystemExplorationUpdate with 2 elements"},
            {"not an object", "\"x\"", "invalid type: string \"x\", expected struct SystemExplorationUpdate"},
            {"not json", "{", "EOF while parsing"},
            {"trailing text", "{} x", "trailing characters"},
        },
        [](const Case& c) {
            auto u = decode_changeset<SystemExplorationUpdate>(c.text);
            ASSERT_FALSE(u);
            EXPECT_TRUE(u.error().message.starts_with(c.message_start)) << u.error().message;
            EXPECT_NE(u.error().message.find(" at line "), std::string::npos) << u.error().message;
        });
}

TEST(Changeset, IntegersAreThirtyTwoBitWholeNumbers) {
    using settings::AppSettingsUpdate;
    auto ok = decode_changeset<AppSettingsUpdate>(R"({"mobile_gateway_port":-2147483648,"worktrees_enabled":true})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->mobile_gateway_port, -2147483648);
    EXPECT_EQ(ok->worktrees_enabled, true);
    EXPECT_EQ(changeset_size(*ok), 2);
    for (auto text : {R"({"worktree_max_disk_mb":2147483648})", R"({"worktree_max_disk_mb":2.5})",
                      R"({"worktree_max_disk_mb":1e3})", R"({"app_notifications_enabled":"true"})"}) {
        EXPECT_FALSE(decode_changeset<AppSettingsUpdate>(text)) << text;
    }
}

TEST(Changeset, FullUpdateHasSeventyFiveMembersInUpdateOrder) {
    using settings::AppSettingsUpdate;
    std::string positional = "[";
    for (int i = 0; i < 75; ++i) positional += i == 0 ? "null" : ",null";
    auto all_null = decode_changeset<AppSettingsUpdate>(positional + "]");
    ASSERT_TRUE(all_null) << all_null.error().message;
    EXPECT_EQ(changeset_size(*all_null), 0);
    auto short_one = decode_changeset<AppSettingsUpdate>(positional.substr(0, positional.size() - 5) + "]");
    ASSERT_FALSE(short_one);
    EXPECT_TRUE(short_one.error().message.starts_with(
        "invalid length 74, expected struct AppSettingsUpdate with 75 elements"))
        << short_one.error().message;

    // The last two of the head, the first of the rest, and the last member.
    auto u = decode_changeset<AppSettingsUpdate>(
        R"({"project_navigator_width":7,"context_chat_height":1,"chat_panel_workspace":"w","context_chat_width":2})");
    ASSERT_TRUE(u);
    EXPECT_EQ(changeset_assignments(*u, 3),
              "context_chat_width = ?3, context_chat_height = ?4, chat_panel_workspace = ?5, "
              "project_navigator_width = ?6");
}

TEST(Changeset, NullClearsWhereTheRecordSaysSo) {
    auto cleared = decode_changeset<ClearableProbe>(R"({"limit":null,"deleted_at":null})");
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->limit);
    EXPECT_TRUE(cleared->deleted_at.present);
    EXPECT_FALSE(cleared->deleted_at.value);
    EXPECT_EQ(changeset_assignments(*cleared), "deleted_at = ?1");
    auto absent = decode_changeset<ClearableProbe>(R"({"limit":3})");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->deleted_at.present);
    EXPECT_EQ(changeset_assignments(*absent), "limit = ?1");
    auto positional = decode_changeset<ClearableProbe>(R"([null,"2024"])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->deleted_at.value, "2024");
}

}  // namespace
}  // namespace dovrel::domains::db
