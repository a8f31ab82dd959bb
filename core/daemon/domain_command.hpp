#pragma once
// What every domain command handler shares: the error a command handler
// returns at the dispatch boundary (`DomainHandlerError`), the domain command
// error record with its stable codes, argument readers that turn bad input
// into "invalid_args", and result encoders, so that all domains fail in the
// same words. Some encoders report failures in the framed database error
// text, for handlers whose callers expect that form.

#include "base/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon {

// ------------------------------------------------------------ handler errors

enum class HandlerErrorStatus : std::uint8_t {
    GenericFailure = 0,
    InvalidArg = 1,
    ObjectExpected = 2,
    StringExpected = 3,
    NameExpected = 4,
    FunctionExpected = 5,
    NumberExpected = 6,
    BooleanExpected = 7,
    ArrayExpected = 8,
    BigintExpected = 9,
    DateExpected = 10,
    ArrayBufferExpected = 11,
    DetachableArraybufferExpected = 12,
};

std::string_view handler_error_status_name(HandlerErrorStatus status);

// The failure of a command handler.
struct DomainHandlerError {
    std::string message;
    HandlerErrorStatus status = HandlerErrorStatus::GenericFailure;

    // The message when it is not empty, otherwise the status name.
    std::string display() const;
};

// A command handler's answer: the reply as JSON text, or its failure.
using CommandReply = std::expected<std::string, DomainHandlerError>;

namespace domains {

// ------------------------------------------------------------ domain command errors

inline constexpr std::string_view code_internal = "internal";
inline constexpr std::string_view code_invalid_args = "invalid_args";
inline constexpr std::string_view code_invalid_state = "invalid_state";

struct DomainCommandError {
    std::string code;  // "internal", "invalid_args" or "invalid_state"
    std::string message;
    std::optional<std::string> details;
    friend bool operator==(const DomainCommandError&, const DomainCommandError&) = default;
};

DomainCommandError internal_error(std::string message);
DomainCommandError internal_error_from_str(std::string_view message);
DomainCommandError invalid_args_error(std::string message);
DomainCommandError invalid_args_error_from_str(std::string_view message);
DomainCommandError invalid_state_error(std::string message);
DomainCommandError invalid_state_error_from_str(std::string_view message);

// "invalid_args" with the reader's error text.
DomainCommandError invalid_args_from_decode_error(const json::ReadError& error);
// "invalid_args" with the reader's (or writer's) error text, and as details
// the framed database error text of that message.
DomainCommandError invalid_args_from_json_error(std::string_view error_text);

// The error of a handler failure: "invalid_args" for any status but the
// generic failure, and for a generic failure whose message begins (in any
// letter case) with a known bad-input prefix; "internal" otherwise. Message
// and details are the failure's display text.
DomainCommandError command_error_from_message(const DomainHandlerError& failure);

// ------------------------------------------------------------ argument readers

// Exactly one JSON value (white space around it allowed), nested at most 128
// levels.
std::expected<json::value, DomainCommandError> decode_command_args(std::string_view text);
// The same; a failure is the framed error text of the reader's message.
std::expected<json::value, std::string> decode_command_args_details(std::string_view text);

// The member's text; "missing required field: <name>" when it is absent or
// not a text.
std::expected<std::string, DomainCommandError> required_str_arg(const json::value& args, std::string_view name);
// The member's boolean when it is a JSON boolean; nothing otherwise.
std::optional<bool> optional_bool_arg(const json::value& args, std::string_view name);

// ------------------------------------------------------------ result encoders

// Generic values are written compactly with object members in byte order.
std::expected<std::string, DomainCommandError> encode_value_result(const json::value& value);
std::expected<std::string, DomainCommandError> encode_string_result(std::string_view text);

std::expected<std::string, std::string> encode_command_result(const json::value& value);
std::expected<std::string, std::string> encode_command_list_result(const std::vector<std::string>& items);
std::expected<std::string, std::string> encode_bool_command_result(bool value);
std::expected<std::string, std::string> encode_string_result_details(std::string_view text);
std::expected<std::string, std::string> encode_command_optional_string_result(const std::optional<std::string>& text);
std::expected<std::string, std::string> encode_unit_command_result();
std::expected<json::value, std::string> map_json_error_to_details(std::expected<json::value, json::ReadError> value);

}  // namespace domains
}  // namespace dovrel::daemon
