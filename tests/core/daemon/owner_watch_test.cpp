// The owner heartbeat state and the lease judgement of its watcher.

#include "core/daemon/owner_watch.hpp"

#include <gtest/gtest.h>

namespace dovrel::daemon {
namespace {

constexpr std::uint64_t t0 = 1'000'000'000;
constexpr std::uint64_t s = 1000;

// Runs the watcher's checks every 15 s from `from` (exclusive) to `to`;
// the time of the check that expired the lease, or 0.
std::uint64_t run_checks(OwnerHeartbeatState& state, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t now = from + 15 * s; now <= to; now += 15 * s) {
        if (state.check(now)) return now;
    }
    return 0;
}

TEST(OwnerHeartbeat, WithoutHeartbeatsExpiresAfterTheGraceAndOneMoreCheck) {
    OwnerHeartbeatState state;
    state.arm(t0);
    EXPECT_EQ(run_checks(state, t0, t0 + 120 * s), 0u);
    EXPECT_EQ(state.snapshot().status, OwnerHeartbeatStatus::alive);
    EXPECT_EQ(run_checks(state, t0 + 120 * s, t0 + 135 * s), 0u);  // first lapse
    EXPECT_EQ(state.snapshot().status, OwnerHeartbeatStatus::lapsed_once);
    EXPECT_EQ(run_checks(state, t0 + 135 * s, t0 + 200 * s), t0 + 150 * s);
    EXPECT_EQ(state.snapshot().status, OwnerHeartbeatStatus::expired);
}

TEST(OwnerHeartbeat, RegularHeartbeatsKeepTheLeaseAlive) {
    OwnerHeartbeatState state;
    state.arm(t0);
    std::uint64_t now = t0;
    for (int i = 0; i < 10; ++i) {
        state.record_heartbeat(now);
        EXPECT_EQ(run_checks(state, now, now + 240 * s), 0u);
        now += 240 * s;
    }
    EXPECT_EQ(state.snapshot().status, OwnerHeartbeatStatus::alive);
}

TEST(OwnerHeartbeat, SuspendPausesResumeGivesGraceShutdownSticks) {
    OwnerHeartbeatState state;
    state.arm(t0);
    state.record_lifecycle_signal(LifecycleSignalKind::suspend, t0);
    EXPECT_EQ(run_checks(state, t0, t0 + 3600 * s), 0u);
    EXPECT_EQ(state.snapshot().status, OwnerHeartbeatStatus::owner_suspended);

    std::uint64_t r = t0 + 3600 * s;
    state.record_lifecycle_signal(LifecycleSignalKind::resume, r);
    EXPECT_EQ(judge_owner_lease(state.snapshot(), r + 120 * s), OwnerHeartbeatStatus::alive);
    EXPECT_EQ(judge_owner_lease(state.snapshot(), r + 121 * s), OwnerHeartbeatStatus::lapsed_once);

    state.record_lifecycle_signal(LifecycleSignalKind::lock_screen, r);  // leaves the state alone
    state.record_lifecycle_signal(LifecycleSignalKind::shutdown, r);
    state.record_heartbeat(r + s);
    EXPECT_EQ(state.snapshot().status, OwnerHeartbeatStatus::owner_shutting_down);
    EXPECT_EQ(run_checks(state, r, r + 3600 * s), 0u);
}

TEST(OwnerHeartbeat, ALongGapBetweenChecksSuspendsJudgementInsteadOfCountingALapse) {
    OwnerHeartbeatState state;
    state.arm(t0);
    state.record_heartbeat(t0);
    EXPECT_FALSE(state.check(t0 + 15 * s));
    // The machine slept for an hour: the lease is long lapsed, but the gap
    // buys two minutes.
    std::uint64_t woke = t0 + 3600 * s;
    EXPECT_FALSE(state.check(woke));
    EXPECT_EQ(state.snapshot().status, OwnerHeartbeatStatus::alive);
    EXPECT_EQ(state.snapshot().suspended_until_ms, woke + 120 * s);
    EXPECT_FALSE(state.check(woke + 15 * s));
    EXPECT_EQ(state.snapshot().status, OwnerHeartbeatStatus::alive);
    EXPECT_EQ(run_checks(state, woke + 15 * s, woke + 200 * s), woke + 150 * s);
}

}  // namespace
}  // namespace dovrel::daemon
