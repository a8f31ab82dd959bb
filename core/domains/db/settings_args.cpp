#include "core/domains/db/settings_args.hpp"

#include "core/daemon/domain_command.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/dispatcher.hpp"

#include <limits>

namespace dovrel::domains::db::settings_args {

std::expected<std::string, std::string> required_text(const json::value& args, std::string_view key) {
    auto value = daemon::domains::required_str_arg(args, key);
    if (!value) return std::unexpected(std::move(value.error().message));
    return std::move(*value);
}

std::expected<std::int64_t, std::string> required_integer(const json::value& args, std::string_view key) {
    const auto* v = json::find(args, key);
    if (v != nullptr && v->is_int64()) return v->get_int64();
    return std::unexpected(missing_field_error(key));
}

std::expected<bool, std::string> required_bool(const json::value& args, std::string_view key) {
    const auto* v = json::find(args, key);
    if (v != nullptr && v->is_bool()) return v->get_bool();
    return std::unexpected(missing_field_error(key));
}

std::expected<std::int32_t, std::string> required_i32(const json::value& args, std::string_view key) {
    auto value = required_integer(args, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected("field out of i32 range: " + std::string(key));
    }
    return static_cast<std::int32_t>(*value);
}

std::optional<std::string> optional_text(const json::value& args, std::string_view key) {
    const auto* v = json::find(args, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

namespace {

// The member under `key`, else under `alias`; none when both are missing or null.
const json::value* member_or_alias(const json::value& args, std::string_view key, std::string_view alias) {
    const json::value* v = json::find(args, key);
    if ((v == nullptr || v->is_null()) && !alias.empty()) v = json::find(args, alias);
    if (v == nullptr || v->is_null()) return nullptr;
    return v;
}

}  // namespace

std::optional<std::string> optional_text(const json::value& args, std::string_view key, std::string_view alias) {
    const json::value* v = member_or_alias(args, key, alias);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<bool> optional_bool(const json::value& args, std::string_view key, std::string_view alias) {
    const json::value* v = member_or_alias(args, key, alias);
    if (v == nullptr || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

std::optional<std::int64_t> optional_integer(const json::value& args, std::string_view key, std::string_view alias) {
    const json::value* v = member_or_alias(args, key, alias);
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    return v->get_int64();
}

std::string failure(const services::db_lifecycle::DbError& error) {
    return db_bridge::classify_error_message(error.message);
}

std::string failure(const sqlite::Error& error) {
    return failure(services::db_lifecycle::DbError::from_statement(error));
}

std::string failure(const record::DecodeError& error) { return db_bridge::classify_error_message(error.message); }

}  // namespace dovrel::domains::db::settings_args
