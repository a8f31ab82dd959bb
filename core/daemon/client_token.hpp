#pragma once
// The client token check: which methods need the daemon's client token, the
// constant-time comparison, and removing the token before a handler sees
// the params.

#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

inline constexpr std::string_view client_token_member = "clientAuthToken";
inline constexpr int unauthorized_code = -32003;
inline constexpr std::string_view unauthorized_message = "Unauthorized daemon client";
inline constexpr int invalid_version_code = -32600;
inline constexpr std::string_view invalid_version_message = "Invalid JSON-RPC version";

// False without a configured token; otherwise true only when `params` is an
// object whose `clientAuthToken` is text of the same length as the token and
// equal to it byte for byte. Every byte is compared (no early stop); nothing
// is trimmed.
bool client_token_matches(const std::optional<std::string>& configured, const json::value* params);

// True unless the method is "core.hello", "rpc.ping", "backend.protocol" or
// "terminal.protocol".
bool method_needs_client_token(std::string_view method);

// Removes `clientAuthToken` from an object `params`; anything else is left alone.
void strip_client_token(json::value* params);

}  // namespace dovrel::daemon
