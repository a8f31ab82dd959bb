#pragma once
// What the daemon does with what happens inside a terminal session: the
// per-terminal event channel ("terminal:event:<session id>"), the commands a
// user types and the agent CLI started by hand ("startup_offer"), and the
// resume command line of an agent CLI.

#include "core/daemon/session_registry_actor.hpp"
#include "core/terminal/actor.hpp"
#include "core/terminal/io_reactor.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ------------------------------------------------------------ session events

// A shell-integration marker in a session's output: OSC 133 "A" (a prompt:
// the shell is ready), "B"/"C" (a command starts), "D[;code]" (it ended),
// and OSC 7 "file://host/path" (the working directory).
struct ShellMarker {
    enum class Kind : std::uint8_t { prompt, command_start, command_end, cwd } kind = Kind::prompt;
    std::optional<std::string> cwd;
    std::optional<std::int32_t> exit_code;
};

// Finds the markers of one session's output, also when a marker is split
// across chunks; an escape sequence longer than 4,096 bytes is skipped.
class ShellMarkerScanner {
public:
    std::vector<ShellMarker> feed(std::string_view chunk);

private:
    enum class State : std::uint8_t { text, escape, osc, osc_escape } state_ = State::text;
    std::string osc_;
    bool overlong_ = false;
};

// What the session event loop handles, in arrival order.
struct TerminalSessionEvent {
    std::string session_id;
    std::uint64_t output_bytes = 0;  // output observed
    std::optional<ShellMarker> marker;
};

// The session event loop: one thread ("terminal-session-events") that takes
// the events of every session's output from a bounded queue (an event past
// `capacity` is dropped: they are hints, never the output itself) and turns
// them into registry updates, PTY core updates and "shell_ready" events.
class TerminalSessionEvents {
public:
    static std::expected<std::shared_ptr<TerminalSessionEvents>, std::string> start(SessionRegistryHandle registry,
                                                                                     std::size_t capacity = 4096);
    ~TerminalSessionEvents();
    void set_actor(terminal::TerminalActorHandle actor);
    // Never waits; false when the queue is full or closed.
    bool post(TerminalSessionEvent event);
    std::uint64_t dropped() const { return dropped_.load(); }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::atomic<std::uint64_t> dropped_{0};
};

// The output sink of one session as the event loop follows it: every chunk
// goes to `inner`; an accepted one is scanned for markers, and output is
// reported at most every 250 ms.
std::shared_ptr<terminal::TerminalOutputSink> observe_session_output(std::shared_ptr<terminal::TerminalOutputSink> inner,
                                                                     std::shared_ptr<TerminalSessionEvents> events);

// The command line that resumes agent session `agent_session_id` with the
// agent CLI `command` starts; the trimmed command when it starts no agent,
// already resumes, or the id is not 1 to 128 of [A-Za-z0-9_-].
std::string agent_resume_command(std::string_view command, std::string_view agent_session_id);

}  // namespace dovrel::daemon
