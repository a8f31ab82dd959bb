#pragma once
// The daemon state: one shared record built once at start-up, before any
// thread starts, and kept until the process ends. Every handler gets a
// shared handle to it.
//
// This file holds the entry's share: the role, the client token, the daemon
// and owner identities, the environment id, the runtime profile, the
// terminal capacity figures and the socket files to remove at shutdown. The
// database slot is filled by the database bootstrap when that lands.

#include "base/json.hpp"
#include "core/daemon/command_line.hpp"
#include "core/daemon/diagnostics.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::db_lifecycle {
class DatabasePool;
}

namespace dovrel::daemon {

namespace fs = std::filesystem;

enum class DaemonRole : std::uint8_t { default_role, secondary };
std::string_view daemon_role_name(DaemonRole role);  // "default", "secondary"

inline constexpr std::string_view role_variable = "DOVREL_CORE_DAEMON_ROLE";
inline constexpr std::string_view default_environment_id = "local-native";

// The raw value of DOVREL_CORE_DAEMON_ROLE (none: unset), trimmed: "default"
// or "secondary", or the error text.
std::expected<DaemonRole, std::string> read_daemon_role(std::optional<std::string_view> raw);

// The owner values the daemon reports, written by the entry and the owner
// watchers; read together under one mutex.
struct OwnerRecord {
    std::optional<std::uint32_t> owner_pid;
    std::optional<std::string> owner_instance_id;
    std::optional<std::string> owner_mode;
    std::optional<std::string> owner_death_fd_status;
    std::optional<std::string> owner_process_watch_status;
};

// What this daemon can do on its host.
struct RuntimeProfile {
    std::string environment_id;
    std::string os;                        // "linux"
    std::string arch;                      // "x86_64", "aarch64", ...
    std::string path_family;               // "unix"
    std::string hook_ingress_transport;    // "unix_socket"
    std::vector<std::string> capabilities;  // in the fixed order of the capability list
    json::object to_json() const;
};
RuntimeProfile runtime_profile_for(DaemonRole role, std::string environment_id);

// The machine's terminal capacity, measured once.
struct TerminalCapacity {
    std::uint32_t system_pty_max = 1024;
    std::optional<std::uint64_t> total_memory_bytes;
    std::optional<std::uint64_t> available_memory_bytes;
    std::optional<std::uint32_t> usable_cores;
    std::uint64_t open_fds = 0;
    std::optional<std::uint64_t> fd_soft_limit;  // none: unlimited
};

// "/proc/sys/kernel/pty/max" read as a number; 1024 when it does not parse.
std::uint32_t parse_pty_max(std::string_view text);
TerminalCapacity measure_terminal_capacity();

struct TerminalAdmissionMemoryPolicy {
    std::string memory_policy = "native_pressure";
    bool memory_byte_estimates_are_diagnostic = true;
    std::uint32_t warning_concurrent_automatic_starts = 1;
    std::uint64_t total_system_memory_bytes = 0;
    std::uint64_t minimum_available_memory_bytes = 0;
    std::uint64_t maximum_process_tree_rss_bytes = 0;
    std::uint64_t foreground_memory_reserve_bytes = 0;
    std::uint32_t max_background_managed_processes = 0;
    std::uint64_t estimated_start_memory_bytes = 0;
    std::uint64_t start_memory_settle_timeout_ms = 0;
};
TerminalAdmissionMemoryPolicy terminal_admission_memory_policy(std::optional<std::uint64_t> total_memory_bytes,
                                                               std::optional<std::uint32_t> cores);

// The renderer's last report of its own resource use.
struct RendererResourceReport {
    std::uint64_t electron_main_rss_bytes = 0;
    std::optional<std::uint64_t> renderer_heap_bytes;
    std::uint64_t renderer_full_xterms = 0;
    std::optional<std::uint64_t> renderer_worker_utilization_millis;
    std::chrono::steady_clock::time_point received_at{};
};

// What the entry hands to the bootstrap.
struct BootstrapInputs {
    StartInstant start{};
    fs::path namespace_root;
    std::vector<fs::path> socket_cleanup_paths;
    std::optional<std::string> runtime_generation_id;
    std::string daemon_instance_id;
    DesktopOwnerContract owner;
    StartupSecrets secrets;
};

class DaemonRuntimeState {
public:
    DaemonRole role = DaemonRole::default_role;
    std::string environment_id{default_environment_id};
    std::string daemon_instance_id;
    std::optional<std::string> runtime_generation_id;
    std::optional<std::string> socket_path;  // DOVREL_CORE_DAEMON_SOCKET_PATH, when not blank
    std::uint32_t protocol_version = 2;
    fs::path namespace_root;
    StartInstant start{};
    RuntimeProfile runtime_profile;
    TerminalCapacity capacity;
    TerminalAdmissionMemoryPolicy admission_policy;
    std::vector<fs::path> socket_cleanup_paths;
    std::optional<std::string> database_path;  // DOVREL_CORE_DAEMON_DB_PATH, when not blank

    // The client token requests must carry; none refuses every request that needs one.
    const std::optional<std::string>& client_token() const { return client_token_; }
    void set_client_token(std::optional<std::string> token) { client_token_ = std::move(token); }
    // The raw database key, for the database bootstrap only.
    const std::optional<std::string>& database_key_hex() const { return database_key_hex_; }
    void set_database_key_hex(std::optional<std::string> key) { database_key_hex_ = std::move(key); }

    OwnerRecord owner_record() const;
    void update_owner_record(const std::function<void(OwnerRecord&)>& update);

    // The open database pool; empty while no database is open. Filled by
    // the database bootstrap.
    std::shared_ptr<services::db_lifecycle::DatabasePool> database() const;
    void set_database(std::shared_ptr<services::db_lifecycle::DatabasePool> pool);

    void store_renderer_report(RendererResourceReport report);
    std::optional<RendererResourceReport> renderer_report() const;

private:
    std::optional<std::string> client_token_;
    std::optional<std::string> database_key_hex_;
    mutable std::mutex owner_mutex_;
    OwnerRecord owner_;
    mutable std::mutex database_mutex_;
    std::shared_ptr<services::db_lifecycle::DatabasePool> database_;
    mutable std::mutex renderer_mutex_;
    std::optional<RendererResourceReport> renderer_report_;
};

using DaemonState = std::shared_ptr<DaemonRuntimeState>;

// Builds the daemon state from the entry's inputs and the environment;
// the error text ends start-up.
std::expected<DaemonState, std::string> bootstrap_daemon_state(BootstrapInputs inputs, const EnvLookup& env);

// The state published for library-level services; empty before bootstrap.
DaemonState current_daemon_state();

}  // namespace dovrel::daemon
