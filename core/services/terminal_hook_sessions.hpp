#pragma once
// Titles of resident agent panes from their first prompt: which labels are
// placeholders a title may replace (empty, the provider's name, a city name
// or a numbered city), how a title is cut from a prompt, and the label
// writer that only touches resident groups.

#include "core/services/db_lifecycle.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::terminal_hook_sessions {

// Characters (Unicode scalar values) a title keeps.
inline constexpr std::size_t max_title_chars = 120;

bool is_placeholder_terminal_label(std::string_view label);

// Words split at Unicode white space and joined by single spaces, cut to
// 120 characters; none when nothing is left.
std::optional<std::string> normalize_terminal_title(std::string_view text);

// Sets (none: clears) the label of instance `instance_number` of `group_id`
// when the group is resident; whether a label was written.
Result<bool, db_lifecycle::DbError> set_resident_instance_label(sqlite::Connection& connection, std::string_view group_id,
                                                               std::int32_t instance_number,
                                                               const std::optional<std::string>& label);

}  // namespace dovrel::services::terminal_hook_sessions
