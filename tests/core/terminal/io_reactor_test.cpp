#include "core/terminal/io_reactor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace dovrel::terminal {
namespace {

using namespace std::chrono_literals;

// Counts and hashes what it accepts; can be told to refuse.
class RecordingSink : public TerminalOutputSink {
public:
    std::atomic<bool> refuse{false};
    std::atomic<std::uint64_t> bytes{0}, offers{0}, lost{0};
    std::uint64_t hash = 0xcbf29ce484222325ull;

    PublishResult publish(std::string_view, std::string_view chunk) override {
        ++offers;
        if (refuse) return PublishResult::retry_later;
        for (unsigned char c : chunk) hash = (hash ^ c) * 0x100000001b3ull;
        bytes += chunk.size();
        return PublishResult::accepted;
    }
    void report_lost_output(std::string_view, std::string_view reason) override {
        EXPECT_EQ(reason, "terminal_output_drain_failed");
        ++lost;
    }
};

struct Pty {
    int master = -1, slave = -1;
    Pty() {
        termios raw{};
        ::cfmakeraw(&raw);
        EXPECT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    ~Pty() {
        if (slave >= 0) ::close(slave);
    }
    int take_master() { return std::exchange(master, -1); }
    void close_slave() { ::close(std::exchange(slave, -1)); }
};

struct Completion {
    std::promise<IoOutcome> promise;
    IoCompletion callback() {
        return [this](const std::string&, IoOutcome o) { promise.set_value(std::move(o)); };
    }
};

TEST(IoReactor, MovesSixtyFourMebibytesByteExact) {
    auto reactor = IoReactor::start();
    ASSERT_TRUE(reactor);
    Pty pty;
    auto sink = std::make_shared<RecordingSink>();
    Completion done;
    ASSERT_TRUE((*reactor)->register_session_blocking({"s1", pty.take_master(), std::nullopt, sink, done.callback(), 16}));
    EXPECT_EQ((*reactor)->register_session_blocking({"s1", ::dup(pty.slave), std::nullopt, sink, nullptr, 16}).error(),
              "terminal IO session s1 is already registered");

    constexpr std::size_t total = 64u << 20;
    std::uint64_t expected = 0xcbf29ce484222325ull;
    std::thread writer([&] {
        std::vector<unsigned char> buf(65536);
        std::uint32_t x = 12345;
        std::size_t sent = 0;
        while (sent < total) {
            for (auto& b : buf) {
                x = x * 1664525u + 1013904223u;
                b = static_cast<unsigned char>(x >> 24);
            }
            std::size_t off = 0;
            while (off < buf.size()) {
                ssize_t n = ::write(pty.slave, buf.data() + off, buf.size() - off);
                ASSERT_GT(n, 0);
                off += static_cast<std::size_t>(n);
            }
            for (auto b : buf) expected = (expected ^ b) * 0x100000001b3ull;
            sent += buf.size();
        }
        pty.close_slave();
    });
    auto future = done.promise.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    writer.join();
    auto outcome = future.get();
    EXPECT_EQ(outcome.reason, "eio");
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(sink->bytes.load(), total);
    EXPECT_EQ(sink->hash, expected);
    EXPECT_FALSE((*reactor)->contains("s1"));
}

TEST(IoReactor, AStalledSinkStopsReadingAndAnExpiredDrainLosesOutput) {
    IoReactorConfig config;
    config.drain_timeout = 200ms;
    auto reactor = IoReactor::start(config);
    ASSERT_TRUE(reactor);
    Pty pty;
    auto sink = std::make_shared<RecordingSink>();
    sink->refuse = true;
    Completion done;
    ASSERT_TRUE((*reactor)->register_session_blocking({"s2", pty.take_master(), std::nullopt, sink, done.callback(), 16}));
    // The child side fills the PTY's buffer and then has to wait.
    ::fcntl(pty.slave, F_SETFL, ::fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
    std::vector<char> block(4096, 'x');
    std::size_t written = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::write(pty.slave, block.data(), block.size());
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        std::this_thread::sleep_for(50ms);
        if (::write(pty.slave, block.data(), block.size()) < 0 && errno == EAGAIN) break;
    }
    EXPECT_EQ(sink->bytes.load(), 0u);
    EXPECT_LT(written, 1u << 20);  // the reader stopped: the buffer stays full
    EXPECT_GT(sink->offers.load(), 1u);  // the same chunk is offered again

    ASSERT_TRUE((*reactor)->request_drain("s2"));
    auto future = done.promise.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto outcome = future.get();
    EXPECT_EQ(outcome.reason, "drain_timed_out");
    EXPECT_EQ(outcome.error, "terminal_output_drain_failed:state-reset-required");
    EXPECT_EQ(sink->lost.load(), 1u);
}

TEST(IoReactor, WritesInputAndStartupAnswersIntoThePty) {
    auto reactor = IoReactor::start();
    ASSERT_TRUE(reactor);
    Pty pty;
    auto sink = std::make_shared<RecordingSink>();
    Completion done;
    ASSERT_TRUE((*reactor)->register_session_blocking({"s3", pty.take_master(), std::nullopt, sink, done.callback(), 2}));
    ASSERT_TRUE((*reactor)->send_input("s3", "typed"));
    ASSERT_EQ(::write(pty.slave, "\x1b[6", 3), 3);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::write(pty.slave, "n\x1b[c\x1b[6n", 8), 8);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    const std::string want = "typed\x1b[1;1R\x1b[?1;2c";
    ::fcntl(pty.slave, F_SETFL, ::fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
    while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
        char buf[64];
        ssize_t n = ::read(pty.slave, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ((*reactor)->send_input("nope", "x").error(), "terminal session nope is not running");
    // A child that never reads its input: the session's queue has a bound.
    std::string big(1u << 20, 'y');
    std::optional<std::string> refused;
    for (int i = 0; i < 64 && !refused; ++i) {
        if (auto r = (*reactor)->send_input("s3", big); !r) refused = r.error();
    }
    EXPECT_EQ(refused, "terminal input queue is full for session s3");
    ASSERT_TRUE((*reactor)->remove_session_blocking("s3"));
    EXPECT_EQ(done.promise.get_future().get().reason, "cancelled");
}

}  // namespace
}  // namespace dovrel::terminal
