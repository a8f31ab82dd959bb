#pragma once
// Per-task isolation: every task gets its own block of ten TCP ports and its
// own temporary, configuration, cache and data folders, so that dev servers
// of several tasks never collide. A block's place comes from the task id
// (64-bit FNV-1a modulo 5000), so a restarted daemon gives a task the same
// ports when they are free.
//
// The folders live in one private base folder made with mkdtemp (mode 0700)
// under the system's temporary directory, one 0700 folder per task id, made
// and entered without following symbolic links.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dovrel::terminal {

inline constexpr std::uint16_t port_block_count = 5000;
inline constexpr std::uint16_t ports_per_block = 10;
inline constexpr std::uint16_t first_block_port = 10000;
inline constexpr std::size_t block_probe_limit = 10;
inline constexpr std::size_t max_task_environments = 5000;

struct TaskEnvironmentAllocation {
    std::string task_id;
    std::string root;
    std::uint64_t created_at_ms = 0;
    std::uint16_t port_base = 0;
    std::uint16_t port_count = ports_per_block;
};

std::uint64_t fnv1a_64(std::string_view bytes);
// The block a task id prefers.
std::uint16_t preferred_block(std::string_view task_id);

class TaskEnvironmentRegistry {
public:
    // `temp_dir`: where the private base folder is made (the system's
    // temporary directory when empty).
    explicit TaskEnvironmentRegistry(std::filesystem::path temp_dir = {});
    ~TaskEnvironmentRegistry();

    // A copy of the task's allocation, made on first request. Errors: "port
    // allocation failed: 10 consecutive occupied blocks", "port <p>
    // unavailable: <e>", "mkdir .config: <e>", ...
    std::expected<TaskEnvironmentAllocation, std::string> allocate(const std::string& task_id);
    std::optional<TaskEnvironmentAllocation> get(const std::string& task_id) const;
    // Frees the task's block; true when it had one.
    bool release(const std::string& task_id);
    // Frees the block and removes the task's folder.
    bool cleanup(const std::string& task_id);
    std::size_t cleanup_all();
    // The task's environment entries, "NAME=value", in export order.
    std::optional<std::vector<std::string>> env_vars(const std::string& task_id) const;

private:
    std::expected<std::string, std::string> base_folder();  // under mutex_

    mutable std::mutex mutex_;
    std::filesystem::path temp_dir_;
    std::optional<std::string> base_;
    std::map<std::string, TaskEnvironmentAllocation> allocations_;
    std::set<std::uint16_t> occupied_;
};

// The entries "PORT=", "PORT_0=" ... "PORT_9=", "DOVREL_PORT_BASE=",
// "DOVREL_PORT_COUNT=", "TMPDIR=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
// "XDG_DATA_HOME=", in this order.
std::vector<std::string> task_env_vars(const TaskEnvironmentAllocation& allocation);

}  // namespace dovrel::terminal
