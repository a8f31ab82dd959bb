// Request lines, response records and the connection writer's queues.

#include "core/daemon/transport.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace dovrel::daemon::transport {
namespace {

using dovrel::testing::for_each_case;

TEST(Transport, ParsesRequestLinesLikeTheProtocolSays) {
    struct Case {
        std::string_view name;
        std::string line;
        std::string expected;  // "ok <method> <id>" or the error text
    };
    auto describe = [](std::string_view line) {
        auto r = parse_request_line(line);
        if (!r) return "error: " + r.error();
        return "ok " + std::string(r->method()) + " " + json::write(r->id_or_null());
    };
    for_each_case<Case>(
        {
            {"object", R"({"jsonrpc":"2.0","id":7,"method":"rpc.ping","extra":1})", "ok rpc.ping 7"},
            {"null id is no id", R"({"jsonrpc":"2.0","id":null,"method":"m"})", "ok m null"},
            {"array form", R"(["2.0","a","m",{}])", "ok m \"a\""},
            {"missing method", R"({"jsonrpc":"2.0","id":1})", "error: missing field `method` at line 1 column 24"},
            {"method not text", R"({"jsonrpc":"2.0","id":1,"method":5})",
             "error: invalid type: integer `5`, expected a string at line 1 column 35"},
            {"two objects", R"({"jsonrpc":"2.0","id":1,"method":"m"} {})", "error: trailing characters at line 1 column 39"},
            {"repeated key", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", "error: duplicate field `id`"},
            {"short array", R"(["2.0",1,"m"])",
             "error: invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 13"},
        },
        [&](const Case& c) {
            auto got = describe(c.line);
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
        });
    std::string deep(200, '[');
    EXPECT_NE(describe(deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(Transport, WritesResponsesWithFixedKeysAndSortedValues) {
    std::string out;
    json::object result{{"b", 1}, {"a", json::object{{"z", 1}, {"y", 2}}}};
    serialize_response(out, jsonrpc_result_response(5, result));
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":5,"result":{"a":{"y":2,"z":1},"b":1}})");
    out.clear();
    serialize_response(out, jsonrpc_error_response(nullptr, -32700, "Parse error: \"x\""));
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: \"x\""}})");
    out.clear();
    serialize_notification(out, "backend.event", json::object{{"k", "v"}});
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"backend.event","params":{"k":"v"}})");
    EXPECT_EQ(channel_kind_of("terminal:event:abc:def"), "terminal:event");
    EXPECT_EQ(channel_kind_of("git:status:repo"), "git:status");
    EXPECT_EQ(channel_kind_of("plain"), "plain");
}

// Writer threads are detached; give one that has closed its socket time to
// return before the test process tears down.
void let_writer_end() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// A connection whose peer does not read: once the socket buffer is full the
// writer is stuck in send for up to 2 s, and the queues fill behind it.
struct StuckConnection {
    int peer = -1;
    ConnectionWriter writer;
    StuckConnection() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        timeval tv{2, 0};
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        peer = fds[1];
        writer = *start_connection_writer(7, fds[0], ::dup(fds[0]));
        // One big response blocks the writer in send.
        queue_response(writer, jsonrpc_result_response(0, json::value(std::string(1 << 20, 'x'))));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~StuckConnection() {
        close_connection(writer);
        writer = ConnectionWriter();
        ::close(peer);
        let_writer_end();
    }
};

TEST(Transport, FullBestEffortQueueDropsTheNotificationButKeepsTheConnection) {
    StuckConnection c;
    auto text = std::make_shared<const std::string>(R"({"jsonrpc":"2.0","method":"backend.event","params":{}})");
    for (std::size_t i = 0; i < queue_capacity; ++i) {
        ASSERT_TRUE(queue_notification(c.writer, SerializedNotification{"backend.event", std::nullopt, text})) << i;
    }
    EXPECT_FALSE(queue_notification(c.writer, SerializedNotification{"backend.event", std::nullopt, text}));
    EXPECT_FALSE(c.writer.closed());
}

TEST(Transport, AWorkerNeverWaitsForAFullResponseQueue) {
    StuckConnection c;
    for (std::size_t i = 0; i < queue_capacity; ++i) ASSERT_TRUE(queue_response(c.writer, jsonrpc_result_response(1, 1)));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue_response(c.writer, jsonrpc_result_response(2, 2), QueueWait::never));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
    EXPECT_TRUE(c.writer.closed());
    EXPECT_EQ(c.writer.backpressure_count(), 1u);
    EXPECT_FALSE(queue_response(c.writer, jsonrpc_result_response(3, 3)));
    EXPECT_EQ(deliver(c.writer, SubscriptionNotification{"s", "{}", 2, false}), DeliveryOutcome::failed);
}

bool offer(const ConnectionWriter& w, const std::shared_ptr<const std::string>& text) {
    return queue_notification(w, SerializedNotification{"backend.event", std::nullopt, text});
}

TEST(Transport, AConnectionPastItsShareOfOutboundBytesIsClosedAndItsBytesGoBack) {
    const auto before = transport_counters();
    auto big = std::make_shared<const std::string>(std::size_t{1} << 20, 'x');
    std::size_t queued = 0;
    {
        StuckConnection c;
        while (offer(c.writer, big)) ++queued;
        EXPECT_TRUE(c.writer.closed());
        // The stuck 1 MiB answer and 14 notifications fit in 16 MiB.
        EXPECT_EQ(queued, 14u);
        EXPECT_EQ(transport_counters().slowClientDisconnects, before.slowClientDisconnects + 1);
        EXPECT_EQ(transport_counters().droppedNotifications, before.droppedNotifications);
    }
    EXPECT_EQ(transport_counters().outboundQueuedBytes, before.outboundQueuedBytes);
}

TEST(Transport, TheOutboundTotalIsBoundedAndKeepsRoomForClientsThatRead) {
    const auto before = transport_counters();
    auto big = std::make_shared<const std::string>(std::size_t{1} << 20, 'x');
    std::vector<std::unique_ptr<StuckConnection>> hogs;
    for (int i = 0; i < 16; ++i) {
        hogs.push_back(std::make_unique<StuckConnection>());
        while (offer(hogs.back()->writer, big)) {
        }
        EXPECT_TRUE(hogs.back()->writer.closed()) << i;
    }
    EXPECT_LE(transport_counters().outboundHighWaterBytes, outbound_total_limit_bytes);
    EXPECT_EQ(transport_counters().slowClientDisconnects, before.slowClientDisconnects + 16);

    // The hogs' writers are still stuck in send with their bytes; a client
    // that reads is answered all the same.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto reader = *start_connection_writer(8, fds[0], ::dup(fds[0]));
    ASSERT_TRUE(queue_response(reader, jsonrpc_result_response(1, json::object{{"pong", true}}), QueueWait::never));
    char buf[256];
    ssize_t n = ::read(fds[1], buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"pong\":true}}\n");
    reader = ConnectionWriter();
    ::close(fds[1]);
    hogs.clear();
    EXPECT_EQ(transport_counters().outboundQueuedBytes, before.outboundQueuedBytes);
}

TEST(Transport, WriterKeepsOrderAndFiresFlushMarkersAfterTheirBatch) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto writer = *start_connection_writer(1, fds[0], ::dup(fds[0]));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(queue_response(writer, jsonrpc_result_response(i, i)));
    ASSERT_TRUE(queue_reliable_notification(writer, "rpc.note", json::object{}));
    auto signal = std::make_shared<FlushSignal>();
    ASSERT_TRUE(queue_flush_marker(writer, signal));
    EXPECT_TRUE(signal->wait_for(std::chrono::seconds(2)));
    writer = ConnectionWriter();  // the last handle: the writer drains and closes
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[1], buf, sizeof(buf))) > 0) all.append(buf, static_cast<std::size_t>(n));
    ::close(fds[1]);
    let_writer_end();
    std::size_t pos = 0;
    for (int i = 0; i < 200; ++i) {
        std::string expected = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":)" + std::to_string(i) + "}\n";
        ASSERT_EQ(all.compare(pos, expected.size(), expected), 0) << i;
        pos += expected.size();
    }
    EXPECT_EQ(all.substr(pos), "{\"jsonrpc\":\"2.0\",\"method\":\"rpc.note\",\"params\":{}}\n");
}

}  // namespace
}  // namespace dovrel::daemon::transport
