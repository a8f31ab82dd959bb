#include "core/domains/db/arm_args.hpp"

#include "core/daemon/domain_command.hpp"
#include "core/db_bridge/database_service.hpp"

namespace dovrel::domains::db {

namespace {

const json::value* member(const json::value& args, std::string_view key, std::string_view alias) {
    const json::value* v = json::find(args, key);
    if ((v == nullptr || v->is_null()) && !alias.empty()) v = json::find(args, alias);
    if (v == nullptr || v->is_null()) return nullptr;
    return v;
}

}  // namespace

std::expected<std::string, std::string> required_text(const json::value& args, std::string_view key) {
    auto value = daemon::domains::required_str_arg(args, key);
    if (!value) return std::unexpected(std::move(value.error().message));
    return std::move(*value);
}

std::optional<std::string> optional_text_member(const json::value& args, std::string_view key, std::string_view alias) {
    const json::value* v = member(args, key, alias);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<bool> optional_bool_member(const json::value& args, std::string_view key, std::string_view alias) {
    const json::value* v = member(args, key, alias);
    if (v == nullptr || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

std::optional<std::int64_t> optional_integer_member(const json::value& args, std::string_view key, std::string_view alias) {
    const json::value* v = member(args, key, alias);
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    return std::nullopt;
}

std::string db_error_text(const services::db_lifecycle::DbError& error) {
    return db_bridge::classify_error_message(error.message);
}

}  // namespace dovrel::domains::db
