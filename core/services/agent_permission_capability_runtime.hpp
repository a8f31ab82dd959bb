#pragma once
// Which permission profiles ("ask", "approveForMe", "fullAccess") an agent
// CLI supports, from its help output (and, for Codex, whether it accepts
// the Auto-review setting), cached per provider until probed again.
//
//   auto caps = agent_permission_capability_runtime::daemon_runtime().get_permission_capabilities("codex", false);
//   auto rejected = daemon_runtime().validate_permission_capabilities("claude", "fullAccess", "launch", false);
//
// Each option links to the provider's documentation; the sites are the
// daemon settings DOVREL_CLAUDE_DOCS_URL and DOVREL_CODEX_DOCS_URL (https,
// or http on loopback), the paths are fixed.

#include "base/json.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::agent_permission_capability_runtime {

inline constexpr std::array<std::string_view, 3> profiles = {"ask", "approveForMe", "fullAccess"};
inline constexpr std::chrono::milliseconds probe_time_limit{8'000};
inline constexpr std::size_t probe_output_limit = 32'768;
inline constexpr std::string_view claude_docs_variable = "DOVREL_CLAUDE_DOCS_URL";
inline constexpr std::string_view codex_docs_variable = "DOVREL_CODEX_DOCS_URL";
inline constexpr std::string_view default_claude_docs = "https://code.claude.com";
inline constexpr std::string_view default_codex_docs = "https://developers.openai.com/codex";
inline constexpr std::string_view not_refreshed_reason = "Capabilities have not been refreshed yet.";

enum class Availability { Available, Unavailable, Unverified };
std::string_view availability_text(Availability a);

struct PermissionProfileOption {
    std::string value;
    std::string label;
    std::string description;
    std::string providerLabel;
    Availability availability = Availability::Unverified;
    std::optional<std::string> unavailableReason;
    std::optional<std::string> documentationUrl;
    friend bool operator==(const PermissionProfileOption&, const PermissionProfileOption&) = default;
};

struct PermissionCapabilities {
    std::string provider;
    std::vector<PermissionProfileOption> options;
    std::uint64_t fetchedAtMs = 0;
};
json::value capabilities_json(const PermissionCapabilities& caps);

// ------------------------------------------------------------ catalogue

PermissionProfileOption describe_permission_profile(std::string_view provider, std::string_view profile,
                                                    Availability availability, std::optional<std::string> reason);
std::optional<std::string> permission_docs_link(std::string_view provider);
std::vector<PermissionProfileOption> unverified_profiles(std::string_view provider, std::string_view reason);

// ------------------------------------------------------------ probe

struct PermissionProbeRun {
    enum class Kind { Succeeded, ExitedUnsuccessfully, Failed };
    Kind kind = Kind::Failed;
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::string> failure;
};
using ProbeCommand = std::function<PermissionProbeRun(std::string_view provider, const std::vector<std::string>& args)>;

// One run of the provider's CLI (found by discovery) under 8 s, each output
// kept up to 32,768 bytes.
PermissionProbeRun run_permission_probe_command(std::string_view provider, const std::vector<std::string>& args);
std::string help_text(const PermissionProbeRun& run);
// `word` as a whole run of letters, digits and '-'.
bool help_has_word(std::string_view text, std::string_view word);
std::string probe_failure_reason(const PermissionProbeRun& run, std::string_view fixed);
// The three options, probed with `command`.
std::vector<PermissionProfileOption> probe_permission_capabilities(std::string_view provider,
                                                                   const ProbeCommand& command = &run_permission_probe_command);

// ------------------------------------------------------------ runtime

struct ProfileRestriction {
    std::string profile;
    std::string reason;
    std::optional<std::string> documentation_link;
};

struct PermissionProfileRejection {
    enum class Kind { Unavailable = 1, Unobtainable = 2 };
    std::string provider;
    std::string profile;
    std::string context;
    std::string reason;
    Kind kind = Kind::Unavailable;
    std::optional<std::string> documentation_link;
};

class PermissionCapabilityRuntime {
public:
    explicit PermissionCapabilityRuntime(ProbeCommand command = &run_permission_probe_command);

    // "claude" or "codex" after trimming; otherwise "unsupported agent provider: X".
    std::expected<PermissionCapabilities, std::string> get_permission_capabilities(std::string_view provider, bool force);
    std::optional<PermissionProfileRejection> validate_permission_capabilities(std::string_view provider,
                                                                               std::string_view profile,
                                                                               std::string_view context, bool force);
    // Applied to every probe result stored afterwards; "claude" and "codex"
    // only, at most 16 each.
    std::expected<void, std::string> record_restriction(std::string_view provider, ProfileRestriction restriction);
    std::optional<PermissionCapabilities> cached(std::string_view provider) const;

    static constexpr std::size_t max_restrictions = 16;

private:
    ProbeCommand command_;
    mutable std::shared_mutex cache_mutex_;
    std::map<std::string, PermissionCapabilities, std::less<>> cache_;                // guarded by cache_mutex_
    std::map<std::string, std::vector<ProfileRestriction>, std::less<>> restrictions_;  // guarded by cache_mutex_
    std::mutex probe_mutex_;
};

PermissionCapabilityRuntime& daemon_runtime();

// The snapshot's `permissionProfilesByAgent`: for each listed agent whose key
// is "claude" or "codex" (trimmed), the cached capabilities, else unverified
// options that say they were not refreshed yet.
json::object permission_profiles_by_agent(const PermissionCapabilityRuntime& runtime, const json::array& agents);

}  // namespace dovrel::services::agent_permission_capability_runtime
