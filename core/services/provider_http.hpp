#pragma once
// Blocking HTTP GET requests to an agent provider's web service, for the
// requests that carry the user's credential. Credentials go only to https
// addresses or to this machine (a loopback host over http); any other base
// address is refused before anything is sent.
//
//   auto base = provider_http::claude_api_base();
//   if (!provider_http::is_credential_safe_base(base)) return fail(...);
//   auto r = provider_http::http_get(base + "/v1/models", {{"x-api-key", key}}, 30s, 4 << 20);

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::services::provider_http {

inline constexpr std::string_view claude_api_url_variable = "DOVREL_CLAUDE_API_URL";
inline constexpr std::string_view default_claude_api_url = "https://api.anthropic.com";
inline constexpr std::string_view insecure_base_message = "insecure base address";

// `DOVREL_CLAUDE_API_URL` trimmed (without trailing "/"), else the default.
std::string claude_api_base();
// An https address, or http to localhost, 127.0.0.0/8 or [::1].
bool is_credential_safe_base(std::string_view base);

struct HttpResponse {
    long status = 0;
    std::string reason;                          // the status line's reason phrase
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool body_too_large = false;  // the body passed `max_body` and was cut off
};

// A header value that would break the request (CR, LF or NUL).
bool is_valid_header_value(std::string_view value);

// Sends the request; fails only when no response arrived (the transport's
// message), never on a status.
std::expected<HttpResponse, std::string> http_get(const std::string& url,
                                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                                  std::chrono::milliseconds timeout, std::size_t max_body);

}  // namespace dovrel::services::provider_http
