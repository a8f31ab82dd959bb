#include "core/terminal/admission.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dovrel::terminal {
namespace {

using namespace std::chrono_literals;

TerminalResourceSample roomy() {
    TerminalResourceSample s;
    s.ptys_in_use = 0;
    s.pty_limit = 100;
    s.fds_in_use = 10;
    s.fd_limit = 1024;
    s.replay_bytes_in_use = 0;
    return s;
}

std::shared_ptr<TerminalAdmissionState> state(TerminalAdmissionConfig config, TerminalResourceSample sample,
                                              std::uint8_t pressure = 0) {
    return std::make_shared<TerminalAdmissionState>(
        config, [sample] { return sample; }, [pressure] { return PressureSnapshot{pressure, "test", 1, true}; });
}

TEST(Admission, RefusesWhatTheMachineCannotAfford) {
    TerminalAdmissionConfig config;
    struct Case {
        const char* name;
        TerminalResourceSample sample;
        TerminalCapacityResource resource;
    };
    auto pty_full = roomy();
    pty_full.ptys_in_use = 100;
    auto fds_low = roomy();
    fds_low.fds_in_use = 30;
    fds_low.fd_limit = 280;
    auto unknown_fds = roomy();
    unknown_fds.fds_in_use.reset();
    auto replay = roomy();
    replay.replay_bytes_in_use = replay_limit_bytes;
    for (const auto& c : std::vector<Case>{{"pty", pty_full, TerminalCapacityResource::pty},
                                           {"fds", fds_low, TerminalCapacityResource::file_descriptors},
                                           {"unknown fds", unknown_fds, TerminalCapacityResource::file_descriptors},
                                           {"replay", replay, TerminalCapacityResource::replay}}) {
        auto outcome = state(config, c.sample)->admit_start({"owner", false, 10});
        auto* r = std::get_if<AdmissionRejected>(&outcome);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->resource, c.resource) << c.name;
        EXPECT_EQ(capacity_exceeded_message(*r), "terminal_capacity_exceeded resource=" +
                                                     std::string(capacity_resource_name(c.resource)) +
                                                     " retryable=true retryAfterMs=1000 queueDeadlineExceeded=false");
    }
}

TEST(Admission, QueuesForAFreeSlotUntilItsDeadline) {
    TerminalAdmissionConfig config;
    config.max_starting_slots = 1;
    config.queue_deadline = 150ms;
    config.settle_timeout = 0ms;
    auto s = state(config, roomy());
    auto first = s->admit_start({"a", false, 10});
    ASSERT_TRUE(std::holds_alternative<AdmissionAdmitted>(first));
    EXPECT_EQ(s->counters().starting, 1u);

    // The slot stays taken: the queued start expires.
    auto expired = s->admit_start({"b", false, 10});
    auto* r = std::get_if<AdmissionRejected>(&expired);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resource, TerminalCapacityResource::start_workers);
    EXPECT_TRUE(r->queue_deadline_exceeded);

    EXPECT_EQ(s->counters().scheduler_queued_cost, 0u);  // the expired ticket left the scheduler too

    // A slot freed while queued admits the waiter.
    std::thread releaser([&] {
        std::this_thread::sleep_for(30ms);
        std::get<AdmissionAdmitted>(first).reservation->release();
        std::get<AdmissionAdmitted>(first).reservation->release();  // once only
    });
    auto second = s->admit_start({"c", false, 10});
    releaser.join();
    EXPECT_TRUE(std::holds_alternative<AdmissionAdmitted>(second));
    EXPECT_EQ(s->counters().starting, 1u);
    EXPECT_EQ(s->counters().reserved_memory, config.estimated_start_memory_bytes);
    EXPECT_EQ(s->counters().scheduler_queued_cost, 0u);
    EXPECT_EQ(s->counters().queued_bytes, 0u);
}

TEST(Admission, RefusesAQueuedStartPastTheSchedulersOwnerBound) {
    TerminalAdmissionConfig config;
    config.max_starting_slots = 1;
    config.queue_deadline = 100ms;
    config.max_queued_bytes = 64u << 20;
    auto s = state(config, roomy());
    auto first = s->admit_start({"a", false, 10});
    ASSERT_TRUE(std::holds_alternative<AdmissionAdmitted>(first));
    // More than one owner may queue (2 MiB per owner by default).
    auto refused = s->admit_start({"a", false, 3u << 20});
    auto* r = std::get_if<AdmissionRejected>(&refused);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resource, TerminalCapacityResource::start_queue);
    EXPECT_EQ(s->counters().scheduler_queued_cost, 0u);
}

TEST(Admission, ThrottlesOnlyAutomaticStartsUnderPressure) {
    TerminalAdmissionConfig config;
    config.max_starting_slots = 2;
    auto critical = state(config, roomy(), 2);
    auto deferred = critical->admit_start({"a", true, 1});
    ASSERT_TRUE(std::holds_alternative<AdmissionDeferred>(deferred));
    EXPECT_EQ(std::get<AdmissionDeferred>(deferred).reason, "automatic_system_memory_pressure");
    EXPECT_TRUE(std::holds_alternative<AdmissionAdmitted>(critical->admit_start({"a", false, 1})));

    auto warning = state(config, roomy(), 1);
    auto held = warning->admit_start({"a", true, 1});  // nothing starting yet
    ASSERT_TRUE(std::holds_alternative<AdmissionAdmitted>(held));
    auto throttled = warning->admit_start({"b", true, 1});
    ASSERT_TRUE(std::holds_alternative<AdmissionDeferred>(throttled));
    EXPECT_EQ(std::get<AdmissionDeferred>(throttled).reason, "automatic_memory_pressure_start_throttled");
}

}  // namespace
}  // namespace dovrel::terminal
