#include "core/services/event_order_key.hpp"

#include "base/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace dovrel::services::event_order {
namespace {

constexpr std::uint64_t may_2024 = 1714557600000;
constexpr std::uint64_t max_key = std::numeric_limits<std::uint64_t>::max();

TEST(EventOrderKey, ParsesTimestampsAndSequences) {
    struct Case {
        const char* timestamp;
        const char* id;
        std::uint64_t time;
        std::uint64_t key;
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", "evt-17", may_2024, may_2024 * 1'000'000 + 17},
        {"  2024-05-01T12:00:00+02:00 ", "evt-0", may_2024, may_2024 * 1'000'000},
        {"2024-05-01T10:00:00.250Z", "x-+3", may_2024 + 250, (may_2024 + 250) * 1'000'000 + 3},
        {"2024-05-01 10:00:00", "a-b-12", may_2024, may_2024 * 1'000'000 + 12},
        {"2024-05-01 10:00:00.000", "abc", may_2024, may_2024 * 1'000'000},
        {"2024-05-01 10:00:00.5", "abc-", may_2024 + 500, (may_2024 + 500) * 1'000'000},
        {"2024-05-01T10:00:00Z", "abc-x1", may_2024, may_2024 * 1'000'000},
        {"2024-05-01T10:00:00Z", "abc-1234567", may_2024, may_2024 * 1'000'000 + 999'999},
        {"2024-05-01T10:00:00Z", "abc-99999999999999999999999", may_2024, may_2024 * 1'000'000},
        {"2554-07-21T23:34:33.709Z", "e-0", 18446744073709, 18446744073709000000ull},
        {"2554-07-21T23:34:33.710Z", "e-0", 18446744073710, max_key},
        {"9999-12-31T23:59:59Z", "e-5", 253402300799000, max_key},
    };
    for (const auto& c : cases) {
        auto got = event_order_key(c.timestamp, c.id);
        EXPECT_EQ(got.time_ms, c.time) << c.timestamp << " " << c.id;
        EXPECT_EQ(got.key, c.key) << c.timestamp << " " << c.id;
    }
}

TEST(EventOrderKey, BlankUnparsableOrPreEpochTimesUseTheClock) {
    for (const char* ts : {"", "   ", "1969-12-31T23:59:59Z", "1969-12-31 23:59:59", "yesterday", "2024-02-30T00:00:00Z",
                           "2024-05-01T10:00:00"}) {
        const auto before = time::unix_ms_now();
        auto got = event_order_key(ts, "evt-4");
        const auto after = time::unix_ms_now();
        EXPECT_GE(got.time_ms, before) << ts;
        EXPECT_LE(got.time_ms, after) << ts;
        EXPECT_EQ(got.key, got.time_ms * 1'000'000 + 4) << ts;
    }
}

}  // namespace
}  // namespace dovrel::services::event_order
