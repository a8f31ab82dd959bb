#include "core/daemon/endpoint.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/daemon/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace dovrel::daemon {
namespace {

constexpr auto accept_backoff = std::chrono::milliseconds(50);
constexpr auto accept_recovery_quiet = std::chrono::seconds(5);

std::string os_error(int err) { return std::strerror(err); }

std::optional<TcpEndpoint> parse_socket_address(std::string_view s) {
    TcpEndpoint ep;
    std::string_view host;
    std::string_view port_text;
    bool v6 = false;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
        host = s.substr(1, close - 1);
        port_text = s.substr(close + 2);
        v6 = true;
    } else {
        auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = s.substr(0, colon);
        port_text = s.substr(colon + 1);
    }
    if (port_text.empty() || port_text.front() == '+' || port_text.front() == '-') return std::nullopt;
    std::uint16_t port = 0;
    auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size()) return std::nullopt;
    std::string host_str(host);
    char canonical[INET6_ADDRSTRLEN] = {};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ep.address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, host_str.c_str(), &a->sin6_addr) != 1) return std::nullopt;
        ::inet_ntop(AF_INET6, &a->sin6_addr, canonical, sizeof(canonical));
        ep.length = sizeof(sockaddr_in6);
        ep.text = "[" + std::string(canonical) + "]:" + std::to_string(port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ep.address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (::inet_pton(AF_INET, host_str.c_str(), &a->sin_addr) != 1) return std::nullopt;
        ::inet_ntop(AF_INET, &a->sin_addr, canonical, sizeof(canonical));
        ep.length = sizeof(sockaddr_in);
        ep.text = std::string(canonical) + ":" + std::to_string(port);
    }
    return ep;
}

std::string stage_name(EndpointLabel label, std::string_view stage) {
    if (label == EndpointLabel::rpc) return "socket_" + std::string(stage);
    return std::string(endpoint_label_name(label)) + "_socket_" + std::string(stage);
}

std::expected<BoundListener, std::string> bind_tcp(EndpointLabel label, const TcpEndpoint& ep, StartInstant start) {
    auto name = std::string(endpoint_label_name(label));
    if (!ep.loopback()) {
        return std::unexpected("daemon " + name + " TCP endpoint must bind to a loopback address: " + ep.text);
    }
    std::string endpoint = "tcp://" + ep.text;
    auto begin = std::chrono::steady_clock::now();
    record_socket_stage(label, "bind_start", start, {{"endpoint", endpoint}, {"label", name}});
    int fd = ::socket(ep.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    BoundListener listener(ListenerKind::tcp_stream, fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep.address), ep.length) != 0) return std::unexpected(os_error(errno));
    if (::listen(fd, 128) != 0) return std::unexpected(os_error(errno));
    record_socket_stage(label, "bind_complete", start,
                        {{"durationMs", elapsed_ms_since(begin)}, {"endpoint", endpoint}, {"label", name}});
    record_socket_stage(label, "ready", start, {{"endpoint", endpoint}, {"label", name}});
    return listener;
}

std::expected<BoundListener, std::string> bind_unix(EndpointLabel label, const fs::path& path, StartInstant start) {
    auto name = std::string(endpoint_label_name(label));
    const std::string p = path.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.size() >= sizeof(addr.sun_path)) return std::unexpected(os_error(ENAMETOOLONG));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

    struct stat st{};
    bool exists = ::lstat(p.c_str(), &st) == 0;
    auto cleanup_begin = std::chrono::steady_clock::now();
    record_socket_stage(label, "cleanup_start", start, {{"exists", exists}, {"label", name}, {"socketPath", p}});
    if (exists) {
        // Only a socket file can be stale; anything else at the path belongs
        // to someone else and is never removed.
        if (!S_ISSOCK(st.st_mode)) {
            return std::unexpected("daemon " + name + " endpoint path exists and is not a socket: " + p);
        }
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool stale = probe < 0;
        if (probe >= 0) {
            int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
            int err = errno;
            ::close(probe);
            if (rc == 0) return std::unexpected("Daemon namespace already occupied at " + p);
            if (err == ENOENT || err == ECONNREFUSED) {
                stale = true;
            } else {
                return std::unexpected("failed to probe daemon socket namespace at " + p + ": " + os_error(err));
            }
        }
        if (stale && ::unlink(p.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected("failed to remove stale daemon socket at " + p + ": " + os_error(errno));
        }
    }
    record_socket_stage(label, "cleanup_complete", start,
                        {{"durationMs", elapsed_ms_since(cleanup_begin)}, {"label", name}, {"socketPath", p}});
    auto bind_begin = std::chrono::steady_clock::now();
    record_socket_stage(label, "bind_start", start, {{"label", name}, {"socketPath", p}});
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    BoundListener listener(ListenerKind::unix_stream, fd);
    // The socket file is private from the moment it exists: bind under a
    // umask that leaves only the owner's read and write bits. Start-up is
    // single-threaded here, so the process-wide umask change is safe.
    mode_t previous = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int bind_err = errno;
    ::umask(previous);
    if (rc != 0) return std::unexpected(os_error(bind_err));
    auto unlink_bound = [&] { ::unlink(p.c_str()); };
    if (::listen(fd, -1) != 0) {
        int err = errno;
        unlink_bound();
        return std::unexpected(os_error(err));
    }
    record_socket_stage(label, "bind_complete", start,
                        {{"durationMs", elapsed_ms_since(bind_begin)}, {"label", name}, {"socketPath", p}});
    ::chmod(p.c_str(), 0600);
    if (::lstat(p.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
        int err = errno;
        unlink_bound();
        return std::unexpected("daemon " + name + " socket at " + p +
                               " could not be made private (mode 0600)" + (err ? ": " + os_error(err) : ""));
    }
    record_socket_stage(label, "ready", start, {{"label", name}, {"socketPath", p}});
    return listener;
}

bool resource_exhausted(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

struct StreamHandlers {
    std::mutex mutex;
    std::array<std::shared_ptr<const StreamConnectionHandler>, endpoint_count> handlers;
};

StreamHandlers& stream_handlers() {
    static StreamHandlers h;
    return h;
}

std::shared_ptr<const StreamConnectionHandler> stream_handler(EndpointLabel label) {
    auto& h = stream_handlers();
    std::lock_guard lock(h.mutex);
    return h.handlers[static_cast<std::size_t>(label)];
}

}  // namespace

bool TcpEndpoint::loopback() const {
    if (address.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
        return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    }
    return false;
}

std::string_view daemon_endpoint_error_text(DaemonEndpointError e) {
    switch (e) {
        case DaemonEndpointError::empty_unix_path: return "Unix socket path cannot be empty";
        case DaemonEndpointError::empty_pipe_name: return "named pipe name cannot be empty";
        case DaemonEndpointError::wrong_scheme: return "endpoint scheme must be unix://, tcp://, or pipe://";
        case DaemonEndpointError::tcp_not_literal: return "TCP endpoint must be a literal socket address";
    }
    return "";
}

std::expected<DaemonEndpoint, std::string> parse_daemon_endpoint(std::string_view value) {
    auto fail = [](DaemonEndpointError e) { return std::unexpected(std::string(daemon_endpoint_error_text(e))); };
    auto v = trim(value);
    if (v.empty()) return std::unexpected(std::string("daemon endpoint cannot be empty"));
    if (v.find("://") == std::string_view::npos) return UnixEndpoint{fs::path(std::string(v))};
    if (v.starts_with("unix://")) {
        auto rest = v.substr(7);
        if (rest.empty()) return fail(DaemonEndpointError::empty_unix_path);
        return UnixEndpoint{fs::path(std::string(rest))};
    }
    if (v.starts_with("tcp://")) {
        auto ep = parse_socket_address(v.substr(6));
        if (!ep) return fail(DaemonEndpointError::tcp_not_literal);
        return std::move(*ep);
    }
    if (v.starts_with("pipe://")) {
        auto name = trim(v.substr(7));
        if (name.empty()) return fail(DaemonEndpointError::empty_pipe_name);
        return PipeEndpoint{std::string(name)};
    }
    return fail(DaemonEndpointError::wrong_scheme);
}

std::optional<fs::path> daemon_endpoint_socket_path(std::string_view value) {
    auto ep = parse_daemon_endpoint(value);
    if (!ep) return std::nullopt;
    if (const auto* u = std::get_if<UnixEndpoint>(&*ep)) return u->path;
    return std::nullopt;
}

BoundListener::BoundListener(BoundListener&& o) noexcept : kind_(o.kind_), fd_(std::exchange(o.fd_, -1)) {}

BoundListener& BoundListener::operator=(BoundListener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        kind_ = o.kind_;
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

BoundListener::~BoundListener() {
    if (fd_ >= 0) ::close(fd_);
}

void record_socket_stage(EndpointLabel label, std::string_view stage, StartInstant start, json::object details) {
    record_startup_phase(stage_name(label, stage), start, std::move(details));
}

std::expected<BoundListener, std::string> bind_daemon_endpoint(EndpointLabel label, std::string_view value,
                                                               StartInstant start) {
    auto ep = parse_daemon_endpoint(value);
    if (!ep) return std::unexpected(ep.error());
    if (std::holds_alternative<PipeEndpoint>(*ep)) {
        return std::unexpected("daemon " + std::string(endpoint_label_name(label)) +
                               " named pipe endpoints are unsupported on this platform");
    }
    if (const auto* tcp = std::get_if<TcpEndpoint>(&*ep)) return bind_tcp(label, *tcp, start);
    return bind_unix(label, std::get<UnixEndpoint>(*ep).path, start);
}

BoundDaemonListeners::~BoundDaemonListeners() {
    remove_socket_files();
    for (auto& s : slots_) s = BoundListener();
}

void BoundDaemonListeners::put(EndpointLabel label, BoundListener listener) {
    slots_[static_cast<std::size_t>(label)] = std::move(listener);
}

std::expected<BoundListener, std::string> BoundDaemonListeners::take(EndpointLabel label) {
    auto& slot = slots_[static_cast<std::size_t>(label)];
    if (!slot.valid()) {
        std::string name = label == EndpointLabel::rpc ? "RPC" : std::string(endpoint_label_name(label));
        return std::unexpected(name + " listener was not bound");
    }
    return std::exchange(slot, BoundListener());
}

void BoundDaemonListeners::register_socket_cleanup_path(std::string_view value) {
    if (auto p = daemon_endpoint_socket_path(value)) cleanup_.push_back(std::move(*p));
}

void BoundDaemonListeners::remove_socket_files() { daemon::remove_socket_files(cleanup_); }

void remove_socket_files(const std::vector<fs::path>& paths) {
    for (const auto& p : paths) ::unlink(p.c_str());
}

namespace {

std::atomic<std::uint64_t> accept_failures{0};
std::atomic<std::uint64_t> accept_episodes{0};

std::optional<std::uint64_t> limit_value(rlim_t v) {
    if (v == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

AcceptFailureCounts accept_failure_counts() {
    return AcceptFailureCounts{accept_failures.load(std::memory_order_relaxed),
                               accept_episodes.load(std::memory_order_relaxed)};
}

DescriptorLimits descriptor_limits() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
    return DescriptorLimits{limit_value(rl.rlim_cur), limit_value(rl.rlim_max)};
}

std::expected<DescriptorLimits, std::string> raise_descriptor_soft_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::unexpected(os_error(errno));
    if (rl.rlim_cur != rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::unexpected(os_error(errno));
    }
    return descriptor_limits();
}

namespace {

// A run of failures, across every listener, ends only once accepts have
// gone on without one for a while: short of descriptors, accepts and
// failures alternate as connections come and go.
struct Shortage {
    std::atomic<bool> active{false};
    std::mutex mutex;
    std::uint64_t failed = 0;
    std::chrono::steady_clock::time_point last_failure{};
};

Shortage& shortage() {
    static Shortage s;
    return s;
}

}  // namespace

void note_accept_failure(int err) {
    accept_failures.fetch_add(1, std::memory_order_relaxed);
    auto& s = shortage();
    std::lock_guard lock(s.mutex);
    s.last_failure = std::chrono::steady_clock::now();
    if (s.failed++ > 0) return;
    s.active.store(true, std::memory_order_release);
    accept_episodes.fetch_add(1, std::memory_order_relaxed);
    auto limits = descriptor_limits();
    log::warn("daemon listener cannot accept connections",
              {{"error", json::value(os_error(err))},
               {"fd_soft_limit", limits.soft ? json::value(*limits.soft) : json::value(nullptr)}});
}

void note_accept_success() {
    auto& s = shortage();
    if (!s.active.load(std::memory_order_acquire)) return;
    std::lock_guard lock(s.mutex);
    if (s.failed == 0 || std::chrono::steady_clock::now() - s.last_failure < accept_recovery_quiet) return;
    log::info("daemon listener accepts connections again", {{"failed_accepts", s.failed}});
    s.failed = 0;
    s.active.store(false, std::memory_order_release);
}

void run_accept_loop(const BoundListener& listener, const std::function<void(AcceptedConnection)>& on_accept) {
    for (;;) {
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            note_accept_failure(err);
            // Out of descriptors or memory: give the process time to release
            // some instead of spinning on the same error.
            if (resource_exhausted(err)) std::this_thread::sleep_for(accept_backoff);
            continue;
        }
        note_accept_success();
        on_accept(AcceptedConnection{listener.kind(), fd});
    }
}

ConnectionIdCounter new_connection_id_counter() { return std::make_shared<std::atomic<std::uint64_t>>(1); }

void serve_rpc_listener(const BoundListener& listener, const ConnectionIdCounter& counter,
                        const RpcConnectionServe& serve) {
    run_accept_loop(listener, [&](AcceptedConnection conn) {
        std::uint64_t id = counter->fetch_add(1, std::memory_order_relaxed);
        auto t = thread::spawn("", [serve, id, conn](std::stop_token) { serve(id, conn); });
        if (!t) {
            log::warn("failed to start daemon connection thread",
                      {{"connection_id", id}, {"error", json::value(t.error().message())}});
            ::close(conn.fd);
            return;
        }
        t->detach();
    });
}

std::expected<void, std::string> spawn_daemon_listener_thread(EndpointLabel label, BoundListener listener,
                                                              ConnectionIdCounter counter, RpcConnectionServe serve) {
    std::string name = "daemon-" + std::string(endpoint_label_name(label)) + "-listener";
    auto shared = std::make_shared<BoundListener>(std::move(listener));
    auto t = thread::spawn(name, [shared, counter = std::move(counter), serve = std::move(serve)](std::stop_token) {
        serve_rpc_listener(*shared, counter, serve);
    });
    if (!t) {
        return std::unexpected("failed to spawn daemon " + std::string(endpoint_label_name(label)) +
                               " listener: " + t.error().message());
    }
    t->detach();
    return {};
}

void set_stream_connection_handler(EndpointLabel label, StreamConnectionHandler handler) {
    auto& h = stream_handlers();
    std::shared_ptr<const StreamConnectionHandler> next;
    if (handler) next = std::make_shared<const StreamConnectionHandler>(std::move(handler));
    std::lock_guard lock(h.mutex);
    h.handlers[static_cast<std::size_t>(label)] = std::move(next);
}

std::expected<void, std::string> spawn_stream_listener_thread(EndpointLabel label, BoundListener listener) {
    std::string label_name(endpoint_label_name(label));
    std::string name = "daemon-" + label_name + "-listener";
    auto shared = std::make_shared<BoundListener>(std::move(listener));
    auto t = thread::spawn(name, [shared, label, label_name](std::stop_token) {
        std::uint64_t next_id = 1;
        run_accept_loop(*shared, [&](AcceptedConnection conn) {
            std::uint64_t id = 0;
            if (label != EndpointLabel::chat_stream) {
                if (next_id == UINT64_MAX) {
                    log::error("terminal data connection ID space exhausted");
                    ::close(conn.fd);
                    return;
                }
                id = next_id++;
            }
            auto handler = stream_handler(label);
            if (!handler) {
                // Nothing serves this endpoint in this build yet.
                ::close(conn.fd);
                return;
            }
            std::string thread_name = label == EndpointLabel::terminal_data    ? "terminal-data-connection-" + std::to_string(id)
                                      : label == EndpointLabel::terminal_input ? "terminal-input-connection-" + std::to_string(id)
                                                                               : "chat-stream-connection";
            auto t = thread::spawn(thread_name, [handler, id, conn](std::stop_token) { (*handler)(id, conn); });
            if (!t) {
                log::warn("failed to spawn streaming connection thread",
                          {{"label", json::value(label_name)}, {"error", json::value(t.error().message())}});
                ::close(conn.fd);
                return;
            }
            t->detach();
        });
    });
    if (!t) return std::unexpected("failed to spawn daemon " + label_name + " listener: " + t.error().message());
    t->detach();
    return {};
}

}  // namespace dovrel::daemon
