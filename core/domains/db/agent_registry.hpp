#pragma once
// The agent registry of this daemon's environment, served as the `agents`
// collection of the `db` domain: one `AgentRegistry` row per execution
// environment, one `Agent` row per provider key with its settings,
// presentation and discovery states, each agent's model catalogue with
// reasoning levels (`AgentModel`, `AgentModelReasoningLevel`) and its last
// usage figures (`AgentUsage`).
//
// Provider keys are trimmed wherever a row may be created or written (the
// "ensure" paths); lookups that create nothing compare the key as given.
// Every write that has to keep "at most one active row" (default agent,
// active model, active reasoning level) runs in an immediate transaction
// and clears the old flag before it sets the new one. The settings update
// runs its column update and both activations in one transaction, so a
// model or level that does not exist writes nothing.
//
//   db command                                 reply
//   agents:registryGet {agent}                 entry or null
//   agents:registryList                        [entry]
//   agents:registrySnapshot                    {agents, modelsByAgent, usageByAgent, fetchedAt}
//   agents:registryDelete {agent}              null
//   agents:registryUpsert / registryUpdateSettings   entry
//   agents:registrySetAvailable {agent, available}   null
//   agents:registrySetAvailabilityDiscoveryStatus / registrySetModelsDiscoveryStatus {agent, status, error?}  null
//   agents:registrySetSlashCommands {agent, slashCommandsJson}  entry
//   agents:configGet                           {id, default_agent, created_at, updated_at}
//   agents:configSetDefault {agent}            null
//   agents:usageGet {agent} / usageList        usage entry or null / [usage entry]
//   agents:usageUpsert / usageSetStatus        null
//   agents:modelList {agent}                   [model entry]
//   agents:modelUpsert {agent, models}         null
//   agents:modelActivateReasoningLevel {agent, model, reasoningLevel}  model entry
//   agents:modelGetLastFetchedAt {agent}       text or null
//
// After each successful change the method publishes "registry:snapshot:changed"
// with {"reason": <method>}; the dispatcher then republishes the runtime
// snapshot ("registry:runtime-snapshot", see agent_runtime_snapshot.cpp).

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

using services::db_lifecycle::DbError;
template <class T>
using DbQuery = std::expected<T, DbError>;

inline constexpr std::string_view registry_changed_channel = "registry:snapshot:changed";
inline constexpr std::string_view empty_provider_message = "agent provider cannot be empty";

// ------------------------------------------------------------ permission profiles

enum class PermissionProfile { ask, approveForMe, fullAccess };

// The trimmed text compared exactly with "ask", "approveForMe", "fullAccess";
// the error is the trimmed text.
std::expected<PermissionProfile, std::string> parse_permission_profile(std::string_view text);
std::string_view permission_profile_text(PermissionProfile profile);

// ------------------------------------------------------------ rows

struct AgentRegistryRow {
    std::string id;
    std::string environment_id;
    std::string created_at;
    std::string updated_at;
};

struct AgentRow {
    std::string id;
    std::string registry_id;
    std::string provider_key;
    bool is_active = false;
    bool available = false;
    std::string availability_discovery_status;
    std::optional<std::string> availability_discovery_error;
    bool disabled = false;
    std::string models_discovery_status;
    std::optional<std::string> models_discovery_error;
    std::string permission_profile;
    std::optional<std::int64_t> max_turns;
    bool fast_mode = false;
    std::string settings_json;
    std::string slash_commands_json;
    std::optional<std::string> slash_commands_updated_at;
    std::string label;
    std::string brand_color;
    std::string icon_name;
    std::string created_at;
    std::string updated_at;
    std::string environment_id;  // of its registry
};

struct ReasoningLevelRow {
    std::string id;
    std::string agent_model_id;
    std::string value;
    std::string description;
    bool is_active = false;
    bool is_provider_default = false;
    std::int64_t catalog_position = 0;
    std::string fetched_at;
    std::string created_at;
    std::string updated_at;
};

struct AgentModelRow {
    std::string id;
    std::string agent_id;
    std::string value;
    std::string label;
    std::string description;
    std::string full_name;
    std::optional<std::string> raw_display_name;
    std::optional<std::string> variant;
    bool is_active = false;
    bool is_provider_default = false;
    std::string fetched_at;
    std::string created_at;
    std::int64_t catalog_position = 0;
    std::optional<std::int64_t> context_window;
    std::vector<ReasoningLevelRow> levels;  // catalogue order
};

struct AgentUsageRow {
    std::string agent_id;
    std::optional<double> five_hour_percent;  // already narrowed to 32 bits
    std::optional<std::string> five_hour_reset_at;
    std::optional<double> weekly_percent;
    std::optional<std::string> weekly_reset_at;
    std::string extra_json;
    std::string status;
    std::optional<std::string> error;
    std::string fetched_at;
    std::string updated_at;
};

// An agent with its catalogue.
struct AgentEntry {
    AgentRow agent;
    std::vector<AgentModelRow> models;
};

// One element of `modelUpsert`'s `models`.
struct ModelInput {
    std::string value;
    std::string label;
    std::string description;
    std::string fullName;
    std::optional<std::string> rawDisplayName;
    std::optional<std::string> variant;
    std::optional<std::string> reasoningLevels;
    std::optional<std::string> defaultReasoningLevel;
    std::optional<bool> isDefault;
    std::optional<std::int64_t> contextWindow;
};

struct AgentSettingsPatch {
    std::optional<std::string> default_model;
    std::optional<std::string> effort;
    std::optional<PermissionProfile> permission_profile;
    std::optional<std::int32_t> max_turns;
    std::optional<bool> fast_mode;
    std::optional<std::string> settings_json;  // as given; sanitised on write
    std::optional<bool> disabled;
    std::optional<std::string> label;
    std::optional<std::string> brand_color;
    std::optional<std::string> icon_name;
};

struct UsageInput {
    std::string extra_json;
    std::optional<double> five_hour_percent;
    std::optional<std::string> five_hour_reset_at;
    std::optional<double> weekly_percent;
    std::optional<std::string> weekly_reset_at;
    std::optional<std::string> status;
    std::optional<std::string> error;
};

// ------------------------------------------------------------ operations

// A query error of the "invalid input" kind carrying `message`.
DbError invalid_input_query_error(std::string message);

// The registry of this daemon's environment, else the seeded "singleton";
// creates nothing.
DbQuery<std::optional<AgentRegistryRow>> load_agent_registry(sqlite::Connection& c);
// Agent lookup by the key as given; creates nothing.
DbQuery<std::optional<AgentRow>> agent_registry_get(sqlite::Connection& c, std::string_view provider);
// Agent ensure: the row of the trimmed key, created with its defaults when
// missing (and the registry claimed or created with it).
DbQuery<AgentRow> agent_registry_upsert(sqlite::Connection& c, std::string_view provider);
DbQuery<std::optional<AgentEntry>> agent_registry_get_with_models(sqlite::Connection& c, std::string_view provider);
DbQuery<std::vector<AgentEntry>> agent_registry_list_with_models(sqlite::Connection& c);
// The registry's agents with their catalogues and usage rows (parallel to
// `entries`; none for an agent without one), read at one moment.
struct AgentRegistryReadout {
    std::vector<AgentEntry> entries;
    std::vector<std::optional<AgentUsageRow>> usage;
};
DbQuery<AgentRegistryReadout> read_agent_registry_snapshot(sqlite::Connection& c);
// The reply of configGet.
DbQuery<json::value> load_agent_registry_with_agents(sqlite::Connection& c);

DbQuery<std::vector<AgentModelRow>> agent_model_list(sqlite::Connection& c, std::string_view provider);
// Each in its own immediate transaction.
DbQuery<AgentModelRow> activate_agent_model(sqlite::Connection& c, std::string_view provider, std::string_view model);
DbQuery<AgentModelRow> activate_reasoning_level(sqlite::Connection& c, std::string_view provider,
                                                std::string_view model, std::string_view level);
// Inside the caller's immediate transaction.
DbQuery<void> replace_model_catalogue(sqlite::Connection& c, std::string_view provider,
                                      const std::vector<ModelInput>& models);
// The catalogue reconciliation of model discovery: the same merge, on the
// caller's connection inside its transaction.
inline DbQuery<void> sync_agent_model_catalog(sqlite::Connection& c, std::string_view provider,
                                              const std::vector<ModelInput>& models) {
    return replace_model_catalogue(c, provider, models);
}
DbQuery<std::optional<std::string>> latest_model_fetched_at(sqlite::Connection& c, std::string_view provider);

DbQuery<std::optional<AgentUsageRow>> get_agent_usage(sqlite::Connection& c, std::string_view agent_id);
DbQuery<std::vector<AgentUsageRow>> list_agent_usage_rows(sqlite::Connection& c);
DbQuery<void> upsert_agent_usage(sqlite::Connection& c, std::string_view provider, const UsageInput& input);
// Both usage windows, their reset times and the error emptied, status
// "idle", extra "{}": the row reads as never fetched.
DbQuery<void> reset_agent_usage(sqlite::Connection& c, std::string_view provider);
DbQuery<void> set_agent_usage_status(sqlite::Connection& c, std::string_view provider, std::string_view status,
                                     const std::optional<std::string>& error);

// In one immediate transaction: Agent ensure; `available`, the provider's
// presentation and `updated_at` written; with `available` true and no active
// agent in the registry, this one becomes the default.
DbQuery<void> set_agent_available(sqlite::Connection& c, std::string_view provider, bool available);
// In one immediate transaction: Agent ensure; every active flag of the
// registry cleared, then this agent's set.
DbQuery<void> set_default_agent(sqlite::Connection& c, std::string_view provider);
// Agent ensure, then the normalised status, the error (NULL when none) and `updated_at`.
DbQuery<void> set_availability_discovery_status(sqlite::Connection& c, std::string_view provider,
                                                std::string_view status, const std::optional<std::string>& error);
DbQuery<void> set_models_discovery_status(sqlite::Connection& c, std::string_view provider, std::string_view status,
                                          const std::optional<std::string>& error);
// Agent ensure; the text stored unchanged with the current time; the entry reloaded.
DbQuery<AgentEntry> set_agent_slash_commands(sqlite::Connection& c, std::string_view provider,
                                             std::string_view slash_commands_json);
// Agent lookup by the key as given; the row (with its models, levels and
// usage row) deleted when found; nothing otherwise.
DbQuery<void> delete_agent_row(sqlite::Connection& c, std::string_view provider);

// One UPDATE of the agent row with the patch's given columns (presentation
// when `upsert`, `disabled` otherwise) and `updated_at`.
DbQuery<void> update_agent_columns(sqlite::Connection& c, const AgentRow& agent, const AgentSettingsPatch& patch,
                                   bool upsert);
// The settings update of registryUpsert (`upsert`) and registryUpdateSettings.
DbQuery<AgentEntry> upsert_agent_settings(sqlite::Connection& c, std::string_view provider,
                                          const AgentSettingsPatch& patch, bool upsert);

// "running", "success", "failed" (after trimming) kept; anything else "idle".
std::string_view normalize_discovery_status(std::string_view status);
// Non-JSON becomes "{}"; an object loses "effort" and "reasoningEffort".
std::string sanitize_agent_settings_json(std::string_view text);

// ------------------------------------------------------------ replies

// The agent entry (21 keys); fails on a stored permission profile that is
// none of the three.
std::expected<json::value, std::string> agent_entry_json(const AgentEntry& entry);
json::value agent_model_record(const AgentModelRow& model);
json::value agent_usage_record(const AgentUsageRow& usage);

// ------------------------------------------------------------ the collection

std::expected<json::value, std::string> handle_agents_command(std::string_view method, const json::value& args,
                                                              const services::db_lifecycle::DatabasePool& database);

// Registers the collection with the dispatcher and installs the runtime
// snapshot publisher when none is installed yet.
std::expected<void, std::string> register_agents_collection();

// ------------------------------------------------------------ runtime snapshot

// Nothing when `config` still names the active database; else the text of
// a persisting write that must be dropped (another database is active, or
// none is).
std::expected<void, std::string> check_active_identity(const services::db_lifecycle::ActiveDatabaseConfig& config);

// Builds the runtime snapshot document of the active database `config`
// names (bumping its revision when `bump`); fails when another database is
// active by now.
std::expected<json::value, std::string> build_runtime_snapshot(
    const services::db_lifecycle::ActiveDatabaseConfig& config, bool bump);
// Builds it and emits it on "registry:runtime-snapshot", retained as "current".
std::expected<void, std::string> publish_agent_registry_runtime_snapshot(
    const services::db_lifecycle::ActiveDatabaseConfig& config);

}  // namespace dovrel::domains::db
