#include "core/terminal/shell_integration.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/services/process_tree_shutdown.hpp"
#include "core/terminal/launch.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>

namespace dovrel::terminal {

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::atomic<std::uint64_t> probe_samples{0};

}  // namespace

std::optional<std::string> process_name(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    name = trim(name);
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> first_process_name(const std::vector<std::int32_t>& pids) {
    for (auto pid : pids) {
        if (pid < 0) continue;
        if (auto name = process_name(pid)) return name;
    }
    return std::nullopt;
}

bool is_non_shell_provider(std::string_view provider) {
    auto t = trim(provider);
    if (t.empty()) return false;
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t != "shell";
}

void apply_shell_integration_event(ShellSignals& signals, const ShellIntegrationEvent& event) {
    std::lock_guard lock(signals.mutex);
    switch (event.kind) {
        case ShellIntegrationEvent::Kind::prompt:
            signals.integration_seen = true;
            signals.state = "idle";
            signals.running_command.reset();
            break;
        case ShellIntegrationEvent::Kind::command_end:
            signals.state = "idle";
            signals.exit_code = event.exit_code;
            break;
        case ShellIntegrationEvent::Kind::command_start:
            signals.state = "running";
            signals.exit_code.reset();
            signals.running_command = event.command;
            break;
    }
    if (event.cwd) signals.cwd = event.cwd;
}

bool mark_command_prompt_submission(ShellSignals& signals, std::string_view command, std::optional<std::string> cwd) {
    std::lock_guard lock(signals.mutex);
    auto text = trim(command);
    if (!signals.integration_seen || text.empty()) return false;
    signals.state = "running";
    signals.running_command = text;
    signals.exit_code.reset();
    if (cwd) signals.cwd = std::move(cwd);
    return true;
}

TerminalRuntimeSnapshot runtime_snapshot_probe(const RuntimeProbeInput& input) {
    auto begin = std::chrono::steady_clock::now();
    TerminalRuntimeSnapshot snap;
    snap.session_id = input.session_id;
    const bool agent = is_managed_agent_provider(input.provider);
    pid_t group = (!agent && input.master) ? ::tcgetpgrp(input.master->fd()) : -1;
    if (group > 0) {
        snap.foreground_scanned = true;
        snap.foreground_process = process_name(group);
        if (!snap.foreground_process) {
            if (auto table = services::process_tree_shutdown::snapshot_process_table()) {
                snap.foreground_process = first_process_name(services::process_tree_shutdown::group_members(*table, group));
            }
        }
        snap.foreground_differs = group != input.shell_pid;
    }
    auto foreground_done = std::chrono::steady_clock::now();
    if (!agent && input.scan_ports && input.shell_pid > 0) {
        snap.ports_scanned = true;
        snap.port_details = services::task_env::listening_tcp_ports(input.shell_pid);
        for (const auto& p : snap.port_details) snap.listening_ports.push_back(p.port);
    }
    if (is_non_shell_provider(input.provider)) snap.provider_label = input.provider;
    snap.shell_activity = snap.foreground_differs ? "running" : "idle";
    if (input.signals) {
        std::lock_guard lock(input.signals->mutex);
        snap.cwd = input.signals->cwd;
        if (input.signals->integration_seen) {
            snap.running_command = input.signals->running_command;
            snap.exit_code = input.signals->exit_code;
            snap.shell_activity = input.signals->state;
        }
    }
    snap.probed_at_ms = wall_ms();
    auto end = std::chrono::steady_clock::now();
    auto sequence = ++probe_samples;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - begin).count();
    if (elapsed > 499 || sequence <= 16 || (sequence & (sequence - 1)) == 0) {
        log::debug("rust_pty_session_runtime_snapshot_probe_sample",
                   {{"sessionId", json::text_value(input.session_id)},
                    {"pid", input.shell_pid},
                    {"sequence", sequence},
                    {"elapsedMs", elapsed},
                    {"foregroundMs", std::chrono::duration_cast<std::chrono::milliseconds>(foreground_done - begin).count()},
                    {"foregroundScanned", snap.foreground_scanned},
                    {"portCount", snap.listening_ports.size()},
                    {"portsScanned", snap.ports_scanned}});
    }
    return snap;
}

}  // namespace dovrel::terminal
