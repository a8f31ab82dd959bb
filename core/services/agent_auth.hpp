#pragma once
// Whether the user is signed in to an agent CLI ("claude", "codex").
//
// `agent_auth` holds the uncached checks and what they need: the provider
// CLI runner (the CLI as a child process of its own group, from the home
// directory, under a hard limit), the Claude configuration file with its
// onboarding record, and the credential files. `agent_auth_runtime` is the
// process-wide cache in front of them: answers stay fresh for 15 s on the
// monotonic clock, checks of one provider never overlap, and every change
// of an entry republishes the agent registry runtime snapshot, whose
// `authByAgent` member reads this cache.
//
//   auto signed_in = agent_auth_runtime::get_provider_auth_status("claude", false);
//   if (!signed_in) show(signed_in.error()); else if (*signed_in) ...;
//
// Sign-in and sign-out take the same per-provider lock
// (`ProviderAuthRuntime::lock_provider_auth`) and make the same two writes
// (`record_auth_status`: "checking", then the outcome) around their work.

#include "base/json.hpp"
#include "core/shared/child_command.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::agent_auth {

// ------------------------------------------------------------ runner

struct CliRunOutput {
    std::string stdout_text;  // UTF-8, invalid sequences replaced
    std::string stderr_text;
    std::optional<std::string> error;  // waiting for the process failed
    std::optional<int> exit_code;      // a normal exit
    bool success = false;
    bool timed_out = false;
};

inline constexpr std::string_view missing_home_message = "missing home directory";

// HOME when set, else the account database's entry of this user.
std::expected<std::string, std::string> require_home_dir();
std::expected<std::string, std::string> home_path(std::string_view relative);

// The child command of a provider CLI run: for Codex "-c
// check_for_update_on_startup=false" before `args`; the daemon's environment
// without its private variables, DISABLE_AUTOUPDATER=1 for Claude only, and
// the program's folder first in PATH.
child_command::Command provider_cli_command(bool is_codex, const std::string& program, std::vector<std::string> args);

// Runs the CLI from the home directory. Fails only without a home directory
// or when the process cannot be started ("failed to start CLI command: ...").
// A stop request ends the run as a time-out would.
std::expected<CliRunOutput, std::string> run_provider_cli(const std::string& program, std::vector<std::string> args,
                                                          std::chrono::milliseconds limit, bool is_codex,
                                                          std::stop_token stop = {});

// One sentence for an unsuccessful run; `label` is "Claude" or "Codex".
std::string cli_failure_message(const CliRunOutput& output, std::string_view label);

// ------------------------------------------------------------ Claude configuration file

// CLAUDE_CONFIG_DIR (relative: below the home directory) or the home
// directory, then ".claude.json".
std::expected<std::string, std::string> claude_json_path();
// The root object; a missing file reads as an empty object.
std::expected<json::object, std::string> read_claude_json(const std::string& path);
std::expected<bool, std::string> claude_onboarding_complete();
// Records the onboarding as complete (atomic rewrite under the process-wide
// lock of the file's writers); an unreadable file is never overwritten.
std::expected<void, std::string> ensure_claude_onboarding_complete();
// The lock every daemon writer of the Claude configuration file holds.
std::mutex& claude_config_lock();

// ------------------------------------------------------------ checks (uncached)

bool env_var_present(std::string_view name);
bool home_file_exists(std::string_view relative);
std::string resolve_claude_program();

// true: signed in; false: signed out; an error: the check failed.
using AuthCheckResult = std::expected<bool, std::string>;
AuthCheckResult parse_claude_auth_status(const CliRunOutput& output);
AuthCheckResult check_claude_auth();
bool codex_has_credentials();
AuthCheckResult check_provider_auth(std::string_view provider);

inline constexpr std::chrono::milliseconds claude_status_limit{10'000};

}  // namespace dovrel::services::agent_auth

namespace dovrel::services::agent_auth_runtime {

enum class ProviderAuthState : std::uint8_t { Unknown, Checking, SignedIn, SignedOut, Unavailable, NotRequired };
std::string_view auth_state_text(ProviderAuthState state);

inline constexpr std::string_view unavailable_message = "Sign-in status is unavailable. Refresh to retry.";
inline constexpr std::chrono::seconds freshness{15};

struct ProviderAuthStatus {
    ProviderAuthState state = ProviderAuthState::Unknown;
    std::optional<std::uint64_t> checked_at_ms;
    std::optional<std::string> error;
    friend bool operator==(const ProviderAuthStatus&, const ProviderAuthStatus&) = default;
};

agent_auth::AuthCheckResult cached_auth_result(ProviderAuthState state);

// The snapshot's `authByAgent` member: every cache entry.
json::object auth_by_agent_json(const std::map<std::string, ProviderAuthStatus>& statuses);

class ProviderAuthRuntime {
public:
    using Check = std::function<agent_auth::AuthCheckResult(std::string_view provider)>;
    using Publish = std::function<void()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ProviderAuthRuntime(Check check = &agent_auth::check_provider_auth, Publish publish = {},
                                 Clock clock = &std::chrono::steady_clock::now);

    // Providers other than "claude" and "codex" are signed in, uncached.
    agent_auth::AuthCheckResult get_provider_auth_status(std::string_view provider, bool force);

    // The held lock of "claude" or "codex"; an empty lock for any other id.
    std::unique_lock<std::mutex> lock_provider_auth(std::string_view provider);
    std::uint64_t auth_status_generation(std::string_view provider) const;
    void record_auth_status(std::string_view provider, ProviderAuthStatus status,
                            std::optional<std::chrono::steady_clock::time_point> instant);
    std::map<std::string, ProviderAuthStatus> statuses() const;
    // The uncached check with its two records and publications ("checking",
    // then the outcome), for a caller that holds the provider's lock.
    agent_auth::AuthCheckResult recheck_locked(std::string_view provider);

private:
    struct Entry {
        ProviderAuthStatus status;
        std::optional<std::chrono::steady_clock::time_point> check_instant;
        std::uint64_t generation = 0;
    };
    void publish() const;

    Check check_;
    Publish publish_;
    Clock clock_;
    mutable std::mutex entries_mutex_;
    std::map<std::string, Entry, std::less<>> entries_;  // guarded by entries_mutex_
    std::mutex claude_lock_;
    std::mutex codex_lock_;
};

// Republishes the registry runtime snapshot of the active database, if any.
void publish_auth_state();

// The daemon's one runtime (publishing with `publish_auth_state`).
ProviderAuthRuntime& daemon_runtime();
agent_auth::AuthCheckResult get_provider_auth_status(std::string_view provider, bool force);

}  // namespace dovrel::services::agent_auth_runtime
