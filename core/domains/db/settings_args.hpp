#pragma once
// Argument members and failure texts shared by the `db` arms (settings, task
// settings, system exploration, projects, boards, task groups, ...). A missing member and JSON null read the
// same; a required member of another JSON type fails with "missing required
// field: <key>"; an optional member of another type reads as absent.
// Database and decoding failures become the framed text of the classifier.

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db::settings_args {

std::expected<std::string, std::string> required_text(const json::value& args, std::string_view key);
// A JSON integer that fits a signed 64-bit value.
std::expected<std::int64_t, std::string> required_integer(const json::value& args, std::string_view key);
// A JSON boolean.
std::expected<bool, std::string> required_bool(const json::value& args, std::string_view key);
// A JSON integer in the signed 32-bit range; outside it "field out of i32
// range: <key>".
std::expected<std::int32_t, std::string> required_i32(const json::value& args, std::string_view key);
std::optional<std::string> optional_text(const json::value& args, std::string_view key);
// The same, reading `alias` (the snake_case key) when `key` is missing or null.
std::optional<std::string> optional_text(const json::value& args, std::string_view key, std::string_view alias);
// A JSON boolean, else absent; `alias` as above.
std::optional<bool> optional_bool(const json::value& args, std::string_view key, std::string_view alias = {});
// A JSON integer that fits a signed 64-bit value, else absent; `alias` as above.
std::optional<std::int64_t> optional_integer(const json::value& args, std::string_view key,
                                             std::string_view alias = {});

std::string failure(const services::db_lifecycle::DbError& error);
std::string failure(const sqlite::Error& error);
std::string failure(const record::DecodeError& error);

// `failure(error)` as the error of a reply.
template <class E>
std::unexpected<std::string> fail(const E& error) {
    return std::unexpected(failure(error));
}

}  // namespace dovrel::domains::db::settings_args
