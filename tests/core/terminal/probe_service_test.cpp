#include "core/terminal/probe_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dovrel::terminal {
namespace {

using namespace std::chrono_literals;

TEST(ProbeService, ThrottlesUnforcedProbesAndSpreadsBursts) {
    std::atomic<int> probes{0}, changes{0};
    auto service = TerminalProbeService::start(
        2,
        [&](const RuntimeProbeInput& in) {
            TerminalRuntimeSnapshot s;
            s.session_id = in.session_id;
            s.foreground_process = "p" + std::to_string(++probes);
            return s;
        },
        [&](const std::string&, const TerminalRuntimeSnapshot&) { ++changes; });
    ASSERT_TRUE(service);
    auto& svc = **service;
    svc.register_entry(RuntimeProbeInput{"s", "shell", nullptr, 1, true, nullptr});
    svc.request_probe("s", false);
    for (int i = 0; i < 100 && svc.probes_run() < 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(svc.probes_run(), 1u);
    // Three unforced requests within 2 s cost nothing; a forced one probes.
    for (int i = 0; i < 3; ++i) svc.request_probe("s", false);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(svc.probes_run(), 1u);
    svc.request_probe("s", true);
    for (int i = 0; i < 100 && svc.probes_run() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(svc.probes_run(), 2u);
    EXPECT_EQ(changes.load(), 2);
    EXPECT_EQ(svc.snapshot("s")->foreground_process, "p2");

    EXPECT_TRUE(svc.schedule_burst("s"));
    EXPECT_FALSE(svc.schedule_burst("s"));  // already inside a burst
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(svc.probes_run(), 4u);  // 150 ms and 500 ms so far

    svc.register_entry(RuntimeProbeInput{"agent", " Codex ", nullptr, 2, true, nullptr});
    EXPECT_FALSE(svc.schedule_burst("agent"));
    svc.remove_entry("s");
    svc.request_probe("s", true);
    EXPECT_FALSE(svc.snapshot("s"));
    EXPECT_FALSE(svc.schedule_burst("gone"));
}

}  // namespace
}  // namespace dovrel::terminal
