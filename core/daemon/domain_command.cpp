#include "core/daemon/domain_command.hpp"

#include "core/db_bridge/database_service.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace dovrel::daemon {
namespace {

constexpr std::array<std::string_view, 13> status_names{
    "GenericFailure", "InvalidArg",     "ObjectExpected",      "StringExpected", "NameExpected",
    "FunctionExpected", "NumberExpected", "BooleanExpected",    "ArrayExpected",  "BigintExpected",
    "DateExpected",   "ArrayBufferExpected", "DetachableArraybufferExpected",
};

// Prefixes of generic failures that describe bad input, tested on the
// lower-cased text.
constexpr std::string_view invalid_args_prefixes[] = {
    "missing required field:",   "missing required bool field:", "missing required i64 field:",
    "missing required array field:", "invalid db command format:", "invalid db ",
    "invalid ",                  "unknown ",                     "method_not_allowed:",
};

constexpr std::size_t command_args_max_depth = 128;

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

domains::DomainCommandError make(std::string_view code, std::string message) {
    return domains::DomainCommandError{std::string(code), std::move(message), std::nullopt};
}

}  // namespace

std::string_view handler_error_status_name(HandlerErrorStatus status) {
    auto i = static_cast<std::size_t>(status);
    return i < status_names.size() ? status_names[i] : status_names[0];
}

std::string DomainHandlerError::display() const {
    return message.empty() ? std::string(handler_error_status_name(status)) : message;
}

namespace domains {

DomainCommandError internal_error(std::string message) { return make(code_internal, std::move(message)); }
DomainCommandError internal_error_from_str(std::string_view message) { return make(code_internal, std::string(message)); }
DomainCommandError invalid_args_error(std::string message) { return make(code_invalid_args, std::move(message)); }
DomainCommandError invalid_args_error_from_str(std::string_view message) {
    return make(code_invalid_args, std::string(message));
}
DomainCommandError invalid_state_error(std::string message) { return make(code_invalid_state, std::move(message)); }
DomainCommandError invalid_state_error_from_str(std::string_view message) {
    return make(code_invalid_state, std::string(message));
}

DomainCommandError invalid_args_from_decode_error(const json::ReadError& error) {
    return make(code_invalid_args, error.message());
}

DomainCommandError invalid_args_from_json_error(std::string_view error_text) {
    auto e = make(code_invalid_args, std::string(error_text));
    e.details = db_bridge::classify_error_message(error_text);
    return e;
}

DomainCommandError command_error_from_message(const DomainHandlerError& failure) {
    auto text = failure.display();
    std::string_view code = code_internal;
    if (failure.status != HandlerErrorStatus::GenericFailure) {
        code = code_invalid_args;
    } else {
        const auto l = lower(text);
        if (std::ranges::any_of(invalid_args_prefixes, [&](std::string_view p) { return l.starts_with(p); })) {
            code = code_invalid_args;
        }
    }
    return DomainCommandError{std::string(code), text, text};
}

std::expected<json::value, DomainCommandError> decode_command_args(std::string_view text) {
    auto v = json::read(text, json::ReadOptions{.max_depth = command_args_max_depth});
    if (!v) return std::unexpected(invalid_args_from_json_error(v.error().message()));
    return std::move(*v);
}

std::expected<json::value, std::string> decode_command_args_details(std::string_view text) {
    auto v = json::read(text, json::ReadOptions{.max_depth = command_args_max_depth});
    if (!v) return std::unexpected(db_bridge::classify_error(v.error()));
    return std::move(*v);
}

std::expected<std::string, DomainCommandError> required_str_arg(const json::value& args, std::string_view name) {
    if (const auto* v = json::find(args, name); v && v->is_string()) return std::string(v->get_string());
    return std::unexpected(invalid_args_error("missing required field: " + std::string(name)));
}

std::optional<bool> optional_bool_arg(const json::value& args, std::string_view name) {
    if (const auto* v = json::find(args, name); v && v->is_bool()) return v->get_bool();
    return std::nullopt;
}

// The writers below cannot fail for these inputs; the failure forms are
// kept so that callers handle every outcome the same way.

std::expected<std::string, DomainCommandError> encode_value_result(const json::value& value) {
    return json::write_sorted(value);
}

std::expected<std::string, DomainCommandError> encode_string_result(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

std::expected<std::string, std::string> encode_command_result(const json::value& value) {
    return json::write_sorted(value);
}

std::expected<std::string, std::string> encode_command_list_result(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        json::write_string(out, items[i]);
    }
    out += ']';
    return out;
}

std::expected<std::string, std::string> encode_bool_command_result(bool value) {
    return std::string(value ? "true" : "false");
}

std::expected<std::string, std::string> encode_string_result_details(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

std::expected<std::string, std::string> encode_command_optional_string_result(const std::optional<std::string>& text) {
    if (!text) return std::string("null");
    return encode_string_result_details(*text);
}

std::expected<std::string, std::string> encode_unit_command_result() { return std::string("null"); }

std::expected<json::value, std::string> map_json_error_to_details(std::expected<json::value, json::ReadError> value) {
    if (!value) return std::unexpected(db_bridge::classify_error_message(value.error().message()));
    return std::move(*value);
}

}  // namespace domains
}  // namespace dovrel::daemon
