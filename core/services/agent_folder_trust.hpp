#pragma once
// Folder trust for the agent CLIs. Claude Code and Codex refuse to work in a
// folder their own configuration file does not mark as trusted: Claude's JSON
// file holds `projects.<folder>.hasTrustDialogAccepted`, Codex's
// `config.toml` holds `[projects."<folder>"] trust_level = "trusted"`.
//
// Before a launch the folders it needs (its scope) are worked out; when some
// are not trusted, a pending approval is registered under a fresh id and
// shown to the user, who approves it through the workspace mutation
// runtime's `approveFolderTrust`. This module holds what both sides share:
// the registry of pending approvals (bounded, entries expire after 900 s),
// the scope, the configuration file of each provider, reading and checking
// a configuration, and the failure texts.
//
// Lock order: the registry's lock, then the agent configuration lock
// (`agent_auth::claude_config_lock()`, the one every daemon writer of an
// agent CLI configuration file holds).

#include "base/json.hpp"
#include "core/services/toml_document.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::agent_folder_trust {

inline constexpr std::string_view claude_provider = "claude";
inline constexpr std::string_view codex_provider = "codex";

inline constexpr auto approval_lifetime = std::chrono::seconds(900);
// Pending approvals kept at once; a registration past it is refused.
inline constexpr std::size_t max_pending_approvals = 256;

namespace code {
inline constexpr std::string_view config_invalid = "config_invalid";
inline constexpr std::string_view save_failed = "save_failed";
inline constexpr std::string_view scope_mismatch = "scope_mismatch";
inline constexpr std::string_view scope_unavailable = "scope_unavailable";
}  // namespace code

inline constexpr std::string_view failure_log_message = "agent_folder_trust_failed";
inline constexpr std::string_view too_many_approvals_message = "too many pending folder approvals";

// "agent_folder_trust_<code>: <user message>", after the warning
// "agent_folder_trust_failed" with `kind` = code and `error` = detail was
// logged. The detail never reaches the user.
std::string folder_trust_failure(std::string_view code, std::string_view detail);

// One folder of a launch: its resolved path, its configuration key, and the
// keys under which each provider's configuration may name it.
struct FolderTrustScopeEntry {
    std::string folder_path;
    std::string config_key;
    std::vector<std::string> claude_keys;
    std::vector<std::string> codex_keys;
    friend bool operator==(const FolderTrustScopeEntry&, const FolderTrustScopeEntry&) = default;
};

// The launch folder and the extra folders (relative ones below the launch
// folder), each resolved through the file system, duplicates dropped. A
// folder that does not resolve fails with code "scope_unavailable".
std::expected<std::vector<FolderTrustScopeEntry>, std::string> compute_folder_trust_scope(
    const std::string& launch_folder, const std::vector<std::string>& extra_folders);

// Claude: the Claude configuration file of the user (CLAUDE_CONFIG_DIR or
// the home directory). Codex: `config.toml` in CODEX_HOME (relative: below
// `folder`) or in `~/.codex`. Fails with code "config_invalid".
std::expected<std::string, std::string> resolve_provider_config_path(std::string_view provider,
                                                                     const std::string& folder);

// ------------------------------------------------------------ configurations

struct ProviderConfig {
    std::string provider;
    json::value claude;                                 // Claude: the root value
    std::optional<toml_document::Document> codex;       // Codex: the document
};

// No text reads as an empty configuration. Failures name what is wrong
// ("Claude projects is not an object", "Codex trust_level is not a string",
// the reader's message, ...).
std::expected<ProviderConfig, std::string> parse_provider_config(std::string_view provider,
                                                                 const std::optional<std::string>& text);

// The file's text; none when there is no file; "provider config is not a
// regular file" for anything else at the path.
std::expected<std::optional<std::string>, std::string> read_provider_config_text(const std::string& path);

// Whether the configuration trusts the folder under one of its keys.
std::expected<bool, std::string> folder_trusted_in_config(const ProviderConfig& config,
                                                          const FolderTrustScopeEntry& entry);

// Marks one folder trusted in the configuration (in memory).
std::expected<void, std::string> set_folder_trust(ProviderConfig& config, const std::string& folder);

// The file text of a configuration: Claude as indented JSON with a final
// newline, Codex as the edited document.
std::string serialize_provider_config(const ProviderConfig& config);

// ------------------------------------------------------------ pending approvals

struct PendingFolderApproval {
    std::chrono::steady_clock::time_point created;
    std::string provider;
    std::string launch_folder;
    std::vector<std::string> extra_folders;
    std::vector<FolderTrustScopeEntry> scope;
    std::vector<std::string> folder_paths;
    std::string config_path;
    bool applied = false;
};

using PendingFolderApprovals = std::map<std::string, PendingFolderApproval, std::less<>>;

// The registry with its lock held for as long as this lives.
class LockedApprovals {
public:
    LockedApprovals();
    PendingFolderApprovals& entries() { return *entries_; }
    // Drops every entry created `approval_lifetime` or longer before `now`.
    void purge_expired(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    std::unique_lock<std::mutex> lock_;
    PendingFolderApprovals* entries_;
};

// Registers an approval of the launch's scope and answers its id; the scope
// and configuration failures above, or `too_many_approvals_message`.
std::expected<std::string, std::string> register_folder_approval(std::string_view provider,
                                                                  const std::string& launch_folder,
                                                                  const std::vector<std::string>& extra_folders);

// ------------------------------------------------------------ launches

// What a launch that needs approval fails with: this marker followed by the
// JSON of the requirement, {"approvalId", "folderPaths", "provider"}.
inline constexpr std::string_view folder_trust_required_prefix = "agent-folder-trust-required:";

// Succeeds when the provider's configuration trusts every folder of the
// launch. Otherwise registers an approval of the scope (or reuses a pending
// one of the same scope that was not applied yet) and fails with the
// requirement text above; scope and configuration failures are returned as
// they are.
std::expected<void, std::string> ensure_folder_trust(std::string_view provider, const std::string& launch_folder,
                                                     const std::vector<std::string>& extra_folders);

}  // namespace dovrel::services::agent_folder_trust
