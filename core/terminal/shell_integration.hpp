#pragma once
// The runtime probe of one terminal session: the foreground process group of
// its PTY and the name of that group's leader, the TCP ports the shell's
// process tree listens on, and the provider label. Probes read /proc and run
// on the caller's thread, never on the terminal actor.

#include "core/services/task_env.hpp"
#include "core/terminal/pty_process.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::terminal {

struct TerminalRuntimeSnapshot {
    std::string session_id;
    std::vector<std::uint16_t> listening_ports;
    std::vector<services::task_env::ListeningPort> port_details;
    std::optional<std::string> cwd;
    std::optional<std::string> running_command;
    std::optional<std::string> foreground_process;
    std::optional<std::string> provider_label;
    std::optional<std::int32_t> exit_code;
    std::string shell_activity = "idle";  // "idle", "running", "needs_input"
    bool foreground_differs = false;
    bool foreground_scanned = false;
    bool ports_scanned = false;
    std::uint64_t probed_at_ms = 0;
};

// What the shell itself reports through its integration markers; shared
// between the actor (which applies events) and the probes (which read it).
struct ShellSignals {
    std::mutex mutex;
    bool integration_seen = false;
    std::string state = "idle";  // "idle" or "running"
    std::optional<std::string> running_command;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> cwd;
};

// Events decoded from the shell integration markers.
struct ShellIntegrationEvent {
    enum class Kind : std::uint8_t { prompt, command_end, command_start } kind = Kind::prompt;
    std::optional<std::string> cwd;
    std::optional<std::int32_t> exit_code;  // command_end
    std::string command;                    // command_start
};
void apply_shell_integration_event(ShellSignals& signals, const ShellIntegrationEvent& event);
// True when the integration is active and the trimmed text is not empty.
bool mark_command_prompt_submission(ShellSignals& signals, std::string_view command, std::optional<std::string> cwd);

struct RuntimeProbeInput {
    std::string session_id;
    std::string provider;
    std::shared_ptr<PtyMaster> master;  // none once the runtime is gone
    std::int32_t shell_pid = 0;
    bool scan_ports = true;
    std::shared_ptr<ShellSignals> signals;
};

TerminalRuntimeSnapshot runtime_snapshot_probe(const RuntimeProbeInput& input);

// The short command name of a process; none when empty or unreadable.
std::optional<std::string> process_name(std::int32_t pid);
std::optional<std::string> first_process_name(const std::vector<std::int32_t>& pids);
// The trimmed provider is not empty and not "shell" (ASCII case ignored).
bool is_non_shell_provider(std::string_view provider);

}  // namespace dovrel::terminal
