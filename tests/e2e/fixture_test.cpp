// Checks of the black-box support itself, against stand-ins for the daemon.

#include "tests/e2e/daemon_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace dovrel::e2e {
namespace {

// Once both request lines have arrived, echoes them back in two writes that
// split a line, so the client has to reassemble lines from partial reads.
std::jthread echo_server(const fs::path& path) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    return std::jthread([listener] {
        int c = ::accept(listener, nullptr, nullptr);
        std::string received;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof(buf))) > 0) {
            received.append(buf, static_cast<std::size_t>(n));
            if (received.ends_with("{\"id\":2}\n")) {
                ::write(c, received.data(), 5);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ::write(c, received.data() + 5, received.size() - 5);
                received.clear();
            }
        }
        ::close(c);
        ::close(listener);
    });
}

TEST(E2eFixture, ClientReassemblesLinesAndMatchesResponsesById) {
    TempDir dir;
    auto path = dir.path() / "echo.sock";
    auto server = echo_server(path);
    NdjsonClient client;
    ASSERT_TRUE(client.connect(path));
    ASSERT_TRUE(client.send_line(R"({"id":1})"));
    auto reply = client.call(json::object{{"id", 2}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::write(*reply), R"({"id":2})");
    client.close();
}

TEST(E2eFixture, ReportsTheExitOfAStandIn) {
    TempDir dir;
    Daemon d(dir.path() / "ns");
    DaemonOptions options;
    options.executable = "/bin/sh";
    options.with_endpoint_flags = false;
    options.extra_args = {"-c", "echo \"$DOVREL_CORE_DAEMON_OWNER_MODE\"; read x <&3; echo gone >&2; exit 3"};
    ASSERT_TRUE(d.start(options));
    EXPECT_FALSE(d.wait_exit(200ms).has_value());
    // Closing the owner's end of the pipe is what the child sees as owner death.
    d.drop_owner();
    EXPECT_EQ(d.wait_exit(), 3);
    EXPECT_EQ(d.stdout_text(), "desktop\n");
    EXPECT_EQ(d.stderr_text(), "gone\n");
}

}  // namespace
}  // namespace dovrel::e2e
