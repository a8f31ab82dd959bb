#pragma once
// Reading the members of a `db` arm's argument object: a missing key and
// JSON null read the same; a required text that is missing, null or not a
// string fails with "missing required field: <key>"; an optional member of
// the wrong JSON type reads as absent. Database failures become the framed
// error text the desktop shows.

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

// The reply of an arm: a JSON value, or the error text shown unchanged.
using ArmResult = std::expected<json::value, std::string>;

// `domains::required_str_arg` with its message as the error text.
std::expected<std::string, std::string> required_text(const json::value& args, std::string_view key);

// Present with the right JSON type, else none. The second key, when given,
// is read when the first is absent (snake_case aliases).
std::optional<std::string> optional_text_member(const json::value& args, std::string_view key,
                                            std::string_view alias = {});
std::optional<bool> optional_bool_member(const json::value& args, std::string_view key, std::string_view alias = {});
// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> optional_integer_member(const json::value& args, std::string_view key,
                                             std::string_view alias = {});

// The framed text of a database failure.
std::string db_error_text(const services::db_lifecycle::DbError& error);

}  // namespace dovrel::domains::db
