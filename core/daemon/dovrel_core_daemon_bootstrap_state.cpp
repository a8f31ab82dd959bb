#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/daemon/app_runtime_actor.hpp"
#include "core/daemon/dovrel_core_daemon_panic_runtime.hpp"
#include "core/daemon/session_registry_actor.hpp"
#include "core/daemon/startup_reconciliation.hpp"
#include "core/daemon/text.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/db_migrations.hpp"
#include "core/sqlite/cipher_vfs.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace dovrel::daemon {
namespace {

constexpr std::uint64_t mib = 1024ull * 1024;
constexpr std::uint64_t gib = 1024 * mib;

std::optional<std::string> read_small_file(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value in kB of `key` in /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::string& meminfo, std::string_view key) {
    std::istringstream in(meminfo);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::uint64_t kb = 0;
        if (fields >> kb) return kb * 1024;
    }
    return std::nullopt;
}

std::uint64_t count_open_fds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    std::uint64_t n = 0;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

std::optional<std::uint64_t> env_u32(const EnvLookup& env, std::string_view name) {
    auto v = env(name);
    if (!v) return std::nullopt;
    auto t = trim(*v);
    std::uint32_t n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return n;
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
    auto v = env(name);
    if (!v || is_blank(*v)) return std::nullopt;
    return std::string(trim(*v));
}

std::mutex& published_mutex() {
    static std::mutex m;
    return m;
}
// Never destroyed: the state lives until the process ends, and its actor
// threads must not be joined from the exit handlers.
DaemonState& published_state() {
    static auto* s = new DaemonState;
    return *s;
}

}  // namespace

std::string_view daemon_role_name(DaemonRole role) {
    return role == DaemonRole::secondary ? "secondary" : "default";
}

std::expected<DaemonRole, std::string> read_daemon_role(std::optional<std::string_view> raw) {
    const std::string n(role_variable);
    if (!raw) return std::unexpected(n + " is required; set it explicitly to default or secondary");
    if (!valid_utf8(*raw)) return std::unexpected(n + " must be valid Unicode and set explicitly to default or secondary");
    auto t = trim(*raw);
    if (t.empty()) return std::unexpected(n + " must be set explicitly to default or secondary");
    if (t == "default") return DaemonRole::default_role;
    if (t == "secondary") return DaemonRole::secondary;
    return std::unexpected("invalid " + n + " value " + std::string(t) + "; expected default or secondary");
}

json::object RuntimeProfile::to_json() const {
    json::array caps;
    for (const auto& c : capabilities) caps.emplace_back(c);
    return json::object{{"environmentId", environment_id}, {"os", os},
                        {"arch", arch},
                        {"pathFamily", path_family},
                        {"hookIngressTransport", hook_ingress_transport},
                        {"capabilities", std::move(caps)}};
}

RuntimeProfile runtime_profile_for(DaemonRole role, std::string environment_id) {
    RuntimeProfile p;
    p.environment_id = std::move(environment_id);
    p.os = "linux";
    struct utsname u{};
    p.arch = ::uname(&u) == 0 ? u.machine : "unknown";
    p.path_family = "unix";
    p.hook_ingress_transport = "unix_socket";
    // A default daemon serves the desktop and bridges its MCP tools; a
    // secondary one only runs agents and terminals for its environment.
    p.capabilities = role == DaemonRole::default_role
                         ? std::vector<std::string>{"agent_execution", "desktop_mcp_bridge", "managed_hooks", "pty_execution"}
                         : std::vector<std::string>{"agent_execution", "managed_hooks", "pty_execution"};
    return p;
}

std::uint32_t parse_pty_max(std::string_view text) {
    auto t = trim(text);
    std::uint32_t n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return 1024;
    return n;
}

TerminalCapacity measure_terminal_capacity() {
    TerminalCapacity c;
    if (auto text = read_small_file("/proc/sys/kernel/pty/max")) c.system_pty_max = parse_pty_max(*text);
    if (auto text = read_small_file("/proc/sys/kernel/pty/nr")) {
        auto t = trim(*text);
        std::uint64_t n = 0;
        if (auto r = std::from_chars(t.data(), t.data() + t.size(), n); r.ec == std::errc() && r.ptr == t.data() + t.size()) {
            c.ptys_in_use = n;
        }
    }
    if (auto meminfo = read_small_file("/proc/meminfo")) {
        c.total_memory_bytes = meminfo_bytes(*meminfo, "MemTotal");
        c.available_memory_bytes = meminfo_bytes(*meminfo, "MemAvailable");
    }
    if (!c.total_memory_bytes) {
        long pages = ::sysconf(_SC_PHYS_PAGES);
        long page = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) c.total_memory_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) c.usable_cores = static_cast<std::uint32_t>(CPU_COUNT(&set));
    c.open_fds = count_open_fds();
    struct rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) c.fd_soft_limit = rl.rlim_cur;
    c.process_tree_rss_bytes = process_tree_rss_bytes(static_cast<int>(::getpid()));
    return c;
}

std::optional<std::uint64_t> process_tree_rss_bytes(int root_pid) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    auto resident = [&](int pid) -> std::optional<std::uint64_t> {
        auto statm = read_small_file(("/proc/" + std::to_string(pid) + "/statm").c_str());
        if (!statm) return std::nullopt;
        std::istringstream in(*statm);
        std::uint64_t size = 0, pages = 0;
        if (!(in >> size >> pages)) return std::nullopt;
        return pages * page;
    };
    auto total = resident(root_pid);
    if (!total) return std::nullopt;
    // Parent links of every process, then the descendants of the root.
    std::unordered_multimap<int, int> children;
    if (DIR* d = ::opendir("/proc")) {
        while (auto* e = ::readdir(d)) {
            int pid = 0;
            std::string_view name(e->d_name);
            if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
            auto stat = read_small_file(("/proc/" + std::string(name) + "/stat").c_str());
            if (!stat) continue;
            // The command name is in parentheses and may hold blanks: the
            // fields after its closing parenthesis are state, then ppid.
            auto close = stat->rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat->substr(close + 1));
            std::string state;
            int ppid = 0;
            if (rest >> state >> ppid) children.emplace(ppid, pid);
        }
        ::closedir(d);
    }
    std::vector<int> pending{root_pid};
    std::unordered_set<int> seen{root_pid};  // a pid reused during the scan cannot loop
    while (!pending.empty()) {
        int parent = pending.back();
        pending.pop_back();
        auto [begin, end] = children.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            if (!seen.insert(it->second).second) continue;
            if (auto rss = resident(it->second)) *total += *rss;
            pending.push_back(it->second);
        }
    }
    return total;
}

TerminalAdmissionMemoryPolicy terminal_admission_memory_policy(std::optional<std::uint64_t> total,
                                                               std::optional<std::uint32_t> cores) {
    TerminalAdmissionMemoryPolicy p;
    std::uint64_t t = total && *total >= gib ? *total : 16 * gib;
    p.total_system_memory_bytes = t;
    p.minimum_available_memory_bytes = std::clamp(t / 10, 512 * mib, 4 * gib);
    p.maximum_process_tree_rss_bytes = std::clamp(t / 5 * 3 + (t % 5) * 3 / 5, 1 * gib, 32 * gib);
    p.foreground_memory_reserve_bytes =
        std::min({std::max(t / 16, 512 * mib), p.maximum_process_tree_rss_bytes - 512 * mib, 2 * gib});
    p.max_background_managed_processes =
        cores ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(*cores) - 1, 2, 12)) : 4;
    p.estimated_start_memory_bytes = 512 * mib;
    p.start_memory_settle_timeout_ms = 5000;
    return p;
}

std::string_view startup_database_outcome_name(StartupDatabaseOutcome outcome) {
    switch (outcome) {
        case StartupDatabaseOutcome::not_configured: return "notConfigured";
        case StartupDatabaseOutcome::secondary: return "secondaryDaemon";
        case StartupDatabaseOutcome::missing: return "missing";
        case StartupDatabaseOutcome::opened: return "opened";
        case StartupDatabaseOutcome::failed: return "failed";
    }
    return "notConfigured";
}

namespace {

bool is_hex(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// "a.b.c.d:port" or "[v6]:port" with a port of 1 to 65535.
bool is_socket_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    auto host = text.substr(0, colon);
    auto port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
        return false;
    }
    unsigned char buf[16];
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string h(host.substr(1, host.size() - 2));
        return ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
    }
    std::string h(host);
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1;
}

bool is_generation_text(std::string_view s) {
    return !s.empty() && s.size() <= 128 && std::ranges::all_of(s, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':';
    });
}

}  // namespace

std::expected<std::optional<WslMcpGatewayConfig>, std::string> read_wsl_mcp_gateway_config(const EnvLookup& env) {
    auto endpoint = env_text(env, "DOVREL_WSL_MCP_GATEWAY_ENDPOINT");
    auto token = env_text(env, "DOVREL_WSL_MCP_GATEWAY_TOKEN");
    auto generation = env_text(env, "DOVREL_WSL_MCP_GATEWAY_GENERATION");
    auto bridge = env_text(env, "DOVREL_WSL_MCP_GATEWAY_BRIDGE_PATH");
    if (!endpoint && !token && !generation && !bridge) return std::optional<WslMcpGatewayConfig>();
    if (!endpoint || !is_socket_address(*endpoint)) return std::unexpected(std::string("WSL MCP gateway endpoint is invalid"));
    if (!generation || !is_generation_text(*generation)) {
        return std::unexpected(std::string("WSL MCP gateway generation is invalid"));
    }
    if (!token || token->size() != 64 || !is_hex(*token)) return std::unexpected(std::string("WSL MCP gateway token is invalid"));
    if (!bridge || !bridge->starts_with('/')) {
        return std::unexpected(std::string("WSL MCP bridge path is not an absolute Linux path"));
    }
    WslMcpGatewayConfig config{*endpoint, *token, *generation, *bridge, {}};
    if (auto services = env_text(env, "DOVREL_WSL_MCP_GATEWAY_SERVICES")) {
        std::string_view rest(*services);
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            if (item == "browser" || item == "computer") config.services.emplace(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return std::optional<WslMcpGatewayConfig>(std::move(config));
}

DaemonRuntimeState::DaemonRuntimeState() = default;
DaemonRuntimeState::~DaemonRuntimeState() = default;

std::optional<std::string> DaemonRuntimeState::take_database_key_hex() { return std::exchange(database_key_hex_, std::nullopt); }

OwnerRecord DaemonRuntimeState::owner_record() const {
    std::lock_guard lock(owner_mutex_);
    return owner_;
}

void DaemonRuntimeState::update_owner_record(const std::function<void(OwnerRecord&)>& update) {
    std::lock_guard lock(owner_mutex_);
    update(owner_);
}

std::optional<services::db_lifecycle::DatabasePool> DaemonRuntimeState::database() const {
    return services::db_lifecycle::current_database();
}

std::expected<void, services::db_lifecycle::DbError> DaemonRuntimeState::set_database(
    services::db_lifecycle::DatabasePool pool) {
    auto installed = services::db_lifecycle::install_database(std::move(pool));
    if (!installed) return std::unexpected(std::move(installed).error());
    return {};
}

StartupDatabaseStatus DaemonRuntimeState::startup_database() const {
    std::lock_guard lock(database_mutex_);
    return startup_database_;
}

void DaemonRuntimeState::set_startup_database(StartupDatabaseStatus status) {
    std::lock_guard lock(database_mutex_);
    startup_database_ = std::move(status);
}

void DaemonRuntimeState::store_renderer_report(RendererResourceReport report) {
    std::lock_guard lock(renderer_mutex_);
    renderer_report_ = std::move(report);
}

std::optional<RendererResourceReport> DaemonRuntimeState::renderer_report() const {
    std::lock_guard lock(renderer_mutex_);
    return renderer_report_;
}

std::shared_ptr<const DaemonActorSet> DaemonRuntimeState::actor_set() const {
    std::call_once(actors_once_, [&] {
        std::lock_guard lock(actors_mutex_);
        if (actors_) return;
        auto set = create_daemon_actor_set(daemon_instance_id);
        // Without its actors the daemon cannot serve; this ends the process
        // with a panic report.
        if (!set) panic(set.error());
        actors_ = std::make_shared<const DaemonActorSet>(std::move(*set));
    });
    std::lock_guard lock(actors_mutex_);
    return actors_;
}

bool DaemonRuntimeState::provide_actor_set(DaemonActorSet set) {
    std::lock_guard lock(actors_mutex_);
    if (actors_) return false;
    actors_ = std::make_shared<const DaemonActorSet>(std::move(set));
    return true;
}

std::shared_ptr<runtime::DaemonJobRuntime> DaemonRuntimeState::daemon_jobs() const {
    std::lock_guard lock(slots_mutex_);
    return daemon_jobs_;
}

void DaemonRuntimeState::set_daemon_jobs(std::shared_ptr<runtime::DaemonJobRuntime> jobs) {
    std::lock_guard lock(slots_mutex_);
    daemon_jobs_ = std::move(jobs);
}

std::shared_ptr<services::background_job_scheduler::BackgroundJobSystem> DaemonRuntimeState::background_jobs() const {
    std::lock_guard lock(slots_mutex_);
    return background_jobs_;
}

void DaemonRuntimeState::set_background_jobs(std::shared_ptr<services::background_job_scheduler::BackgroundJobSystem> jobs) {
    std::lock_guard lock(slots_mutex_);
    background_jobs_ = std::move(jobs);
}

std::shared_ptr<runtime::chat_stream::ChatStreamShared> DaemonRuntimeState::chat_stream_shared() const {
    std::lock_guard lock(slots_mutex_);
    return chat_stream_shared_;
}

void DaemonRuntimeState::set_chat_stream(std::shared_ptr<runtime::chat_stream::ChatStreamShared> shared,
                                         std::shared_ptr<runtime::chat_stream::ChatStreamScheduler> scheduler) {
    std::lock_guard lock(slots_mutex_);
    chat_stream_shared_ = std::move(shared);
    chat_stream_scheduler_ = std::move(scheduler);
}

std::shared_ptr<StartupSubscribers> DaemonRuntimeState::startup_subscribers() const {
    std::lock_guard lock(slots_mutex_);
    return startup_subscribers_;
}

void DaemonRuntimeState::set_startup_subscribers(std::shared_ptr<StartupSubscribers> subscribers) {
    std::lock_guard lock(slots_mutex_);
    startup_subscribers_ = std::move(subscribers);
}

std::shared_ptr<terminal_data::TerminalDataServer> DaemonRuntimeState::terminal_data_server() const {
    std::lock_guard lock(slots_mutex_);
    return terminal_data_server_closed_ ? nullptr : terminal_data_server_;
}

void DaemonRuntimeState::set_terminal_data_server(std::shared_ptr<terminal_data::TerminalDataServer> server) {
    std::lock_guard lock(slots_mutex_);
    terminal_data_server_ = std::move(server);
}

void DaemonRuntimeState::mark_terminal_data_server_closed() {
    std::lock_guard lock(slots_mutex_);
    terminal_data_server_closed_ = true;
}

void DaemonRuntimeState::keep_alive(std::shared_ptr<void> owner) {
    std::lock_guard lock(slots_mutex_);
    kept_alive_.push_back(std::move(owner));
}

namespace {

// The database at start: opened, migrated and checked when its file exists.
StartupDatabaseStatus open_database_at_start(DaemonRuntimeState& state,
                                             std::optional<services::db_lifecycle::DatabasePool>& pool) {
    namespace db = services::db_lifecycle;
    auto key = state.take_database_key_hex();
    StartupDatabaseStatus status;
    if (state.role == DaemonRole::secondary || !state.database_path) {
        if (key) sqlite::wipe(*key);
        status.outcome = state.role == DaemonRole::secondary ? StartupDatabaseOutcome::secondary
                                                             : StartupDatabaseOutcome::not_configured;
        return status;
    }
    status.path = *state.database_path;
    auto opened = db::open_startup_database(*state.database_path, std::move(key), [](const db::DatabasePool& p) {
        return services::db_migrations::run_migrations_and_checks(p);
    });
    if (!opened) {
        // Logged with its reason by the database layer; kept so that the
        // health snapshot and `rpc.identity` show why there is no database.
        status.outcome = StartupDatabaseOutcome::failed;
        status.error = opened.error().message;
    } else if (!*opened) {
        log::info("no database file at the configured path yet; running without a database",
                  {{"path", json::value(*state.database_path)}});
        status.outcome = StartupDatabaseOutcome::missing;
    } else {
        status.outcome = StartupDatabaseOutcome::opened;
        pool = std::move(**opened);
    }
    return status;
}

struct ResumeSteps {
    std::mutex mutex;
    std::vector<std::pair<std::string, HostResumeStep>> steps;
};

ResumeSteps& resume_steps() {
    static ResumeSteps r;
    return r;
}

}  // namespace

std::expected<DaemonState, std::string> bootstrap_daemon_state(BootstrapInputs inputs, const EnvLookup& env) {
    std::optional<std::string> role_value = env(role_variable);
    if (!role_value) {
        // Present but not valid text is reported as such, not as unset.
        if (const char* raw = std::getenv(std::string(role_variable).c_str())) role_value = std::string(raw);
    }
    auto role = read_daemon_role(role_value ? std::optional<std::string_view>(*role_value) : std::nullopt);
    if (!role) {
        if (inputs.secrets.database_key_hex) sqlite::wipe(*inputs.secrets.database_key_hex);
        return std::unexpected(role.error());
    }
    const auto start = inputs.start;

    auto pty_begin = std::chrono::steady_clock::now();
    record_startup_phase("pty_capacity_start", start);
    auto capacity = measure_terminal_capacity();
    record_startup_phase("pty_capacity_complete", start,
                         {{"durationMs", elapsed_ms_since(pty_begin)}, {"systemPtyMax", capacity.system_pty_max}});

    auto alloc_begin = std::chrono::steady_clock::now();
    record_startup_phase("daemon_state_alloc_start", start);
    auto state = std::make_shared<DaemonRuntimeState>();
    state->role = *role;
    state->capacity = capacity;
    state->start = start;
    state->namespace_root = inputs.namespace_root;
    state->socket_cleanup_paths = std::move(inputs.socket_cleanup_paths);
    state->runtime_generation_id = std::move(inputs.runtime_generation_id);
    state->daemon_instance_id = std::move(inputs.daemon_instance_id);
    state->protocol_version = 2;
    record_startup_phase("daemon_state_alloc_complete", start, {{"durationMs", elapsed_ms_since(alloc_begin)}});

    state->set_client_token(std::move(inputs.secrets.client_token));
    state->set_database_key_hex(std::move(inputs.secrets.database_key_hex));
    state->socket_path = env_text(env, "DOVREL_CORE_DAEMON_SOCKET_PATH");
    state->environment_id = env_text(env, "DOVREL_CORE_DAEMON_ENVIRONMENT_ID").value_or(std::string(default_environment_id));
    state->update_owner_record([&](OwnerRecord& r) {
        if (auto pid = env_u32(env, "DOVREL_CORE_DAEMON_OWNER_PID")) r.owner_pid = static_cast<std::uint32_t>(*pid);
        r.owner_instance_id = env_text(env, "DOVREL_CORE_DAEMON_OWNER_INSTANCE_ID");
        r.owner_mode = env_text(env, "DOVREL_CORE_DAEMON_OWNER_MODE");
    });
    state->database_path = env_text(env, "DOVREL_CORE_DAEMON_DB_PATH");

    // The database, when its file exists: opened, migrated, proven usable
    // and installed as the active database.
    auto db_begin = std::chrono::steady_clock::now();
    record_startup_phase("restore_db_open_start", start,
                         {{"hasDbPath", state->database_path.has_value()},
                          {"hasDbKeyHex", state->database_key_hex().has_value()}});
    std::optional<services::db_lifecycle::DatabasePool> pool;
    auto database_status = open_database_at_start(*state, pool);
    record_startup_phase("restore_db_open_complete", start,
                         {{"durationMs", elapsed_ms_since(db_begin)}, {"hasPool", pool.has_value()}});
    if (pool) {
        if (auto acquired = acquire_daemon_database(*pool, state->role, state->environment_id,
                                                    host_name_from_environment(env)); !acquired) {
            return std::unexpected(acquired.error());
        }
        if (auto installed = state->set_database(*pool); !installed) return std::unexpected(installed.error().message);
    }
    state->set_startup_database(std::move(database_status));

    auto shared_begin = std::chrono::steady_clock::now();
    record_startup_phase("shared_state_start", start);
    if (state->role == DaemonRole::secondary) {
        auto gateway = read_wsl_mcp_gateway_config(env);
        if (!gateway) return std::unexpected(gateway.error());
        state->wsl_mcp_gateway = std::move(*gateway);
    }
    state->admission_policy = terminal_admission_memory_policy(capacity.total_memory_bytes, capacity.usable_cores);
    const auto& p = state->admission_policy;
    log::info("terminal admission memory policy initialized",
              {{"memory_policy", json::value(p.memory_policy)},
               {"memory_byte_estimates_are_diagnostic", p.memory_byte_estimates_are_diagnostic},
               {"warning_concurrent_automatic_starts", p.warning_concurrent_automatic_starts},
               {"total_system_memory_bytes", p.total_system_memory_bytes},
               {"minimum_available_memory_bytes", p.minimum_available_memory_bytes},
               {"maximum_process_tree_rss_bytes", p.maximum_process_tree_rss_bytes},
               {"foreground_memory_reserve_bytes", p.foreground_memory_reserve_bytes},
               {"max_background_managed_processes", p.max_background_managed_processes},
               {"estimated_start_memory_bytes", p.estimated_start_memory_bytes},
               {"start_memory_settle_timeout_ms", p.start_memory_settle_timeout_ms}});
    state->resource_sample = TerminalResourceSample{
        .active_ptys = capacity.ptys_in_use,
        .starting_ptys = 0,
        .effective_pty_max = std::max<std::uint64_t>(capacity.system_pty_max, 1),
        .open_fds = capacity.open_fds,
        .fd_soft_limit = capacity.fd_soft_limit,
        .process_tree_rss_bytes = capacity.process_tree_rss_bytes,
        .available_memory_bytes = capacity.available_memory_bytes,
        .replay_limit_bytes = replay_limit_bytes,
        .sampled_at = std::chrono::steady_clock::now(),
    };
    state->runtime_profile = runtime_profile_for(state->role, state->environment_id);
    {
        std::lock_guard lock(published_mutex());
        published_state() = state;
    }

    // The long-lived actors.
    state->actor_set();

    // The host resume hooks: one runs the daemon's resume handling with the
    // state, the other only records that the host came back.
    std::weak_ptr<DaemonRuntimeState> weak = state;
    install_host_resume_hook([weak](HostResumeReason reason) {
        if (auto s = weak.lock()) host_resume_recovery(s, reason);
    });
    install_stateless_host_resume_hook([](HostResumeReason reason) {
        record_lifecycle_event("host-resume", host_resume_reason_name(reason));
    });
    record_startup_phase("shared_state_complete", start, {{"durationMs", elapsed_ms_since(shared_begin)}});
    return state;
}

DaemonState current_daemon_state() {
    std::lock_guard lock(published_mutex());
    return published_state();
}

BackendEventsHandle backend_events_actor_handle(const DaemonState& state) { return state->actor_set()->backend_events; }
SessionRegistryHandle session_registry_actor_handle(const DaemonState& state) {
    auto set = state ? state->actor_set() : nullptr;
    return set && set->session_registry ? *set->session_registry : SessionRegistryHandle{};
}
PendingActorHandle task_lifecycle_actor_handle(const DaemonState& state) { return state->actor_set()->task_lifecycle; }
TaskRuntimeActorHandle task_runtime_actor_handle(const DaemonState& state) { return state->actor_set()->task_runtime; }
AppRuntimeActorHandle app_runtime_actor_handle(const DaemonState& state) {
    auto set = state ? state->actor_set() : nullptr;
    return set && set->app_runtime ? *set->app_runtime : AppRuntimeActorHandle{};
}
PendingActorHandle terminal_actor_handle(const DaemonState& state) { return state->actor_set()->terminal; }
PendingActorHandle task_terminal_actor_handle(const DaemonState& state) { return state->actor_set()->task_terminal; }
std::shared_ptr<RuntimeLifecycleManager> runtime_lifecycle_manager(const DaemonState& state) {
    return state->actor_set()->runtime_lifecycle;
}

void publish_task_terminal_lifecycle(std::string_view task_id, std::string_view terminal_session_id,
                                     std::uint8_t kind_code) {
    static constexpr std::array<std::string_view, 10> end_reasons = {
        "user_terminated", "task_deleted",   "agent_switched", "session_replaced", "process_completed",
        "process_crashed", "resume_failed",  "daemon_evicted", "idle_eviction",    "unknown",
    };
    auto reason = kind_code < end_reasons.size() ? end_reasons[kind_code] : std::string_view("unknown");
    auto text = [](std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); };
    // Keys in the order clients read them.
    json::object o;
    o["event"] = "session_dormant";
    o["taskId"] = text(task_id);
    o["workspaceId"] = nullptr;
    o["sessionId"] = text(terminal_session_id);
    o["previousSessionId"] = text(terminal_session_id);
    o["runtime"] = "agent";
    o["reason"] = text(reason);
    o["retryable"] = true;
    o["resumable"] = true;
    o["replacementSessionId"] = nullptr;
    o["errorCode"] = nullptr;
    o["recoveryActions"] = json::array();
    runtime::event_emitter::emit(std::string(task_terminal_lifecycle_channel), json::write(o));
}

void register_host_resume_step(std::string name, HostResumeStep step) {
    std::lock_guard lock(resume_steps().mutex);
    resume_steps().steps.emplace_back(std::move(name), std::move(step));
}

void host_resume_recovery(const DaemonState& state, HostResumeReason reason) {
    std::vector<std::pair<std::string, HostResumeStep>> steps;
    {
        std::lock_guard lock(resume_steps().mutex);
        steps = resume_steps().steps;
    }
    log::info("host resume recovery", {{"reason", json::value(host_resume_reason_name(reason))},
                                       {"steps", static_cast<std::uint64_t>(steps.size())}});
    for (const auto& [name, step] : steps) step(state, reason);
}

}  // namespace dovrel::daemon
