// Host resume: a jump of the suspended time runs the resume hooks once;
// ordinary clock noise does not.

#include "core/daemon/host_resume.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dovrel::daemon {
namespace {

TEST(HostResume, ASuspensionRunsTheHooksOnce) {
    std::atomic<std::int64_t> suspended{0};
    std::atomic<int> with_state{0}, without_state{0};
    install_host_resume_hook([&](HostResumeReason r) {
        if (r == HostResumeReason::resume) ++with_state;
    });
    install_stateless_host_resume_hook([&](HostResumeReason) { ++without_state; });
    HostResumeWatchOptions options;
    options.interval = std::chrono::milliseconds(5);
    options.threshold = std::chrono::milliseconds(1000);
    options.suspended_ms = [&] { return suspended.load(); };
    auto watcher = HostResumeWatcher::start(options);
    ASSERT_TRUE(watcher.has_value()) << watcher.error();

    suspended = 400;  // below the threshold
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(with_state.load(), 0);
    suspended = 60'400;  // a minute asleep
    for (int i = 0; i < 200 && (*watcher)->resumes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ((*watcher)->resumes(), 1u);
    EXPECT_EQ(with_state.load(), 1);
    EXPECT_EQ(without_state.load(), 1);
    watcher->reset();
    install_host_resume_hook({});
    install_stateless_host_resume_hook({});
    EXPECT_GE(suspended_ms_since_boot(), 0);
}

}  // namespace
}  // namespace dovrel::daemon
