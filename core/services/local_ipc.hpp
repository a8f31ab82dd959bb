#pragma once
// Local IPC: newline-framed JSON exchanges over Unix-domain stream sockets on
// this machine. Used for the sockets of the daemon's internal MCP servers
// (bind, then accept in each server's listener loop) and for the client side
// of the Mermaid validation gateway, a separate process that answers one
// request frame with one response frame.
//
// A frame is one JSON text followed by "\n"; "\r\n" is accepted on reading.
// Every wait takes an optional deadline so that nothing blocks forever.
//
//   auto listener = DOVREL_TRY(local_ipc::bind_local_ipc(path));
//   auto stream = DOVREL_TRY(local_ipc::accept(listener, stop));
//   auto frame = DOVREL_TRY(local_ipc::read_local_ipc_frame(stream, limit));
//   DOVREL_TRY(local_ipc::write_local_ipc_frame(stream, reply + "\n"));

#include "base/record.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace dovrel::services::local_ipc {

using Clock = std::chrono::steady_clock;
// No value: wait as long as it takes.
using Deadline = std::optional<Clock::time_point>;

// ------------------------------------------------------------ sockets

// A connected Unix stream socket with its read-ahead buffer (bytes received
// after the end of the last frame stay for the next one). Move-only; closes
// the socket when destroyed. Writes never raise SIGPIPE.
class LocalIpcStream {
public:
    LocalIpcStream() = default;
    explicit LocalIpcStream(int fd) : fd_(fd) {}
    LocalIpcStream(LocalIpcStream&& other) noexcept;
    LocalIpcStream& operator=(LocalIpcStream&& other) noexcept;
    LocalIpcStream(const LocalIpcStream&) = delete;
    LocalIpcStream& operator=(const LocalIpcStream&) = delete;
    ~LocalIpcStream();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

    // Connects to the socket at `path`.
    static std::expected<LocalIpcStream, std::error_code> connect(const std::filesystem::path& path,
                                                                   Deadline deadline = {});

    // Bytes received but not yet returned as part of a frame.
    std::string& read_ahead() { return pending_; }

private:
    int fd_ = -1;
    std::string pending_;
};

// A listening Unix stream socket: non-blocking, close-on-exec, with the
// system's maximum backlog. Closing it does not remove the socket file.
class LocalIpcListener {
public:
    LocalIpcListener() = default;
    LocalIpcListener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    LocalIpcListener(LocalIpcListener&& other) noexcept;
    LocalIpcListener& operator=(LocalIpcListener&& other) noexcept;
    LocalIpcListener(const LocalIpcListener&) = delete;
    LocalIpcListener& operator=(const LocalIpcListener&) = delete;
    ~LocalIpcListener();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Binds and listens at `socket_path`. An existing file at the path is not
// removed: binding then fails (address in use).
std::expected<LocalIpcListener, std::error_code> bind_local_ipc(const std::filesystem::path& socket_path);

// Waits for the next connection. Fails with `std::errc::operation_canceled`
// once `stop` is requested and with `std::errc::timed_out` at the deadline.
// The accepted stream is close-on-exec; the peer address is not used.
std::expected<LocalIpcStream, std::error_code> accept(const LocalIpcListener& listener, std::stop_token stop = {},
                                                      Deadline deadline = {});

// ------------------------------------------------------------ frames

enum class LocalIpcErrorKind {
    unexpected_eof,  // the peer closed before a whole frame
    invalid_data,    // too long, or not UTF-8
    timed_out,       // the deadline passed
    io,              // the system refused (error_number says why)
};

struct LocalIpcError {
    LocalIpcErrorKind kind = LocalIpcErrorKind::io;
    std::string message;
    int error_number = 0;

    friend bool operator==(const LocalIpcError&, const LocalIpcError&) = default;
};

inline constexpr std::string_view frame_peer_closed = "local IPC peer closed before sending a frame";
inline constexpr std::string_view frame_exceeds_limit = "local IPC frame exceeds the configured byte limit";
inline constexpr std::string_view frame_not_terminated = "local IPC frame is not newline terminated";
inline constexpr std::string_view frame_not_utf8 = "local IPC frame is not valid UTF-8";

// Bytes asked of the socket per read.
inline constexpr std::size_t frame_read_buffer_bytes = 8'192;

// Reads one frame of at most `limit` bytes counting its "\n" (never more
// than limit + 1 bytes are consumed) and returns it without the "\n" and
// without one "\r" before it.
std::expected<std::string, LocalIpcError> read_local_ipc_frame(LocalIpcStream& stream, std::size_t limit,
                                                               Deadline deadline = {});

// Writes `frame` (the caller's bytes, terminating "\n" included) in full.
// A write that makes no progress fails.
std::expected<void, LocalIpcError> write_local_ipc_frame(LocalIpcStream& stream, std::string_view frame,
                                                         Deadline deadline = {});

// ------------------------------------------------------------ validation gateway

// The largest gateway response frame, "\n" included.
inline constexpr std::size_t gateway_response_frame_limit = 524'288;
inline constexpr std::uint32_t gateway_protocol_version = 1;

struct GatewayDiagnostic {
    std::string message;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
};
DOVREL_RECORD(GatewayDiagnostic, (message, line, column))

struct GatewayValidationResponse {
    std::string requestId;
    std::uint32_t protocolVersion = 0;
    std::string engineVersion;
    std::uint32_t policyVersion = 0;
    std::string sourceSha256;
    bool valid = false;
    std::string diagramType;
    std::optional<GatewayDiagnostic> diagnostic;
};
DOVREL_RECORD(GatewayValidationResponse,
              (requestId, protocolVersion, engineVersion, policyVersion, sourceSha256, valid, diagramType, diagnostic))

struct GatewayError {
    std::string code;
    std::string message;
    bool retryable = false;
};
DOVREL_RECORD(GatewayError, (code, message, retryable))

struct GatewayErrorResponse {
    std::string requestId;
    GatewayError error;
};
DOVREL_RECORD(GatewayErrorResponse, (requestId, error))

using GatewayResponse = std::variant<GatewayValidationResponse, GatewayErrorResponse>;

// A validation response when the frame has exactly that shape, otherwise an
// error response; nullopt when it is neither (or not JSON at all).
std::optional<GatewayResponse> decode_gateway_response(std::string_view frame);

enum class ValidationPhase { gateway, parser };
DOVREL_TEXT_ENUM(ValidationPhase, "gateway", "parser")

struct ValidationFailure {
    std::string code;
    std::string message;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
    ValidationPhase phase = ValidationPhase::gateway;
    bool retryable = false;

    friend bool operator==(const ValidationFailure&, const ValidationFailure&) = default;
};

// What the caller sent, to check the answer against.
struct GatewayRequestIdentity {
    std::string requestId;
    std::string sourceSha256;
    std::string engineVersion;
    std::uint32_t policyVersion = 0;
};

namespace gateway_code {
inline constexpr std::string_view unavailable = "mermaid_gateway_unavailable";
inline constexpr std::string_view frame_too_large = "mermaid_gateway_frame_too_large";
inline constexpr std::string_view eof = "mermaid_gateway_eof";
inline constexpr std::string_view response_invalid = "mermaid_gateway_response_invalid";
inline constexpr std::string_view response_mismatch = "mermaid_gateway_response_mismatch";
inline constexpr std::string_view protocol_mismatch = "mermaid_worker_protocol_mismatch";
inline constexpr std::string_view version_mismatch = "mermaid_worker_version_mismatch";
inline constexpr std::string_view parser_rejected = "mermaid_parser_rejected";
// The caller's deadline passed before the exchange finished.
inline constexpr std::string_view timed_out = "mermaid_gateway_timeout";
}  // namespace gateway_code

// One exchange with the gateway at `gateway_socket`: connect, write the
// caller's request frame, read one response frame (at most
// `gateway_response_frame_limit` bytes) and check it against `identity`.
// Yields the diagram type of a valid diagram, or the failure. The
// connection is dropped after the exchange in every case; the whole
// exchange ends by `deadline`.
std::expected<std::string, ValidationFailure> exchange_gateway_request(const std::filesystem::path& gateway_socket,
                                                                       std::string_view request_frame,
                                                                       const GatewayRequestIdentity& identity,
                                                                       Clock::time_point deadline);

}  // namespace dovrel::services::local_ipc
