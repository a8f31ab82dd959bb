// The `agents` collection: reads the arguments of each method, runs it on
// one pooled connection, writes the reply and announces every change on
// "registry:snapshot:changed". Also the runtime snapshot the dispatcher
// republishes after each change.

#include "core/domains/db/agent_registry.hpp"

#include "base/log.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/agent_registry_context_snapshot.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"

#include <chrono>
#include <limits>
#include <utility>

namespace dovrel::domains::db {

DOVREL_RECORD(ModelInput,
              (value, label, description, fullName, rawDisplayName, variant, reasoningLevels, defaultReasoningLevel,
               isDefault, contextWindow),
              .closed = false, .positional = true)

namespace projection = services::agent_registry_runtime_projection;
namespace dbl = services::db_lifecycle;
using sqlite::Connection;
using Reply = std::expected<json::value, std::string>;

namespace {

// ------------------------------------------------------------ replies

json::value text_or_null(const std::optional<std::string>& text) {
    return text ? json::text_value(*text) : json::value(nullptr);
}

json::value number_or_null(const std::optional<double>& number) {
    return number ? json::value(*number) : json::value(nullptr);
}

std::string iso(std::string_view stored) { return sqlite_datetime_to_iso(stored); }

std::string levels_text(const AgentModelRow& model) {
    json::array levels;
    levels.reserve(model.levels.size());
    for (const auto& l : model.levels) {
        json::object o;
        o.reserve(4);
        o.emplace("effort", json::text_value(l.value));
        o.emplace("description", json::text_value(l.description));
        o.emplace("isActive", l.is_active);
        o.emplace("isProviderDefault", l.is_provider_default);
        levels.emplace_back(std::move(o));
    }
    return json::write(levels);
}

std::string_view default_reasoning_level(const AgentModelRow& model) {
    for (const auto& l : model.levels) {
        if (l.is_provider_default) return l.value;
    }
    return model.levels.empty() ? std::string_view() : std::string_view(model.levels.front().value);
}

std::string_view entry_default_model(const AgentEntry& entry) {
    for (const auto& m : entry.models) {
        if (m.is_active) return m.value;
    }
    for (const auto& m : entry.models) {
        if (m.is_provider_default) return m.value;
    }
    return entry.models.empty() ? std::string_view() : std::string_view(entry.models.front().value);
}

std::string_view entry_effort(const AgentEntry& entry) {
    for (const auto& m : entry.models) {
        if (!m.is_active) continue;
        for (const auto& l : m.levels) {
            if (l.is_active) return l.value;
        }
        return {};
    }
    return {};
}

// ------------------------------------------------------------ arguments

using settings_args::optional_text;
using settings_args::required_text;

std::string framed(const DbError& error) { return settings_args::failure(error); }

std::optional<bool> optional_bool(const json::value& args, std::string_view key) {
    return daemon::domains::optional_bool_arg(args, key);
}

// A JSON integer that fits 64 signed bits, narrowed to the 32 bits the column holds.
std::optional<std::int32_t> optional_integer(const json::value& args, std::string_view key) {
    const auto* v = json::find(args, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return static_cast<std::int32_t>(v->get_int64());
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int32_t>(static_cast<std::int64_t>(v->get_uint64()));
    }
    return std::nullopt;
}

std::optional<double> optional_number(const json::value& args, std::string_view key) {
    const auto* v = json::find(args, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

std::expected<std::optional<PermissionProfile>, std::string> profile_arg(const json::value& args) {
    const auto* v = json::find(args, "permissionProfile");
    if (v == nullptr || v->is_null()) return std::optional<PermissionProfile>();
    if (!v->is_string()) return std::unexpected(std::string("permissionProfile must be a string"));
    auto parsed = parse_permission_profile(std::string_view(v->get_string()));
    if (!parsed) return std::unexpected("invalid permissionProfile: " + parsed.error());
    return std::optional<PermissionProfile>(*parsed);
}

// ------------------------------------------------------------ methods

void announce(std::string_view method) {
    json::object payload{{"reason", json::text_value(method)}};
    runtime::event_emitter::emit(std::string(registry_changed_channel), json::write(payload));
}

template <class F>
Reply on_connection(const dbl::DatabasePool& database, F&& body) {
    auto c = database.get();
    if (!c) return std::unexpected(framed(c.error()));
    return body(**c);
}

Reply entry_reply(const std::optional<AgentEntry>& entry) {
    if (!entry) return json::value(nullptr);
    return agent_entry_json(*entry);
}

Reply models_reply(const std::vector<AgentModelRow>& models) {
    json::array out;
    out.reserve(models.size());
    for (const auto& m : models) out.push_back(agent_model_record(m));
    return json::value(std::move(out));
}

Reply entries_reply(const std::vector<AgentEntry>& entries) {
    json::array out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        auto entry = agent_entry_json(e);
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.push_back(std::move(*entry));
    }
    return json::value(std::move(out));
}

Reply usage_list_reply(const std::vector<AgentUsageRow>& rows) {
    json::array out;
    out.reserve(rows.size());
    for (const auto& u : rows) out.push_back(agent_usage_record(u));
    return json::value(std::move(out));
}

Reply registry_snapshot(Connection& c) {
    auto entries = agent_registry_list_with_models(c);
    if (!entries) return std::unexpected(framed(entries.error()));
    auto usage = list_agent_usage_rows(c);
    if (!usage) return std::unexpected(framed(usage.error()));
    auto agents = entries_reply(*entries);
    if (!agents) return agents;
    // Agents come in ascending key order, usage rows too: the members are sorted.
    json::object models_by_agent;
    for (const auto& e : *entries) {
        models_by_agent.emplace(e.agent.provider_key, *models_reply(e.models));
    }
    json::object usage_by_agent;
    for (const auto& u : *usage) usage_by_agent.emplace(u.agent_id, agent_usage_record(u));
    json::object reply;
    reply.reserve(4);
    reply.emplace("agents", std::move(*agents));
    reply.emplace("modelsByAgent", std::move(models_by_agent));
    reply.emplace("usageByAgent", std::move(usage_by_agent));
    reply.emplace("fetchedAt", json::text_value(time::rfc3339_utc(std::chrono::system_clock::now())));
    return json::value(std::move(reply));
}

Reply settings_update(std::string_view method, const json::value& args, const dbl::DatabasePool& database, bool upsert) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    auto profile = profile_arg(args);
    if (!profile) return std::unexpected(std::move(profile.error()));
    AgentSettingsPatch patch;
    patch.default_model = optional_text(args, "defaultModel");
    patch.effort = optional_text(args, "effort");
    patch.permission_profile = *profile;
    patch.max_turns = optional_integer(args, "maxTurns");
    patch.fast_mode = optional_bool(args, "fastMode");
    patch.settings_json = optional_text(args, "settingsJson");
    if (upsert) {
        patch.label = optional_text(args, "label");
        patch.brand_color = optional_text(args, "brandColor");
        patch.icon_name = optional_text(args, "iconName");
    } else {
        patch.disabled = optional_bool(args, "disabled");
    }
    auto reply = on_connection(database, [&](Connection& c) -> Reply {
        auto entry = upsert_agent_settings(c, *agent, patch, upsert);
        if (!entry) return std::unexpected(framed(entry.error()));
        return agent_entry_json(*entry);
    });
    if (reply) announce(method);
    return reply;
}

Reply set_available(const json::value& args, const dbl::DatabasePool& database) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    auto available = optional_bool(args, "available");
    if (!available) return std::unexpected(missing_field_error("available"));
    return on_connection(database, [&](Connection& c) -> Reply {
        if (auto done = set_agent_available(c, *agent, *available); !done) return std::unexpected(framed(done.error()));
        announce("registrySetAvailable");
        return json::value(nullptr);
    });
}

Reply set_default(const json::value& args, const dbl::DatabasePool& database) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    return on_connection(database, [&](Connection& c) -> Reply {
        if (auto done = set_default_agent(c, *agent); !done) return std::unexpected(framed(done.error()));
        announce("configSetDefault");
        return json::value(nullptr);
    });
}

Reply set_discovery_status(std::string_view method, const json::value& args, const dbl::DatabasePool& database,
                           bool availability) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    auto status = required_text(args, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    const auto error = optional_text(args, "error");
    return on_connection(database, [&](Connection& c) -> Reply {
        auto done = availability ? set_availability_discovery_status(c, *agent, *status, error)
                                 : set_models_discovery_status(c, *agent, *status, error);
        if (!done) return std::unexpected(framed(done.error()));
        announce(method);
        return json::value(nullptr);
    });
}

Reply set_slash_commands(const json::value& args, const dbl::DatabasePool& database) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    auto commands = required_text(args, "slashCommandsJson");
    if (!commands) return std::unexpected(std::move(commands.error()));
    return on_connection(database, [&](Connection& c) -> Reply {
        auto entry = set_agent_slash_commands(c, *agent, *commands);
        if (!entry) return std::unexpected(framed(entry.error()));
        auto reply = agent_entry_json(*entry);
        if (reply) announce("registrySetSlashCommands");
        return reply;
    });
}

Reply delete_agent(const json::value& args, const dbl::DatabasePool& database) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    return on_connection(database, [&](Connection& c) -> Reply {
        if (auto done = delete_agent_row(c, *agent); !done) return std::unexpected(framed(done.error()));
        announce("registryDelete");
        return json::value(nullptr);
    });
}

Reply usage_upsert(const json::value& args, const dbl::DatabasePool& database) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    auto extra = required_text(args, "extraJson");
    if (!extra) return std::unexpected(std::move(extra.error()));
    UsageInput input;
    input.extra_json = std::move(*extra);
    input.five_hour_percent = optional_number(args, "fiveHourPercent");
    input.weekly_percent = optional_number(args, "weeklyPercent");
    input.five_hour_reset_at = optional_text(args, "fiveHourResetAt");
    input.weekly_reset_at = optional_text(args, "weeklyResetAt");
    input.status = optional_text(args, "status");
    input.error = optional_text(args, "error");
    return on_connection(database, [&](Connection& c) -> Reply {
        if (auto done = upsert_agent_usage(c, *agent, input); !done) return std::unexpected(framed(done.error()));
        announce("usageUpsert");
        return json::value(nullptr);
    });
}

Reply usage_set_status(const json::value& args, const dbl::DatabasePool& database) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    auto status = required_text(args, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    const auto error = optional_text(args, "error");
    return on_connection(database, [&](Connection& c) -> Reply {
        if (auto done = set_agent_usage_status(c, *agent, *status, error); !done) {
            return std::unexpected(framed(done.error()));
        }
        announce("usageSetStatus");
        return json::value(nullptr);
    });
}

Reply model_upsert(const json::value& args, const dbl::DatabasePool& database) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    const auto* given = json::find(args, "models");
    auto models = record::from_json<std::vector<ModelInput>>(given != nullptr ? *given : json::value(nullptr));
    if (!models) return std::unexpected(db_bridge::classify_error_message(models.error().message));
    return on_connection(database, [&](Connection& c) -> Reply {
        auto done = dbl::with_transaction(c, [&](Connection& tx) { return replace_model_catalogue(tx, *agent, *models); });
        if (!done) return std::unexpected(framed(done.error()));
        announce("modelUpsert");
        return json::value(nullptr);
    });
}

Reply activate_level(const json::value& args, const dbl::DatabasePool& database) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    auto model = required_text(args, "model");
    if (!model) return std::unexpected(std::move(model.error()));
    auto level = required_text(args, "reasoningLevel");
    if (!level) return std::unexpected(std::move(level.error()));
    return on_connection(database, [&](Connection& c) -> Reply {
        auto activated = activate_reasoning_level(c, *agent, *model, *level);
        if (!activated) return std::unexpected(framed(activated.error()));
        announce("modelActivateReasoningLevel");
        return agent_model_record(*activated);
    });
}

// A read by the `agent` key as given.
template <class F>
Reply read_by_agent(const json::value& args, const dbl::DatabasePool& database, F&& read) {
    auto agent = required_text(args, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    return on_connection(database, [&](Connection& c) { return read(c, *agent); });
}

}  // namespace

// ------------------------------------------------------------ replies

std::expected<json::value, std::string> agent_entry_json(const AgentEntry& entry) {
    const AgentRow& a = entry.agent;
    auto profile = parse_permission_profile(a.permission_profile);
    if (!profile) {
        return std::unexpected(db_bridge::classify_error_message("invalid AgentRegistry.permission_profile for " +
                                                                 a.provider_key + ": " + profile.error()));
    }
    json::object o;
    o.reserve(21);
    o.emplace("agent", json::text_value(a.provider_key));
    o.emplace("environment_id", json::text_value(a.environment_id));
    o.emplace("available", a.available);
    o.emplace("availability_discovery_status", json::text_value(a.availability_discovery_status));
    o.emplace("availability_discovery_error", text_or_null(a.availability_discovery_error));
    o.emplace("disabled", a.disabled);
    o.emplace("model_discovery_status", json::text_value(a.models_discovery_status));
    o.emplace("model_discovery_error", text_or_null(a.models_discovery_error));
    o.emplace("default_model", json::text_value(entry_default_model(entry)));
    o.emplace("permission_profile", json::text_value(permission_profile_text(*profile)));
    o.emplace("max_turns", a.max_turns ? json::value(*a.max_turns) : json::value(nullptr));
    o.emplace("effort", json::text_value(entry_effort(entry)));
    o.emplace("fast_mode", a.fast_mode);
    o.emplace("settings_json", json::text_value(a.settings_json));
    o.emplace("slash_commands_json", json::text_value(a.slash_commands_json));
    o.emplace("slash_commands_updated_at",
              a.slash_commands_updated_at ? json::text_value(iso(*a.slash_commands_updated_at)) : json::value(nullptr));
    o.emplace("label", json::text_value(a.label));
    o.emplace("brand_color", json::text_value(a.brand_color));
    o.emplace("icon_name", json::text_value(a.icon_name));
    o.emplace("created_at", json::text_value(iso(a.created_at)));
    o.emplace("updated_at", json::text_value(iso(a.updated_at)));
    return json::value(std::move(o));
}

json::value agent_model_record(const AgentModelRow& m) {
    json::object o;
    o.reserve(14);
    o.emplace("id", json::text_value(m.id));
    o.emplace("agent", json::text_value(m.agent_id));
    o.emplace("value", json::text_value(m.value));
    o.emplace("label", json::text_value(m.label));
    o.emplace("rawDisplayName", text_or_null(m.raw_display_name));
    o.emplace("description", json::text_value(m.description));
    o.emplace("fullName", json::text_value(m.full_name));
    o.emplace("variant", text_or_null(m.variant));
    o.emplace("reasoningLevels", json::text_value(levels_text(m)));
    o.emplace("defaultReasoningLevel", json::text_value(default_reasoning_level(m)));
    o.emplace("isDefault", m.is_provider_default);
    o.emplace("fetchedAt", json::text_value(m.fetched_at));
    o.emplace("createdAt", json::text_value(m.created_at));
    o.emplace("contextWindow", m.context_window ? json::value(*m.context_window) : json::value(nullptr));
    return json::value(std::move(o));
}

json::value agent_usage_record(const AgentUsageRow& u) {
    json::object o;
    o.reserve(11);
    o.emplace("agent", json::text_value(u.agent_id));
    o.emplace("fiveHourPercent", number_or_null(u.five_hour_percent));
    o.emplace("fiveHourResetAt", text_or_null(u.five_hour_reset_at));
    o.emplace("weeklyPercent", number_or_null(u.weekly_percent));
    o.emplace("weeklyResetAt", text_or_null(u.weekly_reset_at));
    o.emplace("extraJson", json::text_value(u.extra_json));
    o.emplace("status", json::text_value(u.status));
    o.emplace("error", text_or_null(u.error));
    o.emplace("fetchedAt", json::text_value(iso(u.fetched_at)));
    o.emplace("createdAt", json::text_value(iso(u.fetched_at)));
    o.emplace("updatedAt", json::text_value(iso(u.updated_at)));
    return json::value(std::move(o));
}

// ------------------------------------------------------------ the collection

std::expected<json::value, std::string> handle_agents_command(std::string_view method, const json::value& args,
                                                              const dbl::DatabasePool& database) {
    if (method == "registryGet") {
        return read_by_agent(args, database, [](Connection& c, const std::string& agent) -> Reply {
            auto entry = agent_registry_get_with_models(c, agent);
            if (!entry) return std::unexpected(framed(entry.error()));
            return entry_reply(*entry);
        });
    }
    if (method == "registryList") {
        return on_connection(database, [](Connection& c) -> Reply {
            auto entries = agent_registry_list_with_models(c);
            if (!entries) return std::unexpected(framed(entries.error()));
            return entries_reply(*entries);
        });
    }
    if (method == "registrySnapshot") return on_connection(database, registry_snapshot);
    if (method == "registryDelete") return delete_agent(args, database);
    if (method == "registryUpsert") return settings_update(method, args, database, true);
    if (method == "registryUpdateSettings") return settings_update(method, args, database, false);
    if (method == "registrySetAvailable") return set_available(args, database);
    if (method == "registrySetAvailabilityDiscoveryStatus") return set_discovery_status(method, args, database, true);
    if (method == "registrySetModelsDiscoveryStatus") return set_discovery_status(method, args, database, false);
    if (method == "registrySetSlashCommands") return set_slash_commands(args, database);
    if (method == "configGet") {
        return on_connection(database, [](Connection& c) -> Reply {
            auto config = load_agent_registry_with_agents(c);
            if (!config) return std::unexpected(framed(config.error()));
            return std::move(*config);
        });
    }
    if (method == "configSetDefault") return set_default(args, database);
    if (method == "usageGet") {
        return read_by_agent(args, database, [](Connection& c, const std::string& agent) -> Reply {
            auto usage = get_agent_usage(c, agent);
            if (!usage) return std::unexpected(framed(usage.error()));
            return *usage ? agent_usage_record(**usage) : json::value(nullptr);
        });
    }
    if (method == "usageList") {
        return on_connection(database, [](Connection& c) -> Reply {
            auto rows = list_agent_usage_rows(c);
            if (!rows) return std::unexpected(framed(rows.error()));
            return usage_list_reply(*rows);
        });
    }
    if (method == "usageUpsert") return usage_upsert(args, database);
    if (method == "usageSetStatus") return usage_set_status(args, database);
    if (method == "modelList") {
        return read_by_agent(args, database, [](Connection& c, const std::string& agent) -> Reply {
            auto models = agent_model_list(c, agent);
            if (!models) return std::unexpected(framed(models.error()));
            return models_reply(*models);
        });
    }
    if (method == "modelUpsert") return model_upsert(args, database);
    if (method == "modelActivateReasoningLevel") return activate_level(args, database);
    if (method == "modelGetLastFetchedAt") {
        return read_by_agent(args, database, [](Connection& c, const std::string& agent) -> Reply {
            auto latest = latest_model_fetched_at(c, agent);
            if (!latest) return std::unexpected(framed(latest.error()));
            return text_or_null(*latest);
        });
    }
    return std::unexpected(unknown_method_error("agents", method));
}

std::expected<void, std::string> register_agents_collection() {
    (void)projection::set_runtime_snapshot_publisher_if_unset(&publish_agent_registry_runtime_snapshot);
    projection::set_runtime_snapshot_builder_if_unset(
        [](const dbl::ActiveDatabaseConfig& config) { return build_runtime_snapshot(config, false); });
    return register_db_arm_collection("agents", &handle_agents_command);
}

// ------------------------------------------------------------ runtime snapshot

namespace {

constexpr std::string_view identity_changed_message =
    "Active database identity changed before persistence; discard the stale result";

}  // namespace

std::expected<void, std::string> check_active_identity(const dbl::ActiveDatabaseConfig& config) {
    auto active = dbl::active_database_config();
    if (!active) return std::unexpected(std::string(dbl::not_initialized_message));
    if (active->path != config.path || active->generation != config.generation) {
        return std::unexpected(std::string(identity_changed_message));
    }
    return {};
}

namespace {

json::value idle_refresh_record() {
    json::object resources;
    for (auto key : {"availability", "models", "permissions", "usage"}) {
        resources.emplace(key, json::object{{"state", "idle"}, {"code", nullptr}, {"error", nullptr}});
    }
    json::object record;
    record.emplace("operationId", nullptr);
    record.emplace("trigger", nullptr);
    record.emplace("state", "idle");
    record.emplace("startedAt", nullptr);
    record.emplace("completedAt", nullptr);
    record.emplace("resources", std::move(resources));
    return json::value(std::move(record));
}

}  // namespace

std::expected<json::value, std::string> build_runtime_snapshot(const dbl::ActiveDatabaseConfig& config, bool bump) {
    if (auto same = check_active_identity(config); !same) return std::unexpected(std::move(same.error()));
    auto pool = dbl::current_database();
    if (!pool) return std::unexpected(std::string(dbl::not_initialized_message));
    auto c = pool->get();
    if (!c) return std::unexpected(c.error().message);
    auto readout = read_agent_registry_snapshot(**c);
    if (!readout) return std::unexpected("failed to read agent registry snapshot: " + readout.error().message);
    const auto& entries = readout->entries;

    const std::uint64_t revision =
        bump ? projection::next_revision(config.generation) : projection::current_revision(config.generation);
    json::array agents;
    json::object models_by_agent;
    json::object usage_by_agent;
    json::object refresh_by_agent;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        auto entry = agent_entry_json(e);
        if (!entry) return std::unexpected("failed to read agent registry snapshot: " + entry.error());
        agents.push_back(std::move(*entry));
        json::array models;
        for (const auto& m : e.models) models.push_back(agent_model_record(m));
        models_by_agent.emplace(e.agent.provider_key, std::move(models));
        usage_by_agent.emplace(e.agent.provider_key,
                               readout->usage[i] ? agent_usage_record(*readout->usage[i]) : json::value(nullptr));
        refresh_by_agent.emplace(e.agent.provider_key, idle_refresh_record());
    }
    // The default agent: the first active one in key order, as entries are.
    json::value default_agent = "";
    for (const auto& e : entries) {
        if (e.agent.is_active) {
            default_agent = json::text_value(e.agent.provider_key);
            break;
        }
    }
    json::object snapshot;
    snapshot.reserve(12);
    snapshot.emplace("schemaVersion", 1);
    snapshot.emplace("revision", revision);
    snapshot.emplace("databaseGeneration", config.generation);
    snapshot.emplace("generatedAt", json::text_value(time::rfc3339_utc(std::chrono::system_clock::now())));
    snapshot.emplace("defaultAgent", std::move(default_agent));
    snapshot.emplace("agents", std::move(agents));
    snapshot.emplace("modelsByAgent", std::move(models_by_agent));
    snapshot.emplace("permissionProfilesByAgent", json::object());
    snapshot.emplace("usageByAgent", std::move(usage_by_agent));
    snapshot.emplace("authByAgent", json::object());
    snapshot.emplace("refreshByAgent", std::move(refresh_by_agent));
    snapshot.emplace("cliVersionsByAgent", json::object());
    projection::apply_runtime_overlays(snapshot, config.generation);
    return json::value(std::move(snapshot));
}

std::expected<void, std::string> publish_agent_registry_runtime_snapshot(const dbl::ActiveDatabaseConfig& config) {
    auto snapshot = build_runtime_snapshot(config, true);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    std::string text;
    text.reserve(128);
    json::write(text, *snapshot);
    if (auto same = check_active_identity(config); !same) return std::unexpected(std::move(same.error()));
    runtime::event_emitter::emit_retained(std::string(projection::runtime_snapshot_channel), "current", std::move(text));
    if (auto republished = projection::republish_context_snapshot(*snapshot); !republished) {
        log::warn("active-context registry snapshot publish failed", {{"error", json::text_value(republished.error())}});
    }
    return {};
}

}  // namespace dovrel::domains::db
