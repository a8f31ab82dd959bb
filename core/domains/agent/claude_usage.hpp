#pragma once
// Claude account usage: the rate-limit windows of the provider's OAuth usage
// endpoint (or of the CLI's status line) read into one snapshot, the
// redacted copy of the raw payload kept with it, and the fetch that asks the
// OAuth endpoints with the CLI's own token.

#include "base/json.hpp"
#include "core/domains/agent/provider_refresh.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::agent::claude_usage {

inline constexpr std::string_view redacted_text = "[redacted]";
inline constexpr std::string_view secret_key_prefix = "sk-ant-";
inline constexpr unsigned max_redaction_depth = 24;
inline constexpr std::size_t max_payload_bytes = 65'536;
inline constexpr std::size_t max_oauth_body_bytes = 262'144;
inline constexpr std::chrono::milliseconds oauth_timeout{5'000};

// A redacted copy, or none when the value nests deeper than the limit.
std::optional<json::value> redact_usage_payload(const json::value& value, unsigned depth);

struct ExtraUsage {
    std::optional<bool> enabled;
    std::optional<double> percent;
    std::optional<std::string> spent;
    std::optional<std::string> limit;
    std::optional<std::string> disabled_reason;
};
struct UsagePeriod {
    std::string key, label;
    std::optional<double> percent;
    std::optional<std::string> reset_at;
};
struct UsageGroup {
    std::string key, name;
    std::vector<UsagePeriod> periods;
};
struct ProviderUsagePayload {
    std::string source;
    std::optional<json::value> payload;
    std::optional<std::string> omitted_reason;
};
struct ClaudeUsageSnapshot {
    std::optional<double> five_hour_percent;
    std::optional<std::string> five_hour_reset;
    std::optional<double> seven_day_percent;
    std::optional<std::string> seven_day_reset;
    std::optional<ExtraUsage> extra_usage;
    std::vector<UsageGroup> groups;
    std::optional<ProviderUsagePayload> provider_payload;
    std::optional<std::string> account_id, organization_id, account_email;

    bool has_data() const;
};

enum class PercentRule { OAuth, StatusLine };
ClaudeUsageSnapshot parse_usage_snapshot(const json::value& root, PercentRule rule, std::string_view source);
std::optional<std::string> usage_reset_at(const json::value* window);
std::optional<std::string> money_from_amount_object(const json::value* object);
std::optional<std::string> money_from_extra_usage(const json::value* extra, std::string_view amount_key);
// The `extra_json` object stored for claude.
json::object claude_extra_object(const ClaudeUsageSnapshot& snapshot);
provider_refresh::ProviderUsageRecord usage_record(const ClaudeUsageSnapshot& snapshot);

// "Retry-After": seconds, or an HTTP date's distance from now (never below 0).
std::optional<std::uint64_t> retry_after_seconds(std::string_view header);

// Control sequences (CSI, OSC and the like) and other control characters
// but line ends and tabs removed.
std::string strip_ansi_escapes(std::string_view text);
// The rate limits the CLI's status line wrote to `path`: a snapshot with
// data, none while there is none yet, or the failure's message.
std::expected<std::optional<ClaudeUsageSnapshot>, std::string> read_status_line_capture(const std::filesystem::path& path);
// Runs the Claude CLI in a private PTY until its status line reports rate
// limits (at most 10 s); its capture folder and process are gone after.
std::expected<ClaudeUsageSnapshot, std::string> capture_status_line_usage();

// The OAuth usage (then profile) request with `token`; without a token, or
// after a failure other than rate limiting, the CLI status-line capture.
std::expected<ClaudeUsageSnapshot, provider_refresh::ProviderRefreshFailure> fetch_claude_usage(
    const std::optional<std::string>& token);

}  // namespace dovrel::domains::agent::claude_usage
