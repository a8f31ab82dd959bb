// Remote sessions' input queues and their IO workers.

#include "core/terminal_data/input_queues.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace dovrel::terminal_data {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> written;
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return written.size() >= n; });
    }
};

struct RecordingRoute : RemoteTerminalInputRoute {
    std::shared_ptr<Recorder> recorder;
    std::string name;
    RecordingRoute(std::shared_ptr<Recorder> r, std::string n) : recorder(std::move(r)), name(std::move(n)) {}
    std::expected<void, std::string> write(std::string_view bytes) override {
        std::lock_guard lock(recorder->mutex);
        recorder->written.push_back(name + ":" + std::string(bytes));
        recorder->cv.notify_all();
        return {};
    }
};

DataPlaneInputItem item(std::string bytes) { return DataPlaneInputItem{std::move(bytes), std::nullopt, true, 0}; }

TEST(DataPlaneInputQueues, LimitsHoldPerRegistrationForLimitedSessionsAndInAll) {
    auto queues = *DataPlaneInputQueues::start(256, false);  // nothing drains
    auto rec = std::make_shared<Recorder>();
    auto add = [&](bool limited) {
        auto token = *queues->add_registration(std::make_shared<RecordingRoute>(rec, "x"));
        queues->set_pressure(token, limited);
        return token;
    };
    const auto a = add(false), b = add(false);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(queues->queue(a, item("a")), InputQueueOutcome::queued);
    EXPECT_EQ(queues->queue(a, item("a")), InputQueueOutcome::full);
    EXPECT_EQ(queues->queue(b, item("b")), InputQueueOutcome::queued);

    auto fresh = *DataPlaneInputQueues::start(256, false);
    queues = fresh;
    const auto l1 = add(true), l2 = add(true), l3 = add(true), c = add(false), d = add(false);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(queues->queue(l1, item("l")), InputQueueOutcome::queued);
        ASSERT_EQ(queues->queue(l2, item("l")), InputQueueOutcome::queued);
    }
    EXPECT_EQ(queues->queue(l3, item("l")), InputQueueOutcome::full);
    // Sessions that are not limited still take input until 768 are queued in all.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(queues->queue(c, item("c")), InputQueueOutcome::queued);
    EXPECT_EQ(queues->queue(d, item("d")), InputQueueOutcome::full);
    EXPECT_EQ(queues->queue(999, item("z")), InputQueueOutcome::not_registered);
}

TEST(DataPlaneInputQueues, FocusedInputLeavesInArrivalOrderAndWithdrawnQueuesDrain) {
    auto queues = *DataPlaneInputQueues::start(256);
    auto rec = std::make_shared<Recorder>();
    const auto a = *queues->add_registration(std::make_shared<RecordingRoute>(rec, "A"));
    const auto b = *queues->add_registration(std::make_shared<RecordingRoute>(rec, "B"));
    queues->set_pressure(a, false);
    queues->set_pressure(b, false);
    ASSERT_EQ(queues->queue(a, item("1")), InputQueueOutcome::queued);
    ASSERT_EQ(queues->queue(b, item("1")), InputQueueOutcome::queued);
    ASSERT_EQ(queues->queue(a, item("2")), InputQueueOutcome::queued);
    ASSERT_TRUE(rec->wait_for(3));
    EXPECT_EQ(rec->written, (std::vector<std::string>{"A:1", "B:1", "A:2"}));

    // Withdrawn: no new input, what was queued is still written, then it goes.
    const auto c = *queues->add_registration(std::make_shared<RecordingRoute>(rec, "C"));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(queues->queue(c, item(std::to_string(i))), InputQueueOutcome::queued);
    queues->withdraw(c);
    EXPECT_EQ(queues->queue(c, item("late")), InputQueueOutcome::not_registered);
    ASSERT_TRUE(rec->wait_for(23));
    for (int i = 0; i < 200 && queues->registrations() != 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(queues->registrations(), 2u);
}

TEST(DataPlaneInputQueues, RemoteRoutesTakeTheServicesInput) {
    auto registry = std::make_shared<DataPlaneSessionRegistry>();
    auto service = *TerminalInputService::create(registry, 8 << 20, 512 << 10);
    DataPlaneInputQueuesSlot slot;
    TaskTerminalInputGateHolder gate;
    auto rec = std::make_shared<Recorder>();
    EXPECT_EQ(open_remote_terminal_route(*service, *registry, slot, "r", std::make_shared<RecordingRoute>(rec, "old")).error(),
              "remote terminal input session was not registered: r");
    ASSERT_TRUE(service->register_session("r", {}));
    EXPECT_EQ(open_remote_terminal_route(*service, *registry, slot, "r", nullptr).error(),
              "remote terminal input route was not installed: r");
    ASSERT_TRUE(open_remote_terminal_route(*service, *registry, slot, "r", std::make_shared<RecordingRoute>(rec, "old")));
    auto route = *service->register_input_route("terminal-input:1", 8);
    ASSERT_FALSE(service->submit_terminal_input(gate, {"terminal-input:1", "r", "ls\r", 1, false}));
    EXPECT_TRUE(route->try_pop()->accepted);
    ASSERT_TRUE(rec->wait_for(1));
    // A second open replaces the sink; the older registration goes.
    ASSERT_TRUE(open_remote_terminal_route(*service, *registry, slot, "r", std::make_shared<RecordingRoute>(rec, "new")));
    ASSERT_FALSE(service->submit_terminal_input(gate, {"terminal-input:1", "r", "pwd\r", 2, false}));
    ASSERT_TRUE(rec->wait_for(2));
    EXPECT_EQ(rec->written, (std::vector<std::string>{"old:ls\r", "new:pwd\r"}));
    for (int i = 0; i < 200 && slot.queues->registrations() != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slot.queues->registrations(), 1u);
    // Written input gives its permits back just after the write.
    for (int i = 0; i < 2000 && service->budget()->used() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(service->budget()->used(), 0u);
}

}  // namespace
}  // namespace dovrel::terminal_data
