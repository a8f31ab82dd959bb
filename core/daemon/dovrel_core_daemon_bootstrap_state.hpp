#pragma once
// The daemon state: one shared record built once at start-up, before any
// thread starts, and kept until the process ends. Every handler gets a
// shared handle to it and reaches the long-lived actors through the
// accessors at the end of this file.
//
// It holds the role, the client token, the daemon and owner identities, the
// environment id, the runtime profile, the terminal capacity figures and the
// admission policy, the database opened at start (or why there is none), the
// memory pressure state, the workspace transition state, the actor set, and
// the slots of the background machinery the entry starts (job runtimes, chat
// stream scheduler, start-up subscribers).

#include "base/json.hpp"
#include "core/daemon/command_line.hpp"
#include "core/daemon/daemon_actors.hpp"
#include "core/daemon/diagnostics.hpp"
#include "core/daemon/host_resume.hpp"
#include "core/daemon/memory_pressure.hpp"
#include "core/services/db_lifecycle.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::runtime {
class DaemonJobRuntime;
}
namespace dovrel::runtime::chat_stream {
class ChatStreamScheduler;
struct ChatStreamShared;
}  // namespace dovrel::runtime::chat_stream
namespace dovrel::services::background_job_scheduler {
struct BackgroundJobSystem;
}
namespace dovrel::terminal_data {
class TerminalDataServer;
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
    std::uint64_t ptys_in_use = 0;
    std::optional<std::uint64_t> total_memory_bytes;
    std::optional<std::uint64_t> available_memory_bytes;
    std::optional<std::uint32_t> usable_cores;
    std::uint64_t open_fds = 0;
    std::optional<std::uint64_t> fd_soft_limit;  // none: unlimited
    std::optional<std::uint64_t> process_tree_rss_bytes;
};

// "/proc/sys/kernel/pty/max" read as a number; 1024 when it does not parse.
std::uint32_t parse_pty_max(std::string_view text);
TerminalCapacity measure_terminal_capacity();
// The resident memory of a process and all its descendants, from /proc;
// none when the process itself cannot be read.
std::optional<std::uint64_t> process_tree_rss_bytes(int root_pid);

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

// The terminal resources as last sampled: taken once at start-up; the
// terminal resource sampler refreshes it when it runs.
inline constexpr std::uint64_t replay_limit_bytes = 128ull * 1024 * 1024;
struct TerminalResourceSample {
    std::uint64_t active_ptys = 0;
    std::uint64_t starting_ptys = 0;
    std::uint64_t effective_pty_max = 1;
    std::uint64_t open_fds = 0;
    std::optional<std::uint64_t> fd_soft_limit;  // none: unlimited
    std::optional<std::uint64_t> process_tree_rss_bytes;
    std::optional<std::uint64_t> available_memory_bytes;
    std::uint64_t replay_limit_bytes = daemon::replay_limit_bytes;
    std::chrono::steady_clock::time_point sampled_at{};
};

// The renderer's last report of its own resource use.
struct RendererResourceReport {
    std::uint64_t electron_main_rss_bytes = 0;
    std::optional<std::uint64_t> renderer_heap_bytes;
    std::uint64_t renderer_full_xterms = 0;
    std::optional<std::uint64_t> renderer_worker_utilization_millis;
    std::chrono::steady_clock::time_point received_at{};
};

// The WSL MCP gateway a secondary daemon serves through; read only by a
// secondary daemon, absent when none of endpoint, token, generation and
// bridge path is set.
struct WslMcpGatewayConfig {
    std::string endpoint;     // "127.0.0.1:port" or "[::1]:port"
    std::string token;        // 64 hexadecimal digits; never logged
    std::string generation;   // at most 128 characters
    std::string bridge_path;  // an absolute Linux path
    std::set<std::string> services;  // "browser", "computer"
};
std::expected<std::optional<WslMcpGatewayConfig>, std::string> read_wsl_mcp_gateway_config(const EnvLookup& env);

// What became of the database at start-up.
enum class StartupDatabaseOutcome : std::uint8_t {
    not_configured,  // no DOVREL_CORE_DAEMON_DB_PATH
    secondary,       // a secondary daemon opens no database
    missing,         // no file at the path yet
    opened,
    failed,          // the reason is kept (never the key)
};
std::string_view startup_database_outcome_name(StartupDatabaseOutcome outcome);

struct StartupDatabaseStatus {
    StartupDatabaseOutcome outcome = StartupDatabaseOutcome::not_configured;
    std::optional<std::string> path;
    std::optional<std::string> error;
};

// The daemon's workspace transition state: which workspace each project
// last selected, the committed active workspace, the transition in flight,
// and two generation counters. Guarded by the state's transition mutex.
struct WorkspaceTransitionRecord {
    std::string project_id;
    std::string workspace_id;
    json::object data;
};
struct WorkspaceTransitionState {
    std::map<std::string, std::string> remembered_selections;  // project id -> workspace id
    std::optional<WorkspaceTransitionRecord> committed_active;
    std::optional<WorkspaceTransitionRecord> pending_follow_up;
    std::optional<WorkspaceTransitionRecord> in_flight;
    std::vector<json::object> in_flight_bookkeeping;
    std::uint64_t transition_generation = 0;
    std::uint64_t selection_generation = 0;
};

class StartupSubscribers;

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
    DaemonRuntimeState();
    ~DaemonRuntimeState();
    DaemonRuntimeState(const DaemonRuntimeState&) = delete;
    DaemonRuntimeState& operator=(const DaemonRuntimeState&) = delete;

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
    TerminalResourceSample resource_sample;
    std::vector<fs::path> socket_cleanup_paths;
    std::optional<std::string> database_path;  // DOVREL_CORE_DAEMON_DB_PATH, when not blank
    std::optional<WslMcpGatewayConfig> wsl_mcp_gateway;  // secondary daemons only
    // The machine's memory pressure; observed by the monitor the entry starts.
    const std::shared_ptr<MemoryPressureState> memory_pressure = std::make_shared<MemoryPressureState>();

    // The client token requests must carry; none refuses every request that needs one.
    const std::optional<std::string>& client_token() const { return client_token_; }
    void set_client_token(std::optional<std::string> token) { client_token_ = std::move(token); }
    // The raw database key until the bootstrap has opened the database with
    // it; taking it leaves none behind.
    const std::optional<std::string>& database_key_hex() const { return database_key_hex_; }
    void set_database_key_hex(std::optional<std::string> key) { database_key_hex_ = std::move(key); }
    std::optional<std::string> take_database_key_hex();

    OwnerRecord owner_record() const;
    void update_owner_record(const std::function<void(OwnerRecord&)>& update);

    // The active database pool: the one opened at start, or whatever the
    // `system` domain's db:open installed since; none while no database is open.
    std::optional<services::db_lifecycle::DatabasePool> database() const;
    // Installs `pool` as the active database.
    std::expected<void, services::db_lifecycle::DbError> set_database(services::db_lifecycle::DatabasePool pool);
    StartupDatabaseStatus startup_database() const;
    void set_startup_database(StartupDatabaseStatus status);

    void store_renderer_report(RendererResourceReport report);
    std::optional<RendererResourceReport> renderer_report() const;

    // Runs `fn` under the workspace transition mutex.
    template <class Fn>
    auto with_workspace_transition(Fn&& fn) {
        std::lock_guard lock(transition_mutex_);
        return fn(workspace_transition_);
    }

    // The actor set, created on first use (concurrent first callers wait
    // for the one creator). A thread that cannot start ends the process.
    std::shared_ptr<const DaemonActorSet> actor_set() const;
    // Uses `set` instead of creating the actors (tests, embedders); false
    // when the set exists already.
    bool provide_actor_set(DaemonActorSet set);

    // The background machinery the entry starts; empty until then.
    std::shared_ptr<runtime::DaemonJobRuntime> daemon_jobs() const;
    void set_daemon_jobs(std::shared_ptr<runtime::DaemonJobRuntime> jobs);
    std::shared_ptr<services::background_job_scheduler::BackgroundJobSystem> background_jobs() const;
    void set_background_jobs(std::shared_ptr<services::background_job_scheduler::BackgroundJobSystem> jobs);
    std::shared_ptr<runtime::chat_stream::ChatStreamShared> chat_stream_shared() const;
    void set_chat_stream(std::shared_ptr<runtime::chat_stream::ChatStreamShared> shared,
                         std::shared_ptr<runtime::chat_stream::ChatStreamScheduler> scheduler);
    std::shared_ptr<StartupSubscribers> startup_subscribers() const;
    void set_startup_subscribers(std::shared_ptr<StartupSubscribers> subscribers);
    // The terminal data server; none before it is set and once it is marked closed.
    std::shared_ptr<terminal_data::TerminalDataServer> terminal_data_server() const;
    void set_terminal_data_server(std::shared_ptr<terminal_data::TerminalDataServer> server);
    void mark_terminal_data_server_closed();
    // Objects whose threads run until the process ends (the memory pressure
    // monitor, the host resume watcher).
    void keep_alive(std::shared_ptr<void> owner);

private:
    std::optional<std::string> client_token_;
    std::optional<std::string> database_key_hex_;
    mutable std::mutex owner_mutex_;
    OwnerRecord owner_;
    mutable std::mutex database_mutex_;
    StartupDatabaseStatus startup_database_;
    mutable std::mutex renderer_mutex_;
    std::optional<RendererResourceReport> renderer_report_;
    std::mutex transition_mutex_;
    WorkspaceTransitionState workspace_transition_;
    mutable std::once_flag actors_once_;
    mutable std::mutex actors_mutex_;
    mutable std::shared_ptr<const DaemonActorSet> actors_;
    mutable std::mutex slots_mutex_;
    std::shared_ptr<runtime::DaemonJobRuntime> daemon_jobs_;
    std::shared_ptr<services::background_job_scheduler::BackgroundJobSystem> background_jobs_;
    std::shared_ptr<runtime::chat_stream::ChatStreamShared> chat_stream_shared_;
    std::shared_ptr<runtime::chat_stream::ChatStreamScheduler> chat_stream_scheduler_;
    std::shared_ptr<StartupSubscribers> startup_subscribers_;
    std::shared_ptr<terminal_data::TerminalDataServer> terminal_data_server_;
    bool terminal_data_server_closed_ = false;
    std::vector<std::shared_ptr<void>> kept_alive_;
};

using DaemonState = std::shared_ptr<DaemonRuntimeState>;

// Builds the daemon state from the entry's inputs and the environment;
// the error text ends start-up.
std::expected<DaemonState, std::string> bootstrap_daemon_state(BootstrapInputs inputs, const EnvLookup& env);

// The state published for library-level services; empty before bootstrap.
DaemonState current_daemon_state();

// ------------------------------------------------------------ accessors
// Each returns a copy of one member of the actor set, creating the set first
// when it does not exist yet. Callers use the handle for their requests and
// drop it.

BackendEventsHandle backend_events_actor_handle(const DaemonState& state);
// An empty handle (every request "actor queue disconnected") without an actor set.
SessionRegistryHandle session_registry_actor_handle(const DaemonState& state);
PendingActorHandle task_lifecycle_actor_handle(const DaemonState& state);
TaskRuntimeActorHandle task_runtime_actor_handle(const DaemonState& state);
// An empty handle (every request "actor queue disconnected") without an actor set.
AppRuntimeActorHandle app_runtime_actor_handle(const DaemonState& state);
PendingActorHandle terminal_actor_handle(const DaemonState& state);
PendingActorHandle task_terminal_actor_handle(const DaemonState& state);
std::shared_ptr<RuntimeLifecycleManager> runtime_lifecycle_manager(const DaemonState& state);

// Publishes a task terminal lifecycle event on "task:terminal:lifecycle":
// the task's agent session went dormant, with the end reason of `kind_code`
// (7 "daemon_evicted" at start-up, 8 "idle_eviction" from the runtime
// lifecycle), resumable and retryable.
inline constexpr std::string_view task_terminal_lifecycle_channel = "task:terminal:lifecycle";
void publish_task_terminal_lifecycle(std::string_view task_id, std::string_view terminal_session_id,
                                     std::uint8_t kind_code);

// What runs when the host resumes (git status recovery, workspace restoration
// wake-up, ...); later subsystems register their steps. The bootstrap
// installs the host resume hook that runs them with the daemon state.
using HostResumeStep = std::function<void(const DaemonState&, HostResumeReason)>;
void register_host_resume_step(std::string name, HostResumeStep step);
void host_resume_recovery(const DaemonState& state, HostResumeReason reason);

}  // namespace dovrel::daemon
