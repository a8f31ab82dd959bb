#include "core/daemon/terminal_events.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/daemon/backend_subscriptions.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/shared/command_parsing.hpp"

#include <algorithm>
#include <cctype>

namespace dovrel::daemon {

std::string terminal_event_channel(std::string_view session_id) { return std::string(terminal_event_prefix) + std::string(session_id); }

void publish_terminal_event(std::string_view session_id, const json::object& payload) {
    runtime::event_emitter::emit(terminal_event_channel(session_id), json::write(payload));
}

void handle_tracked_command(const SessionRegistryHandle& registry, const terminal::TerminalActorHandle& actor,
                            const std::string& session_id, const TrackedCommand& command) {
    if (command.command == ctrl_c_command) {
        (void)registry.service_ext_clear_command(session_id);
        return;
    }
    (void)registry.service_ext_record_command(session_id, command.command, command.cwd);
    (void)actor.mark_command_prompt_submission(session_id, command.command, command.cwd);
    auto provider = cli::command_parsing::detect_agent_cli_command(command.command);
    if (!provider) return;
    (void)actor.update_provider(session_id, *provider);
    json::object offer;
    offer["command"] = json::text_value(command.command);
    offer["commandCwd"] = command.cwd ? json::text_value(*command.cwd) : json::value(nullptr);
    offer["type"] = "startup_offer";
    publish_terminal_event(session_id, offer);
}

std::string agent_resume_command(std::string_view command, std::string_view agent_session_id) {
    const std::string trimmed(text::trim(command));
    if (trimmed.empty()) return trimmed;
    const bool id_ok = !agent_session_id.empty() && agent_session_id.size() <= 128 &&
                       std::all_of(agent_session_id.begin(), agent_session_id.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                       });
    if (!id_ok) return trimmed;
    auto agent = cli::command_parsing::detect_agent_command(trimmed);
    if (!agent) return trimmed;
    const std::string id(agent_session_id);
    if (agent->provider == "codex") {
        std::size_t i = 0;
        while (i < trimmed.size()) {
            while (i < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[i]))) ++i;
            auto j = i;
            while (j < trimmed.size() && !std::isspace(static_cast<unsigned char>(trimmed[j]))) ++j;
            if (trimmed.substr(i, j - i) == "resume") return trimmed;
            i = j;
        }
        auto prefix = trimmed.substr(0, agent->word_begin);
        auto word = trimmed.substr(agent->word_begin, agent->word_end - agent->word_begin);
        auto rest = std::string(text::trim(std::string_view(trimmed).substr(agent->word_end)));
        if (!rest.empty()) return prefix + word + " " + rest + " resume " + id;
        return prefix + word + " resume " + id;
    }
    if (trimmed.find("--resume ") != std::string::npos || trimmed.ends_with("--resume")) return trimmed;
    return trimmed + " --resume " + id;
}

}  // namespace dovrel::daemon
