#pragma once
// Which agent terminal session owns which process: from one snapshot of the
// process table, every process below an agent session's roots is that
// session's, the innermost session winning where trees nest; processes that
// several sessions claim are reported as overlaps. Pure computation.
//
// Also here: telling from a session's metadata whether it runs an agent CLI.

#include "base/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::terminal {

struct ChildIdentity {
    enum class Kind : std::uint8_t { pid, group, roots } kind = Kind::pid;
    std::int32_t pid = 0;
    std::int32_t pgid = 0;
    std::vector<std::int32_t> roots;
};

struct InventorySession {
    std::string session_id;
    std::string provider;
    std::optional<std::string> kind;  // the terminal kind text: "agent", "execution", "terminal"
    ChildIdentity identity;
};

struct InventoryProcess {
    std::int32_t ppid = 0;
    std::optional<std::int32_t> pgid;
    std::optional<std::uint64_t> measure;  // the figure that is summed (resident bytes)
    bool alive = true;                     // false: recorded, but gone (a zombie)
};
using InventoryProcessTable = std::map<std::int32_t, InventoryProcess>;

struct ProcessMeasurement {
    std::uint64_t sum = 0;
    std::uint64_t measured = 0;
    bool partial = false;
};

enum class MeasurementStatus : std::uint8_t { measured, partial, not_measured };

struct AgentSessionInventory {
    std::string session_id;
    std::optional<ProcessMeasurement> measurement;
    MeasurementStatus status = MeasurementStatus::not_measured;
    std::vector<std::int32_t> roots;
    std::uint64_t process_count = 0;
};

struct OverlapGroup {
    std::vector<std::string> session_ids;
    std::vector<std::int32_t> pids;
    std::optional<ProcessMeasurement> measurement;
};

struct AgentProcessInventory {
    std::vector<AgentSessionInventory> sessions;  // by session id
    std::vector<OverlapGroup> overlaps;
};

AgentProcessInventory capture_agent_process_inventory(std::vector<InventorySession> sessions,
                                                      const InventoryProcessTable& table);

// The agent CLI a program (with its arguments) or a shell command line
// starts: "claude", "codex", or none.
std::optional<std::string> classify_agent_command(std::string_view program, const std::vector<std::string>& args);
std::optional<std::string> classify_agent_shell_command(std::string_view line);
// From a session metadata object: `provider`, `sessionType`,
// `sessionProfile.sessionType`, `directShellCommand`, `directExec`, then
// `initialCommands`; the first that names an agent.
std::optional<std::string> profile_agent_provider(const json::object& meta);

}  // namespace dovrel::terminal
