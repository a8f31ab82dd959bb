// Memory pressure: the state machine's transitions, its recovery delay, and
// the PSI monitor where the kernel offers it.

#include "core/daemon/memory_pressure.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace dovrel::daemon {
namespace {

using L = MemoryPressureLevel;
constexpr auto psi = MemoryPressureSource::linux_psi;

TEST(MemoryPressure, ReturnsToNormalOnlyAfterTheRecoveryDelay) {
    MemoryPressureState s;
    s.observe(L::normal, psi, 1000);
    s.observe(L::warning, psi, 2000);
    s.observe(L::normal, psi, 3000);  // arms the recovery
    EXPECT_EQ(s.snapshot().level, L::warning);
    EXPECT_TRUE(s.snapshot().recovery_pending);
    s.tick(3000 + memory_pressure_recovery_delay_ms - 1);
    EXPECT_EQ(s.snapshot().level, L::warning);
    s.tick(3000 + memory_pressure_recovery_delay_ms);
    auto after = s.snapshot();
    EXPECT_EQ(after.level, L::normal);
    EXPECT_EQ(after.generation, 3u);
    EXPECT_FALSE(after.recovery_pending);
    EXPECT_EQ(after.last_stable_recovery_at_ms, 3000 + memory_pressure_recovery_delay_ms);
    auto transitions = s.take_transitions();
    ASSERT_EQ(transitions.size(), 3u);
    EXPECT_TRUE(transitions.back().stable_recovery);
    EXPECT_TRUE(transitions.back().eased);
}

TEST(MemoryPressure, NewPressureCancelsAPendingRecovery) {
    MemoryPressureState s;
    s.observe(L::warning, psi, 1000);
    s.observe(L::normal, psi, 2000);
    s.observe(L::warning, psi, 3000);  // same level: no transition, recovery cancelled
    s.tick(10'000);
    EXPECT_EQ(s.snapshot().level, L::warning);
    EXPECT_EQ(s.snapshot().generation, 1u);
    EXPECT_FALSE(s.snapshot().last_stable_recovery_at_ms.has_value());
}

TEST(MemoryPressure, TransitionsAndWhatTheyReport) {
    struct Case {
        std::string_view name;
        std::vector<L> levels;
        std::uint64_t generation;
        bool last_elevated;
        bool last_eased;
    };
    dovrel::testing::for_each_case<Case>(
        {
            {"critical then warning eases", {L::critical, L::warning}, 2, true, true},
            {"normal while normal changes nothing", {L::normal, L::normal}, 1, false, false},
            {"warning then critical", {L::warning, L::critical}, 2, true, false},
            {"unknown drops observation", {L::warning, L::unknown}, 2, false, true},
        },
        [](const Case& c) {
            MemoryPressureState s;
            std::uint64_t t = 1000;
            for (auto level : c.levels) s.observe(level, psi, t += 10);
            EXPECT_EQ(s.snapshot().generation, c.generation);
            auto transitions = s.take_transitions();
            ASSERT_FALSE(transitions.empty());
            EXPECT_EQ(transitions.back().elevated, c.last_elevated);
            EXPECT_EQ(transitions.back().eased, c.last_eased);
        });
    MemoryPressureState s;
    s.observe(L::warning, psi, 1);
    s.shut_down(2);
    s.observe(L::critical, psi, 3);  // ignored after shut-down
    EXPECT_EQ(s.snapshot().level, L::unknown);
    EXPECT_FALSE(s.snapshot().provider_healthy);
}

TEST(MemoryPressure, MonitorObservesThroughPsiOrSaysWhyNot) {
    auto missing = MemoryPressureMonitor::start(std::make_shared<MemoryPressureState>(), "/nonexistent/pressure");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("/nonexistent/pressure"), std::string::npos);

    if (!std::filesystem::exists("/proc/pressure/memory")) GTEST_SKIP() << "no PSI on this kernel";
    auto state = std::make_shared<MemoryPressureState>();
    auto monitor = MemoryPressureMonitor::start(state);
    if (!monitor) GTEST_SKIP() << "PSI triggers refused here: " << monitor.error();
    for (int i = 0; i < 200 && state->snapshot().generation == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto s = state->snapshot();
    EXPECT_EQ(s.source, psi);
    EXPECT_TRUE(s.provider_healthy);
    EXPECT_NE(s.level, L::unknown);
    monitor->reset();
    EXPECT_EQ(state->snapshot().level, L::unknown);
}

}  // namespace
}  // namespace dovrel::daemon
