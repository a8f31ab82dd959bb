#include "core/terminal/default_color_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrel::terminal {
namespace {

std::string feed(StartupProtocolState& s, const std::vector<std::string>& chunks) {
    std::string out;
    for (const auto& c : chunks) {
        std::uint8_t mask = 0;
        out += answer_startup_queries(s, c, mask);
    }
    return out;
}

TEST(StartupProtocol, AnswersEachQueryOnceWithinTheFirstBytes) {
    const std::string cpr = "\x1b[1;1R", da = "\x1b[?1;2c";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string answer;
    };
    std::vector<Case> cases = {
        {"cursor", {"hello\x1b[6n"}, cpr},
        {"cursor split over reads", {"abc\x1b[6", "n rest"}, cpr},
        {"cursor twice", {"\x1b[6n", "\x1b[6n"}, cpr},
        {"attributes finish", {"\x1b[c", "\x1b[6n"}, da},
        {"both in order", {"\x1b[6n\x1b[c"}, cpr + da},
        {"[0c is not asked", {"\x1b[0c"}, ""},
        {"after 4096 bytes", {std::string(4096, 'x'), "\x1b[c"}, ""},
        {"query at the limit edge", {std::string(4092, 'x') + "\x1b[6n"}, cpr},
    };
    for (const auto& c : cases) {
        StartupProtocolState s;
        EXPECT_EQ(feed(s, c.chunks), c.answer) << c.name;
    }
}

TEST(DefaultColors, ParsesTheColourForms) {
    for (const char* text : {"#1E90FF", "1e90ff", "rgb(30, 144, 255)", "RGBA(30,144,255,0.5)", " rgb( +30 ,144,255) "}) {
        auto c = parse_color(text);
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(*c, (Rgb{30, 144, 255})) << text;
    }
    for (const char* text : {"rgb(30,144)", "rgb(300,1,1)", "#12345", "blue", "rgb(1,2,x)"}) {
        EXPECT_FALSE(parse_color(text)) << text;
    }
    EXPECT_FALSE(parse_default_colors("#000000", std::nullopt));
    EXPECT_FALSE(parse_default_colors("#000000", "nope"));
    EXPECT_TRUE(is_internal_default_color_key("dovrel_internal_terminal_default_background"));
}

TEST(DefaultColors, AnswersOscQueriesWithTheStringTerminator) {
    DefaultColorState s{DefaultColors{{0x1e, 0x90, 0xff}, {0, 0, 0}}, {}, 0, 0};
    std::uint8_t mask = 0;
    EXPECT_EQ(answer_default_color_queries(s, "x\x1b]10;?", mask), "");
    EXPECT_EQ(answer_default_color_queries(s, "\x07", mask), "\x1b]10;rgb:1e1e/9090/ffff\x1b\\");
    EXPECT_EQ(mask, foreground_bit);
    EXPECT_EQ(answer_default_color_queries(s, "\x1b]10;?\x07\x1b]11;?\x1b\\", mask), "\x1b]11;rgb:0000/0000/0000\x1b\\");
    EXPECT_EQ(s.answered, 3);
    EXPECT_EQ(answer_default_color_queries(s, "\x1b]11;?\x07", mask), "");
}

}  // namespace
}  // namespace dovrel::terminal
