#pragma once
// Provider refresh operations: a request (one provider, every provider, or
// a models retry) is answered at once with its operation id; the work runs
// on a thread of its own and records each provider's progress and outcome
// in the registry runtime snapshot's `refreshByAgent`. An equal request
// (same scope, source and database) while one runs joins it.
//
//   auto accepted = provider_refresh_runtime::request_provider_refresh(
//       {ScopeKind::Provider, "codex"}, ProviderRefreshSource::StatusBar);

#include "base/json.hpp"
#include "core/daemon/domain_command.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::agent::provider_refresh_runtime {

// Operations running at once; past it a new request is refused.
inline constexpr std::size_t max_running_operations = 32;
// Providers of an all-providers refresh refreshed at the same time.
inline constexpr std::size_t max_concurrent_pipelines = 16;
inline constexpr std::string_view panicked_message = "Provider refresh stopped unexpectedly.";

enum class ScopeKind : std::uint8_t { Provider, AllProviders, ModelsRetry };
struct ProviderRefreshScope {
    ScopeKind kind = ScopeKind::AllProviders;
    std::string provider;  // Provider and ModelsRetry
};

enum class ProviderRefreshSource : std::uint8_t {
    AuthChange = 0,
    Settings = 1,
    StatusBar = 2,
    ModelRetry = 3,
    DefaultAgentChange = 4,
    Onboarding = 5,
};

struct ProviderRefreshIntent {
    ProviderRefreshScope scope;
    ProviderRefreshSource source = ProviderRefreshSource::Settings;
};

struct ProviderRefreshAcceptance {
    std::string operation_id;
    std::string accepted_at;
    bool joined_existing = false;
};

// The decoders of `requestProviderRefresh`'s argument; errors name the
// problem the way the JSON decoder does.
std::expected<ProviderRefreshScope, std::string> deserialize_refresh_scope(const json::value& v);
std::expected<ProviderRefreshSource, std::string> deserialize_refresh_source(const json::value& v);
std::expected<ProviderRefreshIntent, std::string> deserialize_refresh_intent(const json::value& v);

std::expected<ProviderRefreshAcceptance, daemon::domains::DomainCommandError> request_provider_refresh(
    const ProviderRefreshScope& scope, ProviderRefreshSource source);
json::value acceptance_json(const ProviderRefreshAcceptance& acceptance);

// ------------------------------------------------------------ records

enum class Resource : std::uint8_t { Availability = 0, Models = 1, Permissions = 2, Usage = 3 };
enum class Trigger : std::uint8_t { Manual = 0, Startup = 1, Cron = 2, Retry = 3 };

struct ResourceOutcome {
    enum class Kind { Succeeded, Failed, Skipped, Cancelled };
    Resource resource = Resource::Availability;
    Kind kind = Kind::Skipped;
    std::string code;
    std::optional<std::string> message;
};

ResourceOutcome succeeded_outcome(Resource r);
ResourceOutcome not_requested_outcome(Resource r);
ResourceOutcome skipped_outcome(Resource r, std::string code, std::optional<std::string> message);
// Code: the operation name followed by "RefreshFailed".
ResourceOutcome failed_outcome(Resource r, std::string_view operation, std::string message);

// The published record (`refreshByAgent` value) of finished outcomes.
json::value finish_refresh_record(const std::string& operation_id, std::optional<Trigger> trigger,
                                  const std::optional<std::string>& started_at,
                                  const std::vector<ResourceOutcome>& outcomes);
json::value queued_refresh_record(const std::string& operation_id, Trigger trigger);
json::value running_refresh_record(const std::string& operation_id, Trigger trigger,
                                   const std::vector<Resource>& running, const std::string& started_at);

// Called at the start of each provider's pipeline (tests make it throw to
// exercise the operation's recovery).
void set_pipeline_hook(std::function<void(std::string_view provider)> hook);

// Makes a sign-in ask for a provider refresh ("authChange").
void install_refresh_after_sign_in();

}  // namespace dovrel::domains::agent::provider_refresh_runtime
