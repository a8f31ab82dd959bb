#pragma once
// What the daemon does with what happens inside a terminal session: the
// per-terminal event channel ("terminal:event:<session id>"), the commands a
// user types and the agent CLI started by hand ("startup_offer"), and the
// resume command line of an agent CLI.

#include "core/daemon/session_registry_actor.hpp"
#include "core/terminal/actor.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

std::string terminal_event_channel(std::string_view session_id);

// Publishes `payload` (an object whose `type` names the event) on the
// session's channel.
void publish_terminal_event(std::string_view session_id, const json::object& payload);

// A typed command: recorded with the registry, told to the PTY core as a
// prompt submission; an agent CLI turns the session's provider to it and is
// offered to the desktop ("startup_offer"). Failures of the calls are
// dropped; the next step still runs.
void handle_tracked_command(const SessionRegistryHandle& registry, const terminal::TerminalActorHandle& actor,
                            const std::string& session_id, const TrackedCommand& command);

// The command line that resumes agent session `agent_session_id` with the
// agent CLI `command` starts; the trimmed command when it starts no agent,
// already resumes, or the id is not 1 to 128 of [A-Za-z0-9_-].
std::string agent_resume_command(std::string_view command, std::string_view agent_session_id);

}  // namespace dovrel::daemon
