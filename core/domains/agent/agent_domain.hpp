#pragma once
// The agents domain ("agent"/"agents", id 10): what the desktop asks about
// the agent CLIs (installed, answering, versions), their registry, their
// permission profiles and the pending permission requests. Commands whose
// machinery comes later fail naming themselves.

#include "core/daemon/backend_dispatch.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/services/agent_permission_broker.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dovrel::domains::agent {

inline constexpr std::string_view permission_requests_channel = "agent:permission-requests";

std::expected<std::string, daemon::domains::DomainCommandError> dispatch_agent_command(std::string_view command,
                                                                                       std::string_view args_text);
// The reply, or the framed IPC error of the failure's message.
daemon::CommandReply handle_agent_command(std::string command, std::string args_text);
std::shared_ptr<daemon::DomainHandler> make_agent_domain_handler();
// Makes the registry runtime snapshot show the runtime facts this domain's
// services own (sign-in states, CLI versions, permission profiles). Once per
// process; the handler's maker calls it.
void install_runtime_sections();

// The pending permission requests as sent to the desktop.
std::string serialize_permission_snapshot(const std::vector<services::agent_permission_broker::PendingPermissionRequest>& requests);
void publish_permission_requests();

// "claude" -> Claude, "codex" -> Codex after trimming and lower-casing.
enum class AgentProvider { Claude, Codex };
std::expected<AgentProvider, std::string> parse_agent_provider(std::string_view text);

// The forced CLI scan of the registry: both CLIs probed, `available`
// written on the existing agent rows of the active database (if any) and
// the runtime snapshot republished. Answers provider id -> usable.
std::expected<json::value, std::string> refresh_cli_availability();

}  // namespace dovrel::domains::agent
