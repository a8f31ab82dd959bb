// Endpoint values, binding and the socket stage markers.

#include "tests/support/temp_dir.hpp"
#include "core/daemon/endpoint.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace dovrel::daemon {
namespace {

using testing::for_each_case;

// Socket paths are limited to 107 bytes: keep the directory short.
struct TempDir : ::dovrel::testing::TempDir {
    TempDir() : ::dovrel::testing::TempDir("dovrel-sock", "/tmp") {}
};

std::string describe(const std::expected<DaemonEndpoint, std::string>& ep) {
    if (!ep) return "error: " + ep.error();
    if (const auto* u = std::get_if<UnixEndpoint>(&*ep)) return "unix " + u->path.string();
    if (const auto* t = std::get_if<TcpEndpoint>(&*ep)) return "tcp " + t->text;
    return "pipe " + std::get<PipeEndpoint>(*ep).name;
}

TEST(Endpoint, ParsesTheThreeKindsAndNamesEachSyntaxError) {
    struct Case {
        std::string_view name;
        std::string value;
        std::string expected;
    };
    for_each_case<Case>(
        {
            {"bare path trimmed", "  /tmp/d.sock  ", "unix /tmp/d.sock"},
            {"unix scheme", "unix:///tmp/x.sock", "unix /tmp/x.sock"},
            {"empty unix", "unix://", "error: Unix socket path cannot be empty"},
            {"pipe blank", "pipe://   ", "error: named pipe name cannot be empty"},
            {"pipe", "pipe:// p1 ", "pipe p1"},
            {"other scheme", "http://x", "error: endpoint scheme must be unix://, tcp://, or pipe://"},
            {"path with scheme marker", "/tmp/a://b", "error: endpoint scheme must be unix://, tcp://, or pipe://"},
            {"tcp v4", "tcp://127.0.0.1:4000", "tcp 127.0.0.1:4000"},
            {"tcp v6", "tcp://[::1]:4000", "tcp [::1]:4000"},
            {"tcp host name", "tcp://localhost:4000", "error: TCP endpoint must be a literal socket address"},
            {"tcp without port", "tcp://127.0.0.1", "error: TCP endpoint must be a literal socket address"},
            {"empty", "   ", "error: daemon endpoint cannot be empty"},
        },
        [](const Case& c) { EXPECT_EQ(describe(parse_daemon_endpoint(c.value)), c.expected); });
}

TEST(Endpoint, RefusesNonLoopbackTcpAndNamedPipes) {
    auto start = std::chrono::steady_clock::now();
    auto r = bind_daemon_endpoint(EndpointLabel::events, "tcp://0.0.0.0:4000", start);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "daemon events TCP endpoint must bind to a loopback address: 0.0.0.0:4000");
    auto v6 = bind_daemon_endpoint(EndpointLabel::rpc, "tcp://[::2]:4000", start);
    EXPECT_EQ(v6.error(), "daemon rpc TCP endpoint must bind to a loopback address: [::2]:4000");
    auto pipe = bind_daemon_endpoint(EndpointLabel::chat_stream, "pipe://x", start);
    EXPECT_EQ(pipe.error(), "daemon chat-stream named pipe endpoints are unsupported on this platform");
    auto any_loopback = bind_daemon_endpoint(EndpointLabel::rpc, "tcp://127.8.9.10:0", start);
    EXPECT_TRUE(any_loopback.has_value()) << any_loopback.error();
}

bool listening(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, p.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

TEST(Endpoint, BindsPrivatelyReplacesStaleSocketsAndNeverDisplacesOthers) {
    TempDir dir;
    auto start = std::chrono::steady_clock::now();
    auto path = dir.path() / "rpc.sock";
    ::umask(0022);
    {
        auto first = bind_daemon_endpoint(EndpointLabel::rpc, path.string(), start);
        ASSERT_TRUE(first.has_value()) << first.error();
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(listening(path));
        // A live listener is never displaced.
        auto second = bind_daemon_endpoint(EndpointLabel::rpc, path.string(), start);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), "Daemon namespace already occupied at " + path.string());
        EXPECT_TRUE(listening(path));
    }
    // The first listener is closed, its file left behind: stale.
    ASSERT_TRUE(fs::exists(path));
    auto again = bind_daemon_endpoint(EndpointLabel::rpc, path.string(), start);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(listening(path));

    // Something that is not a socket is never removed.
    auto file = dir.path() / "plain";
    std::ofstream(file) << "keep";
    auto not_socket = bind_daemon_endpoint(EndpointLabel::terminal_data, file.string(), start);
    ASSERT_FALSE(not_socket.has_value());
    EXPECT_EQ(not_socket.error(), "daemon terminal-data endpoint path exists and is not a socket: " + file.string());
    EXPECT_TRUE(fs::exists(file));
    auto link = dir.path() / "link";
    fs::create_symlink(path, link);
    EXPECT_FALSE(bind_daemon_endpoint(EndpointLabel::events, link.string(), start).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(Endpoint, BoundSetRemovesItsSocketFilesAndNamesEmptySlots) {
    TempDir dir;
    auto start = std::chrono::steady_clock::now();
    auto a = dir.path() / "a.sock";
    auto b = dir.path() / "b.sock";
    {
        BoundDaemonListeners bound;
        bound.put(EndpointLabel::rpc, *bind_daemon_endpoint(EndpointLabel::rpc, a.string(), start));
        bound.register_socket_cleanup_path(a.string());
        bound.put(EndpointLabel::events, *bind_daemon_endpoint(EndpointLabel::events, "unix://" + b.string(), start));
        bound.register_socket_cleanup_path("unix://" + b.string());
        bound.register_socket_cleanup_path("tcp://127.0.0.1:1");
        EXPECT_EQ(bound.socket_cleanup_paths().size(), 2u);
        EXPECT_TRUE(bound.take(EndpointLabel::rpc).has_value());
        EXPECT_EQ(bound.take(EndpointLabel::rpc).error(), "RPC listener was not bound");
        EXPECT_EQ(bound.take(EndpointLabel::terminal_input).error(), "terminal-input listener was not bound");
    }
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
}

TEST(Endpoint, StageMarkersArePrefixedByLabel) {
    std::vector<std::string> names;
    set_daemon_event_recorder([&](const DaemonEvent& e) { names.push_back(e.name); });
    TempDir dir;
    auto start = std::chrono::steady_clock::now();
    auto rpc = bind_daemon_endpoint(EndpointLabel::rpc, (dir.path() / "r.sock").string(), start);
    auto chat = bind_daemon_endpoint(EndpointLabel::chat_stream, (dir.path() / "c.sock").string(), start);
    auto tcp = bind_daemon_endpoint(EndpointLabel::events, "tcp://127.0.0.1:0", start);
    set_daemon_event_recorder({});
    EXPECT_EQ(names, (std::vector<std::string>{
                         "socket_cleanup_start", "socket_cleanup_complete", "socket_bind_start", "socket_bind_complete",
                         "socket_ready", "chat-stream_socket_cleanup_start", "chat-stream_socket_cleanup_complete",
                         "chat-stream_socket_bind_start", "chat-stream_socket_bind_complete", "chat-stream_socket_ready",
                         "events_socket_bind_start", "events_socket_bind_complete", "events_socket_ready"}));
}

}  // namespace
}  // namespace dovrel::daemon
