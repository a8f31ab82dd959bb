#pragma once
// Where model discovery and the usage refresh get their data from: the
// Codex app server (model list, account and rate limits) and, for Claude,
// the provider's web service. Also the pure readers of those answers.

#include "base/json.hpp"
#include "core/domains/agent/provider_refresh.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dovrel::domains::agent::provider_refresh::sources {

// ------------------------------------------------------------ Codex models

std::expected<std::vector<DiscoveredModel>, ProviderRefreshFailure> list_codex_models();

// A `model/list` entry, or none for a hidden entry or a blank model.
std::optional<DiscoveredModel> map_codex_model(const json::value& entry);
std::optional<std::int32_t> effective_context_window(std::optional<std::uint64_t> window,
                                                     std::optional<std::uint64_t> percent);
// Slug -> context window from "models_cache.json" in the Codex home; empty
// when anything fails.
std::map<std::string, std::int32_t> load_codex_models_cache();

// ------------------------------------------------------------ Codex usage

std::expected<ProviderUsageRecord, ProviderRefreshFailure> fetch_codex_usage();

struct CodexWindow {
    std::optional<double> used_percent;
    std::optional<double> window_minutes;
    std::optional<std::string> resets_at;
};
struct WindowPair {
    std::optional<CodexWindow> five_hour;
    std::optional<CodexWindow> weekly;
};
std::optional<CodexWindow> parse_codex_window(const json::value& value);
std::optional<WindowPair> parse_codex_rate_limits(const json::value& snapshot);
std::optional<std::string> codex_chatgpt_email(const json::value* account_result);
// The record of two `account/read` answers (either may be missing) and the
// rate-limit snapshot.
ProviderUsageRecord codex_usage_record(const json::value* first_account, const json::value& rate_limits,
                                       const json::value* second_account);
// Seconds (or milliseconds past 10^12) since the epoch as
// "YYYY-MM-DDTHH:MM:SS.mmmZ"; none for values out of range.
std::optional<std::string> epoch_to_rfc3339(double value);

// ------------------------------------------------------------ Claude

enum class CredentialSource { Environment, CredentialsFile, Keychain };
struct ClaudeCredential {
    std::string access_token;  // trimmed, never empty; never logged
    CredentialSource source = CredentialSource::Environment;
};
struct CredentialCandidate {
    std::string access_token;
    CredentialSource source = CredentialSource::CredentialsFile;
    std::optional<std::uint64_t> expires_at_ms;
};
std::optional<CredentialCandidate> parse_claude_credentials(std::string_view json_text, CredentialSource source);
std::optional<ClaudeCredential> select_claude_credential(const std::optional<std::string>& environment_token,
                                                         const std::optional<std::string>& file_text,
                                                         const std::optional<std::string>& keychain_text);
// `CLAUDE_CODE_OAUTH_TOKEN`, else the CLI's ".credentials.json" (in
// `CLAUDE_CONFIG_DIR`, else ~/.claude). This system has no keychain: that
// step finds nothing.
std::optional<ClaudeCredential> lookup_claude_credential();

// The models API's entries, pages concatenated, or the failure's text.
std::expected<json::array, std::string> fetch_claude_api_models();
std::vector<DiscoveredModel> map_claude_models(const json::array& entries);
std::expected<std::vector<DiscoveredModel>, ProviderRefreshFailure> list_claude_models();
std::expected<ProviderUsageRecord, ProviderRefreshFailure> fetch_claude_usage();

}  // namespace dovrel::domains::agent::provider_refresh::sources
