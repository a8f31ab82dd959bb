#pragma once
// The namespace lease: at most one daemon serves a namespace root. An
// exclusive advisory lock on `namespace.lock`, held for the daemon's life,
// and the discovery record `namespace.lease.json`, written by rename once the
// lock is won and removed again at exit.

#include "base/record.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

namespace fs = std::filesystem;

inline constexpr std::string_view namespace_lock_file = "namespace.lock";
inline constexpr std::string_view namespace_lease_file = "namespace.lease.json";
inline constexpr std::size_t max_lease_bytes = 16384;
inline constexpr std::uint32_t lease_schema_version = 1;
inline constexpr std::uint32_t daemon_protocol_version = 2;
inline constexpr std::chrono::milliseconds lease_handoff_timeout{2000};
inline constexpr std::chrono::milliseconds lease_poll_interval{50};

struct NamespaceLeaseMetadata {
    std::uint32_t schemaVersion = lease_schema_version;
    std::uint32_t daemonPid = 0;
    std::string daemonInstanceId;
    std::uint32_t ownerPid = 0;
    std::string ownerInstanceId;
    std::string ownerMode;
    std::string rpcEndpoint;
    std::uint32_t protocolVersion = daemon_protocol_version;
    std::optional<std::string> runtimeGenerationId;
    std::string binaryPath;
    std::string startedAt;
    friend bool operator==(const NamespaceLeaseMetadata&, const NamespaceLeaseMetadata&) = default;
};
DOVREL_RECORD(NamespaceLeaseMetadata,
              (schemaVersion, daemonPid, daemonInstanceId, ownerPid, ownerInstanceId, ownerMode, rpcEndpoint,
               protocolVersion, runtimeGenerationId, binaryPath, startedAt),
              .positional = true)

enum class NamespaceLeaseErrorKind : std::uint8_t { busy, io, corrupt };

struct NamespaceLeaseError {
    NamespaceLeaseErrorKind kind = NamespaceLeaseErrorKind::io;
    fs::path path;
    std::string message;  // the system error text (io) or the reason (corrupt)
    std::optional<NamespaceLeaseMetadata> holder;  // busy: the holder's record when it could be read

    // "daemon namespace is busy at <lock>", "namespace lease I/O error at <path>: <error>",
    // "corrupt namespace lease at <path>: <message>".
    std::string text() const;
};

// The guard of a held lease. Dropping it removes the record (when it still
// names this daemon), unlocks the lock file and closes it.
class NamespaceLease {
public:
    NamespaceLease() = default;
    NamespaceLease(fs::path root, std::string instance_id, int lock_fd);
    NamespaceLease(NamespaceLease&& other) noexcept;
    NamespaceLease& operator=(NamespaceLease&& other) noexcept;
    NamespaceLease(const NamespaceLease&) = delete;
    NamespaceLease& operator=(const NamespaceLease&) = delete;
    ~NamespaceLease();

    const fs::path& root() const { return root_; }
    const std::string& instance_id() const { return instance_id_; }
    bool held() const { return lock_fd_ >= 0; }

private:
    void release();
    fs::path root_;
    std::string instance_id_;
    int lock_fd_ = -1;
};

// The record's acquisition time: RFC 3339 in UTC with "+00:00" and as many
// fraction digits as needed (none, 3, 6 or 9).
std::string lease_timestamp(std::chrono::system_clock::time_point t);

std::expected<NamespaceLease, NamespaceLeaseError> acquire_namespace_lease(const fs::path& root,
                                                                           const NamespaceLeaseMetadata& record);

// The validated record; none when the root or the record does not exist.
std::expected<std::optional<NamespaceLeaseMetadata>, NamespaceLeaseError> read_namespace_lease(const fs::path& root);

// Removes the record if, and only if, it names `instance_id`; whether it did.
std::expected<bool, NamespaceLeaseError> release_namespace_lease(const fs::path& root, std::string_view instance_id);

std::expected<void, NamespaceLeaseError> validate_namespace_lease_metadata(const NamespaceLeaseMetadata& record,
                                                                           const fs::path& path);

// Removes "<rpc socket path>.owner.json", a file earlier daemons kept beside
// the RPC socket; logs what happened.
void remove_legacy_owner_metadata(std::string_view rpc_endpoint);

}  // namespace dovrel::daemon
