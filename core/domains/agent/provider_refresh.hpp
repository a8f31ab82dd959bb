#pragma once
// Refreshing what the daemon knows of one agent provider: its model
// catalogue (model discovery) and its account usage. Both are blocking jobs
// run on a worker thread. Concurrent runs of the same provider, kind and
// database are merged into one run whose result every caller gets; results
// are written only while the database they started on is still the active
// one.
//
//   auto models = provider_refresh::refresh_provider_models("codex");
//   auto usage = provider_refresh::refresh_provider_usage("codex");

#include "base/json.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/services/db_lifecycle.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::agent::provider_refresh {

using RefreshContext = services::db_lifecycle::ActiveDatabaseConfig;
using DiscoveredModel = db::ModelInput;

inline constexpr std::uint8_t models_kind = 0;
inline constexpr std::uint8_t usage_kind = 1;

// Runs merged at once (distinct provider, kind and database); past it a new
// run is refused.
inline constexpr std::size_t max_in_flight_refreshes = 256;
inline constexpr std::size_t max_discovery_states = 1024;

inline constexpr std::string_view models_refresh_started_channel = "registry:models:refresh-started";
inline constexpr std::string_view models_discovered_channel = "registry:models:discovered";
inline constexpr std::string_view models_refresh_failed_channel = "registry:models:refresh-failed";
inline constexpr std::string_view usage_refresh_started_channel = "usage:refresh-started";
inline constexpr std::string_view usage_updated_channel = "usage:updated";
inline constexpr std::string_view usage_refresh_failed_channel = "usage:refresh-failed";

inline constexpr std::string_view identity_changed_message =
    "Active database identity changed before persistence; discard the stale result";
inline constexpr std::string_view empty_provider_message = "Provider cannot be empty.";
inline constexpr std::string_view no_models_message =
    "Provider model discovery returned no models; preserving the last-known model list.";
inline constexpr std::string_view contention_prefix = "retryable:database_contention:";

struct ProviderRefreshFailure {
    std::string provider;
    std::string message;
    std::uint8_t kind = models_kind;
    std::optional<std::chrono::duration<double>> retry_after;  // seconds
    bool retryable = false;
};

ProviderRefreshFailure failure(std::string provider, std::uint8_t kind, std::string message,
                               std::optional<std::chrono::duration<double>> retry_after = std::nullopt);
// "Provider refresh panicked: " and the payload's text, or "unknown panic".
ProviderRefreshFailure panic_failure(std::string provider, std::uint8_t kind, const std::exception_ptr& payload);

// ------------------------------------------------------------ discovery state

// 0 none, 1 running, 2 success, 3 failed; kind 0 availability, 1 models.
void set_discovery_state(const RefreshContext& context, std::string_view provider, std::uint8_t kind,
                         std::uint8_t state);
std::uint8_t discovery_state(const RefreshContext& context, std::string_view provider, std::uint8_t kind);
// Waits until a finished state (success or failed) is recorded, at most
// `limit`; the state.
std::uint8_t wait_while_running(const RefreshContext& context, std::string_view provider, std::uint8_t kind,
                                std::chrono::milliseconds limit);

bool refresh_context_is_current(const RefreshContext& context);
// Callers now waiting for a run that another caller started.
std::size_t waiting_on_running_refreshes();

// ------------------------------------------------------------ sources

// A source of a provider's models, for a provider text compared exactly.
using ModelsSource = std::function<std::expected<std::vector<DiscoveredModel>, ProviderRefreshFailure>()>;
// A usage fetch of a provider.
struct ProviderUsageRecord {
    std::optional<double> five_hour_percent;
    std::optional<std::string> five_hour_reset_at;
    std::optional<double> weekly_percent;
    std::optional<std::string> weekly_reset_at;
    std::string extra_json = "{}";
};
using UsageSource = std::function<std::expected<ProviderUsageRecord, ProviderRefreshFailure>()>;

// Replaces the built-in source of `provider` (tests); an empty function
// restores it.
void set_models_source(std::string_view provider, ModelsSource source);
void set_usage_source(std::string_view provider, UsageSource source);

// ------------------------------------------------------------ model discovery

// Success: joined (another caller's run answered this one).
using DiscoveryResult = std::expected<bool, ProviderRefreshFailure>;

DiscoveryResult discover_provider_models(std::string_view provider, const RefreshContext& context, bool defer);
DiscoveryResult refresh_provider_models(std::string_view provider);

// ------------------------------------------------------------ usage

using UsageResult = std::expected<void, ProviderRefreshFailure>;
UsageResult refresh_provider_usage(std::string_view provider);

json::value usage_percent_json(std::optional<double> percent);
// The provider's usage defaults ("claude": extra usage and today/total
// counters; "codex": token usage and context window).
json::object usage_extras(std::string_view provider);
// The usage object of a stored row. With `stored_extras_win` the row's
// extra JSON overrides the fixed fields and the defaults (the read
// commands); without it the fixed fields win and the defaults fill in only
// what the extras lack (the update event).
json::object stored_usage_json(std::string_view provider, const db::AgentUsageRow& row, bool stored_extras_win);
json::object empty_usage_json(std::string_view provider);
// "%Y-%m-%d %H:%M:%S" as UTC milliseconds; 0 for any other text.
std::uint64_t fetched_at_ms(std::string_view text);

// The provider's stored usage row (none without one).
std::expected<std::optional<db::AgentUsageRow>, std::string> read_provider_usage(sqlite::Connection& c,
                                                                                 std::string_view agent);

}  // namespace dovrel::domains::agent::provider_refresh
