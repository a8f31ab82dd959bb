#include "base/text.hpp"
#include "core/services/local_ipc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

namespace dovrel::services::local_ipc {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Milliseconds poll may wait before `deadline` (-1: no deadline), or nullopt
// once it has passed.
std::optional<int> poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    return static_cast<int>(std::min<std::int64_t>(left, 1'000'000));
}

enum class Wait { ready, timed_out, failed };

// Waits until `fd` has one of `events` (or an error/hang-up condition).
Wait wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        auto timeout = poll_timeout(deadline);
        if (!timeout) return Wait::timed_out;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, *timeout);
        if (r > 0) return Wait::ready;
        if (r == 0) continue;  // re-checks the deadline
        if (errno != EINTR) return Wait::failed;
    }
}

std::expected<sockaddr_un, std::error_code> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof(addr.sun_path)) {
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    std::memcpy(addr.sun_path, text.data(), text.size());
    return addr;
}

LocalIpcError ipc_error(LocalIpcErrorKind kind, std::string_view message, int error_number = 0) {
    return LocalIpcError{kind, std::string(message), error_number};
}

LocalIpcError system_ipc_error(int error_number) {
    return LocalIpcError{LocalIpcErrorKind::io, std::strerror(error_number), error_number};
}

LocalIpcError timed_out_error() { return ipc_error(LocalIpcErrorKind::timed_out, "local IPC deadline passed"); }

}  // namespace

// ------------------------------------------------------------ sockets

LocalIpcStream::LocalIpcStream(LocalIpcStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

LocalIpcStream& LocalIpcStream::operator=(LocalIpcStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

LocalIpcStream::~LocalIpcStream() { close(); }

void LocalIpcStream::close() {
    close_fd(fd_);
    pending_.clear();
}

std::expected<LocalIpcStream, std::error_code> LocalIpcStream::connect(const std::filesystem::path& path,
                                                                        Deadline deadline) {
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    LocalIpcStream stream(fd);
    // Connected without blocking (a full backlog must not hang the caller),
    // then handed out in blocking mode like an accepted stream.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
        switch (wait_for(fd, POLLOUT, deadline)) {
            case Wait::ready: break;
            case Wait::timed_out: return std::unexpected(std::make_error_code(std::errc::timed_out));
            case Wait::failed: return std::unexpected(last_error());
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(last_error());
        if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    return stream;
}

LocalIpcListener::LocalIpcListener(LocalIpcListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LocalIpcListener& LocalIpcListener::operator=(LocalIpcListener&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

LocalIpcListener::~LocalIpcListener() { close_fd(fd_); }

std::expected<LocalIpcListener, std::error_code> bind_local_ipc(const std::filesystem::path& socket_path) {
    auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    LocalIpcListener listener(fd, socket_path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
        return std::unexpected(last_error());
    }
    if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(last_error());
    return listener;
}

std::expected<LocalIpcStream, std::error_code> accept(const LocalIpcListener& listener, std::stop_token stop,
                                                      Deadline deadline) {
    // A stop request wakes the wait through an eventfd.
    int wake = -1;
    if (stop.stop_possible()) {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return std::unexpected(last_error());
    }
    struct WakeCloser {
        int& fd;
        ~WakeCloser() { close_fd(fd); }
    } wake_closer{wake};
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (wake >= 0) {
        on_stop.emplace(stop, std::function<void()>([wake] {
                            std::uint64_t one = 1;
                            [[maybe_unused]] auto r = ::write(wake, &one, sizeof one);
                        }));
    }
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return LocalIpcStream(fd);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
        auto timeout = poll_timeout(deadline);
        if (!timeout) return std::unexpected(std::make_error_code(std::errc::timed_out));
        std::array<pollfd, 2> fds{pollfd{listener.fd(), POLLIN, 0}, pollfd{wake, POLLIN, 0}};
        int r = ::poll(fds.data(), wake >= 0 ? 2 : 1, *timeout);
        if (r < 0 && errno != EINTR) return std::unexpected(last_error());
    }
}

// ------------------------------------------------------------ frames

std::expected<std::string, LocalIpcError> read_local_ipc_frame(LocalIpcStream& stream, std::size_t limit,
                                                               Deadline deadline) {
    std::string& pending = stream.read_ahead();
    // At most limit + 1 bytes belong to this frame: one more than allowed is
    // enough to know it is too long.
    const std::size_t take = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    std::size_t searched = 0;
    for (;;) {
        const std::size_t window = std::min(pending.size(), take);
        auto newline = std::string_view(pending).substr(0, window).find('\n', searched);
        if (newline != std::string_view::npos) {
            std::string frame = pending.substr(0, newline + 1);
            pending.erase(0, newline + 1);
            if (frame.size() > limit) return std::unexpected(ipc_error(LocalIpcErrorKind::invalid_data, frame_exceeds_limit));
            frame.pop_back();
            if (!frame.empty() && frame.back() == '\r') frame.pop_back();
            if (!text::is_valid_utf8(frame)) return std::unexpected(ipc_error(LocalIpcErrorKind::invalid_data, frame_not_utf8));
            return frame;
        }
        searched = window;
        if (window == take) {
            pending.erase(0, take);
            return std::unexpected(ipc_error(LocalIpcErrorKind::invalid_data, frame_exceeds_limit));
        }

        char buffer[frame_read_buffer_bytes];
        ssize_t got = ::recv(stream.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            pending.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            if (pending.empty()) return std::unexpected(ipc_error(LocalIpcErrorKind::unexpected_eof, frame_peer_closed));
            pending.clear();
            return std::unexpected(ipc_error(LocalIpcErrorKind::unexpected_eof, frame_not_terminated));
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_ipc_error(errno));
        switch (wait_for(stream.fd(), POLLIN, deadline)) {
            case Wait::ready: break;
            case Wait::timed_out: return std::unexpected(timed_out_error());
            case Wait::failed: return std::unexpected(system_ipc_error(errno));
        }
    }
}

std::expected<void, LocalIpcError> write_local_ipc_frame(LocalIpcStream& stream, std::string_view frame,
                                                         Deadline deadline) {
    while (!frame.empty()) {
        ssize_t put = ::send(stream.fd(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            frame.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put == 0) return std::unexpected(ipc_error(LocalIpcErrorKind::io, "failed to write whole buffer"));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_ipc_error(errno));
        switch (wait_for(stream.fd(), POLLOUT, deadline)) {
            case Wait::ready: break;
            case Wait::timed_out: return std::unexpected(timed_out_error());
            case Wait::failed: return std::unexpected(system_ipc_error(errno));
        }
    }
    return {};
}

// ------------------------------------------------------------ validation gateway

std::optional<GatewayResponse> decode_gateway_response(std::string_view frame) {
    auto value = json::read(frame, json::ReadOptions{.max_depth = 128, .duplicates = json::Duplicates::reject});
    if (!value) return std::nullopt;
    if (auto validation = record::from_json<GatewayValidationResponse>(*value)) {
        return GatewayResponse(std::move(*validation));
    }
    if (auto error = record::from_json<GatewayErrorResponse>(*value)) return GatewayResponse(std::move(*error));
    return std::nullopt;
}

std::expected<std::string, ValidationFailure> exchange_gateway_request(const std::filesystem::path& gateway_socket,
                                                                       std::string_view request_frame,
                                                                       const GatewayRequestIdentity& identity,
                                                                       Clock::time_point deadline) {
    auto fail = [](std::string_view code, std::string_view message, bool retryable) {
        return std::unexpected(ValidationFailure{std::string(code), std::string(message), std::nullopt, std::nullopt,
                                                 ValidationPhase::gateway, retryable});
    };
    auto timed_out = [&] {
        return fail(gateway_code::timed_out, "The Mermaid validation gateway did not answer before the deadline.", true);
    };

    auto stream = LocalIpcStream::connect(gateway_socket, deadline);
    if (!stream) {
        if (stream.error() == std::errc::timed_out) return timed_out();
        return fail(gateway_code::unavailable, "The Mermaid validation gateway is unavailable.", true);
    }
    if (auto sent = write_local_ipc_frame(*stream, request_frame, deadline); !sent) {
        if (sent.error().kind == LocalIpcErrorKind::timed_out) return timed_out();
        return fail(gateway_code::unavailable, "The Mermaid validation request could not be delivered.", true);
    }

    auto frame = read_local_ipc_frame(*stream, gateway_response_frame_limit, deadline);
    stream->close();
    if (!frame) {
        const auto& error = frame.error();
        if (error.kind == LocalIpcErrorKind::invalid_data &&
            error.message.find("exceeds the configured byte limit") != std::string::npos) {
            return fail(gateway_code::frame_too_large,
                        "The Mermaid validation gateway response exceeds the frame limit.", false);
        }
        if (error.kind == LocalIpcErrorKind::unexpected_eof) {
            return fail(gateway_code::eof, "The Mermaid validation gateway closed before a complete response.", true);
        }
        if (error.kind == LocalIpcErrorKind::timed_out) return timed_out();
        return fail(gateway_code::response_invalid,
                    "The Mermaid validation gateway returned an invalid response frame.", false);
    }

    auto response = decode_gateway_response(*frame);
    if (!response) {
        return fail(gateway_code::response_invalid, "The Mermaid validation gateway returned malformed JSON.", false);
    }

    if (const auto* validation = std::get_if<GatewayValidationResponse>(&*response)) {
        if (validation->requestId != identity.requestId || validation->sourceSha256 != identity.sourceSha256) {
            return fail(gateway_code::response_mismatch, "Mermaid gateway response identity did not match the request.",
                        false);
        }
        if (validation->protocolVersion != gateway_protocol_version) {
            return fail(gateway_code::protocol_mismatch,
                        "Mermaid worker protocol version does not match the application contract.", true);
        }
        if (validation->engineVersion != identity.engineVersion ||
            validation->policyVersion != identity.policyVersion) {
            return fail(gateway_code::version_mismatch,
                        "Mermaid worker engine or policy version does not match the application contract.", true);
        }
        if (validation->valid) return validation->diagramType;
        ValidationFailure rejected{std::string(gateway_code::parser_rejected),
                                   "Mermaid parser rejected the diagram source.",
                                   std::nullopt,
                                   std::nullopt,
                                   ValidationPhase::parser,
                                   false};
        if (validation->diagnostic) {
            rejected.message = validation->diagnostic->message;
            rejected.line = validation->diagnostic->line;
            rejected.column = validation->diagnostic->column;
        }
        return std::unexpected(std::move(rejected));
    }

    const auto& error = std::get<GatewayErrorResponse>(*response);
    if (error.requestId != identity.requestId && error.requestId != "unknown") {
        return fail(gateway_code::response_mismatch, "Mermaid gateway response request ID did not match the request.",
                    false);
    }
    return std::unexpected(ValidationFailure{error.error.code, error.error.message, std::nullopt, std::nullopt,
                                             ValidationPhase::gateway, error.error.retryable});
}

}  // namespace dovrel::services::local_ipc
