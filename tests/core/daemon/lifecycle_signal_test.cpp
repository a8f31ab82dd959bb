// Lifecycle recoveries: a burst of signals of one kind runs on one thread,
// at most twice, and writes one log line. A binary of its own, because the
// lifecycle gate and the owner heartbeat state are process-wide.

#include "core/daemon/lifecycle_signal.hpp"

#include "base/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace dovrel::daemon {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(LifecycleRecovery, ABurstOfResumeSignalsRunsOnOneThreadAtMostTwiceWithOneLogLine) {
    testing::TempDir dir;
    const auto log_path = dir.path() / "daemon.log";
    log::Config logging;
    logging.files.push_back(log::FileOutput{.path = log_path, .max_bytes = 1u << 20, .level = log::Level::info});
    log::configure(logging);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    std::mutex threads_mutex;
    std::set<std::thread::id> threads;
    set_lifecycle_recovery_handler([&](const DaemonState&, LifecycleRecoveryReason reason) {
        EXPECT_EQ(reason, LifecycleRecoveryReason::resume);
        {
            std::lock_guard lock(threads_mutex);
            threads.insert(std::this_thread::get_id());
        }
        if (runs.fetch_add(1) == 0) released.wait();  // the first run lasts through the burst
    });

    const DaemonState state = std::make_shared<DaemonRuntimeState>();
    LifecycleSignalInput resume;
    resume.kind = LifecycleSignalKind::resume;
    constexpr int signals = 5000;
    for (int i = 0; i < signals; ++i) handle_lifecycle_signal(state, resume);
    release.set_value();

    std::string logged;
    for (int i = 0; i < 1000; ++i) {
        log::flush();
        std::ifstream in(log_path);
        logged.assign(std::istreambuf_iterator<char>(in), {});
        if (logged.find("daemon lifecycle recovery") != std::string::npos) break;
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    log::flush();
    {
        std::ifstream in(log_path);
        logged.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(runs.load(), 2);  // the first, and one for everything that came while it ran
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(count_of(logged, "daemon lifecycle recovery"), 1u) << logged;
    EXPECT_NE(logged.find(R"("signals":5000)"), std::string::npos) << logged;

    // The next signal starts a new burst.
    handle_lifecycle_signal(state, resume);
    for (int i = 0; i < 400 && runs.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runs.load(), 3);

    set_lifecycle_recovery_handler(nullptr);
    log::configure(log::Config{});
}

}  // namespace
}  // namespace dovrel::daemon
