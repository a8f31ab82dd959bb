#pragma once
// Finding the agent command-line programs ("claude", "codex") and probing
// them with their version command.
//
// Discovery is synchronous and stateless: each call reads the environment
// and the file system afresh, through an `AgentCliPathProbe` so that tests
// can drive it over a fake file system. The probe runs the found program's
// version command under a 15 s limit and reduces every outcome to a status
// and one sentence for the user.

#include "core/shared/child_command.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::services::agent_cli_scan {

inline constexpr std::string_view binary_not_found = "agent_binary_not_found";
inline constexpr std::string_view binary_invalid = "agent_binary_invalid";
inline constexpr std::chrono::milliseconds probe_time_limit{15'000};

// ------------------------------------------------------------ environment

struct CliDiscoveryEnv {
    std::map<std::string, std::string> vars;  // names lower-cased with windows_host
    bool windows_host = false;
};
using EnvLayer = std::vector<std::pair<std::string, std::string>>;

CliDiscoveryEnv build_cli_environment(bool windows_host, const EnvLayer& l1, const EnvLayer& l2 = {},
                                      const EnvLayer& l3 = {}, const EnvLayer& l4 = {}, const EnvLayer& l5 = {});
CliDiscoveryEnv capture_process_discovery_env();
std::optional<std::string> discovery_env_var(const CliDiscoveryEnv& env, std::string_view name);
bool discovery_env_contains(const CliDiscoveryEnv& env, std::string_view name);

// ------------------------------------------------------------ file system port

class AgentCliPathProbe {
public:
    virtual ~AgentCliPathProbe() = default;
    virtual bool is_file(const std::string& path) const;
    virtual bool is_dir(const std::string& path) const;
    virtual std::optional<std::string> search_path(std::string_view name, const CliDiscoveryEnv& env) const;
    // The entries of a directory as full paths; none when it cannot be read.
    virtual std::vector<std::string> list_dir(const std::string& path) const;
    // The text of /proc/self/mountinfo; none when unreadable.
    virtual std::optional<std::string> mountinfo() const;
};
const AgentCliPathProbe& system_path_probe();

// ------------------------------------------------------------ discovery

enum class CliLaunchKind { Native, CmdScript, PowerShellScript, Unix };

struct ResolvedCli {
    std::string path;
    CliLaunchKind launch_kind = CliLaunchKind::Unix;
    friend bool operator==(const ResolvedCli&, const ResolvedCli&) = default;
};
// A failure is `binary_not_found` or `binary_invalid`.
using Resolution = std::expected<ResolvedCli, std::string>;

Resolution find_provider_cli(std::string_view provider, const AgentCliPathProbe& probe = system_path_probe());
Resolution resolve_provider_cli(std::string_view provider, const CliDiscoveryEnv& env,
                                const AgentCliPathProbe& probe = system_path_probe());
std::string resolve_codex_program();

bool is_wsl_environment(const CliDiscoveryEnv& env);
bool is_windows_mount_path(std::string_view path, const AgentCliPathProbe& probe = system_path_probe());
bool is_windows_mount_in(std::string_view path, std::string_view mountinfo_text);
CliDiscoveryEnv wsl_filtered_discovery_env(const CliDiscoveryEnv& env, const AgentCliPathProbe& probe);

bool is_absolute_cli_path(std::string_view path, bool windows_host);
bool has_path_separator(std::string_view command);
std::string command_base_name(std::string_view command);
std::vector<std::string> command_name_variants(std::string_view command, const CliDiscoveryEnv& env);
std::optional<std::string> path_file_name(std::string_view path);
bool executable_name_matches(std::string_view file_name, std::string_view expected);
bool is_absolute_path_named(std::string_view path, std::string_view name);
CliLaunchKind cli_launch_kind(std::string_view path, bool windows_host);
std::vector<std::string> standard_install_candidates(std::string_view name, const CliDiscoveryEnv& env);
std::vector<std::string> version_manager_candidates(std::string_view provider, const CliDiscoveryEnv& env,
                                                    const AgentCliPathProbe& probe = system_path_probe());
// The CLI's folder first, then the daemon's PATH entries.
std::optional<std::string> child_path_with_cli_dir(std::string_view cli_path);

// ------------------------------------------------------------ probe

enum class AgentCliProbeStatus { Ready = 0, Missing = 1, Invalid = 2, Failed = 3, TimedOut = 4, ExitedWithError = 5 };

struct AgentCliProbeResult {
    AgentCliProbeStatus status = AgentCliProbeStatus::Missing;
    std::optional<std::string> version;
    std::optional<std::string> message;
    friend bool operator==(const AgentCliProbeResult&, const AgentCliProbeResult&) = default;
};

// "claude" or "codex" after trimming and lower-casing; otherwise
// "unsupported agent provider: " and the normalised text.
std::expected<std::string, std::string> normalize_provider_id(std::string_view text);

std::vector<std::string> cli_command_args(std::string_view provider, std::vector<std::string> args);
// The environment of a child running a provider's CLI: the daemon's, minus
// its own private variables, plus DISABLE_AUTOUPDATER=1 for claude and PATH
// with the CLI's folder first.
std::vector<std::string> cli_child_environment(std::string_view provider, std::string_view cli_path);

struct VersionOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
};
struct VersionFailure {
    AgentCliProbeStatus status = AgentCliProbeStatus::Failed;
    std::string message;
};
std::expected<VersionOutput, VersionFailure> run_cli_version_command(std::string_view provider,
                                                                      const std::string& cli_path,
                                                                      std::chrono::milliseconds limit);

AgentCliProbeResult probe_provider_cli(std::string_view provider);
std::expected<AgentCliProbeResult, std::string> probe_provider_cli_by_name(std::string_view text);
// Both probes run at the same time.
std::map<std::string, AgentCliProbeResult> probe_all_provider_clis();

std::optional<std::string> parse_cli_version_output(std::string_view bytes);
std::string first_line_summary(std::string_view text);
std::optional<std::string> summarize_cli_output(std::string_view bytes);
std::optional<std::string> wsl_windows_only_command(std::string_view provider,
                                                    const AgentCliPathProbe& probe = system_path_probe());

}  // namespace dovrel::services::agent_cli_scan
