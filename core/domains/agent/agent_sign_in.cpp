#include "core/domains/agent/agent_sign_in.hpp"

#include "base/log.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/services/agent_auth.hpp"
#include "core/services/claude_login_flow.hpp"

#include <mutex>

namespace dovrel::domains::agent {
namespace {

namespace auth = services::agent_auth;
namespace auth_runtime = services::agent_auth_runtime;
namespace dbl = services::db_lifecycle;

bool needs_sign_in(std::string_view provider) { return provider == "claude" || provider == "codex"; }

std::mutex refresh_mutex;
ProviderRefreshRequest refresh_request;  // guarded by refresh_mutex

// While held, the warm-standby pool of the chat service must treat the
// provider's prepared agents as stale. The pool does not run in this daemon
// yet, so the guard only marks the window in the log.
class WarmStandbyGuard {
public:
    explicit WarmStandbyGuard(std::string_view provider) : provider_(provider) {
        log::debug("warm standby invalidated for authentication change", {{"provider", json::text_value(provider_)}});
    }
    ~WarmStandbyGuard() {
        log::debug("warm standby authentication change ended", {{"provider", json::text_value(provider_)}});
    }
    WarmStandbyGuard(const WarmStandbyGuard&) = delete;
    WarmStandbyGuard& operator=(const WarmStandbyGuard&) = delete;

private:
    std::string provider_;
};

enum class Kind { SignIn, SignOut };

LoginResult run_in_frame(std::string_view provider, Kind kind, const std::function<LoginResult()>& attempt) {
    auto& runtime = auth_runtime::daemon_runtime();
    bool signed_in_after = true;
    LoginResult result;
    {
        auto held = runtime.lock_provider_auth(provider);
        const bool known = needs_sign_in(provider);
        if (known) {
            runtime.record_auth_status(
                provider, {auth_runtime::ProviderAuthState::Checking, std::nullopt, std::nullopt}, std::nullopt);
            auth_runtime::publish_auth_state();
        }
        {
            std::optional<WarmStandbyGuard> guard;
            if (known) guard.emplace(provider);
            result = attempt();
        }
        if (result && result->success) {
            if (auto config = dbl::active_database_config()) {
                if (auto cleared = clear_provider_usage(*config, provider); !cleared) {
                    log::warn(std::string(clear_usage_warning),
                              {{"provider", json::text_value(provider)}, {"error", json::text_value(cleared.error())}});
                }
            }
        }
        if (known) {
            auto checked = runtime.recheck_locked(provider);
            signed_in_after = checked && *checked;
        }
    }
    if (kind == Kind::SignIn && result && result->success && signed_in_after) {
        ProviderRefreshRequest request;
        {
            std::lock_guard lock(refresh_mutex);
            request = refresh_request;
        }
        if (request) {
            if (auto asked = request(provider); !asked) {
                log::warn(std::string(refresh_after_login_warning),
                          {{"provider", json::text_value(provider)}, {"error", json::text_value(asked.error())}});
            }
        }
    }
    return result;
}

}  // namespace

json::value login_outcome_json(const LoginOutcome& outcome) {
    json::object o;
    o.emplace("success", outcome.success);
    o.emplace("message", json::text_value(outcome.message));
    if (outcome.login_challenge) {
        json::object c;
        c.emplace("flowId", json::text_value(outcome.login_challenge->flow_id));
        c.emplace("authorizationUrl", json::text_value(outcome.login_challenge->authorization_url));
        o.emplace("loginChallenge", std::move(c));
    }
    return o;
}

LoginResult login_provider(std::string_view provider) {
    return run_in_frame(provider, Kind::SignIn, [provider]() -> LoginResult {
        if (provider == "claude") return auth::claude_login();
        if (provider == "codex") return auth::codex_login();
        return LoginOutcome{false, std::string(auth::login_not_supported_prefix) + std::string(provider), std::nullopt};
    });
}

LoginResult complete_login_provider(std::string_view provider, std::string_view flow_id, std::string_view code) {
    return run_in_frame(provider, Kind::SignIn,
                        [=] { return auth::complete_claude_login(provider, flow_id, code); });
}

LoginResult logout_provider(std::string_view provider) {
    return run_in_frame(provider, Kind::SignOut, [provider] { return auth::provider_logout(provider); });
}

std::expected<void, std::string> clear_provider_usage(const dbl::ActiveDatabaseConfig& config, std::string_view provider) {
    if (auto same = db::check_active_identity(config); !same) return same;
    auto pool = dbl::current_database();
    if (!pool) return std::unexpected(std::string(dbl::not_initialized_message));
    auto c = pool->get();
    if (!c) return std::unexpected(c.error().message);
    // The upsert keeps figures a request leaves out; a reset must drop them.
    if (auto written = db::reset_agent_usage(**c, provider); !written) {
        return std::unexpected(written.error().message);
    }
    return {};
}

void set_refresh_after_sign_in(ProviderRefreshRequest request) {
    std::lock_guard lock(refresh_mutex);
    refresh_request = std::move(request);
}

}  // namespace dovrel::domains::agent
