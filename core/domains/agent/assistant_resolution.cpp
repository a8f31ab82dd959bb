#include "core/domains/agent/assistant_resolution.hpp"

#include "base/text.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/agent_cli_scan.hpp"

#include <algorithm>
#include <cctype>

namespace dovrel::domains::agent::assistant_resolution {

namespace {

namespace dbl = services::db_lifecycle;

constexpr std::string_view not_available = "Agent is not available.";
constexpr std::string_view model_not_available = "Agent model is not available.";
constexpr std::string_view not_verified = "Agent models could not be verified.";

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::uint8_t persisted_state(std::string_view status) {
    if (status == "running") return 1;
    if (status == "success") return 2;
    if (status == "failed") return 3;
    return 0;
}

}  // namespace

std::optional<std::string> match_agent_model(std::string_view agent, std::string_view text_in,
                                             const std::vector<db::AgentModelRow>& models) {
    const auto text = text::trim(text_in);
    if (text.empty()) return std::nullopt;
    for (const auto& m : models) {
        if (m.value == text) return m.value;
    }
    if (agent != "claude") return std::nullopt;
    const std::string alias = lower(text);
    if (alias != "opus" && alias != "sonnet" && alias != "haiku") return std::nullopt;
    const std::string prefix = "claude-" + alias + "-";
    const db::AgentModelRow* first = nullptr;
    for (const auto& m : models) {
        if (!lower(m.value).starts_with(prefix)) continue;
        if (m.is_provider_default) return m.value;
        if (first == nullptr) first = &m;
    }
    if (first != nullptr) return first->value;
    return std::nullopt;
}

Resolution resolve_assistant_agent_model(std::string_view agent_text, std::optional<std::string_view> model_text,
                                         std::uint8_t assistant_kind) {
    const std::string agent = lower(text::trim(agent_text));
    std::optional<std::string> model;
    if (model_text) {
        std::string trimmed(text::trim(*model_text));
        if (!trimmed.empty()) model = std::move(trimmed);
    }
    auto refuse = [&](int code, std::string_view message) -> Resolution {
        return AssistantAgentUnavailable{agent, model, assistant_kind, code, std::string(message)};
    };
    if (agent.empty() || !services::agent_cli_scan::normalize_provider_id(agent)) return refuse(0, not_available);

    for (int pass = 0; pass < 2; ++pass) {
        const bool may_wait = pass == 0;
        auto config = dbl::active_database_config();
        if (!config) return refuse(4, not_verified);
        auto pool = dbl::current_database();
        auto again = dbl::active_database_config();
        if (!again || !(*again == *config)) return std::unexpected(std::string(provider_refresh::identity_changed_message));
        if (!pool) return std::unexpected("Failed to get DB connection: " + std::string(dbl::not_initialized_message));
        std::optional<db::AgentEntry> entry;
        {
            auto c = pool->get();
            if (!c) return std::unexpected("Failed to get DB connection: " + c.error().message);
            auto read = db::agent_registry_get_with_models(**c, agent);
            if (!read) return std::unexpected("Failed to read agent row: " + read.error().message);
            entry = std::move(*read);
        }  // no connection is held while waiting
        if (!entry) return refuse(4, not_verified);
        if (entry->agent.disabled) return refuse(1, not_available);

        auto state_of = [&](std::uint8_t kind, std::string_view persisted) {
            const auto in_memory = provider_refresh::discovery_state(*config, agent, kind);
            return in_memory != 0 ? in_memory : persisted_state(persisted);
        };
        const auto availability = state_of(0, entry->agent.availability_discovery_status);
        if (availability == 1 && may_wait) {
            provider_refresh::wait_while_running(*config, agent, 0, discovery_wait_limit);
            continue;
        }
        if (availability != 2) return refuse(4, not_verified);
        if (!entry->agent.available) return refuse(2, not_available);
        const auto models_state = state_of(1, entry->agent.models_discovery_status);
        if (models_state == 1 && may_wait) {
            provider_refresh::wait_while_running(*config, agent, 1, discovery_wait_limit);
            continue;
        }
        if (models_state != 2 && entry->models.empty()) return refuse(4, not_verified);
        if (model) {
            if (auto matched = match_agent_model(agent, *model, entry->models)) {
                return AssistantAgentModel{agent, *matched, *config};
            }
            return refuse(models_state == 2 ? 3 : 4, models_state == 2 ? model_not_available : not_verified);
        }
        auto active = std::ranges::find_if(entry->models, &db::AgentModelRow::is_active);
        if (active != entry->models.end()) {
            if (auto matched = match_agent_model(agent, active->value, entry->models)) {
                return AssistantAgentModel{agent, *matched, *config};
            }
        }
        auto preferred = std::ranges::find_if(entry->models, &db::AgentModelRow::is_provider_default);
        if (preferred != entry->models.end()) return AssistantAgentModel{agent, preferred->value, *config};
        return refuse(4, not_verified);
    }
    return refuse(4, not_verified);
}

std::expected<std::string, std::string> choose_default_agent(RegistryState& state,
                                                             std::optional<std::string_view> requested_text) {
    if (state.registered.empty()) return std::unexpected(std::string(no_agents_message));
    auto registered = [&](std::string_view id) {
        return std::find(state.registered.begin(), state.registered.end(), id) != state.registered.end();
    };
    auto usable = [&](const std::string& id) {
        auto it = state.availability.find(id);
        return it == state.availability.end() || it->second;
    };
    std::optional<std::string> requested;
    if (requested_text) {
        std::string t(text::trim(*requested_text));
        if (!t.empty() && registered(t)) requested = std::move(t);
    }
    if (!state.default_agent || !registered(*state.default_agent)) state.default_agent = state.registered.front();
    const std::string current = *state.default_agent;
    if (requested && usable(*requested)) return *requested;
    if (usable(current)) return current;
    for (const auto& id : state.registered) {
        auto it = state.availability.find(id);
        if (it != state.availability.end() && it->second) return id;
    }
    return current;
}

std::expected<void, std::string> emit_registry_event(std::string_view channel, std::string_view payload_json) {
    if (!json::read(payload_json)) return std::unexpected("registry event payload is not JSON: " + std::string(channel));
    runtime::event_emitter::emitter().emit({std::string(channel), std::string(payload_json)});
    return {};
}

bool resolution_context_is_current(const provider_refresh::RefreshContext& context) {
    return provider_refresh::refresh_context_is_current(context);
}

}  // namespace dovrel::domains::agent::assistant_resolution
