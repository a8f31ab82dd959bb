#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace dovrel {
namespace {

using testing::for_each_case;

TEST(Uuid, NewIdsAreCanonicalWithTheirVersion) {
    auto v4 = uuid::new_v4();
    auto v7 = uuid::new_v7();
    EXPECT_EQ(v4.version(), 4);
    EXPECT_EQ(v7.version(), 7);
    for (const auto& u : {v4, v7}) {
        EXPECT_GE(u.variant_nibble(), 8);
        EXPECT_LE(u.variant_nibble(), 0xB);
        EXPECT_TRUE(uuid::is_canonical(u.to_string()));
    }
}

TEST(Uuid, Version7SortsInCreationOrder) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2000; ++i) ids.push_back(uuid::v7());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(Uuid, ParsesTheUsualFormsButOnlyLowerHyphenatedIsCanonical) {
    const std::string canonical = "0190a6f2-3b4c-7d8e-9f01-23456789abcd";
    struct Case {
        std::string_view name;
        std::string text;
        bool parses;
        bool canonical;
    };
    for_each_case<Case>(
        {
            {"canonical", canonical, true, true},
            {"upper case", "0190A6F2-3B4C-7D8E-9F01-23456789ABCD", true, false},
            {"simple", "0190a6f23b4c7d8e9f0123456789abcd", true, false},
            {"braced", "{" + canonical + "}", true, false},
            {"urn", "urn:uuid:" + canonical, true, false},
            {"short", canonical.substr(1), false, false},
            {"bad digit", "0190a6f2-3b4c-7d8e-9f01-23456789abcg", false, false},
        },
        [](const Case& c) {
            EXPECT_EQ(uuid::Uuid::parse(c.text).has_value(), c.parses);
            EXPECT_EQ(uuid::is_canonical(c.text), c.canonical);
        });
}

TEST(Time, Rfc3339RoundTrips) {
    EXPECT_EQ(time::rfc3339_utc_from_ms(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(time::rfc3339_utc_from_ms(1'797'533'494'123), "2026-12-17T18:51:34.123Z");
    auto t = time::parse_rfc3339("2026-12-17T19:51:34.123+01:00");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(time::unix_ms(*t), 1'797'533'494'123u);
    EXPECT_FALSE(time::parse_rfc3339("2026-12-17 19:51").has_value());
    EXPECT_FALSE(time::parse_rfc3339("2026-13-17T19:51:34Z").has_value());
}

TEST(Random, HexHasTheAskedLength) {
    auto a = random::hex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, random::hex(32));
}

TEST(Thread, KeepsTheFullNameAndGivesTheKernelAPrefix) {
    std::string seen;
    char kernel[32] = {};
    auto t = thread::spawn("daemon-conn-writer-123456789", [&](std::stop_token) {
        seen = thread::current_name();
        pthread_getname_np(pthread_self(), kernel, sizeof(kernel));
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_EQ(seen, "daemon-conn-writer-123456789");
    EXPECT_STREQ(kernel, "daemon-conn-wri");
}

TEST(Thread, StopsAndJoinsWhenDestroyed) {
    std::atomic<bool> stopped{false};
    {
        auto t = thread::spawn("stoppable", [&](std::stop_token st) {
            while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stopped = true;
        });
        ASSERT_TRUE(t.has_value());
    }
    EXPECT_TRUE(stopped);
}

TEST(Text, Utf8ChecksRefuseWhatIsNotScalarValues) {
    struct Case {
        std::string_view name;
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    for_each_case<Case>(
        {
            {"ascii", "abc", true, "abc"},
            {"two and four bytes", "\xc3\xa9\xf0\x9f\x98\x80", true, "\xc3\xa9\xf0\x9f\x98\x80"},
            {"overlong slash", "\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
            {"surrogate", "\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
            {"past U+10FFFF", "\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
            {"truncated at the end", "a\xe2\x82", false, "a\xef\xbf\xbd"},
            {"after an ascii block", "abcdefgh\xc0\xaf", false, "abcdefgh\xef\xbf\xbd\xef\xbf\xbd"},
            {"truncated past a block", "abcdefghi\xe2\x82", false, "abcdefghi\xef\xbf\xbd"},
            {"blocks around a character", "12345678\xc3\xa9" "zbcdefgh", true, "12345678\xc3\xa9" "zbcdefgh"},
        },
        [](const Case& c) {
            EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid);
            EXPECT_EQ(text::decode_lossy_utf8(c.bytes), c.lossy);
        });
    EXPECT_EQ(text::trim(" \t a b \r\n\v\f"), "a b");
    EXPECT_TRUE(text::is_blank(" \n"));
}

TEST(LogFilter, LongestTargetPrefixWins) {
    std::vector<std::string> ignored;
    auto f = log::Filter::parse("warn,dovrel_core_daemon::transport=debug,a b=info,chatty=off", &ignored);
    EXPECT_TRUE(f.enabled(log::Level::warn, "anything"));
    EXPECT_FALSE(f.enabled(log::Level::info, "anything"));
    EXPECT_TRUE(f.enabled(log::Level::debug, "dovrel_core_daemon::transport"));
    EXPECT_TRUE(f.enabled(log::Level::debug, "dovrel_core_daemon::transport::writer"));
    EXPECT_FALSE(f.enabled(log::Level::debug, "dovrel_core_daemon::transporter"));
    EXPECT_FALSE(f.enabled(log::Level::error, "chatty"));
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_TRUE(ignored[0].starts_with("ignoring `a b=info`"));
}

TEST(Log, StandardErrorThatIsNoTerminalGetsNoColourCodes) {
    auto file = std::filesystem::temp_directory_path() / ("dovrel-log-" + random::hex(8));
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    log::Config config;
    config.stderr_output = true;
    config.colour = true;
    config.stderr_filter = log::Filter::parse("info");
    log::configure(config);
    log::warn("plain line check", {{"field", 1}});
    log::flush();
    log::configure(log::Config{});
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    std::ifstream in(file);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    EXPECT_NE(written.find("plain line check"), std::string::npos) << written;
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
}

}  // namespace
}  // namespace dovrel
