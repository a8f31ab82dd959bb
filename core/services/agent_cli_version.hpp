#pragma once
// Installed and latest versions of the agent CLIs, per provider.
//
// The installed version comes from the CLI probe (folded in with
// `apply_probe_results`); the latest from the npm registry's latest-version
// document of the CLI's package, fetched by `check_cli_version`. An entry
// stays fresh for six hours on the monotonic clock; refreshes of one
// provider are serialised, so concurrent checks send one registry request.
// The registry's address is the daemon setting DOVREL_NPM_REGISTRY_URL
// (https, or http on a loopback host only), read when the runtime builds
// its client (once).
//
//   auto status = agent_cli_version::daemon_runtime().check_cli_version("claude", false, false);
//
// The registry runtime snapshot shows every entry in `cliVersionsByAgent`.

#include "base/json.hpp"
#include "core/services/agent_cli_scan.hpp"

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
#include <utility>
#include <vector>

namespace dovrel::services::agent_cli_version {

inline constexpr std::chrono::milliseconds freshness{21'600'000};
inline constexpr std::chrono::seconds registry_deadline{5};
inline constexpr std::size_t max_response_bytes = 65'536;
inline constexpr std::string_view registry_url_variable = "DOVREL_NPM_REGISTRY_URL";
inline constexpr std::string_view default_registry_url = "https://registry.npmjs.org";

struct RegistrySource {
    std::string_view latest_path;
    std::string_view update_command;
};
std::optional<RegistrySource> registry_source(std::string_view provider);

struct AgentCliVersionStatus {
    std::optional<std::string> installedVersion;
    std::optional<std::string> latestVersion;
    bool updateAvailable = false;
    std::string updateCommand;
    std::optional<std::uint64_t> checkedAtMs;
    std::optional<std::string> error;
    friend bool operator==(const AgentCliVersionStatus&, const AgentCliVersionStatus&) = default;
};
json::value version_status_json(const AgentCliVersionStatus& status);

// ------------------------------------------------------------ versions

struct Semver {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;
    std::string build;
    std::string canonical() const;
};
std::optional<Semver> parse_semver(std::string_view text);
// Precedence: negative, zero or positive (build metadata ignored).
int compare_semver(const Semver& a, const Semver& b);
// The first white-space separated token of a version line that is a version
// ("codex-cli 0.40.0" gives 0.40.0), in canonical form.
std::optional<std::string> extract_semver(std::string_view text);
// The first non-blank line, trimmed, at most 240 characters.
std::string registry_error_text(std::string_view text);

// ------------------------------------------------------------ registry

// The body of a GET of `path` on the registry, or the outcome's message.
using RegistryFetch = std::function<std::expected<std::string, std::string>(std::string_view path)>;

// A fetch over libcurl on `base_url` (5 s for the whole exchange, certificates
// checked, no redirects, at most `max_response_bytes` of body). An address
// that is neither https nor http on loopback gives a fetch that always fails
// with "The vendor registry client could not start: ...".
RegistryFetch make_http_fetch(std::string base_url);
// An address the daemon may reach for a provider's public service: https,
// or http on a loopback host only.
std::expected<void, std::string> check_service_url(std::string_view url);
// The `version` of a latest-version document as a stable version, or the message.
std::expected<std::string, std::string> latest_version_of(std::string_view body);

// ------------------------------------------------------------ runtime

class AgentCliVersionRuntime {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using FetchFactory = std::function<RegistryFetch()>;

    // `fetch_factory` runs once, on the first fetch.
    explicit AgentCliVersionRuntime(FetchFactory fetch_factory, Clock clock = &std::chrono::steady_clock::now,
                                    std::function<agent_cli_scan::AgentCliProbeResult(std::string_view)> probe =
                                        &agent_cli_scan::probe_provider_cli);

    std::expected<AgentCliVersionStatus, std::string> check_cli_version(std::string_view provider, bool probe_installed,
                                                                       bool force);
    std::vector<std::pair<std::string, AgentCliVersionStatus>> apply_probe_results(
        const std::map<std::string, agent_cli_scan::AgentCliProbeResult>& probes);
    std::optional<AgentCliVersionStatus> fresh_version_status(std::string_view provider) const;
    std::vector<std::pair<std::string, AgentCliVersionStatus>> statuses() const;

private:
    struct Entry {
        std::optional<std::string> installed_version;
        std::optional<std::string> latest_version;
        std::optional<std::string> cli_error;
        std::optional<std::string> registry_error;
        std::optional<std::string> error;
        bool update_available = false;
        std::string update_command;
        std::optional<std::uint64_t> checked_at_ms;
        std::optional<std::chrono::steady_clock::time_point> checked_at;
        std::uint64_t refresh_generation = 0;
        AgentCliVersionStatus status() const;
        void derive();
    };
    std::optional<AgentCliVersionStatus> fresh_locked(const Entry& e) const;
    const RegistryFetch& fetch();

    FetchFactory fetch_factory_;
    Clock clock_;
    std::function<agent_cli_scan::AgentCliProbeResult(std::string_view)> probe_;
    std::once_flag fetch_once_;
    RegistryFetch fetch_;
    mutable std::shared_mutex entries_mutex_;
    std::map<std::string, Entry> entries_;  // guarded by entries_mutex_; claude and codex from the start
    std::mutex claude_refresh_;
    std::mutex codex_refresh_;
};

// The registry address of the daemon's environment (the default when unset).
std::string registry_url_setting();
// The daemon's one runtime, fetching from `registry_url_setting()`.
AgentCliVersionRuntime& daemon_runtime();
json::object cli_versions_json(const std::vector<std::pair<std::string, AgentCliVersionStatus>>& statuses);

}  // namespace dovrel::services::agent_cli_version
