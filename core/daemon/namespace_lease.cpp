#include "base/fd.hpp"
#include "core/daemon/namespace_lease.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/daemon/endpoint.hpp"
#include "core/daemon/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace dovrel::daemon {
namespace {

using Error = NamespaceLeaseError;
using Kind = NamespaceLeaseErrorKind;

std::unexpected<Error> io_error(const fs::path& path, int err) {
    return std::unexpected(Error{Kind::io, path, std::strerror(err), std::nullopt});
}

std::unexpected<Error> corrupt(const fs::path& path, std::string message) {
    return std::unexpected(Error{Kind::corrupt, path, std::move(message), std::nullopt});
}

std::expected<void, Error> require_absolute_namespace_root(const fs::path& root) {
    if (!root.string().starts_with('/')) return corrupt(root, "namespace root must be absolute");
    return {};
}

// Looks at the root without following links: false when absent.
std::expected<bool, Error> inspect_root(const fs::path& root) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return io_error(root, errno);
    }
    if (S_ISLNK(st.st_mode)) return corrupt(root, "namespace root must not be a symlink");
    if (!S_ISDIR(st.st_mode)) return corrupt(root, "namespace root is not a directory");
    return true;
}

std::expected<void, Error> make_directories(const fs::path& dir) {
    std::string path;
    for (const auto& part : dir) {
        if (part == "/") {
            path = "/";
            continue;
        }
        if (!path.empty() && path.back() != '/') path += '/';
        path += part.string();
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return io_error(path, errno);
    }
    return {};
}

std::expected<void, Error> ensure_namespace_root(const fs::path& root) {
    auto exists = inspect_root(root);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
        if (auto r = make_directories(root); !r) return r;
    }
    if (auto again = inspect_root(root); !again) {
        return std::unexpected(again.error());
    } else if (!*again) {
        return io_error(root, ENOENT);
    }
    // Narrow the mode through a descriptor that cannot have followed a link
    // planted after the checks above.
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno == ELOOP) return corrupt(root, "namespace root must not be a symlink");
        if (errno == ENOTDIR) return corrupt(root, "namespace root is not a directory");
        return io_error(root, errno);
    }
    if (::fchmod(dir.get(), 0700) != 0) return io_error(root, errno);
    return {};
}

std::expected<bool, Error> check_namespace_file(const fs::path& path, std::string_view label) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return io_error(path, errno);
    }
    if (S_ISLNK(st.st_mode)) return corrupt(path, "namespace " + std::string(label) + " path must not be a symlink");
    if (!S_ISREG(st.st_mode)) return corrupt(path, "namespace " + std::string(label) + " path is not a regular file");
    return true;
}

std::expected<void, Error> sync_namespace_root(const fs::path& root) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return io_error(root, errno);
    if (::fsync(dir.get()) != 0) return io_error(root, errno);
    return {};
}

std::expected<void, Error> write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, Error> write_record(const fs::path& root, const NamespaceLeaseMetadata& record) {
    auto lease_path = root / std::string(namespace_lease_file);
    if (auto r = check_namespace_file(lease_path, "lease"); !r) return std::unexpected(r.error());
    std::string text = record::to_text(record);
    if (text.size() > max_lease_bytes) {
        return corrupt(root, "serialized lease exceeds " + std::to_string(max_lease_bytes) + " bytes");
    }
    std::string tmpl = (root / (std::string(namespace_lease_file) + ".tmp-XXXXXX")).string();
    Fd tmp(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (tmp.get() < 0) return io_error(tmpl, errno);
    auto fail = [&](Error e) {
        ::unlink(tmpl.c_str());
        return std::unexpected(std::move(e));
    };
    if (::fchmod(tmp.get(), 0600) != 0) return fail(io_error(tmpl, errno).error());
    if (auto r = write_all(tmp.get(), text, tmpl); !r) return fail(r.error());
    if (::fsync(tmp.get()) != 0) return fail(io_error(tmpl, errno).error());
    tmp.reset();
    if (auto r = check_namespace_file(lease_path, "lease"); !r) return fail(r.error());
    if (::rename(tmpl.c_str(), lease_path.c_str()) != 0) return fail(io_error(lease_path, errno).error());
    return sync_namespace_root(root);
}

bool blank(std::string_view s) { return is_blank(s); }

}  // namespace

std::string NamespaceLeaseError::text() const {
    switch (kind) {
        case Kind::busy: return "daemon namespace is busy at " + path.string();
        case Kind::io: return "namespace lease I/O error at " + path.string() + ": " + message;
        case Kind::corrupt: return "corrupt namespace lease at " + path.string() + ": " + message;
    }
    return message;
}

NamespaceLease::NamespaceLease(fs::path root, std::string instance_id, int lock_fd)
    : root_(std::move(root)), instance_id_(std::move(instance_id)), lock_fd_(lock_fd) {}

NamespaceLease::NamespaceLease(NamespaceLease&& o) noexcept
    : root_(std::move(o.root_)), instance_id_(std::move(o.instance_id_)), lock_fd_(std::exchange(o.lock_fd_, -1)) {}

NamespaceLease& NamespaceLease::operator=(NamespaceLease&& o) noexcept {
    if (this != &o) {
        release();
        root_ = std::move(o.root_);
        instance_id_ = std::move(o.instance_id_);
        lock_fd_ = std::exchange(o.lock_fd_, -1);
    }
    return *this;
}

NamespaceLease::~NamespaceLease() { release(); }

void NamespaceLease::release() {
    if (lock_fd_ < 0) return;
    if (auto r = release_namespace_lease(root_, instance_id_); !r) {
        log::warn("failed to release daemon namespace lease record", {{"error", json::value(r.error().text())}});
    }
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
}

std::string lease_timestamp(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
    if (ns < 0) ns += 1'000'000'000;
    auto precision = ns == 0                ? time::Precision::seconds
                     : ns % 1'000'000 == 0 ? time::Precision::millis
                     : ns % 1'000 == 0     ? time::Precision::micros
                                           : time::Precision::nanos;
    std::string s = time::rfc3339_utc(t, precision);
    if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
    return s;
}

std::expected<void, NamespaceLeaseError> validate_namespace_lease_metadata(const NamespaceLeaseMetadata& r,
                                                                           const fs::path& path) {
    if (r.schemaVersion != lease_schema_version) {
        return corrupt(path, "unsupported schema version " + std::to_string(r.schemaVersion));
    }
    if (blank(r.daemonInstanceId)) return corrupt(path, "daemonInstanceId must not be empty");
    if (blank(r.ownerInstanceId)) return corrupt(path, "ownerInstanceId must not be empty");
    if (r.runtimeGenerationId && blank(*r.runtimeGenerationId)) {
        return corrupt(path, "runtimeGenerationId must not be empty");
    }
    if (r.ownerMode != "desktop") return corrupt(path, "ownerMode must be desktop");
    return {};
}

std::expected<NamespaceLease, NamespaceLeaseError> acquire_namespace_lease(const fs::path& root,
                                                                           const NamespaceLeaseMetadata& record) {
    auto prepare = [&]() -> std::expected<void, Error> {
        if (auto r = require_absolute_namespace_root(root); !r) return r;
        if (auto r = validate_namespace_lease_metadata(record, root); !r) return r;
        return ensure_namespace_root(root);
    };
    if (auto r = prepare(); !r) return std::unexpected(r.error());

    auto lock_path = root / std::string(namespace_lock_file);
    if (auto r = check_namespace_file(lock_path, "lock"); !r) return std::unexpected(r.error());
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        if (errno == ELOOP) return corrupt(lock_path, "namespace lock path must not be a symlink");
        return io_error(lock_path, errno);
    }
    struct stat st{};
    if (::fstat(lock.get(), &st) != 0) return io_error(lock_path, errno);
    if (!S_ISREG(st.st_mode)) return corrupt(lock_path, "namespace lock path is not a regular file");
    if (::fchmod(lock.get(), 0600) != 0) return io_error(lock_path, errno);

    auto deadline = std::chrono::steady_clock::now() + lease_handoff_timeout;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return io_error(lock_path, errno);
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            std::optional<NamespaceLeaseMetadata> holder;
            if (auto current = read_namespace_lease(root); current && *current) holder = **current;
            return std::unexpected(Error{Kind::busy, lock_path, {}, std::move(holder)});
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(left, lease_poll_interval));
    }

    auto with_lock = [&]() -> std::expected<void, Error> {
        if (auto r = prepare(); !r) return r;
        return write_record(root, record);
    };
    if (auto r = with_lock(); !r) {
        ::flock(lock.get(), LOCK_UN);
        return std::unexpected(r.error());
    }
    return NamespaceLease(root, record.daemonInstanceId, lock.release());
}

std::expected<std::optional<NamespaceLeaseMetadata>, NamespaceLeaseError> read_namespace_lease(const fs::path& root) {
    if (auto r = require_absolute_namespace_root(root); !r) return std::unexpected(r.error());
    auto exists = inspect_root(root);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::optional<NamespaceLeaseMetadata>{};
    auto lease_path = root / std::string(namespace_lease_file);
    auto present = check_namespace_file(lease_path, "lease");
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<NamespaceLeaseMetadata>{};
    Fd fd(::open(lease_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return io_error(lease_path, errno);
    std::string text;
    text.resize(max_lease_bytes + 1);
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(lease_path, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (got > max_lease_bytes) return corrupt(lease_path, "lease exceeds " + std::to_string(max_lease_bytes) + " bytes");
    auto parsed = record::from_text<NamespaceLeaseMetadata>(text, json::ReadOptions{.duplicates = json::Duplicates::reject});
    if (!parsed) return corrupt(lease_path, parsed.error().message);
    if (auto r = validate_namespace_lease_metadata(*parsed, lease_path); !r) return std::unexpected(r.error());
    return std::optional<NamespaceLeaseMetadata>(std::move(*parsed));
}

std::expected<bool, NamespaceLeaseError> release_namespace_lease(const fs::path& root, std::string_view instance_id) {
    if (auto r = require_absolute_namespace_root(root); !r) return std::unexpected(r.error());
    if (blank(instance_id)) return false;
    auto still_ours = [&]() -> std::expected<bool, Error> {
        auto current = read_namespace_lease(root);
        if (!current) {
            if (current.error().kind == Kind::corrupt) return false;
            return std::unexpected(current.error());
        }
        return current->has_value() && (*current)->daemonInstanceId == instance_id;
    };
    for (int pass = 0; pass < 2; ++pass) {
        auto ours = still_ours();
        if (!ours || !*ours) return ours;
    }
    auto lease_path = root / std::string(namespace_lease_file);
    auto present = check_namespace_file(lease_path, "lease");
    if (!present || !*present) return present;
    if (::unlink(lease_path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return io_error(lease_path, errno);
    }
    if (auto r = sync_namespace_root(root); !r) return std::unexpected(r.error());
    return true;
}

void remove_legacy_owner_metadata(std::string_view rpc_endpoint) {
    auto socket = daemon_endpoint_socket_path(rpc_endpoint);
    if (!socket) return;
    std::string owner_path = socket->string() + ".owner.json";
    if (::unlink(owner_path.c_str()) == 0) {
        log::info("removed legacy daemon owner metadata", {{"owner_path", json::value(owner_path)}});
    } else if (errno != ENOENT) {
        log::warn("failed to remove legacy daemon owner metadata",
                  {{"owner_path", json::value(owner_path)}, {"error", std::strerror(errno)}});
    }
}

}  // namespace dovrel::daemon
