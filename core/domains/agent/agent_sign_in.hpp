#pragma once
// The frame around every sign-in and sign-out of an agent CLI: the
// provider's sign-in lock, the published "checking" state, the warm-standby
// guard, the CLI procedure (core/services/agent_login.hpp), the usage reset
// after a change, the re-check that publishes the final state and, after a
// sign-in, the request for a provider refresh.

#include "base/json.hpp"
#include "core/services/agent_login.hpp"
#include "core/services/db_lifecycle.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace dovrel::domains::agent {

using services::agent_auth::LoginOutcome;
using services::agent_auth::LoginResult;

inline constexpr std::string_view clear_usage_warning = "failed to clear usage after provider authentication changed";
inline constexpr std::string_view refresh_after_login_warning = "failed to request provider refresh after login";

// {"success", "message"} and, only with a challenge,
// "loginChallenge" {"flowId", "authorizationUrl"}.
json::value login_outcome_json(const LoginOutcome& outcome);

LoginResult login_provider(std::string_view provider);
LoginResult logout_provider(std::string_view provider);
// The completion of an interactive sign-in: `code` typed into the CLI that
// waits under `flow_id`, in the same frame as every sign-in.
LoginResult complete_login_provider(std::string_view provider, std::string_view flow_id, std::string_view code);

// The provider's stored usage reads as never fetched afterwards.
std::expected<void, std::string> clear_provider_usage(const services::db_lifecycle::ActiveDatabaseConfig& config,
                                                      std::string_view provider);

// Asks for a refresh of one provider's registry facts after it signed in
// (source "authChange"). The provider refresh runtime installs it; until it
// does, nothing is requested.
using ProviderRefreshRequest = std::function<std::expected<void, std::string>(std::string_view provider)>;
void set_refresh_after_sign_in(ProviderRefreshRequest request);

}  // namespace dovrel::domains::agent
