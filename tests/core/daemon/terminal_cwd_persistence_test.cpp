#include "core/daemon/terminal_cwd_persistence.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrel::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every write; can hold the worker inside a write until released.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> writes;  // key, cwd
    std::vector<Clock::time_point> at;
    bool hold = false;
    bool holding = false;

    CwdPersistFn fn() {
        return [this](const TerminalCwdUpdate& u) -> std::expected<void, std::string> {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold; });
            holding = false;
            writes.emplace_back(u.key(), u.cwd);
            at.push_back(Clock::now());
            changed.notify_all();
            return {};
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return writes.size() >= n; });
    }
};

TerminalCwdUpdate resident(std::string id, std::string cwd) {
    TerminalCwdUpdate u;
    u.terminal_id = std::move(id);
    u.scope.value = services::terminals::ResidentProjectScope{"P"};
    u.cwd = std::move(cwd);
    return u;
}

TEST(TerminalCwdPersistence, ABurstOfChangesEndsInOneWriteOfTheLastDirectory) {
    Recorder r;
    auto worker = TerminalCwdPersistence::start(r.fn());
    ASSERT_TRUE(worker);
    Clock::time_point last;
    for (int i = 0; i < 10; ++i) {
        (*worker)->queue(resident("t1", "/d" + std::to_string(i)));
        last = Clock::now();
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(r.wait_for(1));
    // Nothing else arrives once the terminal is quiet.
    std::this_thread::sleep_for(700ms);
    std::lock_guard lock(r.mutex);
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0].second, "/d9");
    EXPECT_GE(r.at[0] - last, 450ms);
    EXPECT_EQ((*worker)->pending(), 0u);
}

TEST(TerminalCwdPersistence, ResidentAndEnvironmentTerminalsOfOneIdAreKeptApart) {
    Recorder r;
    auto worker = TerminalCwdPersistence::start(r.fn());
    ASSERT_TRUE(worker);
    auto env = resident("same", "/env");
    env.ns = TerminalCwdUpdate::Namespace::environment;
    (*worker)->queue(resident("same", "/res"));
    (*worker)->queue(env);
    auto report = (*worker)->flush(Clock::now() + 10s);
    EXPECT_EQ(report.written, 2u);
    EXPECT_EQ(report.pending, 0u);
    std::lock_guard lock(r.mutex);
    std::map<std::string, std::string> by_key(r.writes.begin(), r.writes.end());
    EXPECT_EQ(by_key["resident:same"], "/res");
    EXPECT_EQ(by_key["environment:same"], "/env");
}

TEST(TerminalCwdPersistence, AFlushPastItsDeadlineWritesNothing) {
    Recorder r;
    auto worker = TerminalCwdPersistence::start(r.fn());
    ASSERT_TRUE(worker);
    (*worker)->queue(resident("t1", "/a"));
    auto report = (*worker)->flush(Clock::now() - 1ms);
    EXPECT_EQ(report.written, 0u);
    EXPECT_EQ(report.pending, 1u);
    EXPECT_TRUE(r.wait_for(1));  // still written after its settle delay
}

TEST(TerminalCwdPersistence, AFullQueueKeepsTheNewestDirectoryOfEveryTerminal) {
    Recorder r;
    auto worker = TerminalCwdPersistence::start(r.fn());
    ASSERT_TRUE(worker);
    // Hold the worker inside a write so that the queue fills up.
    {
        std::lock_guard lock(r.mutex);
        r.hold = true;
    }
    (*worker)->queue(resident("blocker", "/x"));
    ASSERT_TRUE((*worker)->flush(Clock::now() + 1ms).pending >= 1);
    {
        std::unique_lock lock(r.mutex);
        ASSERT_TRUE(r.changed.wait_for(lock, 20s, [&] { return r.holding; }));
    }
    constexpr int terminals = 300;
    for (int round = 0; round < 3; ++round) {
        for (int t = 0; t < terminals; ++t) {
            (*worker)->queue(resident("t" + std::to_string(t), "/round" + std::to_string(round)));
        }
    }
    EXPECT_EQ((*worker)->dropped(), 0u);
    {
        std::lock_guard lock(r.mutex);
        r.hold = false;
        r.changed.notify_all();
    }
    auto report = (*worker)->flush(Clock::now() + 20s);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_EQ(report.pending, 0u);
    std::lock_guard lock(r.mutex);
    std::map<std::string, std::string> last;
    for (const auto& [k, cwd] : r.writes) last[k] = cwd;
    ASSERT_EQ(last.size(), static_cast<std::size_t>(terminals + 1));
    for (int t = 0; t < terminals; ++t) EXPECT_EQ(last["resident:t" + std::to_string(t)], "/round2") << t;
}

}  // namespace
}  // namespace dovrel::daemon
