#include "core/services/terminal_hook_sessions.hpp"

#include "base/text.hpp"
#include "core/services/resident_terminals.hpp"
#include "core/sqlite/connection.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace dovrel::services::terminal_hook_sessions {
namespace {

constexpr std::array<std::string_view, 30> city_names = {
    "Tokyo",  "Paris",  "Nairobi", "Berlin", "Sydney", "Cairo",  "Mumbai", "Seoul",     "Lima",     "Oslo",
    "Lagos",  "Rome",   "Kyoto",   "Zurich", "Dubai",  "Havana", "Bogota", "Vienna",    "Lisbon",   "Prague",
    "Taipei", "Athens", "Geneva",  "Osaka",  "Marrakech", "Helsinki", "Accra", "Brasilia", "Jakarta", "Hanoi"};

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_city(std::string_view s) { return std::find(city_names.begin(), city_names.end(), s) != city_names.end(); }

}  // namespace

bool is_placeholder_terminal_label(std::string_view label) {
    const auto t = text::trim(label);
    if (t.empty() || equals_ascii_nocase(t, "claude") || equals_ascii_nocase(t, "codex") || is_city(t)) return true;
    const auto space = t.find(' ');
    if (space == std::string_view::npos || !is_city(t.substr(0, space))) return false;
    const auto number = t.substr(space + 1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // A decimal number greater than 1 (however many digits).
    const auto digits = number.substr(std::min(number.find_first_not_of('0'), number.size()));
    return digits.size() > 1 || (digits.size() == 1 && digits[0] > '1');
}

std::optional<std::string> normalize_terminal_title(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    bool pending_space = false;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (i < length && chars < max_title_chars) {
        const std::int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
            if (++chars == max_title_chars) break;
        }
        out.append(text.data() + begin, static_cast<std::size_t>(i - begin));
        ++chars;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Result<bool, db_lifecycle::DbError> set_resident_instance_label(sqlite::Connection& c, std::string_view group_id,
                                                               std::int32_t instance_number,
                                                               const std::optional<std::string>& label) {
    auto count = c.prepare("SELECT COUNT(*) FROM TerminalGroup WHERE id = ?1 AND kind = 'resident'");
    if (!count) return std::unexpected(db_lifecycle::DbError::from_statement(count.error()));
    if (auto bound = count->bind_text(1, group_id); !bound) {
        return std::unexpected(db_lifecycle::DbError::from_statement(bound.error()));
    }
    auto row = count->step();
    if (!row) return std::unexpected(db_lifecycle::DbError::from_statement(row.error()));
    if (!*row || count->column_int(0) == 0) return false;
    if (auto written = terminals::update_resident_instance_label(c, group_id, instance_number, label); !written) {
        return std::unexpected(written.error());
    }
    return true;
}

}  // namespace dovrel::services::terminal_hook_sessions
