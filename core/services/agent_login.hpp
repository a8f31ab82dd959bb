#pragma once
// Signing the agent CLIs in and out. The daemon never handles provider
// credentials itself: it runs the provider's own CLI ("claude auth login",
// "codex login", "... logout"), deletes the CLI's credentials file after a
// sign-out, and leaves the re-check of the sign-in status to the caller's
// frame (the agents domain), which holds the provider's sign-in lock.
//
//   auto outcome = agent_auth::claude_login();   // LoginOutcome or a message
//
// Every procedure here blocks the calling thread for at most the CLI's
// limit (120 s for a sign-in, 15 s per sign-out attempt); each CLI runs in
// its own process group and is killed as a group when its limit passes.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::agent_auth {

struct LoginChallenge {
    std::string flow_id;            // version 4 UUID, lower-case
    std::string authorization_url;
};

// A sign-in or sign-out that did not fail. `success` is false for a
// provider without a CLI sign-in and for an interactive sign-in that waits
// for its authorization code (`login_challenge` set).
struct LoginOutcome {
    bool success = false;
    std::string message;
    std::optional<LoginChallenge> login_challenge;
};

// A failure is the user-facing sentence.
using LoginResult = std::expected<LoginOutcome, std::string>;

inline constexpr std::string_view claude_untrusted_message =
    "Untrusted Claude CLI path. Set CLAUDE_BIN/CLAUDE_PATH to an absolute claude binary path.";
inline constexpr std::string_view codex_untrusted_message =
    "Untrusted Codex CLI path. Set CODEX_BIN/CODEX_PATH to an absolute codex binary path.";
inline constexpr std::string_view login_not_supported_prefix = "Login not supported for provider: ";
inline constexpr std::string_view logout_not_supported_prefix = "Logout not supported for provider: ";
inline constexpr std::string_view claude_already_logged_in = "Claude is already logged in.";
inline constexpr std::string_view login_timed_out = "Login timed out. Please try again.";
inline constexpr std::string_view claude_login_failed = "Claude login failed.";
inline constexpr std::string_view claude_no_credentials =
    "Claude login exited successfully, but no usable credentials were found.";

inline constexpr std::string_view claude_credentials_file = ".claude/credentials.json";
inline constexpr std::string_view codex_credentials_file = ".codex/auth.json";

inline constexpr std::chrono::seconds login_limit{120};
inline constexpr std::chrono::seconds logout_limit{15};

// Claude: the trust check of the program, then no CLI run when already
// signed in (the onboarding record completed), the interactive sign-in
// inside WSL, else "auth login" falling back to "login".
LoginResult claude_login();
// Codex: "login" (the runner adds the update-check switch).
LoginResult codex_login();
// "auth logout" falling back to "logout"; the credentials file is removed
// whenever the CLI actually ran, except on an unsupported-command answer
// that leaves a list still to try.
LoginResult provider_logout(std::string_view provider);

// Best effort: removes the file below the home directory; every error is
// ignored.
void remove_home_file(std::string_view relative);

// Whether the daemon runs inside a WSL distribution.
bool running_in_wsl();

}  // namespace dovrel::services::agent_auth
