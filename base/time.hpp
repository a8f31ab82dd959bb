#pragma once
// Wall-clock and monotonic time helpers; RFC 3339 in UTC.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::time {

using SystemTime = std::chrono::system_clock::time_point;

std::uint64_t unix_ms_now();
std::uint64_t unix_ms(SystemTime t);
std::uint64_t monotonic_ms();

enum class Precision { seconds, millis, micros, nanos };

// "2026-12-17T18:51:34.123Z"
std::string rfc3339_utc(SystemTime t, Precision precision = Precision::millis);
std::string rfc3339_utc_from_ms(std::uint64_t unix_ms, Precision precision = Precision::millis);
// Accepts "Z" or a numeric offset, any number of fraction digits.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace dovrel::time
