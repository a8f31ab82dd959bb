// The agent title and provider failure scans over batches as the data
// server stores them, split wherever a batch boundary may fall.

#include "core/terminal_data/agent_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dovrel::terminal_data {
namespace {

const std::string idle = "\xE2\x9C\xB3";     // ✳
const std::string working = "\xE2\x97\x90";  // ◐
const std::string working2 = "\xE2\x97\x91"; // ◑

AgentOutputWatch scanned(const std::vector<std::string>& batches) {
    AgentOutputWatch w;
    for (const auto& b : batches) w.scan(b);
    return w;
}

TEST(AgentOutputWatch, ProviderFailureMarkersAreFoundAcrossBatchesAndStick) {
    const std::string writer(active_writer_marker);
    const std::string launch(unsupported_launch_marker);
    std::string upper = writer;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::vector<std::string> batches;
        ProviderFailure want;
    };
    const std::vector<Case> cases = {
        {"nothing", {"hello", "world"}, ProviderFailure::none},
        {"upper case", {"error: session " + upper + "\r\n"}, ProviderFailure::active_writer},
        {"split after 18 bytes", {"x: " + writer.substr(0, 18), writer.substr(18) + " y"}, ProviderFailure::active_writer},
        {"launch marker split in three", {launch.substr(0, 5), launch.substr(5, 20), launch.substr(25)},
         ProviderFailure::unsupported_launch},
        {"the first hit stays", {writer, launch}, ProviderFailure::active_writer},
        {"the first hit stays, other order", {launch, "\n", writer}, ProviderFailure::unsupported_launch},
        {"only A to Z fold", {"ALREADY HAS AN ACTIVE WRİTER"}, ProviderFailure::none},
        {"empty batches change nothing", {"", writer.substr(0, 10), "", writer.substr(10)}, ProviderFailure::active_writer},
    };
    for (const auto& c : cases) EXPECT_EQ(scanned(c.batches).provider_failure(), c.want) << c.name;
}

TEST(AgentOutputWatch, TitlesAreClassifiedByTheirFirstGlyph) {
    struct Case {
        const char* name;
        std::vector<std::string> batches;
        std::optional<AgentTitleStatus> want;
    };
    const std::vector<Case> cases = {
        {"none yet", {"plain output", "\x1b[31mred\x1b[0m"}, std::nullopt},
        {"idle with BEL", {"\x1b]0;" + idle + " Claude Code\x07"}, AgentTitleStatus{0, TitleState::idle}},
        {"working with ST", {"\x1b]2;" + working + " Thinking\x1b\\"}, AgentTitleStatus{1, TitleState::working}},
        {"both working glyphs count",
         {"\x1b]0;" + working + " a\x07", "\x1b]0;" + working2 + " b\x07", "\x1b]0;" + idle + " c\x07"},
         AgentTitleStatus{2, TitleState::idle}},
        {"another title", {"\x1b]0;bash\x07"}, AgentTitleStatus{0, TitleState::other}},
        {"OSC 1 and OSC 7 are not titles", {"\x1b]1;icon\x07\x1b]7;file:///tmp\x1b\\"}, std::nullopt},
        {"split after the semicolon", {"\x1b]0;", idle + " x", "\x07"}, AgentTitleStatus{0, TitleState::idle}},
        {"split inside the glyph", {"\x1b]2;" + working.substr(0, 1), working.substr(1) + "\x1b", "\\"},
         AgentTitleStatus{1, TitleState::working}},
        {"an over-long title is ignored, the next one counts",
         {"\x1b]0;" + working + std::string(2000, 'x') + "\x07", "\x1b]0;" + idle + "\x07"},
         AgentTitleStatus{0, TitleState::idle}},
        {"ESC inside a title starts a new sequence",
         {"\x1b]0;" + working + "\x1b]0;" + idle + "\x07"}, AgentTitleStatus{0, TitleState::idle}},
        {"repeated ESC before ]", {"\x1b\x1b\x1b]0;" + idle + "\x07"}, AgentTitleStatus{0, TitleState::idle}},
    };
    for (const auto& c : cases) EXPECT_EQ(scanned(c.batches).title_status(), c.want) << c.name;
}

TEST(AgentOutputWatch, ATitleAtTheBoundOfItsBufferIsStillClassified) {
    const std::string title = "0;" + idle + std::string(max_title_bytes - 2 - idle.size(), 'x');
    ASSERT_EQ(title.size(), max_title_bytes);
    EXPECT_EQ(scanned({"\x1b]" + title + "\x07"}).title_status(), (AgentTitleStatus{0, TitleState::idle}));
    EXPECT_EQ(scanned({"\x1b]" + title + "y\x07"}).title_status(), std::nullopt);
}

}  // namespace
}  // namespace dovrel::terminal_data
