#pragma once
// Interactive Claude sign-in for a daemon whose CLI cannot open the
// desktop's browser (inside WSL): the CLI's "auth login" runs with its
// browser disabled, the authorization URL it prints goes to the desktop as a
// challenge, and the code the user pastes back is later typed into the
// still-waiting CLI. Pending sign-ins are kept by flow id; one Claude flow
// at a time, each for at most five minutes.
//
// The CLI runs in a process group of its own; cancelling a flow (a newer
// start, its expiry, a failed completion) kills the group and reaps it.

#include "core/services/agent_login.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::agent_auth {

inline constexpr std::string_view signin_domains_variable = "DOVREL_CLAUDE_SIGNIN_DOMAINS";
inline constexpr std::string_view default_signin_domains = "claude.ai,console.anthropic.com";
inline constexpr std::size_t max_login_flows = 8;
inline constexpr std::size_t login_output_limit = 65'536;
inline constexpr std::size_t login_output_kept = 32'768;

inline constexpr std::string_view challenge_message = "Finish signing in in your browser, then paste the authorization code.";
inline constexpr std::string_view url_timeout_message = "Timed out while preparing Claude sign-in. Please try again.";
inline constexpr std::string_view logged_in_message = "Logged in to Claude.";
inline constexpr std::string_view code_format_message = "Paste the complete one-line authorization code from the browser.";
inline constexpr std::string_view flow_expired_message = "This login attempt expired. Start sign-in again.";
inline constexpr std::string_view code_not_accepted_message = "Claude login did not accept that code. Start sign-in again.";
inline constexpr std::string_view interactive_not_supported_prefix = "Interactive login is not supported for provider: ";

struct LoginFlowTiming {
    std::chrono::milliseconds url_wait{30'000};
    std::chrono::milliseconds lifetime{300'000};
    std::chrono::milliseconds code_wait{60'000};
};

struct LoginFlow;

// Starts the CLI's sign-in and answers its challenge (success false), or the
// outcome of a CLI that finished on its own, or a failure message.
LoginResult start_claude_login_flow(const std::string& program, const LoginFlowTiming& timing = {});
// Types `code` into the flow's waiting CLI and verifies the sign-in.
LoginResult complete_claude_login(std::string_view provider, std::string_view flow_id, std::string_view code,
                                  const LoginFlowTiming& timing = {});

std::shared_ptr<LoginFlow> take_login_flow(std::string_view flow_id);
void cancel_login_flow(LoginFlow& flow);
std::string login_flow_output(LoginFlow& flow);
std::string summarize_claude_login_output(std::string_view output);
// The first authorization URL in `output` on one of the sign-in domains,
// trailing ".", "," and ")" removed.
std::optional<std::string> find_authorization_url(std::string_view output);

}  // namespace dovrel::services::agent_auth
