#include "core/terminal/task_env_isolation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace dovrel::terminal {

namespace {

std::uint64_t wall_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A file name for the task's folder: its id with anything but letters,
// digits, '-', '_' and '.' replaced, and a hash of the whole id, so that
// two ids never share a folder and no id can leave the base folder.
std::string folder_name(std::string_view task_id) {
    std::string out = "task-";
    for (char c : task_id.substr(0, 64)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += ok ? c : '_';
    }
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a_64(task_id)));
    out += "-";
    out += std::string_view(hash, 8);
    return out;
}

// Makes `name` inside the directory `dir_fd` (0700) unless it is there, and
// opens it without following a link. -1 with errno on failure.
int make_dir_at(int dir_fd, const char* name) {
    if (::mkdirat(dir_fd, name, 0700) != 0 && errno != EEXIST) return -1;
    return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::expected<void, std::string> check_port(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(fd);
    if (rc == 0) return {};
    // Without permission to bind, the check cannot tell; the block is taken.
    if (err == EACCES || err == EPERM) return std::unexpected(std::string());
    return std::unexpected(std::string(std::strerror(err)));
}

void remove_tree_at(int dir_fd) {
    DIR* dir = ::fdopendir(::dup(dir_fd));
    if (!dir) return;
    while (auto* e = ::readdir(dir)) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        int child = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            remove_tree_at(child);
            ::close(child);
            ::unlinkat(dir_fd, e->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(dir_fd, e->d_name, 0);
        }
    }
    ::closedir(dir);
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

std::uint16_t preferred_block(std::string_view task_id) {
    return static_cast<std::uint16_t>(fnv1a_64(task_id) % port_block_count);
}

std::vector<std::string> task_env_vars(const TaskEnvironmentAllocation& a) {
    std::vector<std::string> out;
    out.push_back("PORT=" + std::to_string(a.port_base));
    for (std::uint16_t i = 0; i < a.port_count; ++i) {
        out.push_back("PORT_" + std::to_string(i) + "=" + std::to_string(a.port_base + i));
    }
    out.push_back("DOVREL_PORT_BASE=" + std::to_string(a.port_base));
    out.push_back("DOVREL_PORT_COUNT=" + std::to_string(a.port_count));
    out.push_back("TMPDIR=" + a.root);
    out.push_back("XDG_CONFIG_HOME=" + a.root + "/.config");
    out.push_back("XDG_CACHE_HOME=" + a.root + "/.cache");
    out.push_back("XDG_DATA_HOME=" + a.root + "/.local/share");
    return out;
}

TaskEnvironmentRegistry::TaskEnvironmentRegistry(std::filesystem::path temp_dir) : temp_dir_(std::move(temp_dir)) {}

TaskEnvironmentRegistry::~TaskEnvironmentRegistry() = default;

std::expected<std::string, std::string> TaskEnvironmentRegistry::base_folder() {
    if (base_) return *base_;
    std::error_code ec;
    auto dir = temp_dir_.empty() ? std::filesystem::temp_directory_path(ec) : temp_dir_;
    if (ec) dir = "/tmp";
    std::string pattern = (dir / "dovrel-task-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected("mkdir task environment base: " + std::string(std::strerror(errno)));
    base_ = pattern;
    return *base_;
}

std::expected<TaskEnvironmentAllocation, std::string> TaskEnvironmentRegistry::allocate(const std::string& task_id) {
    std::lock_guard lock(mutex_);
    if (auto it = allocations_.find(task_id); it != allocations_.end()) return it->second;
    if (allocations_.size() >= max_task_environments) {
        return std::unexpected("task environment limit reached: " + std::to_string(max_task_environments));
    }
    auto preferred = preferred_block(task_id);
    std::optional<std::uint16_t> block;
    for (std::size_t i = 0; i < block_probe_limit; ++i) {
        auto b = static_cast<std::uint16_t>((preferred + i) % port_block_count);
        if (!occupied_.contains(b)) {
            block = b;
            break;
        }
    }
    if (!block) {
        return std::unexpected("port allocation failed: " + std::to_string(block_probe_limit) + " consecutive occupied blocks");
    }
    const auto base_port = static_cast<std::uint16_t>(first_block_port + ports_per_block * *block);
    for (std::uint16_t i = 0; i < ports_per_block; ++i) {
        auto port = static_cast<std::uint16_t>(base_port + i);
        if (auto r = check_port(port); !r) {
            if (r.error().empty()) break;  // no permission to check
            return std::unexpected("port " + std::to_string(port) + " unavailable: " + r.error());
        }
    }
    auto base = base_folder();
    if (!base) return std::unexpected(base.error());
    int base_fd = ::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base_fd < 0) return std::unexpected("mkdir task environment base: " + std::string(std::strerror(errno)));
    auto name = folder_name(task_id);
    int root_fd = make_dir_at(base_fd, name.c_str());
    ::close(base_fd);
    if (root_fd < 0) return std::unexpected("mkdir task environment: " + std::string(std::strerror(errno)));
    std::string failure;
    for (const char* sub : {".config", ".cache", ".local"}) {
        int fd = make_dir_at(root_fd, sub);
        if (fd < 0) {
            failure = std::string("mkdir ") + sub + ": " + std::strerror(errno);
            break;
        }
        if (std::string_view(sub) == ".local") {
            int share = make_dir_at(fd, "share");
            if (share < 0) failure = std::string("mkdir .local/share: ") + std::strerror(errno);
            else ::close(share);
        }
        ::close(fd);
        if (!failure.empty()) break;
    }
    ::close(root_fd);
    if (!failure.empty()) return std::unexpected(failure);
    TaskEnvironmentAllocation a{task_id, *base + "/" + name, wall_ms(), base_port, ports_per_block};
    occupied_.insert(*block);
    allocations_[task_id] = a;
    return a;
}

std::optional<TaskEnvironmentAllocation> TaskEnvironmentRegistry::get(const std::string& task_id) const {
    std::lock_guard lock(mutex_);
    if (auto it = allocations_.find(task_id); it != allocations_.end()) return it->second;
    return std::nullopt;
}

bool TaskEnvironmentRegistry::release(const std::string& task_id) {
    std::lock_guard lock(mutex_);
    auto it = allocations_.find(task_id);
    if (it == allocations_.end()) return false;
    occupied_.erase(static_cast<std::uint16_t>((it->second.port_base - first_block_port) / ports_per_block));
    allocations_.erase(it);
    return true;
}

bool TaskEnvironmentRegistry::cleanup(const std::string& task_id) {
    std::optional<std::string> base;
    {
        std::lock_guard lock(mutex_);
        base = base_;
    }
    bool released = release(task_id);
    if (base) {
        int base_fd = ::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (base_fd >= 0) {
            auto name = folder_name(task_id);
            int fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                remove_tree_at(fd);
                ::close(fd);
                ::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR);
            }
            ::close(base_fd);
        }
    }
    return released;
}

std::size_t TaskEnvironmentRegistry::cleanup_all() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, a] : allocations_) ids.push_back(id);
    }
    std::size_t n = 0;
    for (const auto& id : ids) n += cleanup(id) ? 1 : 0;
    return n;
}

std::optional<std::vector<std::string>> TaskEnvironmentRegistry::env_vars(const std::string& task_id) const {
    auto a = get(task_id);
    if (!a) return std::nullopt;
    return task_env_vars(*a);
}

}  // namespace dovrel::terminal
