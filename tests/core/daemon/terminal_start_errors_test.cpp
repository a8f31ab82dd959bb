#include "core/daemon/terminal_requests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dovrel::daemon {
namespace {

TEST(TerminalStartErrors, RetryDelayOfCapacityAndPressureTexts) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> delay;
    };
    const std::string cap = "terminal_capacity_exceeded resource=pty retryable=true ";
    for (const auto& c : std::vector<Case>{
             {cap + "retryAfterMs=50 queueDeadlineExceeded=false", 100},
             {cap + "retryAfterMs=45000", 30000},
             {cap + "queueDeadlineExceeded=false", 1000},
             {cap + "retryAfterMs=500 queueDeadlineExceeded=true", std::nullopt},
             {"terminal_capacity_exceeded resource=pty retryable=false retryAfterMs=500", std::nullopt},
             {cap + "retryAfterMs=200 " + cap + "retryAfterMs=800", 800},
             {"terminal_system_pressure_deferred resource=system_memory_pressure retryable=true", 30000},
             {cap + "queueDeadlineExceeded=true terminal_system_pressure_deferred retryAfterMs=1000", 1000},
             {"something else retryAfterMs=100", std::nullopt},
         }) {
        EXPECT_EQ(terminal_start_retry_delay_ms(c.text), c.delay) << c.text;
    }
}

TEST(TerminalStartErrors, PayloadsTellTheClientWhetherAndWhenToRetry) {
    auto payload = [](std::string_view text) {
        auto p = message_error_payload(text);
        return p ? json::write(*p) : std::string("none");
    };
    EXPECT_EQ(payload("terminal_capacity_exceeded resource=pty retryable=true retryAfterMs=+250 queueDeadlineExceeded=false"),
              R"({"queueDeadlineExceeded":false,"resource":"pty","retryAfterMs":250,"retryable":true,)"
              R"("terminalErrorCode":"terminal_capacity_exceeded"})");
    EXPECT_EQ(payload("terminal_capacity_exceeded retryable=true"), "none");  // no resource
    EXPECT_EQ(payload("terminal_system_pressure_deferred resource=system_memory_pressure retryable=true "
                      "pressureLevel=warning pressureSource=linux_psi pressureGeneration=4 "
                      "pressureObservationFresh=true retryAfterMs=1000"),
              R"({"pressureGeneration":4,"pressureLevel":"warning","pressureObservationFresh":true,)"
              R"("pressureSource":"linux_psi","recoveryActions":[],"resource":"system_memory_pressure",)"
              R"("retryAfterMs":1000,"retryable":true,"terminalErrorCode":"terminal_system_pressure_deferred"})");
    EXPECT_EQ(payload("terminal_system_pressure_deferred pressureLevel=warning pressureSource=x pressureGeneration=abc"),
              "none");
    EXPECT_EQ(payload("ControlQueueSaturated OutputBarrierSaturated"),
              R"({"queueDeadlineExceeded":true,"resource":"output_queue","retryAfterMs":10,"retryable":true,)"
              R"("terminalErrorCode":"terminal_output_barrier_saturated"})");
    EXPECT_EQ(payload("SynchronizeTimeout"),
              R"({"queueDeadlineExceeded":true,"resource":"control_queue","retryAfterMs":10,"retryable":true,)"
              R"("terminalErrorCode":"terminal_control_saturated"})");
    EXPECT_EQ(payload("Unknown terminal session"), "none");
}

}  // namespace
}  // namespace dovrel::daemon
