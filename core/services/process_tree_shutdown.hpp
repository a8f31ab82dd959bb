#pragma once
// The system's process table, read from /proc, and process identities that
// survive pid reuse: a process is its pid together with its start time
// (clock ticks since boot), which never repeat together.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::services::process_tree_shutdown {

struct ProcessEntry {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::optional<std::int32_t> pgid;
    std::uint64_t start_ticks = 0;
    std::string name;  // the kernel's short command name
    std::optional<std::uint64_t> rss_bytes;
};

using ProcessTable = std::map<std::int32_t, ProcessEntry>;

// One process's /proc/<pid>/stat; none when it is gone or unreadable.
std::optional<ProcessEntry> read_process(std::int32_t pid);

// Every process of the system ordered by pid. Errors: "failed to enumerate
// process IDs" when /proc cannot be listed.
std::expected<ProcessTable, std::string> snapshot_process_table();

// The sorted pids of `table` whose group is `pgid`.
std::vector<std::int32_t> group_members(const ProcessTable& table, std::int32_t pgid);

// `root` and every process below it by parent links, breadth first.
std::vector<std::int32_t> descendants_of(const ProcessTable& table, std::int32_t root);

}  // namespace dovrel::services::process_tree_shutdown
