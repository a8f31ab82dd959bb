#pragma once
// The runtime probe of one terminal session: the foreground process group of
// its PTY and the name of that group's leader, the TCP ports the shell's
// process tree listens on, and the provider label. Probes read /proc and run
// on the caller's thread, never on the terminal actor.

#include "core/services/task_env.hpp"
#include "core/terminal/pty_process.hpp"

#include <cstdint>
#include <memory>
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

struct RuntimeProbeInput {
    std::string session_id;
    std::string provider;
    std::shared_ptr<PtyMaster> master;  // none once the runtime is gone
    std::int32_t shell_pid = 0;
    bool scan_ports = true;
};

TerminalRuntimeSnapshot runtime_snapshot_probe(const RuntimeProbeInput& input);

// The short command name of a process; none when empty or unreadable.
std::optional<std::string> process_name(std::int32_t pid);
std::optional<std::string> first_process_name(const std::vector<std::int32_t>& pids);
// The trimmed provider is not empty and not "shell" (ASCII case ignored).
bool is_non_shell_provider(std::string_view provider);

}  // namespace dovrel::terminal
