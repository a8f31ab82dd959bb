#pragma once
// Which agent and model an assistant feature runs: the agent and model the
// user or a setting named, checked against the agent registry of the active
// database, or the precise reason why that is impossible. A running
// availability or model discovery is waited for once, at most 5 s.
//
//   auto r = assistant_resolution::resolve_assistant_agent_model("claude", "opus", kind);
//   if (!r) fail(r.error());  // an internal error
//   else if (auto* no = std::get_if<AssistantAgentUnavailable>(&*r)) show(no->message);

#include "core/domains/agent/provider_refresh.hpp"
#include "core/domains/db/agent_registry.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::domains::agent::assistant_resolution {

inline constexpr std::chrono::milliseconds discovery_wait_limit{5'000};
inline constexpr std::string_view no_agents_message = "No agent agents are registered.";

struct AssistantAgentModel {
    std::string agent;
    std::string model;
    provider_refresh::RefreshContext database;
};

struct AssistantAgentUnavailable {
    std::string agent;
    std::optional<std::string> model;
    std::uint8_t assistant_kind = 0;
    int reason_code = 0;  // 0 unknown agent, 1 disabled, 2 unavailable, 3 model unknown, 4 unverifiable
    std::string message;
};

using Resolution = std::expected<std::variant<AssistantAgentModel, AssistantAgentUnavailable>, std::string>;

Resolution resolve_assistant_agent_model(std::string_view agent, std::optional<std::string_view> model,
                                         std::uint8_t assistant_kind);

// The model value `text` names among `models`: an exact value, or for
// claude the alias "opus", "sonnet" or "haiku".
std::optional<std::string> match_agent_model(std::string_view agent, std::string_view text,
                                             const std::vector<db::AgentModelRow>& models);

// The registry domain's view used to choose the default agent.
struct RegistryState {
    std::optional<std::string> default_agent;
    std::vector<std::string> registered;  // in the registry's order
    std::map<std::string, bool> availability;
};
// May replace `state.default_agent` when it is no longer registered.
std::expected<std::string, std::string> choose_default_agent(RegistryState& state,
                                                             std::optional<std::string_view> requested);

// Publishes a registry event; the payload must be JSON.
std::expected<void, std::string> emit_registry_event(std::string_view channel, std::string_view payload_json);

bool resolution_context_is_current(const provider_refresh::RefreshContext& context);

}  // namespace dovrel::domains::agent::assistant_resolution
