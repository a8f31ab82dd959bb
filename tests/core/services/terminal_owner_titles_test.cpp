#include "core/services/environment_execution_owner.hpp"
#include "core/services/terminal_hook_sessions.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dovrel::services {
namespace {

using environment_terminals::EnvironmentExecutionOwner;

TEST(EnvironmentExecutionOwner, DecodesItsThreeVariantsAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    };
    const std::vector<Case> cases = {
        {R"({"kind":"project","projectId":"p"})", ""},
        {R"({"projectId":"p","kind":"project","workspaceId":"ignored"})", ""},
        {R"({"kind":"workspace","workspaceId":"w","workspaceRepoBindingId":"b","repositoryId":"r"})", ""},
        {R"({"kind":"integrated-preview","workstreamConfigId":"c","repositoryId":"r"})", ""},
        {R"({"kind":"workspace","workspaceId":"w","repositoryId":"r"})", "missing field `workspaceRepoBindingId`"},
        {R"({"kind":"integrated_preview","workstreamConfigId":"c","repositoryId":"r"})", "unknown variant"},
        {R"({"projectId":"p"})", "missing field `kind`"},
        {R"({"kind":"project","projectId":5})", "invalid type"},
        {R"("project")", "internally tagged enum EnvironmentExecutionOwner"},
    };
    for (const auto& c : cases) {
        auto value = json::read(c.text);
        ASSERT_TRUE(value) << c.text;
        auto owner = record::from_json<EnvironmentExecutionOwner>(*value);
        if (c.error.empty()) {
            ASSERT_TRUE(owner) << c.text << ": " << owner.error().message;
            // Written back with `kind` first and read again, it is the same.
            const auto written = record::to_json(*owner);
            EXPECT_TRUE(json::write(written).starts_with(R"({"kind":)")) << json::write(written);
            EXPECT_EQ(record::from_json<EnvironmentExecutionOwner>(written), owner);
        } else {
            ASSERT_FALSE(owner) << c.text;
            EXPECT_NE(owner.error().message.find(c.error), std::string::npos) << c.text << ": " << owner.error().message;
        }
    }
}

TEST(TerminalTitles, PlaceholderLabels) {
    struct Case {
        std::string label;
        bool placeholder;
    };
    const std::vector<Case> cases = {
        {"", true},          {"   ", true},       {"claude", true},    {"CODEX", true},   {" Tokyo ", true},
        {"Tokyo 2", true},   {"Hanoi 10", true},  {"Tokyo 1", false},  {"Tokyo 0", false}, {"Tokyo two", false},
        {"tokyo", false},    {"Tokyo  2", false}, {"my agent", false}, {"Claude 2", false}, {"Tokyo 01", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_hook_sessions::is_placeholder_terminal_label(c.label), c.placeholder) << '"' << c.label << '"';
    }
}

TEST(TerminalTitles, TitlesCollapseWhiteSpaceAndKeep120Characters) {
    using terminal_hook_sessions::normalize_terminal_title;
    EXPECT_EQ(normalize_terminal_title("  fix   the\tlogin\n bug  "), "fix the login bug");
    EXPECT_EQ(normalize_terminal_title(" \u3000\n"), std::nullopt);
    const auto long_title = normalize_terminal_title(std::string(500, 'x'));
    ASSERT_TRUE(long_title);
    EXPECT_EQ(long_title->size(), 120u);
    // Characters, not bytes: 130 two-byte letters keep 120 of them.
    std::string accented;
    for (int i = 0; i < 130; ++i) accented += "\u00e9";
    EXPECT_EQ(normalize_terminal_title(accented)->size(), 240u);
}

}  // namespace
}  // namespace dovrel::services
