#pragma once
// Host processes the desktop asks the daemon to police. A registration keeps
// a pidfd for the process and each of its descendants, so a signal always
// reaches the process that was registered, never one that reused its pid.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon {

// A process as the kernel knows it: its pid and its start time (clock ticks
// since boot), which together never repeat.
struct ProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t start_ticks = 0;
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Reads the identity of a live (or exited but unreaped) process.
std::expected<ProcessIdentity, std::string> probe_process_identity(std::int64_t pid);

// An open pidfd of one process of a captured tree.
class PidFd {
public:
    PidFd() = default;
    explicit PidFd(int fd) : fd_(fd) {}
    PidFd(PidFd&& o) noexcept;
    PidFd& operator=(PidFd&& o) noexcept;
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    ~PidFd();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct CapturedProcess {
    ProcessIdentity identity;
    std::shared_ptr<PidFd> pidfd;
};

// The root process and the descendants it had when captured.
struct CapturedProcessTree {
    std::vector<CapturedProcess> processes;  // root first
};

std::expected<CapturedProcessTree, std::string> capture_process_tree(const ProcessIdentity& root);

// Kills what is left of the tree through its pidfds; processes already gone
// are fine. True when every signal was delivered or unnecessary.
bool terminate_process_tree(const CapturedProcessTree& tree);

enum class HostProcessProbe : std::uint8_t { running, exited_unreaped, gone, pid_reused, failed };
struct HostProcessProbeResult {
    HostProcessProbe outcome = HostProcessProbe::failed;
    std::string error;  // for `failed`
};
HostProcessProbeResult probe_host_process(const ProcessIdentity& recorded);

// Who a registration belongs to: the host itself, or an account workspace.
struct AccountWorkspaceIdentity {
    std::string account_id;
    std::string workspace_id;
    std::uint64_t generation = 0;
    friend bool operator==(const AccountWorkspaceIdentity&, const AccountWorkspaceIdentity&) = default;
};
using HostProcessOwnerScope = std::optional<AccountWorkspaceIdentity>;  // none: the host

// The active account workspace, or "Account workspace is not activated" /
// "Account workspace is closing". The account runtime installs its lookup;
// without one no account workspace is active.
using AccountWorkspaceLookup = std::function<std::expected<AccountWorkspaceIdentity, std::string>()>;
void set_account_workspace_lookup(AccountWorkspaceLookup lookup);
std::expected<AccountWorkspaceIdentity, std::string> current_account_workspace();

struct HostProcessEntry {
    std::string resource_id;
    std::string resource_kind;
    std::uint32_t pid = 0;
    ProcessIdentity identity;
    CapturedProcessTree tree;
    HostProcessOwnerScope owner_scope;
};

inline constexpr std::string_view host_registration_closed_message = "host process registration is closed during shutdown";

// Every registration holds a process descriptor for each process of its
// tree for as long as it stays registered, whoever registered it. The daemon
// keeps at most 128 registrations and 1,024 such descriptors in all.
inline constexpr std::size_t max_host_process_registrations = 128;
inline constexpr std::size_t max_host_process_descriptors = 1024;

// "host process registry is full: at most 128 processes can be registered"
std::string host_registry_full_message();
// "host process registry is full: registered processes may hold at most
// 1024 process descriptors"
std::string host_registry_descriptors_message();

// The process-wide registry; closed once shutdown begins.
class HostProcessRegistry {
public:
    bool closed() const;
    void close();
    // Fails when closed or full (an entry replacing one with the same
    // resource id takes its place); the text says which.
    std::expected<void, std::string> insert(HostProcessEntry entry);
    // Whether a new resource id could be registered now.
    std::expected<void, std::string> has_room(std::string_view resource_id) const;
    std::optional<HostProcessEntry> find(std::string_view resource_id) const;
    // Removes the entry when it still carries `pid`.
    bool remove_if_pid(std::string_view resource_id, std::uint32_t pid);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::size_t descriptors_ = 0;  // pidfds held by all entries
    std::map<std::string, HostProcessEntry, std::less<>> entries_;
};

HostProcessRegistry& host_process_registry();

}  // namespace dovrel::daemon
