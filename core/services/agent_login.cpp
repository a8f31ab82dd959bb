#include "core/services/agent_login.hpp"

#include "base/text.hpp"
#include "core/services/agent_auth.hpp"
#include "core/services/agent_cli_scan.hpp"
#include "core/services/claude_login_flow.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

namespace dovrel::services::agent_auth {
namespace {

constexpr std::array<std::string_view, 5> unsupported_command_phrases = {
    "unknown command", "unrecognized subcommand", "invalid command", "invalid choice", "did you mean"};
constexpr std::array<std::string_view, 5> already_signed_out_phrases = {
    "already logged out", "not logged in", "not authenticated", "no active session", "no credentials"};

template <std::size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& phrases) {
    for (auto p : phrases) {
        if (lowered.find(p) != std::string_view::npos) return true;
    }
    return false;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// Both outputs joined by a line feed and trimmed; `fallback` when empty.
std::string joined_output(const CliRunOutput& out, std::string_view fallback) {
    std::string joined(text::trim(out.stdout_text + "\n" + out.stderr_text));
    return joined.empty() ? std::string(fallback) : joined;
}

struct Flavour {
    bool is_codex;
    std::string_view label;
    std::string_view untrusted;
    std::string_view credentials;
};

std::optional<Flavour> flavour_of(std::string_view provider) {
    if (provider == "claude") return Flavour{false, "Claude", claude_untrusted_message, claude_credentials_file};
    if (provider == "codex") return Flavour{true, "Codex", codex_untrusted_message, codex_credentials_file};
    return std::nullopt;
}

// The program of a provider, or the untrusted-path sentence.
std::expected<std::string, std::string> trusted_program(const Flavour& f) {
    std::string program = f.is_codex ? agent_cli_scan::resolve_codex_program() : resolve_claude_program();
    if (!agent_cli_scan::is_absolute_path_named(program, f.is_codex ? "codex" : "claude")) {
        return std::unexpected(std::string(f.untrusted));
    }
    return program;
}

LoginResult claude_signed_in_outcome(std::string message) {
    if (auto done = ensure_claude_onboarding_complete(); !done) return std::unexpected(done.error());
    return LoginOutcome{true, std::move(message), std::nullopt};
}

}  // namespace

bool running_in_wsl() { return env_var_present("WSL_DISTRO_NAME") || env_var_present("WSL_INTEROP"); }

void remove_home_file(std::string_view relative) {
    auto path = home_path(relative);
    if (!path) return;
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
}

LoginResult claude_login() {
    const Flavour f = *flavour_of("claude");
    auto program = trusted_program(f);
    if (!program) return std::unexpected(program.error());
    auto signed_in = check_claude_auth();
    if (!signed_in) return std::unexpected(signed_in.error());
    if (*signed_in) return claude_signed_in_outcome(std::string(claude_already_logged_in));
    // Inside WSL the CLI cannot open the desktop's browser: the sign-in
    // hands the authorization URL to the desktop instead.
    if (running_in_wsl()) return start_claude_login_flow(*program);

    std::string last(claude_login_failed);
    std::optional<CliRunOutput> succeeded;
    for (const auto& args : {std::vector<std::string>{"auth", "login"}, std::vector<std::string>{"login"}}) {
        auto ran = run_provider_cli(*program, args, login_limit, false);
        if (!ran) return std::unexpected(ran.error());
        if (ran->success) {
            succeeded = std::move(*ran);
            break;
        }
        if (ran->timed_out) return std::unexpected(std::string(login_timed_out));
        last = cli_failure_message(*ran, f.label);
        if (!contains_any(lowered(last), unsupported_command_phrases)) return std::unexpected(last);
    }
    if (!succeeded) return std::unexpected(last);
    auto after = check_claude_auth();
    if (!after) return std::unexpected(after.error());
    if (!*after) return std::unexpected(std::string(claude_no_credentials));
    return claude_signed_in_outcome(joined_output(*succeeded, "Logged in to Claude."));
}

LoginResult codex_login() {
    const Flavour f = *flavour_of("codex");
    auto program = trusted_program(f);
    if (!program) return std::unexpected(program.error());
    auto ran = run_provider_cli(*program, {"login"}, login_limit, true);
    if (!ran) return std::unexpected(ran.error());
    if (ran->success) return LoginOutcome{true, joined_output(*ran, "Logged in to Codex."), std::nullopt};
    if (ran->timed_out) return std::unexpected(std::string(login_timed_out));
    return std::unexpected(cli_failure_message(*ran, f.label));
}

LoginResult provider_logout(std::string_view provider) {
    auto f = flavour_of(provider);
    if (!f) return LoginOutcome{false, std::string(logout_not_supported_prefix) + std::string(provider), std::nullopt};
    auto program = trusted_program(*f);
    if (!program) return std::unexpected(program.error());
    const std::string label(f->label);
    std::string last = label + " logout failed.";
    for (const auto& args : {std::vector<std::string>{"auth", "logout"}, std::vector<std::string>{"logout"}}) {
        auto ran = run_provider_cli(*program, args, logout_limit, f->is_codex);
        if (!ran) return std::unexpected(ran.error());
        if (ran->success) {
            remove_home_file(f->credentials);
            return LoginOutcome{true, joined_output(*ran, "Logged out from " + label + "."), std::nullopt};
        }
        std::string m = lowered(cli_failure_message(*ran, f->label));
        if (contains_any(m, already_signed_out_phrases)) {
            remove_home_file(f->credentials);
            return LoginOutcome{true, label + " is already logged out.", std::nullopt};
        }
        if (!contains_any(m, unsupported_command_phrases)) {
            remove_home_file(f->credentials);
            return std::unexpected(m);
        }
        last = std::move(m);
    }
    remove_home_file(f->credentials);
    return std::unexpected(last);
}

}  // namespace dovrel::services::agent_auth
