// Visibility leases of the runtime lifecycle on a manual clock.

#include "core/runtime/runtime_lifecycle.hpp"

#include <gtest/gtest.h>

namespace dovrel::runtime::runtime_lifecycle {
namespace {

using namespace std::chrono_literals;

class VisibilityLeases : public ::testing::Test {
protected:
    VisibilityLeases()
        : state_(RuntimeLifecycleState::Settings{.lease_ttl = 90s,
                                                 .task_idle = 30min,
                                                 .default_idle = 10min,
                                                 .now_ms = [this] { return now_; },
                                                 .wake = [this] { ++wakes_; }}) {}
    std::uint64_t now_ = 1'000;
    int wakes_ = 0;
    RuntimeLifecycleState state_;
};

TEST_F(VisibilityLeases, AcquiringTwiceCountsARenewalAndReleasingTheLastViewerSchedulesIdle) {
    ASSERT_TRUE(state_.register_runtime("task:t", true));
    state_.set_visibility_lease("task:t", "v1", true);
    state_.set_visibility_lease("task:t", "v1", true);
    auto r = state_.registration("task:t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lease_counts.at("v1"), 2u);
    EXPECT_EQ(r->generation, 2u);
    EXPECT_EQ(state_.renewed_leases(), 1u);
    ASSERT_EQ(state_.deadlines().size(), 2u);
    EXPECT_EQ(state_.deadlines().front().due_ms, 91'000u);
    EXPECT_EQ(state_.deadlines().front().kind, DeadlineKind::lease);

    state_.set_visibility_lease("task:t", "v2", true);
    state_.set_visibility_lease("task:t", "v1", false);
    EXPECT_EQ(state_.deadlines().size(), 3u);  // another viewer remains: nothing scheduled
    state_.set_visibility_lease("task:t", "v2", false);
    auto idle = state_.deadlines();
    ASSERT_EQ(idle.size(), 4u);
    const auto& last = idle.back();
    EXPECT_EQ(last.kind, DeadlineKind::task_idle);
    EXPECT_EQ(last.due_ms, 1'000u + 30 * 60 * 1000);
    EXPECT_EQ(state_.live_idle_deadline("task:t", last), last.due_ms);

    // A new lease makes the idle deadline stale and counts it cancelled.
    state_.set_visibility_lease("task:t", "v3", true);
    EXPECT_EQ(state_.live_idle_deadline("task:t", last), std::nullopt);
    EXPECT_EQ(state_.cancelled_idle_deadlines(), 1u);

    // A viewer without a lease changes nothing.
    const auto before = state_.deadlines().size();
    const auto generation = state_.registration("task:t")->generation;
    state_.set_visibility_lease("task:t", "nobody", false);
    EXPECT_EQ(state_.deadlines().size(), before);
    EXPECT_EQ(state_.registration("task:t")->generation, generation);
}

TEST_F(VisibilityLeases, ALeaseOnASuspendedRuntimeQueuesItsResume) {
    ASSERT_TRUE(state_.register_runtime("terminal:s", false, ActivityState::suspended));
    state_.set_visibility_lease("terminal:s", "v", true);
    EXPECT_EQ(state_.registration("terminal:s")->generation, 0u);
    EXPECT_TRUE(state_.resume_set().contains("terminal:s"));
    EXPECT_EQ(wakes_, 1);

    // Unknown keys and a shut-down manager change nothing.
    state_.set_visibility_lease("task:unknown", "v", true);
    EXPECT_FALSE(state_.registration("task:unknown"));
    state_.shutdown();
    state_.set_visibility_lease("terminal:s", "w", true);
    EXPECT_FALSE(state_.registration("terminal:s")->viewers.contains("w"));
}

}  // namespace
}  // namespace dovrel::runtime::runtime_lifecycle
