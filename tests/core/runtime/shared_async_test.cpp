#include "core/runtime/shared_async.hpp"

#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SharedAsyncRuntime, ConcurrentFirstCallersGetTheSameRuntime) {
    std::atomic<int> ready{0};
    std::vector<SharedAsyncRuntime*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(seen.size())) {
            }
            seen[i] = &shared_async_runtime();
        });
    }
    for (auto& t : threads) t.join();
    for (auto* rt : seen) EXPECT_EQ(rt, seen.front());
}

TEST(SharedAsyncRuntime, ImmediateCompletionReturnsOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    auto out = run_on_shared_async<int>([&](SharedAsyncRuntime& rt, Completion<int> done) {
        EXPECT_EQ(current_async_runtime(), &rt);  // entered while the operation starts
        ran_on = std::this_thread::get_id();
        done(7);
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, 7);
    EXPECT_EQ(ran_on, caller);
    EXPECT_EQ(current_async_runtime(), nullptr);  // left again afterwards
}

TEST(SharedAsyncRuntime, CallerWaitsForCompletionFromNamedWorkers) {
    auto out = run_on_shared_async<std::string>([](SharedAsyncRuntime& rt, Completion<std::string> done) {
        rt.spawn_after(20ms, [&rt, done] {
            EXPECT_TRUE(rt.on_worker_thread());
            done(thread::current_name());
        });
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "dovrel-shared-async");
}

TEST(SharedAsyncRuntime, RefusesToBlockAThreadThatDrivesAsyncWork) {
    // From a runtime worker.
    auto from_worker = run_on_shared_async<std::string>([](SharedAsyncRuntime& rt, Completion<std::string> done) {
        rt.spawn([done] {
            auto nested = run_on_shared_async<int>([](SharedAsyncRuntime&, Completion<int> d) { d(1); });
            done(nested ? std::string("ran") : nested.error().message);
        });
    });
    ASSERT_TRUE(from_worker.has_value());
    EXPECT_EQ(*from_worker, nested_block_message);

    // From inside another blocking run on a plain thread.
    auto from_nested = run_on_shared_async<bool>([](SharedAsyncRuntime&, Completion<bool> done) {
        auto nested = run_on_shared_async<int>([](SharedAsyncRuntime&, Completion<int> d) { d(1); });
        done(!nested.has_value());
    });
    ASSERT_TRUE(from_nested.has_value());
    EXPECT_TRUE(*from_nested);
}

TEST(SharedAsyncRuntime, ManyPlainThreadsBlockAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> sum{0};
    for (int i = 1; i <= 16; ++i) {
        threads.emplace_back([&, i] {
            auto out = run_on_shared_async<int>([i](SharedAsyncRuntime& rt, Completion<int> done) {
                rt.spawn_after(5ms, [i, done] { done(i); });
            });
            if (out) sum.fetch_add(*out);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum.load(), 16 * 17 / 2);
}

}  // namespace
}  // namespace dovrel::runtime
