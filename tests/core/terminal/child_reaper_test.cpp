#include "core/terminal/child_reaper.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace dovrel::terminal {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<OwnedChild> spawn_child(int exit_code, std::chrono::milliseconds linger = 0ms) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (linger.count() > 0) ::usleep(static_cast<useconds_t>(linger.count() * 1000));
        ::_exit(exit_code);
    }
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    return std::make_unique<OwnedChild>(pid, fd);
}

// An event source whose waits fail: every child is polled.
class BrokenSource : public ChildExitSource {
public:
    void wake() override {}
    std::expected<void, std::string> register_child(const std::string&, pid_t) override { return {}; }
    std::expected<void, std::string> unregister_child(const std::string&) override { return {}; }
    std::expected<std::vector<std::string>, std::string> wait(std::chrono::milliseconds) override {
        return std::unexpected(std::string("broken"));
    }
};

struct Reports {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ChildExitReport> got;
    ChildExitCallback callback() {
        return [this](ChildExitReport r) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(r));
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
    }
};

TEST(ChildReaper, ReportsAChildThatExitedBeforeItsRegistrationAtOnce) {
    auto source = make_pidfd_exit_source();
    ASSERT_TRUE(source);
    auto reaper = ChildReaper::start(std::move(*source));
    ASSERT_TRUE(reaper);
    Reports reports;
    auto child = spawn_child(7);
    std::this_thread::sleep_for(50ms);  // exited, not yet collected
    ASSERT_TRUE((*reaper)->register_child("a", std::move(child), reports.callback()));
    ASSERT_TRUE(reports.wait_for(1, 2s));
    EXPECT_EQ(reports.got[0].session_id, "a");
    EXPECT_EQ(reports.got[0].exit_code, 7u);
    auto stats = (*reaper)->stats();
    EXPECT_EQ(stats.activeChildren, 0u);
    EXPECT_EQ(stats.eventSourceRegistrations, 1u);
    EXPECT_EQ(stats.fallbackChildCount, 0u);
    EXPECT_EQ(stats.fallbackPolls, 0u);  // reported by its pidfd, not by polling
}

TEST(ChildReaper, RejectsADuplicateIdAndForgetsOnRequest) {
    auto source = make_pidfd_exit_source();
    ASSERT_TRUE(source);
    auto reaper = ChildReaper::start(std::move(*source), ChildReaperConfig{20ms, 100ms});
    ASSERT_TRUE(reaper);
    Reports reports;
    ASSERT_TRUE((*reaper)->register_child("a", spawn_child(0, 300ms), reports.callback()));
    auto dup = (*reaper)->register_child("a", spawn_child(0, 5000ms), reports.callback());
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "terminal child a is already registered");
    ASSERT_TRUE((*reaper)->register_child("b", spawn_child(3, 100ms), reports.callback()));
    (*reaper)->forget_child("b");
    ASSERT_TRUE(reports.wait_for(1, 3s));
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(reports.mutex);
    ASSERT_EQ(reports.got.size(), 1u);  // "b" was forgotten, the rejected one is silent
    EXPECT_EQ(reports.got[0].session_id, "a");
    EXPECT_EQ((*reaper)->stats().activeChildren, 0u);  // the rejected child was killed and reaped
}

TEST(ChildReaper, PollsEveryChildOnceTheEventSourceFails) {
    auto reaper = ChildReaper::start(std::make_unique<BrokenSource>(), ChildReaperConfig{20ms, 80ms});
    ASSERT_TRUE(reaper);
    Reports reports;
    ASSERT_TRUE((*reaper)->register_child("p", spawn_child(5, 100ms), reports.callback()));
    ASSERT_TRUE(reports.wait_for(1, 3s));
    EXPECT_EQ(reports.got[0].exit_code, 5u);
    auto stats = (*reaper)->stats();
    EXPECT_GT(stats.fallbackPolls, 0u);
    EXPECT_EQ(stats.fallbackChildCount, 0u);
    EXPECT_LE(stats.eventSourceRegistrations, 1u);  // before the source failed
}

}  // namespace
}  // namespace dovrel::terminal
