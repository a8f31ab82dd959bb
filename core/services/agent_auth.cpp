#include "core/services/agent_auth.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/files/filesystem_utils.hpp"
#include "core/services/agent_cli_scan.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"
#include "core/services/db_lifecycle.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace dovrel::services::agent_auth {
namespace {

namespace fs = std::filesystem;

}  // namespace

// ------------------------------------------------------------ runner

std::expected<std::string, std::string> require_home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return std::unexpected(std::string(missing_home_message));
}

std::expected<std::string, std::string> home_path(std::string_view relative) {
    auto home = require_home_dir();
    if (!home) return home;
    return (fs::path(*home) / relative).string();
}

child_command::Command provider_cli_command(bool is_codex, const std::string& program, std::vector<std::string> args) {
    const std::string_view provider = is_codex ? "codex" : "claude";
    child_command::Command command;
    command.program = program;
    command.args = agent_cli_scan::cli_command_args(provider, std::move(args));
    command.environment = agent_cli_scan::cli_child_environment(provider, program);
    return command;
}

std::expected<CliRunOutput, std::string> run_provider_cli(const std::string& program, std::vector<std::string> args,
                                                          std::chrono::milliseconds limit, bool is_codex,
                                                          std::stop_token stop) {
    auto home = require_home_dir();
    if (!home) return std::unexpected(home.error());
    auto command = provider_cli_command(is_codex, program, std::move(args));
    command.working_directory = *home;
    command.time_limit = limit;
    auto ran = child_command::run(command, std::move(stop));
    if (!ran) return std::unexpected("failed to start CLI command: " + ran.error());
    CliRunOutput out;
    if (ran->timed_out || ran->cancelled) {
        out.timed_out = true;
        return out;
    }
    if (ran->wait_error) {
        out.error = *ran->wait_error;
        return out;
    }
    out.stdout_text = text::decode_lossy_utf8(ran->stdout_bytes);
    out.stderr_text = text::decode_lossy_utf8(ran->stderr_bytes);
    out.exit_code = ran->exit_code;
    out.success = ran->success();
    return out;
}

std::string cli_failure_message(const CliRunOutput& output, std::string_view label) {
    const std::string combined = output.stdout_text + "\n" + output.stderr_text;
    if (auto t = text::trim(combined); !t.empty()) return std::string(t);
    if (output.timed_out) return "Timed out waiting for " + std::string(label) + " CLI.";
    if (output.exit_code) return std::string(label) + " CLI exited with status " + std::to_string(*output.exit_code) + ".";
    if (output.error) return *output.error;
    return std::string(label) + " CLI command failed.";
}

// ------------------------------------------------------------ Claude configuration file

std::mutex& claude_config_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<std::string, std::string> claude_json_path() {
    if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) {
        fs::path d(dir);
        if (d.is_absolute()) return (d / ".claude.json").string();
        auto home = require_home_dir();
        if (!home) return home;
        return (fs::path(*home) / d / ".claude.json").string();
    }
    auto home = require_home_dir();
    if (!home) return home;
    return (fs::path(*home) / ".claude.json").string();
}

std::expected<json::object, std::string> read_claude_json(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("failed to read claude config: " + std::string(std::strerror(errno)));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("failed to read claude config: read error"));
    auto parsed = json::read(bytes.str());
    if (!parsed) return std::unexpected("failed to parse claude config: " + parsed.error().message());
    if (!parsed->is_object()) return std::unexpected(std::string("claude.json root is not an object"));
    return std::move(parsed->as_object());
}

std::expected<bool, std::string> claude_onboarding_complete() {
    auto path = claude_json_path();
    if (!path) return std::unexpected(path.error());
    auto root = read_claude_json(*path);
    if (!root) return std::unexpected("failed to inspect Claude interactive setup: " + root.error());
    const auto* flag = root->if_contains("hasCompletedOnboarding");
    return flag && flag->is_bool() && flag->as_bool();
}

std::expected<void, std::string> ensure_claude_onboarding_complete() {
    auto path = claude_json_path();
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(claude_config_lock());
    auto failed = [](const std::string& why) {
        return std::unexpected(
            "Claude authenticated, but Dovrel could not finish preparing the interactive Claude CLI: " + why);
    };
    auto root = read_claude_json(*path);
    if (!root) return failed(root.error());
    if (const auto* flag = root->if_contains("hasCompletedOnboarding"); flag && flag->is_bool() && flag->as_bool()) {
        return {};
    }
    root->insert_or_assign("hasCompletedOnboarding", true);
    std::error_code ec;
    fs::create_directories(fs::path(*path).parent_path(), ec);
    if (ec) return failed("failed to create Claude config directory: " + ec.message());
    std::string text = json::write_pretty_sorted(json::value(std::move(*root))) + "\n";
    if (auto written = files::filesystem_utils::write_file_atomically(*path, text); !written) {
        return failed("failed to update Claude onboarding state: " + written.error());
    }
    return {};
}

// ------------------------------------------------------------ checks

bool env_var_present(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v && text::is_valid_utf8(v) && !text::is_blank(v);
}

bool home_file_exists(std::string_view relative) {
    auto path = home_path(relative);
    if (!path) return false;
    std::error_code ec;
    return fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec;
}

std::string resolve_claude_program() {
    auto found = agent_cli_scan::find_provider_cli("claude");
    return found ? found->path : std::string("claude");
}

AuthCheckResult parse_claude_auth_status(const CliRunOutput& output) {
    if (output.timed_out || output.error) {
        return std::unexpected(std::string("Claude authentication status is temporarily unavailable"));
    }
    auto parsed = json::read(text::trim(output.stdout_text));
    if (!parsed) return std::unexpected(std::string("Claude authentication status could not be read"));
    const auto* logged_in = json::find(*parsed, "loggedIn");
    if (!logged_in || !logged_in->is_bool()) {
        return std::unexpected(std::string("Claude authentication status is missing loggedIn"));
    }
    if (logged_in->as_bool() && !output.success) {
        return std::unexpected(std::string("Claude authentication status check failed"));
    }
    return logged_in->as_bool();
}

AuthCheckResult check_claude_auth() {
    if (env_var_present("ANTHROPIC_API_KEY") || home_file_exists(".claude/credentials.json")) return true;
    const std::string program = resolve_claude_program();
    if (!agent_cli_scan::is_absolute_path_named(program, "claude")) return false;
    auto ran = run_provider_cli(program, {"auth", "status"}, claude_status_limit, false);
    if (!ran) return std::unexpected(ran.error());
    return parse_claude_auth_status(*ran);
}

bool codex_has_credentials() { return env_var_present("OPENAI_API_KEY") || home_file_exists(".codex/auth.json"); }

AuthCheckResult check_provider_auth(std::string_view provider) {
    if (provider == "claude") {
        auto signed_in = check_claude_auth();
        if (!signed_in || !*signed_in) return signed_in;
        return claude_onboarding_complete();
    }
    if (provider == "codex") return codex_has_credentials();
    return false;
}

}  // namespace dovrel::services::agent_auth

namespace dovrel::services::agent_auth_runtime {

std::string_view auth_state_text(ProviderAuthState state) {
    switch (state) {
        case ProviderAuthState::Unknown: return "unknown";
        case ProviderAuthState::Checking: return "checking";
        case ProviderAuthState::SignedIn: return "signedIn";
        case ProviderAuthState::SignedOut: return "signedOut";
        case ProviderAuthState::Unavailable: return "unavailable";
        case ProviderAuthState::NotRequired: return "notRequired";
    }
    return "unknown";
}

agent_auth::AuthCheckResult cached_auth_result(ProviderAuthState state) {
    if (state == ProviderAuthState::SignedIn || state == ProviderAuthState::NotRequired) return true;
    if (state == ProviderAuthState::SignedOut) return false;
    return std::unexpected(std::string(unavailable_message));
}

json::object auth_by_agent_json(const std::map<std::string, ProviderAuthStatus>& statuses) {
    json::object out;
    for (const auto& [provider, s] : statuses) {
        json::object o;
        o.emplace("status", json::text_value(auth_state_text(s.state)));
        o.emplace("checkedAtMs", s.checked_at_ms ? json::value(*s.checked_at_ms) : json::value(nullptr));
        o.emplace("error", s.error ? json::text_value(*s.error) : json::value(nullptr));
        out.emplace(provider, std::move(o));
    }
    return out;
}

namespace {

std::uint64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool needs_sign_in(std::string_view provider) { return provider == "claude" || provider == "codex"; }

}  // namespace

ProviderAuthRuntime::ProviderAuthRuntime(Check check, Publish publish, Clock clock)
    : check_(std::move(check)), publish_(std::move(publish)), clock_(std::move(clock)) {}

void ProviderAuthRuntime::publish() const {
    if (publish_) publish_();
}

std::unique_lock<std::mutex> ProviderAuthRuntime::lock_provider_auth(std::string_view provider) {
    if (provider == "claude") return std::unique_lock(claude_lock_);
    if (provider == "codex") return std::unique_lock(codex_lock_);
    return {};
}

std::uint64_t ProviderAuthRuntime::auth_status_generation(std::string_view provider) const {
    std::lock_guard lock(entries_mutex_);
    auto it = entries_.find(provider);
    return it == entries_.end() ? 0 : it->second.generation;
}

void ProviderAuthRuntime::record_auth_status(std::string_view provider, ProviderAuthStatus status,
                                             std::optional<std::chrono::steady_clock::time_point> instant) {
    std::lock_guard lock(entries_mutex_);
    auto it = entries_.find(provider);
    std::uint64_t generation = 1;
    if (it != entries_.end()) {
        generation = it->second.generation == std::numeric_limits<std::uint64_t>::max() ? it->second.generation
                                                                                       : it->second.generation + 1;
    }
    Entry entry{std::move(status), instant, generation};
    if (it == entries_.end()) entries_.emplace(std::string(provider), std::move(entry));
    else it->second = std::move(entry);
}

std::map<std::string, ProviderAuthStatus> ProviderAuthRuntime::statuses() const {
    std::lock_guard lock(entries_mutex_);
    std::map<std::string, ProviderAuthStatus> out;
    for (const auto& [provider, entry] : entries_) out.emplace(provider, entry.status);
    return out;
}

agent_auth::AuthCheckResult ProviderAuthRuntime::get_provider_auth_status(std::string_view provider, bool force) {
    if (!needs_sign_in(provider)) return true;
    const std::uint64_t seen = auth_status_generation(provider);
    auto held = lock_provider_auth(provider);
    {
        std::lock_guard lock(entries_mutex_);
        auto it = entries_.find(provider);
        if (it != entries_.end() && it->second.check_instant && clock_() - *it->second.check_instant < freshness &&
            (!force || it->second.generation > seen)) {
            return cached_auth_result(it->second.status.state);
        }
    }
    return recheck_locked(provider);
}

agent_auth::AuthCheckResult ProviderAuthRuntime::recheck_locked(std::string_view provider) {
    if (!needs_sign_in(provider)) return true;
    record_auth_status(provider, ProviderAuthStatus{ProviderAuthState::Checking, std::nullopt, std::nullopt}, std::nullopt);
    publish();
    auto result = check_(provider);
    ProviderAuthStatus status;
    status.checked_at_ms = wall_ms();
    if (!result) {
        status.state = ProviderAuthState::Unavailable;
        status.error = std::string(unavailable_message);
    } else {
        status.state = *result ? ProviderAuthState::SignedIn : ProviderAuthState::SignedOut;
    }
    record_auth_status(provider, std::move(status), clock_());
    publish();
    return result;
}

void publish_auth_state() {
    auto config = db_lifecycle::active_database_config();
    if (!config) return;
    if (auto published = agent_registry_runtime_projection::publish_runtime_snapshot(*config); !published) {
        log::warn("failed to publish provider authentication state", {{"error", json::text_value(published.error())}});
    }
}

ProviderAuthRuntime& daemon_runtime() {
    static ProviderAuthRuntime runtime(&agent_auth::check_provider_auth, &publish_auth_state);
    return runtime;
}

agent_auth::AuthCheckResult get_provider_auth_status(std::string_view provider, bool force) {
    return daemon_runtime().get_provider_auth_status(provider, force);
}

}  // namespace dovrel::services::agent_auth_runtime
