#include "tests/support/temp_dir.hpp"
#include "core/services/local_ipc.hpp"

#include "base/thread.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace dovrel::services::local_ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Socket paths are limited to 107 bytes: keep the directory short.
struct TempDir : ::dovrel::testing::TempDir {
    TempDir() : ::dovrel::testing::TempDir("dovrel-sock", "/tmp") {}
};

// Two connected ends; `peer` is written raw by the test.
struct Pair {
    LocalIpcStream stream;
    int peer = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            stream = LocalIpcStream(fds[0]);
            peer = fds[1];
        }
    }
    ~Pair() { close_peer(); }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_peer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }
};

Deadline soon() { return Clock::now() + 5s; }

TEST(LocalIpcFrames, ReadsFramesAndReportsEveryMalformedEnding) {
    struct Case {
        std::string_view name;
        std::string sent;
        bool close_after;
        std::size_t limit;
        std::optional<std::string> frame;
        LocalIpcErrorKind kind = LocalIpcErrorKind::io;
        std::string_view message = {};
    };
    dovrel::testing::for_each_case<Case>(
        {
            {"plain", "{\"a\":1}\n", false, 64, "{\"a\":1}"},
            {"carriage return removed once", "{}\r\r\n", false, 64, "{}\r"},
            {"exactly the limit with its newline", std::string(15, 'x') + "\n", false, 16, std::string(15, 'x')},
            {"one byte over", std::string(16, 'x') + "\n", false, 16, std::nullopt, LocalIpcErrorKind::invalid_data,
             frame_exceeds_limit},
            {"over the limit without newline", std::string(40, 'x'), false, 16, std::nullopt,
             LocalIpcErrorKind::invalid_data, frame_exceeds_limit},
            {"peer closed at once", "", true, 16, std::nullopt, LocalIpcErrorKind::unexpected_eof, frame_peer_closed},
            {"peer closed mid-frame", "{\"a\"", true, 16, std::nullopt, LocalIpcErrorKind::unexpected_eof,
             frame_not_terminated},
            {"not UTF-8", "\"\xff\"\n", false, 16, std::nullopt, LocalIpcErrorKind::invalid_data, frame_not_utf8},
        },
        [](const Case& c) {
            Pair pair;
            pair.send(c.sent);
            if (c.close_after) pair.close_peer();
            auto got = read_local_ipc_frame(pair.stream, c.limit, soon());
            if (c.frame) {
                ASSERT_TRUE(got.has_value()) << got.error().message;
                EXPECT_EQ(*got, *c.frame);
            } else {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().kind, c.kind);
                EXPECT_EQ(got.error().message, c.message);
            }
        });
}

TEST(LocalIpcFrames, BytesAfterAFrameWaitForTheNextRead) {
    Pair pair;
    pair.send("{\"n\":1}\n{\"n\":2}\r\n{\"n\"");
    EXPECT_EQ(read_local_ipc_frame(pair.stream, 64, soon()).value_or(""), "{\"n\":1}");
    EXPECT_EQ(read_local_ipc_frame(pair.stream, 64, soon()).value_or(""), "{\"n\":2}");
    pair.send(":3}\n");
    EXPECT_EQ(read_local_ipc_frame(pair.stream, 64, soon()).value_or(""), "{\"n\":3}");

    auto late = read_local_ipc_frame(pair.stream, 64, Clock::now() + 50ms);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, LocalIpcErrorKind::timed_out);

    ASSERT_TRUE(write_local_ipc_frame(pair.stream, "{\"ok\":true}\n", soon()).has_value());
    char buffer[32] = {};
    EXPECT_EQ(::recv(pair.peer, buffer, sizeof buffer, 0), 12);
    EXPECT_EQ(std::string(buffer), "{\"ok\":true}\n");

    // Writing to a closed peer is an error value, not SIGPIPE.
    pair.close_peer();
    auto broken = write_local_ipc_frame(pair.stream, "{}\n", soon());
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().error_number, EPIPE);
}

TEST(LocalIpcSockets, BindAcceptAndStop) {
    TempDir tmp;
    const fs::path path = tmp.path() / "mcp.sock";
    auto listener = bind_local_ipc(path);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_TRUE(::fcntl(listener->fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC);

    auto client = LocalIpcStream::connect(path, soon());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    auto served = accept(*listener, {}, soon());
    ASSERT_TRUE(served.has_value()) << served.error().message();
    EXPECT_TRUE(::fcntl(served->fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(write_local_ipc_frame(*client, "{\"hello\":1}\n").has_value());
    EXPECT_EQ(read_local_ipc_frame(*served, 64, soon()).value_or(""), "{\"hello\":1}");

    auto timed = accept(*listener, {}, Clock::now() + 50ms);
    ASSERT_FALSE(timed.has_value());
    EXPECT_EQ(timed.error(), std::errc::timed_out);

    std::stop_source stop;
    auto stopper = thread::spawn("ipc-test-stop", [&](std::stop_token) {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    auto stopped = accept(*listener, stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), std::errc::operation_canceled);

    // An existing file at the path is left alone and binding fails.
    const fs::path taken = tmp.path() / "taken.sock";
    std::ofstream(taken) << "keep";
    auto refused = bind_local_ipc(taken);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::errc::address_in_use);
    std::ifstream in(taken);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
}

// ------------------------------------------------------------ validation gateway

const GatewayRequestIdentity identity{"req-1", "abc123", "11.4.0", 3};
const std::string request_frame =
    R"({"requestId":"req-1","sourceSha256":"abc123","engineVersion":"11.4.0","policyVersion":3,"source":"graph TD"})"
    "\n";

std::string validation(std::string_view overrides_tail = {}, bool valid = true, std::string_view request_id = "req-1",
                       std::uint32_t protocol = 1) {
    std::string out = R"({"requestId":")" + std::string(request_id) + R"(","protocolVersion":)" +
                      std::to_string(protocol) +
                      R"(,"engineVersion":"11.4.0","policyVersion":3,"sourceSha256":"abc123","valid":)" +
                      (valid ? "true" : "false") + R"(,"diagramType":"flowchart")";
    out += overrides_tail;
    out += "}";
    return out;
}

// A gateway that answers one connection with the given bytes (or closes
// without answering when `answer` is empty and `hang` is false).
class FakeGateway {
public:
    FakeGateway(const fs::path& path, std::string answer, bool hang = false) {
        auto bound = bind_local_ipc(path);
        EXPECT_TRUE(bound.has_value());
        if (!bound) return;
        listener_ = std::move(*bound);
        auto started = thread::spawn("fake-gateway", [this, answer = std::move(answer), hang](std::stop_token stop) {
            auto conn = accept(listener_, stop, Clock::now() + 10s);
            if (!conn) return;
            auto frame = read_local_ipc_frame(*conn, 1 << 20, Clock::now() + 10s);
            {
                std::lock_guard lock(mutex_);
                received_ = frame.value_or("<no frame>");
            }
            if (hang) {
                while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
                return;
            }
            if (!answer.empty()) (void)write_local_ipc_frame(*conn, answer, Clock::now() + 10s);
        });
        if (started) thread_ = std::move(*started);
    }
    ~FakeGateway() { thread_.join(); }
    std::string received() {
        thread_.join();
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    LocalIpcListener listener_;
    thread::Thread thread_;
    std::mutex mutex_;
    std::string received_;
};

TEST(ValidationGateway, EveryResponseMapsToItsOutcome) {
    struct Case {
        std::string_view name;
        std::string answer;
        std::optional<std::string> diagram;
        ValidationFailure failure = {};
    };
    auto gateway_failure = [](std::string_view code, std::string_view message, bool retryable) {
        return ValidationFailure{std::string(code), std::string(message), std::nullopt, std::nullopt,
                                 ValidationPhase::gateway, retryable};
    };
    const std::size_t limit = gateway_response_frame_limit;
    const std::string at_limit = validation() + std::string(limit - 1 - validation().size(), ' ') + "\n";
    const std::string over_limit = validation() + std::string(limit - validation().size(), ' ') + "\n";
    ASSERT_EQ(at_limit.size(), limit);
    ASSERT_EQ(over_limit.size(), limit + 1);

    dovrel::testing::for_each_case<Case>(
        {
            {"valid diagram", validation() + "\n", "flowchart"},
            {"carriage return before newline", validation() + "\r\n", "flowchart"},
            {"response of exactly the limit", at_limit, "flowchart"},
            {"response one byte over", over_limit, std::nullopt,
             gateway_failure(gateway_code::frame_too_large,
                             "The Mermaid validation gateway response exceeds the frame limit.", false)},
            {"no final newline", validation(), std::nullopt,
             gateway_failure(gateway_code::eof, "The Mermaid validation gateway closed before a complete response.",
                             true)},
            {"not UTF-8", "\"\xff\"\n", std::nullopt,
             gateway_failure(gateway_code::response_invalid,
                             "The Mermaid validation gateway returned an invalid response frame.", false)},
            {"not JSON", "nope\n", std::nullopt,
             gateway_failure(gateway_code::response_invalid, "The Mermaid validation gateway returned malformed JSON.",
                             false)},
            {"extra key makes neither shape", validation(R"(,"extra":1)") + "\n", std::nullopt,
             gateway_failure(gateway_code::response_invalid, "The Mermaid validation gateway returned malformed JSON.",
                             false)},
            {"other request id", validation({}, true, "req-2") + "\n", std::nullopt,
             gateway_failure(gateway_code::response_mismatch,
                             "Mermaid gateway response identity did not match the request.", false)},
            {"protocol version 2", validation({}, true, "req-1", 2) + "\n", std::nullopt,
             gateway_failure(gateway_code::protocol_mismatch,
                             "Mermaid worker protocol version does not match the application contract.", true)},
            {"other policy version",
             R"({"requestId":"req-1","protocolVersion":1,"engineVersion":"11.4.0","policyVersion":4,)"
             R"("sourceSha256":"abc123","valid":true,"diagramType":"flowchart"})"
             "\n",
             std::nullopt,
             gateway_failure(gateway_code::version_mismatch,
                             "Mermaid worker engine or policy version does not match the application contract.", true)},
            {"parser rejection with diagnostic",
             validation(R"(,"diagnostic":{"message":"Parse error on line 2","line":2,"column":5})", false) + "\n",
             std::nullopt,
             ValidationFailure{std::string(gateway_code::parser_rejected), "Parse error on line 2", 2, 5,
                               ValidationPhase::parser, false}},
            {"parser rejection without diagnostic", validation({}, false) + "\n", std::nullopt,
             ValidationFailure{std::string(gateway_code::parser_rejected), "Mermaid parser rejected the diagram source.",
                               std::nullopt, std::nullopt, ValidationPhase::parser, false}},
            {"gateway error for this request",
             R"({"requestId":"req-1","error":{"code":"mermaid_worker_busy","message":"Busy.","retryable":true}})"
             "\n",
             std::nullopt, gateway_failure("mermaid_worker_busy", "Busy.", true)},
            {"gateway error for an unknown request",
             R"({"requestId":"unknown","error":{"code":"mermaid_request_invalid","message":"Bad.","retryable":false}})"
             "\n",
             std::nullopt, gateway_failure("mermaid_request_invalid", "Bad.", false)},
            {"gateway error for another request",
             R"({"requestId":"req-9","error":{"code":"x","message":"y","retryable":false}})"
             "\n",
             std::nullopt,
             gateway_failure(gateway_code::response_mismatch,
                             "Mermaid gateway response request ID did not match the request.", false)},
        },
        [&](const Case& c) {
            TempDir tmp;
            const fs::path path = tmp.path() / "gateway.sock";
            FakeGateway gateway(path, c.answer);
            auto result = exchange_gateway_request(path, request_frame, identity, Clock::now() + 10s);
            EXPECT_EQ(gateway.received(), request_frame.substr(0, request_frame.size() - 1));
            if (c.diagram) {
                ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
                EXPECT_EQ(*result, *c.diagram);
            } else {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), c.failure);
            }
        });
}

TEST(ValidationGateway, UnreachableSilentOrRefusingGateways) {
    TempDir tmp;
    auto unavailable = exchange_gateway_request(tmp.path() / "none.sock", request_frame, identity, Clock::now() + 5s);
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error().code, gateway_code::unavailable);
    EXPECT_EQ(unavailable.error().message, "The Mermaid validation gateway is unavailable.");
    EXPECT_TRUE(unavailable.error().retryable);

    {
        // The gateway takes the request and never answers: the caller's
        // deadline ends the exchange.
        const fs::path path = tmp.path() / "silent.sock";
        FakeGateway gateway(path, "", true);
        auto start = Clock::now();
        auto silent = exchange_gateway_request(path, request_frame, identity, Clock::now() + 200ms);
        ASSERT_FALSE(silent.has_value());
        EXPECT_EQ(silent.error().code, gateway_code::timed_out);
        EXPECT_TRUE(silent.error().retryable);
        EXPECT_LT(Clock::now() - start, 5s);
    }
    {
        // The gateway hangs up without reading a request far larger than the
        // socket buffer: the request is not delivered.
        const fs::path path = tmp.path() / "refusing.sock";
        auto listener = bind_local_ipc(path);
        ASSERT_TRUE(listener.has_value());
        auto closer = thread::spawn("refusing-gateway", [&](std::stop_token stop) {
            auto conn = accept(*listener, stop, Clock::now() + 10s);
        });
        std::string huge(8 << 20, 'x');
        huge += "\n";
        auto undelivered = exchange_gateway_request(path, huge, identity, Clock::now() + 10s);
        ASSERT_FALSE(undelivered.has_value());
        EXPECT_EQ(undelivered.error().code, gateway_code::unavailable);
        EXPECT_EQ(undelivered.error().message, "The Mermaid validation request could not be delivered.");
    }
}

}  // namespace
}  // namespace dovrel::services::local_ipc
