#include "core/services/event_order_key.hpp"

#include "base/text.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

namespace dovrel::services::event_order {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

bool two_or_four_digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
    if (at + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD?HH:MM:SS[.f+]" then, with `offset` set, a "Z" or "+HH:MM" /
// "-HH:MM" offset; without it nothing more. Milliseconds since the epoch
// (negative before it), or nothing when the text does not match.
std::optional<long long> parse_time(std::string_view s, bool offset) {
    int year, mon, day, hour, min, sec;
    if (s.size() < 19 || !two_or_four_digits(s, 0, 4, year) || s[4] != '-' || !two_or_four_digits(s, 5, 2, mon) ||
        s[7] != '-' || !two_or_four_digits(s, 8, 2, day) || !two_or_four_digits(s, 11, 2, hour) || s[13] != ':' ||
        !two_or_four_digits(s, 14, 2, min) || s[16] != ':' || !two_or_four_digits(s, 17, 2, sec)) {
        return std::nullopt;
    }
    const char sep = s[10];
    if (offset ? (sep != 'T' && sep != 't' && sep != ' ') : sep != ' ') return std::nullopt;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon < 1 || mon > 12 || day < 1 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
    if (day > month_days[mon - 1] + (mon == 2 && leap(year) ? 1 : 0)) return std::nullopt;
    std::size_t pos = 19;
    long long millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        long long scale = 100;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            millis += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start || pos - start > 9) return std::nullopt;
    }
    long long offset_s = 0;
    if (offset) {
        if (pos >= s.size()) return std::nullopt;
        if (s[pos] == 'Z' || s[pos] == 'z') {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int oh, om;
            if (!two_or_four_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
                !two_or_four_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
                return std::nullopt;
            }
            offset_s = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
            pos += 6;
        } else {
            return std::nullopt;
        }
    }
    if (pos != s.size()) return std::nullopt;
    if (sec == 60) sec = 59, millis = 999;  // a leap second sorts at the end of its minute
    const long long days = days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
    const long long secs = days * 86400 + hour * 3600LL + min * 60LL + sec - offset_s;
    return secs * 1000 + millis;
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t event_time(std::string_view timestamp) {
    const auto text = text::trim(timestamp);
    if (!text.empty()) {
        // An RFC 3339 text before the epoch is not tried as a plain one.
        if (auto t = parse_time(text, true)) return *t >= 0 ? static_cast<std::uint64_t>(*t) : now_ms();
        if (auto t = parse_time(text, false); t && *t >= 0) return static_cast<std::uint64_t>(*t);
    }
    return now_ms();
}

std::uint64_t event_sequence(std::string_view id) {
    const auto dash = id.rfind('-');
    if (dash == std::string_view::npos) return 0;
    auto digits = id.substr(dash + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
    return value > max_event_sequence ? max_event_sequence : value;
}

}  // namespace

EventOrder event_order_key(std::string_view timestamp, std::string_view event_id) {
    const std::uint64_t time = event_time(timestamp);
    const std::uint64_t sequence = event_sequence(event_id);
    std::uint64_t key = max_u64;
    if (time <= (max_u64 - sequence) / 1'000'000) key = time * 1'000'000 + sequence;
    return {key, time};
}

}  // namespace dovrel::services::event_order
