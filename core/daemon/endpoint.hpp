#pragma once
// The daemon's six local endpoints: parsing an endpoint value, binding it
// (a stale socket left by a dead daemon is removed, a live one is never
// displaced, TCP only on loopback), the bound set that cleans up after a
// failed start, and the accept loops.

#include "core/daemon/command_line.hpp"
#include "core/daemon/diagnostics.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::daemon {

namespace fs = std::filesystem;

struct UnixEndpoint {
    fs::path path;
    friend bool operator==(const UnixEndpoint&, const UnixEndpoint&) = default;
};
struct TcpEndpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;  // "127.0.0.1:4000", "[::1]:4000"
    bool loopback() const;
    friend bool operator==(const TcpEndpoint& a, const TcpEndpoint& b) { return a.text == b.text; }
};
struct PipeEndpoint {
    std::string name;
    friend bool operator==(const PipeEndpoint&, const PipeEndpoint&) = default;
};
using DaemonEndpoint = std::variant<UnixEndpoint, TcpEndpoint, PipeEndpoint>;

enum class DaemonEndpointError : std::uint8_t { empty_unix_path, empty_pipe_name, wrong_scheme, tcp_not_literal };
std::string_view daemon_endpoint_error_text(DaemonEndpointError e);

// "daemon endpoint cannot be empty" or one of the four syntax errors.
std::expected<DaemonEndpoint, std::string> parse_daemon_endpoint(std::string_view value);

// The Unix socket path of a value that parses as a Unix endpoint.
std::optional<fs::path> daemon_endpoint_socket_path(std::string_view value);

enum class ListenerKind : std::uint8_t { unix_stream, tcp_stream };

// A listening socket; closes it when dropped.
class BoundListener {
public:
    BoundListener() = default;
    BoundListener(ListenerKind kind, int fd) : kind_(kind), fd_(fd) {}
    BoundListener(BoundListener&& o) noexcept;
    BoundListener& operator=(BoundListener&& o) noexcept;
    BoundListener(const BoundListener&) = delete;
    BoundListener& operator=(const BoundListener&) = delete;
    ~BoundListener();

    ListenerKind kind() const { return kind_; }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    ListenerKind kind_ = ListenerKind::unix_stream;
    int fd_ = -1;
};

// Records the socket stage marker: "socket_<stage>" for the RPC endpoint,
// "<label>_socket_<stage>" for the others.
void record_socket_stage(EndpointLabel label, std::string_view stage, StartInstant start, json::object details);

std::expected<BoundListener, std::string> bind_daemon_endpoint(EndpointLabel label, std::string_view value,
                                                               StartInstant start);

// The six listeners while the daemon starts, and the Unix socket files to
// remove. Dropping the set removes those files and closes the listeners
// still in their slots.
class BoundDaemonListeners {
public:
    BoundDaemonListeners() = default;
    BoundDaemonListeners(const BoundDaemonListeners&) = delete;
    BoundDaemonListeners& operator=(const BoundDaemonListeners&) = delete;
    ~BoundDaemonListeners();

    void put(EndpointLabel label, BoundListener listener);
    // "RPC listener was not bound", "events listener was not bound", ...
    std::expected<BoundListener, std::string> take(EndpointLabel label);
    // Adds the value's Unix socket path (if any) to the removal list.
    void register_socket_cleanup_path(std::string_view value);
    const std::vector<fs::path>& socket_cleanup_paths() const { return cleanup_; }
    // Removes the listed socket files now (errors ignored).
    void remove_socket_files();

private:
    std::array<BoundListener, endpoint_count> slots_;
    std::vector<fs::path> cleanup_;
};

// Removes each file, ignoring errors.
void remove_socket_files(const std::vector<fs::path>& paths);

// An accepted connection.
struct AcceptedConnection {
    ListenerKind kind = ListenerKind::unix_stream;
    int fd = -1;
};

// Accepts connections for the life of the process and hands each to
// `on_accept` on the accepting thread. Resource errors (out of descriptors
// or memory) back off for 50 ms before the next try; other errors retry at once.
// A run of failures is logged once when it begins (with the error) and once
// when accepts have succeeded for 5 s without a failure (with how many
// failed).
[[noreturn]] void run_accept_loop(const BoundListener& listener, const std::function<void(AcceptedConnection)>& on_accept);

struct AcceptFailureCounts {
    std::uint64_t failures = 0;  // failed accepts, every listener
    std::uint64_t episodes = 0;  // runs of failures, each logged once
};
AcceptFailureCounts accept_failure_counts();
// What the accept loops (and a connection that cannot get the descriptors
// it needs to be served) report.
void note_accept_failure(int err);
void note_accept_success();

// The open-descriptor limits of the process; none: unlimited.
struct DescriptorLimits {
    std::optional<std::uint64_t> soft;
    std::optional<std::uint64_t> hard;
};
DescriptorLimits descriptor_limits();
// Raises the soft limit to the hard limit (idempotent). The limits after
// the attempt, or the system's error text.
std::expected<DescriptorLimits, std::string> raise_descriptor_soft_limit();

// Shared counter of the RPC-kind listeners: 1, 2, 3, ... across all three.
using ConnectionIdCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
ConnectionIdCounter new_connection_id_counter();

// Serves an RPC-kind listener: each accepted connection gets the next id and
// its own detached thread running `serve` (which owns the descriptor).
using RpcConnectionServe = std::function<void(std::uint64_t connection_id, AcceptedConnection connection)>;
[[noreturn]] void serve_rpc_listener(const BoundListener& listener, const ConnectionIdCounter& counter,
                                     const RpcConnectionServe& serve);

// Starts "daemon-<label>-listener" running `serve_rpc_listener`; the
// listener moves into the thread. Error: "failed to spawn daemon <label>
// listener: <os error>".
std::expected<void, std::string> spawn_daemon_listener_thread(EndpointLabel label, BoundListener listener,
                                                              ConnectionIdCounter counter, RpcConnectionServe serve);

// The streaming endpoints (terminal data, chat stream, terminal input): the
// handler that serves one connection. The streaming data plane installs its
// handlers; until then a connection is closed at once.
using StreamConnectionHandler = std::function<void(std::uint64_t connection_id, AcceptedConnection connection)>;
void set_stream_connection_handler(EndpointLabel label, StreamConnectionHandler handler);

// Starts the listener thread of a streaming endpoint ("daemon-terminal-data-listener",
// "daemon-chat-stream-listener", "daemon-terminal-input-listener"). Error text:
// "failed to spawn daemon <label> listener: <os error>".
std::expected<void, std::string> spawn_stream_listener_thread(EndpointLabel label, BoundListener listener);

}  // namespace dovrel::daemon
