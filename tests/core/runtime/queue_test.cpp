#include "core/runtime/queue.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dovrel::runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<SerialQueue> make_queue(std::string name) {
    auto queue = SerialQueue::create(std::move(name));
    EXPECT_TRUE(queue) << queue.error().message;
    return std::move(*queue);
}

TEST(SerialQueue, RunsJobsOneAtATimeInSubmissionOrder) {
    auto queue = make_queue("order");
    std::mutex submit_mutex;  // makes the submission order observable
    std::vector<int> submitted;
    std::vector<int> ran;  // touched only by the worker
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto submitter = [&](int base) {
        for (int i = 0; i < 200; ++i) {
            std::lock_guard lock(submit_mutex);
            const int n = base + i;
            submitted.push_back(n);
            ASSERT_TRUE(queue->submit([&, n] {
                if (running.fetch_add(1) != 0) overlapped = true;
                if (n % 50 == 0) std::this_thread::sleep_for(1ms);
                ran.push_back(n);
                running.fetch_sub(1);
            }));
        }
    };
    std::thread a(submitter, 0), b(submitter, 1000);
    a.join();
    b.join();
    ASSERT_TRUE(queue->submit_and_wait([] {}));
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(ran, submitted);
    EXPECT_EQ(queue->pending(), 0u);
}

TEST(SerialQueue, SubmitAndWaitReturnsTheResultOrWhyItHasNone) {
    auto queue = make_queue("results");
    auto value = queue->submit_and_wait([] { return std::string("deleted"); });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "deleted");

    auto panicked = queue->submit_and_wait([]() -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error().message(), "serial queue job panicked");
    ASSERT_TRUE(queue->submit([] { throw std::logic_error("fire and forget"); }));
    EXPECT_TRUE(queue->submit_and_wait([] { return 1; }));  // the worker lives on

    // Waiting from inside the queue's own job would wait for itself.
    auto nested = queue->submit_and_wait([&] { return queue->submit_and_wait([] { return 1; }); });
    ASSERT_TRUE(nested);
    ASSERT_FALSE(*nested);
    EXPECT_EQ(nested->error().message(), "serial queue cannot wait from its own worker");

    queue->close();
    auto closed = queue->submit([] {});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "serial queue is closed");
    EXPECT_EQ(queue->submit_and_wait([] { return 1; }).error().message(), "serial queue is closed");
}

TEST(SerialQueue, ABoundedWaitGivesUpWhileTheJobRunsOn) {
    auto queue = make_queue("bounded");
    std::latch release(1);
    std::atomic<bool> finished{false};
    ASSERT_TRUE(queue->submit([&] { release.wait(); }));
    auto waited = queue->submit_and_wait_for([&] { finished = true; return 1; }, 20ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "timed out");
    release.count_down();
    ASSERT_TRUE(queue->submit_and_wait([] {}));
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(queue->submit_and_wait_for([] { return 2; }, 5s), 2);
}

TEST(SerialQueue, DestroyingTheHandleFinishesSubmittedJobs) {
    auto queue = make_queue("drain");
    std::latch hold{1};
    std::atomic<int> done{0};
    ASSERT_TRUE(queue->submit([&] { hold.wait(); }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue->submit([&] { ++done; }));
    EXPECT_GE(queue->pending(), 10u);
    hold.count_down();
    queue.reset();
    EXPECT_EQ(done.load(), 10);
}

TEST(SerialQueue, TheTaskDeleteQueueRunsOnItsNamedWorker) {
    auto& queue = task_delete_queue();
    EXPECT_EQ(queue.name(), "task-delete");
    EXPECT_EQ(&queue, &task_delete_queue());
    auto name = queue.submit_and_wait([] { return thread::current_name(); });
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "serial-queue-task-delete");
}

}  // namespace
}  // namespace dovrel::runtime
