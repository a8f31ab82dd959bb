#include "core/domains/agent/agent_domain.hpp"

#include "core/domains/agent/agent_sign_in.hpp"
#include "core/domains/agent/custom_agents.hpp"
#include "core/domains/agent/provider_refresh.hpp"
#include "core/domains/agent/provider_refresh_runtime.hpp"
#include "core/domains/agent/session_history.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/active_database.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/agent_auth.hpp"
#include "core/services/agent_cli_availability_runtime.hpp"
#include "core/services/agent_cli_version.hpp"
#include "core/services/agent_permission_capability_runtime.hpp"
#include "core/services/agent_registry_context_snapshot.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"

#include <array>
#include <functional>
#include <mutex>

namespace dovrel::domains::agent {
namespace {

using daemon::domains::DomainCommandError;
using daemon::domains::internal_error;
using daemon::domains::invalid_args_error;
using Reply = std::expected<std::string, DomainCommandError>;
namespace broker = services::agent_permission_broker;
namespace projection = services::agent_registry_runtime_projection;

Reply json_reply(const json::value& v) { return json::write(v); }

json::value optional_text(const std::optional<std::string>& s) {
    return s ? json::text_value(*s) : json::value(nullptr);
}

bool is_known_provider(std::string_view agent) { return agent == "claude" || agent == "codex"; }

// A pooled connection of the active database, with the shared failures.
template <typename F>
Reply with_connection(F&& body) {
    auto pool = require_active_database();
    if (!pool) return std::unexpected(pool.error());
    auto c = pool->get();
    if (!c) return std::unexpected(internal_error("Pool error: " + c.error().message));
    return body(**c);
}

DomainCommandError db_error(const std::string& message) { return internal_error("DB error: " + message); }


Reply registry_runtime_snapshot() {
    auto config = active_database_config();
    if (!config) return std::unexpected(internal_error(config.error().code + ": " + config.error().message));
    auto snapshot = db::build_runtime_snapshot(*config, false);
    if (!snapshot) return std::unexpected(internal_error(snapshot.error()));
    return json_reply(*snapshot);
}

Reply check_availability() {
    return with_connection([](sqlite::Connection& c) -> Reply {
        auto entries = db::agent_registry_list_with_models(c);
        if (!entries) return std::unexpected(db_error(entries.error().message));
        json::object out;
        for (const auto& e : *entries) out.insert_or_assign(e.agent.provider_key, e.agent.available);
        return json_reply(out);
    });
}

Reply is_available(const std::string& agent) {
    auto pool = require_active_database();
    if (!pool) return std::unexpected(pool.error());
    auto c = pool->get();
    if (!c) return std::unexpected(internal_error("Pool error: " + c.error().message));
    auto entry = db::agent_registry_get_with_models(**c, agent);
    return json_reply(entry && *entry ? (*entry)->agent.available : false);
}

Reply refresh_agent_models(const std::string& agent) {
    return with_connection([&](sqlite::Connection& c) -> Reply {
        auto entry = db::agent_registry_get_with_models(c, agent);
        if (!entry) return std::unexpected(db_error(entry.error().message));
        if (!*entry) return std::unexpected(invalid_args_error("Unknown agent: " + agent));
        return std::string("null");
    });
}

Reply get_default_agent() {
    return with_connection([](sqlite::Connection& c) -> Reply {
        auto entries = db::agent_registry_list_with_models(c);
        if (!entries) return std::unexpected(db_error(entries.error().message));
        // No agent is the default until one is made so: the empty text.
        std::string current;
        for (const auto& e : *entries) {
            if (e.agent.is_active) {
                current = e.agent.provider_key;
                break;
            }
        }
        return json_reply(json::text_value(current));
    });
}

Reply set_default_agent(const std::string& agent) {
    return with_connection([&](sqlite::Connection& c) -> Reply {
        auto entry = db::agent_registry_get_with_models(c, agent);
        if (!entry) return std::unexpected(db_error(entry.error().message));
        if (!*entry) return std::unexpected(invalid_args_error("Unknown agent: " + agent));
        if (auto set = db::set_default_agent(c, agent); !set) return std::unexpected(db_error(set.error().message));
        return std::string("null");
    });
}

Reply is_logged_in(const std::string& agent) {
    auto signed_in = services::agent_auth_runtime::get_provider_auth_status(agent, false);
    if (!signed_in) return std::unexpected(internal_error(signed_in.error()));
    return json_reply(*signed_in);
}

json::value reasoning_level_json(const db::ReasoningLevelRow& l) {
    json::object o;
    o.emplace("id", json::text_value(l.id));
    o.emplace("agent_model_id", json::text_value(l.agent_model_id));
    o.emplace("value", json::text_value(l.value));
    o.emplace("description", json::text_value(l.description));
    o.emplace("is_active", l.is_active);
    o.emplace("is_provider_default", l.is_provider_default);
    o.emplace("fetched_at", json::text_value(l.fetched_at));
    o.emplace("created_at", json::text_value(l.created_at));
    o.emplace("updated_at", json::text_value(l.updated_at));
    return o;
}

json::value model_json(const std::string& agent, const db::AgentModelRow& m) {
    json::array levels;
    std::string default_level;
    for (const auto& l : m.levels) {
        levels.push_back(reasoning_level_json(l));
        if (l.is_provider_default && default_level.empty()) default_level = l.value;
    }
    if (default_level.empty() && !m.levels.empty()) default_level = m.levels.front().value;
    json::object o;
    o.emplace("id", json::text_value(m.id));
    o.emplace("agent", json::text_value(agent));
    o.emplace("value", json::text_value(m.value));
    o.emplace("label", json::text_value(m.label));
    o.emplace("rawDisplayName", optional_text(m.raw_display_name));
    o.emplace("description", json::text_value(m.description));
    o.emplace("fullName", json::text_value(m.full_name));
    o.emplace("variant", optional_text(m.variant));
    o.emplace("reasoningLevels", std::move(levels));
    o.emplace("defaultReasoningLevel", json::text_value(default_level));
    o.emplace("isDefault", m.is_provider_default);
    o.emplace("fetchedAt", json::text_value(m.fetched_at));
    return o;
}

// The models of a signed-in provider; none while it is signed out or its
// sign-in state cannot be told.
Reply list_models(const std::string& agent) {
    return with_connection([&](sqlite::Connection& c) -> Reply {
        auto signed_in = services::agent_auth_runtime::get_provider_auth_status(agent, false);
        if (!signed_in || !*signed_in) return std::string("[]");
        auto models = db::agent_model_list(c, agent);
        if (!models) return std::unexpected(db_error(models.error().message));
        json::array out;
        for (const auto& m : *models) out.push_back(model_json(agent, m));
        return json_reply(out);
    });
}

Reply agent_info() {
    return with_connection([](sqlite::Connection& c) -> Reply {
        auto entries = db::agent_registry_list_with_models(c);
        if (!entries) return std::unexpected(db_error(entries.error().message));
        json::array agents;
        json::object meta;
        for (const auto& e : *entries) {
            const auto& a = e.agent;
            agents.push_back(json::text_value(a.provider_key));
            json::object m;
            m.emplace("label", json::text_value(a.label.empty() ? a.provider_key : a.label));
            m.emplace("brandColor", json::text_value(a.brand_color));
            m.emplace("iconName", json::text_value(a.icon_name));
            meta.insert_or_assign(a.provider_key, std::move(m));
        }
        json::object out;
        out.emplace("agents", std::move(agents));
        out.emplace("meta", std::move(meta));
        return json_reply(out);
    });
}

json::value permission_request_json(const broker::PendingPermissionRequest& r) {
    json::object o;
    o.emplace("id", json::text_value(r.id));
    o.emplace("environmentId", json::text_value(r.environmentId));
    o.emplace("provider", json::text_value(r.provider));
    o.emplace("targetKind", json::text_value(r.targetKind));
    o.emplace("runtimeSessionId", json::text_value(r.runtimeSessionId));
    o.emplace("agentRunId", optional_text(r.agentRunId));
    o.emplace("providerSessionId", optional_text(r.providerSessionId));
    o.emplace("providerTurnId", optional_text(r.providerTurnId));
    o.emplace("toolName", json::text_value(r.toolName));
    o.emplace("inputPreview", json::text_value(r.inputPreview));
    o.emplace("description", optional_text(r.description));
    o.emplace("cwd", optional_text(r.cwd));
    o.emplace("createdAt", json::text_value(r.createdAt));
    return o;
}

Reply resolve_permission_request(const std::string& id, const std::string& decision) {
    if (decision != "allow" && decision != "deny") {
        return std::unexpected(invalid_args_error("unsupported permission decision: " + decision));
    }
    auto taken = broker::take(id);
    if (!taken) return std::unexpected(invalid_args_error("permission_request_not_found"));
    const bool deny = decision == "deny";
    for (auto& waiter : taken->waiters) {
        if (waiter) waiter(deny);
    }
    auto text = serialize_permission_snapshot(broker::snapshot());
    runtime::event_emitter::emit(std::string(permission_requests_channel), text);
    return text;
}

using Handler = std::function<Reply(const json::value& args)>;

// Reads the required text members, then runs `body` with them.
template <std::size_t N, typename F>
Handler with_args(std::array<std::string_view, N> names, F body) {
    return [names, body](const json::value& args) -> Reply {
        std::array<std::string, N> values;
        for (std::size_t i = 0; i < N; ++i) {
            auto v = daemon::domains::required_str_arg(args, names[i]);
            if (!v) return std::unexpected(v.error());
            values[i] = std::move(*v);
        }
        return std::apply(body, values);
    };
}

// The usage object of a provider's stored row, or the idle one; a read
// failure reads as no row.
Reply provider_usage(std::string_view provider) {
    return with_connection([&](sqlite::Connection& c) -> Reply {
        auto row = provider_refresh::read_provider_usage(c, provider);
        if (row && *row) return json_reply(provider_refresh::stored_usage_json(provider, **row, true));
        return json_reply(provider_refresh::empty_usage_json(provider));
    });
}

Reply trigger_refresh(const std::string& agent_text) {
    const std::string provider(text::trim(agent_text));
    if (!is_known_provider(provider)) return std::string("null");
    auto signed_in = services::agent_auth_runtime::get_provider_auth_status(provider, false);
    if (!signed_in) return std::unexpected(internal_error(signed_in.error()));
    if (!*signed_in) return std::string("null");
    try {
        auto refreshed = provider_refresh::refresh_provider_usage(provider);
        if (!refreshed) return std::unexpected(internal_error(refreshed.error().message));
    } catch (const std::exception& e) {
        return std::unexpected(internal_error(std::string("Usage refresh task failed: ") + e.what()));
    }
    return std::string("null");
}

Reply request_provider_refresh(const json::value& args) {
    namespace rt = provider_refresh_runtime;
    auto intent = rt::deserialize_refresh_intent(args);
    if (!intent) return std::unexpected(invalid_args_error(intent.error()));
    auto accepted = rt::request_provider_refresh(intent->scope, intent->source);
    if (!accepted) return std::unexpected(accepted.error());
    return json_reply(rt::acceptance_json(*accepted));
}

Reply outcome_reply(const LoginResult& result) {
    if (!result) return std::unexpected(internal_error(result.error()));
    return json_reply(login_outcome_json(*result));
}

Reply login(const json::value& args) {
    auto agent = daemon::domains::required_str_arg(args, "agent");
    if (!agent) return std::unexpected(agent.error());
    if (const auto* obj = args.if_object(); obj && obj->contains("continuation")) {
        const json::value& cont = obj->at("continuation");
        auto flow_id = daemon::domains::required_str_arg(cont, "flowId");
        if (!flow_id) return std::unexpected(flow_id.error());
        auto code = daemon::domains::required_str_arg(cont, "authorizationCode");
        if (!code) return std::unexpected(code.error());
        return outcome_reply(complete_login_provider(*agent, *flow_id, *code));
    }
    return outcome_reply(login_provider(*agent));
}

struct Row {
    std::string_view name;
    Handler run;
};

const std::vector<Row>& command_table() {
    static const std::vector<Row> table = [] {
        std::vector<Row> t;
        t.push_back({"login", &login});
        t.push_back({"logout", with_args<1>({"agent"}, [](const std::string& a) { return outcome_reply(logout_provider(a)); })});
        t.push_back({"isLoggedIn", with_args<1>({"agent"}, [](const std::string& a) { return is_logged_in(a); })});
        t.push_back({"hasAuth", with_args<1>({"agent"}, [](const std::string& a) { return json_reply(is_known_provider(a)); })});
        t.push_back({"hasUsage", with_args<1>({"agent"}, [](const std::string& a) { return json_reply(is_known_provider(a)); })});
        t.push_back({"claudeGetUsage", [](const json::value&) { return provider_usage("claude"); }});
        t.push_back({"codexGetUsage", [](const json::value&) { return provider_usage("codex"); }});
        t.push_back({"triggerRefresh", with_args<1>({"agent"}, [](const std::string& a) { return trigger_refresh(a); })});
        t.push_back({"requestProviderRefresh", &request_provider_refresh});
        t.push_back({"getRegistryRuntimeSnapshot", [](const json::value&) { return registry_runtime_snapshot(); }});
        t.push_back({"scanCliAvailability", [](const json::value&) -> Reply {
                         auto scanned = refresh_cli_availability();
                         if (!scanned) {
                             return std::unexpected(daemon::domains::command_error_from_message(
                                 daemon::DomainHandlerError{scanned.error()}));
                         }
                         return json_reply(*scanned);
                     }});
        t.push_back({"checkAvailability", [](const json::value&) { return check_availability(); }});
        t.push_back({"isAvailable", with_args<1>({"agent"}, [](const std::string& a) { return is_available(a); })});
        t.push_back({"refreshAgentModels",
                     with_args<1>({"agent"}, [](const std::string& a) { return refresh_agent_models(a); })});
        t.push_back({"getDefaultAgent", [](const json::value&) { return get_default_agent(); }});
        t.push_back({"setDefaultAgent", with_args<1>({"agent"}, [](const std::string& a) { return set_default_agent(a); })});
        t.push_back({"listModels", with_args<1>({"agent"}, [](const std::string& a) { return list_models(a); })});
        t.push_back({"listPermissionProfiles", [](const json::value& args) -> Reply {
                         auto agent = daemon::domains::required_str_arg(args, "agent");
                         if (!agent) return std::unexpected(agent.error());
                         const auto* force = json::find(args, "force");
                         auto caps = services::agent_permission_capability_runtime::daemon_runtime().get_permission_capabilities(
                             *agent, force && force->is_bool() && force->as_bool());
                         if (!caps) return std::unexpected(internal_error(caps.error()));
                         return json_reply(services::agent_permission_capability_runtime::capabilities_json(*caps));
                     }});
        t.push_back({"listPermissionRequests",
                     [](const json::value&) -> Reply { return serialize_permission_snapshot(broker::snapshot()); }});
        t.push_back({"resolvePermissionRequest",
                     with_args<2>({"requestId", "decision"},
                                  [](const std::string& id, const std::string& d) { return resolve_permission_request(id, d); })});
        t.push_back({"getAgentInfo", [](const json::value&) { return agent_info(); }});
        for (std::string_view p : {"claude", "codex"}) {
            t.push_back({p == "claude" ? "claudeLogin" : "codexLogin",
                         [p](const json::value&) { return outcome_reply(login_provider(p)); }});
            t.push_back({p == "claude" ? "claudeLogout" : "codexLogout",
                         [p](const json::value&) { return outcome_reply(logout_provider(p)); }});
        }
        t.push_back({"readSessionHistory",
                     with_args<1>({"threadId"}, [](const std::string& t) { return read_session_history(t); })});
        return t;
    }();
    return table;
}

}  // namespace

std::string serialize_permission_snapshot(const std::vector<broker::PendingPermissionRequest>& requests) {
    json::array list;
    for (const auto& r : requests) list.push_back(permission_request_json(r));
    json::object o;
    o.emplace("environmentId", json::text_value(projection::daemon_environment_id()));
    o.emplace("requests", std::move(list));
    return json::write(o);
}

void publish_permission_requests() {
    runtime::event_emitter::emit(std::string(permission_requests_channel), serialize_permission_snapshot(broker::snapshot()));
}

std::expected<AgentProvider, std::string> parse_agent_provider(std::string_view text_in) {
    std::string n(text::trim(text_in));
    for (auto& c : n) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (n == "claude") return AgentProvider::Claude;
    if (n == "codex") return AgentProvider::Codex;
    return std::unexpected("unsupported agent provider: " + n);
}

std::expected<json::value, std::string> refresh_cli_availability() {
    auto statuses = services::agent_cli_availability_runtime::daemon_runtime().check(std::nullopt, true);
    if (!statuses) return std::unexpected(statuses.error());
    // The scan's probes carry the installed versions.
    services::agent_cli_version::daemon_runtime().apply_probe_results(
        services::agent_cli_availability_runtime::daemon_runtime().last_probes());
    json::object out;
    for (const auto& s : *statuses) out.emplace(s.provider, s.availabilityState == "available");
    // The existing rows of the active database learn the outcome; a scan
    // without a database still answers.
    if (auto config = services::db_lifecycle::active_database_config()) {
        for (const auto& s : *statuses) {
            projection::AvailabilityDiscoveryState state;
            if (s.availabilityState == "error") {
                state.kind = projection::AvailabilityDiscoveryState::Kind::Failed;
                state.error = s.error.value_or("");
            } else {
                state.kind = projection::AvailabilityDiscoveryState::Kind::Succeeded;
                state.available = s.availabilityState == "available";
            }
            projection::record_availability(config->generation, s.provider, std::move(state));
        }
        if (auto pool = services::db_lifecycle::current_database()) {
            if (auto c = pool->get()) {
                for (const auto& s : *statuses) {
                    auto row = db::agent_registry_get(**c, s.provider);
                    if (!row || !*row) continue;
                    if (auto set = db::set_agent_available(**c, s.provider, s.availabilityState == "available"); !set) {
                        log::warn("agent availability not stored", {{"provider", json::text_value(s.provider)}, {"error", json::text_value(set.error().message)}});
                    }
                }
            }
        }
        if (auto published = projection::publish_runtime_snapshot(*config); !published) {
            log::warn("agent registry runtime snapshot not published", {{"error", json::text_value(published.error())}});
        }
    }
    return json::value(std::move(out));
}

std::expected<std::string, DomainCommandError> dispatch_agent_command(std::string_view command,
                                                                     std::string_view args_text) {
    auto args = daemon::domains::decode_command_args(args_text);
    if (!args) return std::unexpected(args.error());
    if (command.starts_with(custom_agents::command_prefix)) return custom_agents::handle(command, *args);
    for (const auto& row : command_table()) {
        if (row.name == command) return row.run(*args);
    }
    return std::unexpected(invalid_args_error("unknown agent command: " + std::string(command)));
}

daemon::CommandReply handle_agent_command(std::string command, std::string args_text) {
    auto reply = dispatch_agent_command(command, args_text);
    if (reply) return std::move(*reply);
    return std::unexpected(daemon::DomainHandlerError{db_bridge::classify_error_message(reply.error().message)});
}

void install_runtime_sections() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The runtime facts of this domain republish the snapshot before any
        // registry command may have run.
        (void)projection::set_runtime_snapshot_publisher_if_unset(&db::publish_agent_registry_runtime_snapshot);
        projection::set_runtime_snapshot_builder_if_unset(
            [](const services::db_lifecycle::ActiveDatabaseConfig& config) { return db::build_runtime_snapshot(config, false); });
        projection::set_section_reader("authByAgent", [](const json::array&) {
            return services::agent_auth_runtime::auth_by_agent_json(services::agent_auth_runtime::daemon_runtime().statuses());
        });
        projection::set_section_reader("permissionProfilesByAgent", [](const json::array& agents) {
            namespace caps = services::agent_permission_capability_runtime;
            return caps::permission_profiles_by_agent(caps::daemon_runtime(), agents);
        });
        projection::set_section_reader("cliVersionsByAgent", [](const json::array&) {
            return services::agent_cli_version::cli_versions_json(services::agent_cli_version::daemon_runtime().statuses());
        });
    });
}

std::shared_ptr<daemon::DomainHandler> make_agent_domain_handler() {
    install_runtime_sections();
    provider_refresh_runtime::install_refresh_after_sign_in();
    return daemon::make_sync_command_adapter(&handle_agent_command);
}

}  // namespace dovrel::domains::agent
