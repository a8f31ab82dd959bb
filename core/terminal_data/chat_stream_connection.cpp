// One chat stream connection: the handshake within 5 s, then the writer
// thread and the control loop of the active connection.

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/terminal_data/chat_stream.hpp"
#include "core/terminal_data/input_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace dovrel::terminal_data::chat {

namespace {

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool set_timeout(int fd, int option, std::chrono::microseconds left) {
    if (left.count() < 0) left = std::chrono::microseconds(0);
    timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

void reject_handshake(int fd, ChatStreamServer& server, bool timed_out) {
    server.count_handshake(false, timed_out);
    json::object m;
    m["type"] = "error";
    m["code"] = json::text_value(chat_auth_failed);
    if (auto frame = encode_chat_stream_message(m)) (void)send_all(fd, *frame);
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

void serve_chat_stream_connection(int fd, std::shared_ptr<const std::string> expected_token,
                                  std::shared_ptr<ChatStreamServer> server) {
    using Clock = std::chrono::steady_clock;
    // The whole handshake has one deadline; each read waits only for what is left of it.
    const auto deadline = Clock::now() + chat_handshake_deadline;
    if (!set_timeout(fd, SO_SNDTIMEO, chat_handshake_deadline)) {
        ::close(fd);
        return;
    }
    ChatControlDecoder decoder;
    auto first = read_chat_stream_controls(fd, decoder, deadline);
    if (!first || !*first) {
        reject_handshake(fd, *server, !first && first.error().timed_out);
        ::close(fd);
        return;
    }
    std::vector<ChatStreamControl> controls = std::move(**first);
    const ChatStreamControl& hello = controls.front();
    const bool accepted = hello.type == "hello" && hello.protocol_version == chat_protocol_version &&
                          !hello.client_auth_token.empty() && hello.client_auth_token.size() <= max_chat_token_bytes &&
                          expected_token && !expected_token->empty() &&
                          input_token_equals(hello.client_auth_token, *expected_token);
    if (!accepted) {
        reject_handshake(fd, *server, false);
        ::close(fd);
        return;
    }
    server->count_handshake(true, false);
    json::object ack;
    ack["type"] = "helloAck";
    ack["protocolVersion"] = chat_protocol_version;
    ack["daemonInstanceId"] = json::text_value(server->daemon_instance_id());
    auto ack_frame = encode_chat_stream_message(ack);
    if (!ack_frame || !send_all(fd, *ack_frame)) {
        ::close(fd);
        return;
    }
    set_timeout(fd, SO_RCVTIMEO, std::chrono::microseconds(0));
    set_timeout(fd, SO_SNDTIMEO, std::chrono::microseconds(0));

    const int writer_fd = ::dup(fd);
    if (writer_fd < 0) {
        ::close(fd);
        return;
    }
    auto writer = std::make_shared<ChatConnectionWriter>();
    const std::uint64_t generation = server->next_connection_generation();
    auto thread = thread::spawn("chat-stream-writer", [writer, writer_fd, server, generation](std::stop_token) {
        while (auto frame = writer->next()) {
            if (!send_all(writer_fd, *frame)) {
                server->deactivate(generation);
                break;
            }
            writer->written(frame->size());
        }
        ::close(writer_fd);
    });
    if (!thread) {
        log::warn("failed to spawn chat stream writer", {{"error", json::text_value(thread.error().message())}});
        ::close(writer_fd);
        ::close(fd);
        return;
    }
    if (!server->activate(generation, writer)) {
        writer->close();
        thread->join();
        ::close(fd);
        return;
    }

    controls.erase(controls.begin());
    bool failed = false;
    for (;;) {
        for (const auto& c : controls) {
            if (auto r = server->handle_control(generation, c); !r) {
                log::debug("chat stream control failed", {{"type", json::text_value(c.type)}, {"error", json::text_value(r.error())}});
                server->count_failed_control();
                failed = true;
                break;
            }
        }
        if (failed) break;
        auto next = read_chat_stream_controls(fd, decoder);
        if (!next) {
            server->count_failed_control();
            break;
        }
        if (!*next) break;
        controls = std::move(**next);
    }
    server->deactivate(generation);
    writer->close();
    ::shutdown(fd, SHUT_RDWR);
    thread->join();
    ::close(fd);
}

}  // namespace dovrel::terminal_data::chat
