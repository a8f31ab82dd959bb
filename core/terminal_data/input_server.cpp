#include "core/terminal_data/input_server.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/terminal_data/input_frame.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace dovrel::terminal_data {

bool input_token_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {

void close_connection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

void serve_terminal_input_connection(TerminalInputConnection c) {
    const int fd = c.fd;
    std::string buffer;
    buffer.reserve(input_receive_chunk_bytes);

    // Handshake: the whole `Hello` within the deadline; a peer that does not
    // read our answer cannot hold the thread either.
    const auto deadline = std::chrono::steady_clock::now() + input_handshake_deadline;
    timeval send_limit{static_cast<time_t>(input_handshake_deadline.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    auto hello = read_terminal_input_frame(fd, buffer, deadline);
    if (hello && !*hello) {
        ::close(fd);
        return;
    }
    const bool accepted = hello && (*hello)->frame_type == TerminalInputFrameType::Hello &&
                          text::is_valid_utf8((*hello)->payload) && c.expected_token && !c.expected_token->empty() &&
                          input_token_equals((*hello)->payload, *c.expected_token);
    if (!accepted) {
        const bool timed_out = !hello && (hello.error().error_number == EAGAIN || hello.error().error_number == ETIMEDOUT);
        log::debug("terminal input connection refused",
                   {{"connection_id", c.connection_id}, {"timed_out", timed_out}});
        (void)write_terminal_input_error(fd, {}, 0, input_error_auth_failed, false);
        close_connection(fd);
        return;
    }
    auto ok = encode_terminal_input_frame(TerminalInputFrameType::HelloAccepted, 0, {}, 0, {});
    if (!ok || ::send(fd, ok->data(), ok->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ok->size())) {
        close_connection(fd);
        return;
    }
    timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);

    const std::string route_id = std::string(input_route_prefix_socket) + std::to_string(c.connection_id);
    auto route = c.service->register_input_route(route_id, input_socket_route_capacity);
    if (!route) {
        (void)write_terminal_input_error(fd, {}, 0, input_error_capacity, true);
        close_connection(fd);
        return;
    }

    for (;;) {
        auto frame = read_terminal_input_frame(fd, buffer);
        if (frame && !*frame) break;
        if (!frame || (*frame)->frame_type != TerminalInputFrameType::Input) {
            (void)write_terminal_input_error(fd, {}, 0, input_error_invalid_frame, false);
            break;
        }
        TerminalInputFrame& f = **frame;
        TerminalInputRequest request{route_id, std::move(f.session_id), std::move(f.payload), f.sequence,
                                     (f.flags & 1) != 0};
        if (auto back = c.service->submit_terminal_input(*c.gate, std::move(request))) {
            if (!write_terminal_input_result(fd, *back)) break;
        }
        bool failed = false;
        while (auto queued = (*route)->try_pop()) {
            if (!write_terminal_input_result(fd, *queued)) {
                failed = true;
                break;
            }
        }
        if (failed) break;
    }
    c.service->unregister_input_route(route_id);
    close_connection(fd);
}

}  // namespace dovrel::terminal_data
