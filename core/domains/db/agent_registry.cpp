// The rows of the agent registry: registries, agents, models with their
// reasoning levels, usage figures; the activations and the catalogue
// replacement. The collection's methods are in agents_collection.cpp.

#include "core/domains/db/agent_registry.hpp"

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/sql.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

namespace dovrel::domains::db {

namespace projection = services::agent_registry_runtime_projection;
namespace dbl = services::db_lifecycle;
using sqlite::Connection;
using sqlite::Statement;

namespace {

// Statements of this file come from the connection's cache (sql.hpp).
template <class... A>
DbQuery<sqlite::CachedStatement> query(Connection& c, std::string_view text, const A&... args) {
    return prepare_cached_bound(c, text, {SqlValue(args)...});
}

template <class... A>
DbQuery<void> write(Connection& c, std::string_view text, const A&... args) {
    auto s = prepare_cached_bound(c, text, {SqlValue(args)...});
    if (!s) return std::unexpected(std::move(s.error()));
    if (auto ran = (*s)->run(); !ran) return std::unexpected(statement_error(ran.error()));
    return {};
}

// Runs a statement again with new values.
template <class... A>
DbQuery<void> rerun(sqlite::CachedStatement& s, const A&... args) {
    (void)s->reset();
    s->clear_bindings();
    if (auto bound = bind_values(*s, {SqlValue(args)...}); !bound) return bound;
    if (auto ran = s->run(); !ran) return std::unexpected(statement_error(ran.error()));
    return {};
}

Statement& raw(Statement& s) { return s; }
Statement& raw(sqlite::CachedStatement& s) { return *s; }

template <class S>
DbQuery<bool> next(S& s) {
    return step(raw(s));
}

bool flag(const Statement& s, int i) { return s.column_int(i) != 0; }

// The registry of this environment, else the seeded one; ?1 is the environment id.
constexpr std::string_view registry_of_environment =
    "COALESCE((SELECT id FROM AgentRegistry WHERE environment_id = ?1), 'singleton')";

constexpr std::string_view agent_columns =
    "a.id, a.registry_id, a.provider_key, a.is_active, a.available, a.availability_discovery_status, "
    "a.availability_discovery_error, a.disabled, a.models_discovery_status, a.models_discovery_error, "
    "a.permission_profile, a.max_turns, a.fast_mode, a.settings_json, a.slash_commands_json, "
    "a.slash_commands_updated_at, a.label, a.brand_color, a.icon_name, a.created_at, a.updated_at, r.environment_id "
    "FROM Agent a JOIN AgentRegistry r ON r.id = a.registry_id";
constexpr int agent_column_count = 22;

constexpr std::string_view model_columns =
    "m.id, m.agent_id, m.value, m.label, m.description, m.full_name, m.raw_display_name, m.variant, m.is_active, "
    "m.is_provider_default, m.fetched_at, m.created_at, m.catalog_position, m.context_window FROM AgentModel m";

constexpr std::string_view level_columns =
    "l.id, l.agent_model_id, l.value, l.description, l.is_active, l.is_provider_default, l.catalog_position, "
    "l.fetched_at, l.created_at, l.updated_at FROM AgentModelReasoningLevel l";

constexpr std::string_view usage_columns =
    "agent_id, five_hour_percent, five_hour_reset_at, weekly_percent, weekly_reset_at, extra_json, status, error, "
    "fetched_at, updated_at FROM AgentUsage";

// The agents of this environment's registry, each with its usage row (NULLs
// when it has none) and whether it has models; ?1 is the environment id.
constexpr std::string_view agents_with_usage =
    "SELECT a.id, a.registry_id, a.provider_key, a.is_active, a.available, a.availability_discovery_status, "
    "a.availability_discovery_error, a.disabled, a.models_discovery_status, a.models_discovery_error, "
    "a.permission_profile, a.max_turns, a.fast_mode, a.settings_json, a.slash_commands_json, "
    "a.slash_commands_updated_at, a.label, a.brand_color, a.icon_name, a.created_at, a.updated_at, r.environment_id, "
    "u.agent_id, u.five_hour_percent, u.five_hour_reset_at, u.weekly_percent, u.weekly_reset_at, u.extra_json, "
    "u.status, u.error, u.fetched_at, u.updated_at, "
    "EXISTS (SELECT 1 FROM AgentModel m WHERE m.agent_id = a.id) "
    "FROM Agent a JOIN AgentRegistry r ON r.id = a.registry_id LEFT JOIN AgentUsage u ON u.agent_id = a.id "
    "WHERE a.registry_id = COALESCE((SELECT id FROM AgentRegistry WHERE environment_id = ?1), 'singleton') "
    "ORDER BY a.provider_key";

std::string sql(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

AgentRow read_agent(const Statement& s) {
    AgentRow a;
    a.id = s.column_text(0);
    a.registry_id = s.column_text(1);
    a.provider_key = s.column_text(2);
    a.is_active = flag(s, 3);
    a.available = flag(s, 4);
    a.availability_discovery_status = s.column_text(5);
    a.availability_discovery_error = s.column_optional_text(6);
    a.disabled = flag(s, 7);
    a.models_discovery_status = s.column_text(8);
    a.models_discovery_error = s.column_optional_text(9);
    a.permission_profile = s.column_text(10);
    a.max_turns = s.column_optional_int(11);
    a.fast_mode = flag(s, 12);
    a.settings_json = s.column_text(13);
    a.slash_commands_json = s.column_text(14);
    a.slash_commands_updated_at = s.column_optional_text(15);
    a.label = s.column_text(16);
    a.brand_color = s.column_text(17);
    a.icon_name = s.column_text(18);
    a.created_at = s.column_text(19);
    a.updated_at = s.column_text(20);
    a.environment_id = s.column_text(21);
    return a;
}

AgentModelRow read_model(const Statement& s) {
    AgentModelRow m;
    m.id = s.column_text(0);
    m.agent_id = s.column_text(1);
    m.value = s.column_text(2);
    m.label = s.column_text(3);
    m.description = s.column_text(4);
    m.full_name = s.column_text(5);
    m.raw_display_name = s.column_optional_text(6);
    m.variant = s.column_optional_text(7);
    m.is_active = flag(s, 8);
    m.is_provider_default = flag(s, 9);
    m.fetched_at = s.column_text(10);
    m.created_at = s.column_text(11);
    m.catalog_position = s.column_int(12);
    m.context_window = s.column_optional_int(13);
    return m;
}

ReasoningLevelRow read_level(const Statement& s) {
    ReasoningLevelRow l;
    l.id = s.column_text(0);
    l.agent_model_id = s.column_text(1);
    l.value = s.column_text(2);
    l.description = s.column_text(3);
    l.is_active = flag(s, 4);
    l.is_provider_default = flag(s, 5);
    l.catalog_position = s.column_int(6);
    l.fetched_at = s.column_text(7);
    l.created_at = s.column_text(8);
    l.updated_at = s.column_text(9);
    return l;
}

std::optional<double> narrowed(const Statement& s, int i) {
    if (s.column_is_null(i)) return std::nullopt;
    return static_cast<double>(static_cast<float>(s.column_double(i)));
}

// The ten usage columns from column `at` on.
AgentUsageRow read_usage_at(const Statement& s, int at) {
    AgentUsageRow u;
    u.agent_id = s.column_text(at);
    u.five_hour_percent = narrowed(s, at + 1);
    u.five_hour_reset_at = s.column_optional_text(at + 2);
    u.weekly_percent = narrowed(s, at + 3);
    u.weekly_reset_at = s.column_optional_text(at + 4);
    u.extra_json = s.column_text(at + 5);
    u.status = s.column_text(at + 6);
    u.error = s.column_optional_text(at + 7);
    u.fetched_at = s.column_text(at + 8);
    u.updated_at = s.column_text(at + 9);
    return u;
}

AgentUsageRow read_usage(const Statement& s) { return read_usage_at(s, 0); }

template <class Row, class S, class Read>
DbQuery<std::vector<Row>> all_rows(S& statement, Read read) {
    Statement& s = raw(statement);
    std::vector<Row> out;
    for (;;) {
        auto more = next(s);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return out;
        out.push_back(read(s));
    }
}

template <class Row, class S, class Read>
DbQuery<std::optional<Row>> first_row(S& statement, Read read) {
    Statement& s = raw(statement);
    auto more = next(s);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<Row>();
    return std::optional<Row>(read(s));
}

DbQuery<std::optional<AgentRegistryRow>> registry_where(Connection& c, std::string_view where, std::string_view value) {
    auto s = query(c, sql({"SELECT id, environment_id, created_at, updated_at FROM AgentRegistry WHERE ", where}), value);
    if (!s) return std::unexpected(std::move(s.error()));
    return first_row<AgentRegistryRow>(*s, [](const Statement& st) {
        return AgentRegistryRow{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)};
    });
}

// Registry ensure: this environment's row; else the seeded row, claimed; else a new one.
DbQuery<AgentRegistryRow> ensure_registry(Connection& c) {
    const std::string environment = projection::daemon_environment_id();
    auto found = registry_where(c, "environment_id = ?1", environment);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
    const std::string now = now_sql_datetime();
    if (auto claimed = write(c, "UPDATE AgentRegistry SET environment_id = ?1, updated_at = ?2 WHERE id = 'singleton'",
                               environment, now);
        !claimed) {
        return std::unexpected(std::move(claimed.error()));
    }
    if (c.changes() == 0) {
        if (auto inserted = write(c,
                                    "INSERT INTO AgentRegistry (id, environment_id, created_at, updated_at) "
                                    "VALUES ('singleton', ?1, ?2, ?2) ON CONFLICT (id) DO NOTHING",
                                    environment, now);
            !inserted) {
            return std::unexpected(std::move(inserted.error()));
        }
    }
    auto row = registry_where(c, "id = ?1", "singleton");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(DbError{dbl::DbErrorKind::not_found, std::string(dbl::not_found_message)});
    return std::move(**row);
}

DbQuery<std::vector<AgentModelRow>> models_of_agent(Connection& c, std::string_view agent_id) {
    auto s = query(c, sql({"SELECT ", model_columns, " WHERE m.agent_id = ?1 ORDER BY m.catalog_position, m.value, m.id"}),
                     agent_id);
    if (!s) return std::unexpected(std::move(s.error()));
    auto models = all_rows<AgentModelRow>(*s, read_model);
    if (!models || models->empty()) return models;
    auto l = query(c,
                     sql({"SELECT ", level_columns,
                          " JOIN AgentModel m ON m.id = l.agent_model_id WHERE m.agent_id = ?1 "
                          "ORDER BY l.catalog_position, l.value, l.id"}),
                     agent_id);
    if (!l) return std::unexpected(std::move(l.error()));
    std::unordered_map<std::string_view, AgentModelRow*> by_id;
    for (auto& m : *models) by_id.emplace(m.id, &m);
    for (;;) {
        auto more = next(*l);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto level = read_level(raw(*l));
        if (auto it = by_id.find(level.agent_model_id); it != by_id.end()) it->second->levels.push_back(std::move(level));
    }
    return models;
}

DbQuery<std::vector<ReasoningLevelRow>> levels_of_model(Connection& c, std::string_view model_id) {
    auto s = query(c, sql({"SELECT ", level_columns, " WHERE l.agent_model_id = ?1 ORDER BY l.catalog_position, l.value, l.id"}),
                     model_id);
    if (!s) return std::unexpected(std::move(s.error()));
    return all_rows<ReasoningLevelRow>(*s, read_level);
}

// The model `model` of the provider's agent, compared exactly.
DbQuery<std::optional<AgentModelRow>> resolve_provider_model(Connection& c, std::string_view provider,
                                                             std::string_view model, bool with_levels) {
    auto s = query(c,
                     sql({"SELECT ", model_columns, " JOIN Agent a ON a.id = m.agent_id WHERE a.registry_id = ",
                          registry_of_environment, " AND a.provider_key = ?2 AND m.value = ?3"}),
                     projection::daemon_environment_id(), provider, model);
    if (!s) return std::unexpected(std::move(s.error()));
    auto found = first_row<AgentModelRow>(*s, read_model);
    if (!found || !*found || !with_levels) return found;
    auto levels = levels_of_model(c, (*found)->id);
    if (!levels) return std::unexpected(std::move(levels.error()));
    (*found)->levels = std::move(*levels);
    return found;
}

std::string not_in_catalogue(std::string_view provider, std::string_view model) {
    return "model '" + std::string(model) + "' does not belong to provider '" + std::string(provider) + "'";
}

// Model activation on a connection that is already in an immediate transaction.
DbQuery<AgentModelRow> activate_model_in(Connection& c, std::string_view provider, std::string_view model) {
    auto resolved = resolve_provider_model(c, provider, model, false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (!*resolved) return std::unexpected(invalid_input_query_error(not_in_catalogue(provider, model)));
    if (auto r = write(c, "UPDATE AgentModel SET is_active = 0 WHERE agent_id = ?1 AND is_active", (*resolved)->agent_id); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = write(c, "UPDATE AgentModel SET is_active = 1, updated_at = ?1 WHERE id = ?2", now_sql_datetime(),
                         (*resolved)->id);
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    auto again = resolve_provider_model(c, provider, model, false);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again) return std::unexpected(dbl::transaction_abort_error("activated model disappeared"));
    return std::move(**again);
}

// Reasoning level activation on a connection that is already in an immediate transaction.
DbQuery<AgentModelRow> activate_level_in(Connection& c, std::string_view provider, std::string_view model,
                                         std::string_view level) {
    auto resolved = resolve_provider_model(c, provider, model, false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (!*resolved) return std::unexpected(invalid_input_query_error(not_in_catalogue(provider, model)));
    auto s = query(c, "SELECT id FROM AgentModelReasoningLevel WHERE agent_model_id = ?1 AND value = ?2",
                     (*resolved)->id, level);
    if (!s) return std::unexpected(std::move(s.error()));
    auto found = first_row<std::string>(*s, [](const Statement& st) { return st.column_text(0); });
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
        return std::unexpected(invalid_input_query_error("reasoning level '" + std::string(level) +
                                                         "' does not belong to provider '" + std::string(provider) +
                                                         "' model '" + std::string(model) + "'"));
    }
    if (auto r = write(c, "UPDATE AgentModelReasoningLevel SET is_active = 0 WHERE agent_model_id = ?1 AND is_active",
                         (*resolved)->id);
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = write(c,
                         "UPDATE AgentModelReasoningLevel SET is_active = 1, updated_at = ?1 "
                         "WHERE id = ?2 AND agent_model_id = ?3",
                         now_sql_datetime(), **found, (*resolved)->id);
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    auto again = resolve_provider_model(c, provider, model, true);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again) return std::unexpected(dbl::transaction_abort_error("activated reasoning model disappeared"));
    return std::move(**again);
}

// ------------------------------------------------------------ catalogue

struct LevelInput {
    std::string name;
    std::string description;
};

// The levels of a model's `reasoningLevels` text: names and descriptions
// trimmed, empty and repeated names skipped; no levels for anything that is
// not a JSON array.
std::vector<LevelInput> read_levels(const std::optional<std::string>& text) {
    std::vector<LevelInput> out;
    if (!text) return out;
    auto parsed = json::read(*text);
    if (!parsed || !parsed->is_array()) return out;
    std::set<std::string, std::less<>> seen;
    for (const auto& item : parsed->get_array()) {
        std::string_view name;
        std::string_view description;
        if (item.is_string()) {
            name = std::string_view(item.get_string());
        } else if (item.is_object()) {
            const auto* effort = json::find(item, "effort");
            if (effort == nullptr || !effort->is_string()) effort = json::find(item, "value");
            if (effort == nullptr || !effort->is_string()) continue;
            name = std::string_view(effort->get_string());
            if (const auto* d = json::find(item, "description"); d != nullptr && d->is_string()) {
                description = std::string_view(d->get_string());
            }
        } else {
            continue;
        }
        name = text::trim(name);
        if (name.empty() || seen.contains(name)) continue;
        seen.emplace(name);
        out.push_back({std::string(name), std::string(text::trim(description))});
    }
    return out;
}

constexpr std::int64_t max_position = std::numeric_limits<std::int32_t>::max();

}  // namespace

// ------------------------------------------------------------ profiles, statuses, settings

std::expected<PermissionProfile, std::string> parse_permission_profile(std::string_view text) {
    const std::string_view t = text::trim(text);
    if (t == "ask") return PermissionProfile::ask;
    if (t == "approveForMe") return PermissionProfile::approveForMe;
    if (t == "fullAccess") return PermissionProfile::fullAccess;
    return std::unexpected(std::string(t));
}

std::string_view permission_profile_text(PermissionProfile profile) {
    switch (profile) {
        case PermissionProfile::ask: return "ask";
        case PermissionProfile::approveForMe: return "approveForMe";
        case PermissionProfile::fullAccess: return "fullAccess";
    }
    return "fullAccess";
}

std::string_view normalize_discovery_status(std::string_view status) {
    const std::string_view t = text::trim(status);
    if (t == "running" || t == "success" || t == "failed") return t;
    return "idle";
}

std::string sanitize_agent_settings_json(std::string_view text) {
    auto parsed = json::read(text);
    if (!parsed) return "{}";
    if (auto* object = parsed->if_object()) {
        object->erase("effort");
        object->erase("reasoningEffort");
    }
    return json::write(*parsed);
}

DbError invalid_input_query_error(std::string message) { return dbl::transaction_abort_error(std::move(message)); }

// ------------------------------------------------------------ registry and agents

DbQuery<std::optional<AgentRegistryRow>> load_agent_registry(Connection& c) {
    return registry_where(c, "id = COALESCE((SELECT id FROM AgentRegistry WHERE environment_id = ?1), 'singleton')",
                          projection::daemon_environment_id());
}

DbQuery<std::optional<AgentRow>> agent_registry_get(Connection& c, std::string_view provider) {
    auto s = query(c, sql({"SELECT ", agent_columns, " WHERE a.registry_id = ", registry_of_environment, " AND a.provider_key = ?2"}),
                     projection::daemon_environment_id(), provider);
    if (!s) return std::unexpected(std::move(s.error()));
    return first_row<AgentRow>(*s, read_agent);
}

DbQuery<AgentRow> agent_registry_upsert(Connection& c, std::string_view provider) {
    const std::string key(text::trim(provider));
    if (key.empty()) return std::unexpected(invalid_input_query_error(std::string(empty_provider_message)));
    auto found = agent_registry_get(c, key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);

    auto registry = ensure_registry(c);
    if (!registry) return std::unexpected(std::move(registry.error()));
    const auto presentation = projection::provider_presentation(key);
    // Two first writers of one key may meet here; the second finds the row.
    if (auto inserted = write(
            c,
            "INSERT INTO Agent (id, registry_id, provider_key, is_active, available, availability_discovery_status, "
            "availability_discovery_error, disabled, models_discovery_status, models_discovery_error, "
            "permission_profile, max_turns, fast_mode, settings_json, slash_commands_json, slash_commands_updated_at, "
            "label, brand_color, icon_name, created_at, updated_at) "
            "VALUES (?1, ?2, ?1, 0, 0, 'idle', NULL, 0, 'idle', NULL, 'fullAccess', NULL, 0, '{}', '[]', NULL, "
            "?3, ?4, ?5, ?6, ?6) ON CONFLICT DO NOTHING",
            key, registry->id, presentation.label, presentation.brand_color, presentation.icon_name, now_sql_datetime());
        !inserted) {
        return std::unexpected(std::move(inserted.error()));
    }
    found = agent_registry_get(c, key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(invalid_input_query_error("agent id '" + key + "' belongs to another registry"));
    return std::move(**found);
}

DbQuery<std::optional<AgentEntry>> agent_registry_get_with_models(Connection& c, std::string_view provider) {
    auto agent = agent_registry_get(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    if (!*agent) return std::optional<AgentEntry>();
    auto models = models_of_agent(c, (*agent)->id);
    if (!models) return std::unexpected(std::move(models.error()));
    return std::optional<AgentEntry>(AgentEntry{std::move(**agent), std::move(*models)});
}

DbQuery<std::vector<AgentEntry>> agent_registry_list_with_models(Connection& c) {
    auto s = query(c, sql({"SELECT ", agent_columns, " WHERE a.registry_id = ", registry_of_environment, " ORDER BY a.provider_key"}),
                     projection::daemon_environment_id());
    if (!s) return std::unexpected(std::move(s.error()));
    auto agents = all_rows<AgentRow>(*s, read_agent);
    if (!agents) return std::unexpected(std::move(agents.error()));
    std::vector<AgentEntry> out;
    out.reserve(agents->size());
    for (auto& agent : *agents) {
        auto models = models_of_agent(c, agent.id);
        if (!models) return std::unexpected(std::move(models.error()));
        out.push_back({std::move(agent), std::move(*models)});
    }
    return out;
}

DbQuery<json::value> load_agent_registry_with_agents(Connection& c) {
    auto registry = load_agent_registry(c);
    if (!registry) return std::unexpected(std::move(registry.error()));
    AgentRegistryRow row;
    json::value default_agent = nullptr;
    if (*registry) {
        row = std::move(**registry);
        auto s = query(c, "SELECT provider_key FROM Agent WHERE registry_id = ?1 AND is_active ORDER BY provider_key LIMIT 1",
                         row.id);
        if (!s) return std::unexpected(std::move(s.error()));
        auto first = first_row<std::string>(*s, [](const Statement& st) { return st.column_text(0); });
        if (!first) return std::unexpected(std::move(first.error()));
        if (*first) default_agent = json::text_value(**first);
    } else {
        const std::string now = now_sql_datetime();
        row = {"singleton", projection::daemon_environment_id(), now, now};
    }
    json::object reply;
    reply.reserve(4);
    reply.emplace("id", json::text_value(row.id));
    reply.emplace("default_agent", std::move(default_agent));
    reply.emplace("created_at", json::text_value(sqlite_datetime_to_iso(row.created_at)));
    reply.emplace("updated_at", json::text_value(sqlite_datetime_to_iso(row.updated_at)));
    return json::value(std::move(reply));
}

DbQuery<void> update_agent_columns(Connection& c, const AgentRow& agent, const AgentSettingsPatch& patch, bool upsert) {
    // One update of the given columns; column names come from this code only.
    using Value = std::variant<std::string, std::int64_t>;
    std::vector<std::pair<std::string_view, Value>> set;
    if (patch.permission_profile) set.emplace_back("permission_profile", std::string(permission_profile_text(*patch.permission_profile)));
    if (patch.max_turns) set.emplace_back("max_turns", std::int64_t{*patch.max_turns});
    if (patch.fast_mode) set.emplace_back("fast_mode", std::int64_t{*patch.fast_mode ? 1 : 0});
    if (patch.settings_json) set.emplace_back("settings_json", sanitize_agent_settings_json(*patch.settings_json));
    if (upsert) {
        if (patch.label) set.emplace_back("label", *patch.label);
        if (patch.brand_color) set.emplace_back("brand_color", *patch.brand_color);
        if (patch.icon_name) set.emplace_back("icon_name", *patch.icon_name);
    } else if (patch.disabled) {
        set.emplace_back("disabled", std::int64_t{*patch.disabled ? 1 : 0});
    }
    set.emplace_back("updated_at", now_sql_datetime());
    std::string update = "UPDATE Agent SET ";
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i > 0) update += ", ";
        update.append(set[i].first).append(" = ?").append(std::to_string(i + 1));
    }
    update += " WHERE id = ?" + std::to_string(set.size() + 1) + " AND registry_id = ?" + std::to_string(set.size() + 2);
    auto s = c.prepare_cached(update);
    if (!s) return std::unexpected(statement_error(s.error()));
    int index = 0;
    for (const auto& [column, value] : set) {
        auto bound = std::visit([&](const auto& v) { return bind_values(**s, {SqlValue(v)}, ++index); }, value);
        if (!bound) return bound;
    }
    if (auto b = bind_values(**s, {agent.id, agent.registry_id}, index + 1); !b) return b;
    if (auto ran = (*s)->run(); !ran) return std::unexpected(statement_error(ran.error()));
    return {};
}

DbQuery<AgentEntry> upsert_agent_settings(Connection& c, std::string_view provider, const AgentSettingsPatch& patch,
                                          bool upsert) {
    return dbl::with_transaction(c, [&](Connection& tx) -> DbQuery<AgentEntry> {
        auto agent = agent_registry_upsert(tx, provider);
        if (!agent) return std::unexpected(std::move(agent.error()));
        const std::string& key = agent->provider_key;

        if (auto r = update_agent_columns(tx, *agent, patch, upsert); !r) return std::unexpected(std::move(r.error()));

        if (patch.default_model) {
            if (const auto model = text::trim(*patch.default_model); !model.empty()) {
                if (auto a = activate_model_in(tx, key, model); !a) return std::unexpected(std::move(a.error()));
            }
        }
        if (patch.effort) {
            if (const auto effort = text::trim(*patch.effort); !effort.empty()) {
                auto models = models_of_agent(tx, agent->id);
                if (!models) return std::unexpected(std::move(models.error()));
                auto active = std::ranges::find_if(*models, &AgentModelRow::is_active);
                if (active != models->end()) {
                    if (auto a = activate_level_in(tx, key, active->value, effort); !a) {
                        return std::unexpected(std::move(a.error()));
                    }
                }
            }
        }
        auto entry = agent_registry_get_with_models(tx, key);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) {
            return std::unexpected(dbl::transaction_abort_error(upsert ? "agent disappeared after upsert"
                                                                       : "agent disappeared after settings update"));
        }
        return std::move(**entry);
    });
}

DbQuery<AgentRegistryReadout> read_agent_registry_snapshot(Connection& c) {
    const std::string environment = projection::daemon_environment_id();
    auto read_agents = [&](AgentRegistryReadout& out) -> DbQuery<bool> {
        out = {};
        auto s = query(c, agents_with_usage, environment);
        if (!s) return std::unexpected(std::move(s.error()));
        bool any_models = false;
        for (;;) {
            auto more = next(*s);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            const Statement& row = **s;
            out.entries.push_back({read_agent(row), {}});
            out.usage.push_back(row.column_is_null(agent_column_count)
                                    ? std::nullopt
                                    : std::optional<AgentUsageRow>(read_usage_at(row, agent_column_count)));
            any_models = any_models || flag(row, agent_column_count + 10);
        }
        return any_models;
    };
    AgentRegistryReadout out;
    // One statement is one moment; with models, all reads share one transaction.
    auto any_models = read_agents(out);
    if (!any_models || !*any_models) {
        if (!any_models) return std::unexpected(std::move(any_models.error()));
        return out;
    }
    if (auto begun = write(c, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
    auto read = [&]() -> DbQuery<void> {
        if (auto again = read_agents(out); !again) return std::unexpected(std::move(again.error()));
        for (auto& entry : out.entries) {
            auto models = models_of_agent(c, entry.agent.id);
            if (!models) return std::unexpected(std::move(models.error()));
            entry.models = std::move(*models);
        }
        return {};
    };
    auto done = read();
    (void)write(c, done ? "COMMIT" : "ROLLBACK");
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

DbQuery<void> set_agent_available(Connection& c, std::string_view provider, bool available) {
    return dbl::with_transaction(c, [&](Connection& tx) -> DbQuery<void> {
        auto agent = agent_registry_upsert(tx, provider);
        if (!agent) return std::unexpected(std::move(agent.error()));
        const auto p = projection::provider_presentation(agent->provider_key);
        if (auto r = write(tx,
                             "UPDATE Agent SET available = ?1, label = ?2, brand_color = ?3, icon_name = ?4, "
                             "updated_at = ?5 WHERE id = ?6",
                             available, p.label, p.brand_color, p.icon_name, now_sql_datetime(), agent->id);
            !r || !available) {
            return r;
        }
        return write(tx,
                       "UPDATE Agent SET is_active = 1 WHERE id = ?1 AND NOT EXISTS "
                       "(SELECT 1 FROM Agent WHERE registry_id = ?2 AND is_active)",
                       agent->id, agent->registry_id);
    });
}

DbQuery<void> set_default_agent(Connection& c, std::string_view provider) {
    return dbl::with_transaction(c, [&](Connection& tx) -> DbQuery<void> {
        auto agent = agent_registry_upsert(tx, provider);
        if (!agent) return std::unexpected(std::move(agent.error()));
        if (auto r = write(tx, "UPDATE Agent SET is_active = 0 WHERE registry_id = ?1 AND is_active", agent->registry_id); !r) {
            return r;
        }
        return write(tx, "UPDATE Agent SET is_active = 1 WHERE id = ?1", agent->id);
    });
}

DbQuery<void> set_availability_discovery_status(Connection& c, std::string_view provider, std::string_view status,
                                                const std::optional<std::string>& error) {
    auto agent = agent_registry_upsert(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return write(c,
                   "UPDATE Agent SET availability_discovery_status = ?1, availability_discovery_error = ?2, "
                   "updated_at = ?3 WHERE id = ?4",
                   normalize_discovery_status(status), error, now_sql_datetime(), agent->id);
}

DbQuery<void> set_models_discovery_status(Connection& c, std::string_view provider, std::string_view status,
                                          const std::optional<std::string>& error) {
    auto agent = agent_registry_upsert(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return write(c,
                   "UPDATE Agent SET models_discovery_status = ?1, models_discovery_error = ?2, updated_at = ?3 "
                   "WHERE id = ?4",
                   normalize_discovery_status(status), error, now_sql_datetime(), agent->id);
}

DbQuery<AgentEntry> set_agent_slash_commands(Connection& c, std::string_view provider,
                                             std::string_view slash_commands_json) {
    auto agent = agent_registry_upsert(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    if (auto r = write(c,
                         "UPDATE Agent SET slash_commands_json = ?1, slash_commands_updated_at = ?2, updated_at = ?2 "
                         "WHERE id = ?3",
                         slash_commands_json, now_sql_datetime(), agent->id);
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    auto entry = agent_registry_get_with_models(c, agent->provider_key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) return std::unexpected(dbl::transaction_abort_error("agent disappeared after slash update"));
    return std::move(**entry);
}

DbQuery<void> delete_agent_row(Connection& c, std::string_view provider) {
    auto agent = agent_registry_get(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    if (!*agent) return {};
    return write(c, "DELETE FROM Agent WHERE id = ?1", (*agent)->id);
}

// ------------------------------------------------------------ models

DbQuery<std::vector<AgentModelRow>> agent_model_list(Connection& c, std::string_view provider) {
    auto agent = agent_registry_get(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    if (!*agent) return std::vector<AgentModelRow>();
    return models_of_agent(c, (*agent)->id);
}

DbQuery<AgentModelRow> activate_agent_model(Connection& c, std::string_view provider, std::string_view model) {
    return dbl::with_transaction(c, [&](Connection& tx) { return activate_model_in(tx, provider, model); });
}

DbQuery<AgentModelRow> activate_reasoning_level(Connection& c, std::string_view provider, std::string_view model,
                                                std::string_view level) {
    return dbl::with_transaction(c, [&](Connection& tx) { return activate_level_in(tx, provider, model, level); });
}

DbQuery<void> replace_model_catalogue(Connection& c, std::string_view provider, const std::vector<ModelInput>& models) {
    const std::string key(text::trim(provider));
    // The models that count, by trimmed value; checked before anything is written.
    struct Kept {
        const ModelInput* input;
        std::string value;
    };
    std::vector<Kept> kept;
    kept.reserve(models.size());
    std::set<std::string_view> values;
    for (const auto& m : models) {
        const std::string_view value = text::trim(m.value);
        if (value.empty()) continue;
        if (!values.insert(value).second) {
            return std::unexpected(invalid_input_query_error("duplicate model '" + std::string(value) +
                                                             "' for provider '" + key + "'"));
        }
        kept.push_back({&m, std::string(value)});
    }
    if (static_cast<std::int64_t>(kept.size()) - 1 > max_position) {
        return std::unexpected(invalid_input_query_error("model catalog exceeds the supported position range"));
    }
    std::vector<std::vector<LevelInput>> levels;
    levels.reserve(kept.size());
    for (const auto& k : kept) {
        levels.push_back(read_levels(k.input->reasoningLevels));
        if (static_cast<std::int64_t>(levels.back().size()) - 1 > max_position) {
            return std::unexpected(invalid_input_query_error("reasoning catalog exceeds the supported position range"));
        }
    }

    auto agent = agent_registry_upsert(c, key);
    if (!agent) return std::unexpected(std::move(agent.error()));
    const std::string now = now_sql_datetime();

    // What the agent has now: model value -> id, and each model's level names -> ids.
    // The active model and each model's active level are remembered: when
    // they are offered again, no fallback choice needs to run for them.
    std::map<std::string, std::string, std::less<>> stored_models;
    std::string active_model_value;
    {
        auto s = query(c, "SELECT value, id, is_active FROM AgentModel WHERE agent_id = ?1", agent->id);
        if (!s) return std::unexpected(std::move(s.error()));
        for (;;) {
            auto more = next(*s);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if ((*s)->column_int(2) != 0) active_model_value = (*s)->column_text(0);
            stored_models.emplace((*s)->column_text(0), (*s)->column_text(1));
        }
    }
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> stored_levels;
    std::map<std::string, std::string, std::less<>> active_level_of;  // model id -> active level value
    {
        auto s = query(c,
                         "SELECT l.agent_model_id, l.value, l.id, l.is_active FROM AgentModelReasoningLevel l "
                         "JOIN AgentModel m ON m.id = l.agent_model_id WHERE m.agent_id = ?1",
                         agent->id);
        if (!s) return std::unexpected(std::move(s.error()));
        for (;;) {
            auto more = next(*s);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if ((*s)->column_int(3) != 0) active_level_of[(*s)->column_text(0)] = (*s)->column_text(1);
            stored_levels[(*s)->column_text(0)].emplace((*s)->column_text(1), (*s)->column_text(2));
        }
    }

    auto statement = [&](std::string_view text) { return query(c, text); };
    auto update_model = statement(
        "UPDATE AgentModel SET label = ?1, description = ?2, full_name = ?3, raw_display_name = ?4, variant = ?5, "
        "context_window = COALESCE(?6, context_window), is_provider_default = ?7, catalog_position = ?8, "
        "fetched_at = ?9, updated_at = ?9 WHERE id = ?10");
    auto insert_model = statement(
        "INSERT INTO AgentModel (id, agent_id, value, label, description, full_name, raw_display_name, variant, "
        "is_active, is_provider_default, fetched_at, created_at, updated_at, catalog_position, context_window) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10, ?10, ?10, ?11, ?12)");
    auto update_level = statement(
        "UPDATE AgentModelReasoningLevel SET description = ?1, is_provider_default = ?2, catalog_position = ?3, "
        "fetched_at = ?4, updated_at = ?4 WHERE id = ?5");
    auto insert_level = statement(
        "INSERT INTO AgentModelReasoningLevel (id, agent_model_id, value, description, is_active, is_provider_default, "
        "fetched_at, created_at, updated_at, catalog_position) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?6, ?6, ?7)");
    auto delete_level = statement("DELETE FROM AgentModelReasoningLevel WHERE id = ?1");
    auto fallback_level = statement(
        "UPDATE AgentModelReasoningLevel SET is_active = 1 WHERE id = (SELECT id FROM AgentModelReasoningLevel "
        "WHERE agent_model_id = ?1 ORDER BY is_provider_default DESC, catalog_position, value LIMIT 1) "
        "AND NOT EXISTS (SELECT 1 FROM AgentModelReasoningLevel WHERE agent_model_id = ?1 AND is_active)");
    for (auto* s : {&update_model, &insert_model, &update_level, &insert_level, &delete_level, &fallback_level}) {
        if (!*s) return std::unexpected(std::move(s->error()));
    }

    for (std::size_t i = 0; i < kept.size(); ++i) {
        const ModelInput& in = *kept[i].input;
        const std::string& value = kept[i].value;
        const auto position = static_cast<std::int64_t>(i);
        const bool is_default = in.isDefault.value_or(false);
        std::string model_id;
        if (auto it = stored_models.find(value); it != stored_models.end()) {
            model_id = it->second;
            if (auto r = rerun(*update_model, in.label, in.description, in.fullName, in.rawDisplayName, in.variant,
                               in.contextWindow, is_default, position, now, model_id);
                !r) {
                return r;
            }
            stored_models.erase(it);
        } else {
            model_id = uuid::v4();
            if (auto r = rerun(*insert_model, model_id, agent->id, value, in.label, in.description, in.fullName,
                               in.rawDisplayName, in.variant, is_default, now, position, in.contextWindow);
                !r) {
                return r;
            }
        }
        auto& old_levels = stored_levels[model_id];
        const auto& new_levels = levels[i];
        for (std::size_t j = 0; j < new_levels.size(); ++j) {
            const auto& level = new_levels[j];
            const bool level_default = in.defaultReasoningLevel && *in.defaultReasoningLevel == level.name;
            const auto level_position = static_cast<std::int64_t>(j);
            if (auto it = old_levels.find(level.name); it != old_levels.end()) {
                if (auto r = rerun(*update_level, level.description, level_default, level_position, now, it->second); !r) {
                    return r;
                }
                old_levels.erase(it);
            } else {
                if (auto r = rerun(*insert_level, model_id + ":" + level.name, model_id, level.name, level.description,
                                   level_default, now, level_position);
                    !r) {
                    return r;
                }
            }
        }
        bool active_level_kept = false;
        if (auto it = active_level_of.find(model_id); it != active_level_of.end()) {
            active_level_kept = std::ranges::any_of(new_levels, [&](const auto& l) { return l.name == it->second; });
        }
        for (const auto& [name, id] : old_levels) {
            if (auto r = rerun(*delete_level, id); !r) return r;
        }
        if (!active_level_kept) {
            if (auto r = rerun(*fallback_level, model_id); !r) return r;
        }
    }
    // Models no longer listed go with their levels.
    bool active_model_deleted = active_model_value.empty();
    for (const auto& [value, id] : stored_models) {
        active_model_deleted = active_model_deleted || value == active_model_value;
        if (auto r = write(c, "DELETE FROM AgentModel WHERE id = ?1", id); !r) return r;
    }
    if (!active_model_deleted) return {};
    return write(c,
                   "UPDATE AgentModel SET is_active = 1 WHERE id = (SELECT id FROM AgentModel WHERE agent_id = ?1 "
                   "ORDER BY is_provider_default DESC, catalog_position, value LIMIT 1) "
                   "AND NOT EXISTS (SELECT 1 FROM AgentModel WHERE agent_id = ?1 AND is_active)",
                   agent->id);
}

DbQuery<std::optional<std::string>> latest_model_fetched_at(Connection& c, std::string_view provider) {
    auto agent = agent_registry_get(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    if (!*agent) return std::optional<std::string>();
    auto s = query(c, "SELECT fetched_at FROM AgentModel WHERE agent_id = ?1 ORDER BY fetched_at DESC LIMIT 1", (*agent)->id);
    if (!s) return std::unexpected(std::move(s.error()));
    return first_row<std::string>(*s, [](const Statement& st) { return st.column_text(0); });
}

// ------------------------------------------------------------ usage

DbQuery<std::optional<AgentUsageRow>> get_agent_usage(Connection& c, std::string_view agent_id) {
    auto s = query(c, sql({"SELECT ", usage_columns, " WHERE agent_id = ?1"}), agent_id);
    if (!s) return std::unexpected(std::move(s.error()));
    return first_row<AgentUsageRow>(*s, read_usage);
}

DbQuery<std::vector<AgentUsageRow>> list_agent_usage_rows(Connection& c) {
    auto s = query(c, sql({"SELECT ", usage_columns, " ORDER BY agent_id ASC"}));
    if (!s) return std::unexpected(std::move(s.error()));
    return all_rows<AgentUsageRow>(*s, read_usage);
}

DbQuery<void> upsert_agent_usage(Connection& c, std::string_view provider, const UsageInput& input) {
    auto agent = agent_registry_upsert(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    auto narrow = [](const std::optional<double>& v) -> std::optional<double> {
        if (!v) return std::nullopt;
        return static_cast<double>(static_cast<float>(*v));
    };
    // One statement: a first write inserts, any later one (also a concurrent
    // first one) updates, keeping the figures this request leaves out.
    return write(c,
                   "INSERT INTO AgentUsage (agent_id, five_hour_percent, five_hour_reset_at, weekly_percent, "
                   "weekly_reset_at, extra_json, status, error, fetched_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) ON CONFLICT (agent_id) DO UPDATE SET "
                   "five_hour_percent = COALESCE(excluded.five_hour_percent, AgentUsage.five_hour_percent), "
                   "five_hour_reset_at = COALESCE(excluded.five_hour_reset_at, AgentUsage.five_hour_reset_at), "
                   "weekly_percent = COALESCE(excluded.weekly_percent, AgentUsage.weekly_percent), "
                   "weekly_reset_at = COALESCE(excluded.weekly_reset_at, AgentUsage.weekly_reset_at), "
                   "error = COALESCE(excluded.error, AgentUsage.error), extra_json = excluded.extra_json, "
                   "status = excluded.status, fetched_at = excluded.fetched_at, updated_at = excluded.updated_at",
                   agent->id, narrow(input.five_hour_percent), input.five_hour_reset_at, narrow(input.weekly_percent),
                   input.weekly_reset_at, input.extra_json, input.status.value_or("idle"), input.error,
                   now_sql_datetime());
}

DbQuery<void> reset_agent_usage(Connection& c, std::string_view provider) {
    auto agent = agent_registry_upsert(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return write(c,
                 "INSERT INTO AgentUsage (agent_id, five_hour_percent, five_hour_reset_at, weekly_percent, "
                 "weekly_reset_at, extra_json, status, error, fetched_at, updated_at) "
                 "VALUES (?1, NULL, NULL, NULL, NULL, '{}', 'idle', NULL, ?2, ?2) ON CONFLICT (agent_id) DO UPDATE SET "
                 "five_hour_percent = NULL, five_hour_reset_at = NULL, weekly_percent = NULL, weekly_reset_at = NULL, "
                 "extra_json = '{}', status = 'idle', error = NULL, fetched_at = excluded.fetched_at, "
                 "updated_at = excluded.updated_at",
                 agent->id, now_sql_datetime());
}

DbQuery<void> set_agent_usage_status(Connection& c, std::string_view provider, std::string_view status,
                                     const std::optional<std::string>& error) {
    auto agent = agent_registry_upsert(c, provider);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return write(c,
                   "INSERT INTO AgentUsage (agent_id, status, error, extra_json, fetched_at, updated_at) "
                   "VALUES (?1, ?2, ?3, '{}', ?4, ?4) ON CONFLICT (agent_id) DO UPDATE SET status = excluded.status, "
                   "error = excluded.error, updated_at = excluded.updated_at",
                   agent->id, status, error, now_sql_datetime());
}

}  // namespace dovrel::domains::db
