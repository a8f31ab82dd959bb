#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"

#include "base/log.hpp"
#include "core/daemon/text.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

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
DaemonState& published_state() {
    static DaemonState s;
    return s;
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
    return c;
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

OwnerRecord DaemonRuntimeState::owner_record() const {
    std::lock_guard lock(owner_mutex_);
    return owner_;
}

void DaemonRuntimeState::update_owner_record(const std::function<void(OwnerRecord&)>& update) {
    std::lock_guard lock(owner_mutex_);
    update(owner_);
}

std::shared_ptr<services::db_lifecycle::DatabasePool> DaemonRuntimeState::database() const {
    std::lock_guard lock(database_mutex_);
    return database_;
}

void DaemonRuntimeState::set_database(std::shared_ptr<services::db_lifecycle::DatabasePool> pool) {
    std::lock_guard lock(database_mutex_);
    database_ = std::move(pool);
}

void DaemonRuntimeState::store_renderer_report(RendererResourceReport report) {
    std::lock_guard lock(renderer_mutex_);
    renderer_report_ = std::move(report);
}

std::optional<RendererResourceReport> DaemonRuntimeState::renderer_report() const {
    std::lock_guard lock(renderer_mutex_);
    return renderer_report_;
}

std::expected<DaemonState, std::string> bootstrap_daemon_state(BootstrapInputs inputs, const EnvLookup& env) {
    std::optional<std::string> role_value = env(role_variable);
    if (!role_value) {
        // Present but not valid text is reported as such, not as unset.
        if (const char* raw = std::getenv(std::string(role_variable).c_str())) role_value = std::string(raw);
    }
    auto role = read_daemon_role(role_value ? std::optional<std::string_view>(*role_value) : std::nullopt);
    if (!role) return std::unexpected(role.error());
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

    // The database is opened by the database bootstrap (a later stage of this
    // function); until it is wired in, the daemon runs without a pool and
    // requests that need one report the database as unavailable.
    auto db_begin = std::chrono::steady_clock::now();
    record_startup_phase("restore_db_open_start", start,
                         {{"hasDbPath", state->database_path.has_value()},
                          {"hasDbKeyHex", state->database_key_hex().has_value()}});
    record_startup_phase("restore_db_open_complete", start,
                         {{"durationMs", elapsed_ms_since(db_begin)}, {"hasPool", state->database() != nullptr}});

    auto shared_begin = std::chrono::steady_clock::now();
    record_startup_phase("shared_state_start", start);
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
    state->runtime_profile = runtime_profile_for(state->role, state->environment_id);
    {
        std::lock_guard lock(published_mutex());
        published_state() = state;
    }
    record_startup_phase("shared_state_complete", start, {{"durationMs", elapsed_ms_since(shared_begin)}});
    return state;
}

DaemonState current_daemon_state() {
    std::lock_guard lock(published_mutex());
    return published_state();
}

}  // namespace dovrel::daemon
