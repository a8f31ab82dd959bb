#pragma once
// The connection transport of the RPC, events and terminal events endpoints:
// newline-delimited JSON-RPC 2.0. Each connection has a reader thread (the
// one the listener started) that parses and dispatches requests, and a
// writer thread that owns all writing to the socket. Everything that answers
// or notifies the connection puts a message on one of its queues through a
// `ConnectionWriter` handle; the writer drains the queues in batches.

#include "base/json.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/endpoint.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dovrel::daemon {
class RouterState;
class RequestDispatcher;
}  // namespace dovrel::daemon

namespace dovrel::daemon::transport {

inline constexpr std::size_t max_request_line_bytes = 64u << 20;  // 64 MiB
inline constexpr std::size_t queue_capacity = 4096;
inline constexpr std::size_t batch_messages = 64;
inline constexpr std::size_t batch_bytes = 262144;

// Outbound memory, in bytes of serialised messages waiting on a connection's
// queues (the batch being written included). One connection may hold up to
// 16 MiB, all connections together 256 MiB. The last 32 MiB of the total are
// kept for connections that hold less than 256 KiB, so that clients which
// read are still answered while others stop reading. A message alone on an
// empty connection is always admitted while the total has room (or is
// empty), so a large answer still reaches a reading client.
inline constexpr std::size_t outbound_connection_limit_bytes = 16u << 20;
inline constexpr std::size_t outbound_total_limit_bytes = 256u << 20;
inline constexpr std::size_t outbound_reserve_bytes = 32u << 20;
inline constexpr std::size_t outbound_reserve_floor_bytes = 256u << 10;
// What one queued message costs beside its text.
inline constexpr std::size_t outbound_message_overhead_bytes = 64;

// Request bytes held across reads, waiting for their newline: at most
// `max_request_line_bytes` on one connection and 256 MiB on all together.
inline constexpr std::size_t pending_input_total_limit_bytes = 256u << 20;

inline constexpr int parse_error_code = -32700;
inline constexpr std::string_view parse_error_prefix = "Parse error: ";

// Accessors of a parsed request object.
namespace request {
std::string_view jsonrpc(const json::value& request);
std::string_view method(const json::value& request);
const json::value* id(const json::value& request);  // null when absent or null
json::value id_or_null(const json::value& request);
const json::value* params(const json::value& request);  // null when absent or null
json::value* params(json::value& request);
}  // namespace request

// One parsed request line. The whole request object is kept as parsed (the
// array form is turned into an object), so that it can travel on to a
// handler without copies.
class JsonRpcRequest {
public:
    JsonRpcRequest() = default;
    explicit JsonRpcRequest(json::value object) : value_(std::move(object)) {}

    std::string_view jsonrpc() const;
    std::string_view method() const;
    // The id; null when the request had none (or a null one).
    const json::value* id() const;
    json::value id_or_null() const;
    const json::value* params() const;
    json::value* params();
    const json::value& value() const { return value_; }
    json::value take_value() && { return std::move(value_); }

private:
    json::value value_;
};

// Parses one trimmed line: a JSON object with a text `jsonrpc` and a text
// `method` (optional `id` and `params`, other members ignored, a repeated
// member an error), or the array [jsonrpc, id, method, params]. The error is
// the parser's message.
std::expected<JsonRpcRequest, std::string> parse_request_line(std::string_view line);

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<json::value> data;
};

// A JSON-RPC response: `jsonrpc` "2.0", `id`, and `result` or `error`.
struct JsonRpcResponse {
    json::value id;
    std::variant<json::value, JsonRpcError> body;
    // Set by a handler that answers later through the connection's writer
    // (`queue_response`); the lane worker then queues nothing.
    bool deferred = false;
    bool has_error() const { return std::holds_alternative<JsonRpcError>(body); }
    const JsonRpcError* error() const { return std::get_if<JsonRpcError>(&body); }
    const json::value* result() const { return std::get_if<json::value>(&body); }
};

JsonRpcResponse jsonrpc_error_response(json::value id, std::int32_t code, std::string message);
JsonRpcResponse jsonrpc_result_response(json::value id, json::value result);

// Appends the response as compact JSON (keys `jsonrpc`, `id`, `result` or
// `error`; members of built values in ascending key order).
void serialize_response(std::string& out, const JsonRpcResponse& response);
// {"jsonrpc":"2.0","method":...,"params":...}
void serialize_notification(std::string& out, std::string_view method, const json::value& params);

// --- messages on the queues

struct Notification {
    std::string method;
    json::value params;
};

struct SerializedNotification {
    std::string method;
    std::optional<std::string> channel_kind;
    std::shared_ptr<const std::string> text;  // the finished JSON text, shared by every subscriber
};

// Fires once the batch holding its marker has been written (or the writer ends).
class FlushSignal {
public:
    void fire();
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool fired_ = false;
};

struct FlushMarker {
    std::shared_ptr<FlushSignal> signal;
};

using OutboundMessage = std::variant<JsonRpcResponse, Notification, SerializedNotification, FlushMarker>;

// A task conversation frame for a subscription.
struct SubscriptionNotification {
    std::string subscription_id;
    std::string json;
    std::uint64_t charge_bytes = 0;
    bool ends_subscription = false;
};
enum class DeliveryOutcome : std::uint8_t { delivered, failed };

struct WriterShared;

// The handle every producer holds; cheap to copy, every copy shares the
// connection's queues. The writer thread ends once every copy is gone and
// the queues are drained.
class ConnectionWriter {
public:
    ConnectionWriter() = default;
    std::uint64_t connection_id() const;
    bool closed() const;
    bool reliable_stalled() const;
    std::uint64_t backpressure_count() const;
    explicit operator bool() const { return sender_ != nullptr; }

    // The shared state, for the queue operations below.
    WriterShared& shared() const;

private:
    friend struct WriterAccess;
    struct Sender;
    std::shared_ptr<Sender> sender_;
};

// How long a producer may wait for room in the response queue: the
// connection's own reader waits up to 2 s; a domain worker never waits, so a
// client that stops reading cannot hold a worker that others need; the
// connection is closed instead.
enum class QueueWait : std::uint8_t { patient, never };

bool queue_response(const ConnectionWriter& writer, JsonRpcResponse response, QueueWait wait = QueueWait::patient);
bool queue_reliable_notification(const ConnectionWriter& writer, std::string method, json::value params);
// The same for a notification already serialised (shared by its subscribers).
bool queue_reliable_notification(const ConnectionWriter& writer, SerializedNotification notification);
bool queue_notification(const ConnectionWriter& writer, SerializedNotification notification);
// Puts a flush marker on the notification queue and wakes the writer.
bool queue_flush_marker(const ConnectionWriter& writer, std::shared_ptr<FlushSignal> signal);
DeliveryOutcome deliver(const ConnectionWriter& writer, SubscriptionNotification notification);
// Idempotent: sets the closed flag and shuts the socket down.
void close_connection(const ConnectionWriter& writer);

// Creates the queues of a connection and starts its writer thread
// ("daemon-conn-writer-<id>"), which writes to `fd` and closes it when it
// ends. `holder_fd` (may be -1) is the descriptor `close_connection` shuts
// down. Error: the thread could not start (the descriptors are closed).
std::expected<ConnectionWriter, std::string> start_connection_writer(std::uint64_t connection_id, int fd,
                                                                     int holder_fd);

// Waits until every open connection has written what was queued for it
// (after a short grace for answers still being produced), at most
// `timeout`. True when all were drained. Used by the shutdown so that the
// last answers reach their clients.
bool drain_connections(std::chrono::milliseconds grace, std::chrono::milliseconds timeout);

// --- the connection loop

using ControlHandler = std::function<std::optional<JsonRpcResponse>(const DaemonState&, const JsonRpcRequest&)>;
using FastPathHandler = std::function<std::optional<JsonRpcResponse>(const DaemonState&, std::uint64_t,
                                                                     const ConnectionWriter&, const JsonRpcRequest&)>;
using ConnectionClosed = std::function<void(const DaemonState&, std::uint64_t)>;

// The listener's five operations.
struct RpcConnectionHandlers {
    std::function<bool(std::string_view)> is_control_method;
    ControlHandler handle_control_request;
    FastPathHandler handle_fast_path;
    std::shared_ptr<RequestDispatcher> dispatcher;  // carried for the lane workers, not called here
    ConnectionClosed connection_closed;
};

struct RpcConnectionContext {
    std::uint64_t connection_id = 0;
    ListenerKind kind = ListenerKind::unix_stream;
    int fd = -1;
    DaemonState state;
    std::shared_ptr<RouterState> router;
    RpcConnectionHandlers handlers;
};

// Serves one connection until it ends; owns `context.fd`.
void serve_rpc_connection(RpcConnectionContext context);

// --- bounds in use

struct TransportCounters {
    std::uint64_t outboundQueuedBytes = 0;
    std::uint64_t outboundHighWaterBytes = 0;
    std::uint64_t outboundConnectionLimitBytes = outbound_connection_limit_bytes;
    std::uint64_t outboundTotalLimitBytes = outbound_total_limit_bytes;
    // Connections closed because they did not take what was sent to them:
    // past their share of outbound bytes, a queue stalled, or a write that
    // timed out.
    std::uint64_t slowClientDisconnects = 0;
    // Best-effort notifications dropped on a connection that stayed open.
    std::uint64_t droppedNotifications = 0;
    std::uint64_t pendingInputBytes = 0;
    std::uint64_t pendingInputLimitBytes = pending_input_total_limit_bytes;
    // Connections refused because the pending input of all of them was full.
    std::uint64_t pendingInputRejections = 0;
};
TransportCounters transport_counters();

// --- diagnostics

// Whether DOVREL_DAEMON_RPC_DIAGNOSTICS is exactly "1" or "true" (read once).
bool rpc_diagnostics_enabled();
// The channel kind of a channel name: "terminal:event" for "terminal:event:…",
// else its first two ":"-separated parts, else the whole name.
std::string channel_kind_of(std::string_view channel);
// A transport event with the request's summary fields (`connId`, `id`,
// `method`, `domain`, `command`, `channelKind`) plus `fields`; built and
// recorded only when the diagnostics are on.
void record_request_event(std::string_view event, std::uint64_t connection_id, const JsonRpcRequest& request,
                          json::object fields = {});
void record_transport_event(std::string_view event, json::object fields);

}  // namespace dovrel::daemon::transport
