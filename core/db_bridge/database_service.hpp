#pragma once
// The database bridge's error envelope. A failure of the database layer
// reaches the desktop as one text: "__IPC_ERR__", a compact JSON envelope
// (category, code, and where set detail and retryable, keys in ascending
// order), "__END__", then the user-facing sentence.

#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::db_bridge {

inline constexpr std::string_view ipc_error_marker = "__IPC_ERR__";
inline constexpr std::string_view ipc_error_end = "__END__";

// "__IPC_ERR__{envelope}__END__message" with the given members.
std::string ipc_error(std::string_view code, std::string_view category, std::string_view message,
                      std::optional<std::string_view> detail = std::nullopt,
                      std::optional<bool> retryable = std::nullopt);

// Classifies a failure message of the database layer (constraint failures,
// contention, a schema that is not ready, ...) into the framed text. Never
// fails: every message yields exactly one framed text.
std::string classify_error_message(std::string_view message);

// The framed text of a JSON reader failure: its reason and position
// ("... at line N column M") classified as above.
std::string classify_error(const json::ReadError& error);

// True when the message reports database contention: its lower-cased text
// contains "retryable:database_contention:", "database is locked" or
// "database is busy".
bool is_database_contention_error(std::string_view message);

}  // namespace dovrel::db_bridge
