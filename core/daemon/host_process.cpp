#include "core/daemon/host_process.hpp"

#include <dirent.h>
#include <signal.h>
#include "core/daemon/pidfd.hpp"
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

namespace dovrel::daemon {
namespace {

struct StatFields {
    char state = '?';
    std::int32_t ppid = 0;
    std::uint64_t start_ticks = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22) ..."; comm may
// hold spaces and parentheses, so read after the last ')'.
std::optional<StatFields> read_stat(std::int32_t pid, int& err) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) {
        err = errno ? errno : ENOENT;
        return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) {
        err = EINVAL;
        return std::nullopt;
    }
    std::istringstream rest(line.substr(close + 2));
    StatFields f;
    rest >> f.state >> f.ppid;
    std::string skip;
    for (int field = 5; field < 22; ++field) rest >> skip;  // fields 5..21
    rest >> f.start_ticks;
    if (!rest) {
        err = EINVAL;
        return std::nullopt;
    }
    return f;
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

std::string no_descriptor_text(std::int32_t pid, int err) {
    return "no file descriptor is free to watch process " + std::to_string(pid) + ": " + std::strerror(err);
}

// The children of `parent`; `err` is set when /proc cannot be listed.
std::vector<std::int32_t> children_of(std::int32_t parent, int& err) {
    std::vector<std::int32_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) {
        err = errno;
        return out;
    }
    while (auto* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0) continue;
        int err = 0;
        if (auto f = read_stat(static_cast<std::int32_t>(pid), err); f && f->ppid == parent) {
            out.push_back(static_cast<std::int32_t>(pid));
        }
    }
    ::closedir(d);
    return out;
}

std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}
AccountWorkspaceLookup& lookup_slot() {
    static AccountWorkspaceLookup l;
    return l;
}

}  // namespace

PidFd::PidFd(PidFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
PidFd& PidFd::operator=(PidFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}
PidFd::~PidFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<ProcessIdentity, std::string> probe_process_identity(std::int64_t pid) {
    if (pid < 0 || pid > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected("failed to read process information for pid " + std::to_string(pid) +
                               ": invalid process ID");
    }
    int err = 0;
    auto f = read_stat(static_cast<std::int32_t>(pid), err);
    if (!f) {
        if (out_of_descriptors(err)) return std::unexpected(no_descriptor_text(static_cast<std::int32_t>(pid), err));
        return std::unexpected("failed to read process information for pid " + std::to_string(pid) + ": " +
                               std::strerror(err));
    }
    return ProcessIdentity{static_cast<std::int32_t>(pid), f->start_ticks};
}

std::expected<CapturedProcessTree, std::string> capture_process_tree(const ProcessIdentity& root) {
    CapturedProcessTree tree;
    std::set<std::int32_t> seen;
    std::vector<std::int32_t> pending{root.pid};
    while (!pending.empty()) {
        std::int32_t pid = pending.back();
        pending.pop_back();
        if (!seen.insert(pid).second) continue;
        int fd = pidfd_open_process(pid);
        if (fd < 0) {
            const int err = errno;
            if (out_of_descriptors(err)) return std::unexpected(no_descriptor_text(pid, err));
            if (pid == root.pid) {
                return std::unexpected("cannot validate live process root identity: " + std::string(std::strerror(err)));
            }
            continue;  // a descendant that ended meanwhile
        }
        auto pidfd = std::make_shared<PidFd>(fd);
        // The pidfd is only trusted once the identity behind the pid is
        // confirmed after it was opened.
        int err = 0;
        auto fields = read_stat(pid, err);
        if (!fields) {
            if (out_of_descriptors(err)) return std::unexpected(no_descriptor_text(pid, err));
            if (pid == root.pid) return std::unexpected("cannot validate live process root identity");
            continue;
        }
        const ProcessIdentity identity{pid, fields->start_ticks};
        if (pid == root.pid && !(identity == root)) {
            return std::unexpected(std::string("cannot validate live process root identity"));
        }
        tree.processes.push_back(CapturedProcess{identity, std::move(pidfd)});
        if (tree.processes.size() > max_host_process_descriptors) return std::unexpected(host_registry_descriptors_message());
        int list_err = 0;
        for (auto child : children_of(pid, list_err)) pending.push_back(child);
        if (out_of_descriptors(list_err)) return std::unexpected(no_descriptor_text(pid, list_err));
    }
    return tree;
}

bool terminate_process_tree(const CapturedProcessTree& tree) {
    bool ok = true;
    for (const auto& p : tree.processes) {
        if (!p.pidfd || p.pidfd->get() < 0) continue;
        if (pidfd_signal(p.pidfd->get(), SIGKILL) != 0 && errno != ESRCH) ok = false;
    }
    return ok;
}

HostProcessProbeResult probe_host_process(const ProcessIdentity& recorded) {
    if (recorded.pid < 2 || recorded.start_ticks == 0) return {HostProcessProbe::failed, "invalid process identity"};
    int err = 0;
    auto f = read_stat(recorded.pid, err);
    if (!f) {
        if (err == ENOENT || err == ESRCH) return {HostProcessProbe::gone, {}};
        return {HostProcessProbe::failed, std::strerror(err)};
    }
    if (f->start_ticks != recorded.start_ticks) return {HostProcessProbe::pid_reused, {}};
    if (f->state == 'Z' || f->state == 'X') return {HostProcessProbe::exited_unreaped, {}};
    return {HostProcessProbe::running, {}};
}

void set_account_workspace_lookup(AccountWorkspaceLookup lookup) {
    std::lock_guard lock(lookup_mutex());
    lookup_slot() = std::move(lookup);
}

std::expected<AccountWorkspaceIdentity, std::string> current_account_workspace() {
    AccountWorkspaceLookup lookup;
    {
        std::lock_guard lock(lookup_mutex());
        lookup = lookup_slot();
    }
    if (!lookup) return std::unexpected(std::string("Account workspace is not activated"));
    return lookup();
}

bool HostProcessRegistry::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void HostProcessRegistry::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

std::string host_registry_full_message() {
    return "host process registry is full: at most " + std::to_string(max_host_process_registrations) +
           " processes can be registered";
}

std::string host_registry_descriptors_message() {
    return "host process registry is full: registered processes may hold at most " +
           std::to_string(max_host_process_descriptors) + " process descriptors";
}

std::expected<void, std::string> HostProcessRegistry::has_room(std::string_view resource_id) const {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= max_host_process_registrations && !entries_.contains(resource_id)) {
        return std::unexpected(host_registry_full_message());
    }
    return {};
}

std::expected<void, std::string> HostProcessRegistry::insert(HostProcessEntry entry) {
    HostProcessEntry replaced;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string(host_registration_closed_message));
    auto key = entry.resource_id;
    auto it = entries_.find(key);
    const std::size_t held = descriptors_ - (it != entries_.end() ? it->second.tree.processes.size() : 0);
    if (it == entries_.end() && entries_.size() >= max_host_process_registrations) {
        return std::unexpected(host_registry_full_message());
    }
    if (held + entry.tree.processes.size() > max_host_process_descriptors) {
        return std::unexpected(host_registry_descriptors_message());
    }
    descriptors_ = held + entry.tree.processes.size();
    if (it != entries_.end()) {
        replaced = std::move(it->second);
        it->second = std::move(entry);
    } else {
        entries_.emplace(std::move(key), std::move(entry));
    }
    return {};
}

std::optional<HostProcessEntry> HostProcessRegistry::find(std::string_view resource_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(resource_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool HostProcessRegistry::remove_if_pid(std::string_view resource_id, std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(resource_id);
    if (it == entries_.end() || it->second.pid != pid) return false;
    descriptors_ -= std::min(descriptors_, it->second.tree.processes.size());
    entries_.erase(it);
    return true;
}

std::size_t HostProcessRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

HostProcessRegistry& host_process_registry() {
    static HostProcessRegistry r;
    return r;
}

}  // namespace dovrel::daemon
