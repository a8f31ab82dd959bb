#include "base/time.hpp"
#include "core/runtime/domain_events.hpp"
#include "core/services/task_agent_sessions.hpp"
#include "tests/core/services/task_db_fixture.hpp"

#include <gtest/gtest.h>

namespace dovrel::services::task_agent_sessions {
namespace {

using shared::task_status::AgentStatus;

TEST(TaskAgentActivity, StatusWordsAndTimesMapToReports) {
    const std::pair<AgentStatus, std::optional<AgentActivity>> cases[] = {
        {AgentStatus::starting, AgentActivity::active},        {AgentStatus::running, AgentActivity::active},
        {AgentStatus::needs_input, AgentActivity::waiting_for_input}, {AgentStatus::completed, AgentActivity::finished},
        {AgentStatus::error, AgentActivity::finished},          {AgentStatus::terminated, AgentActivity::finished},
        {AgentStatus::idle, std::nullopt},                      {AgentStatus::draft, std::nullopt},
    };
    for (const auto& [status, activity] : cases) EXPECT_EQ(activity_for_status(status), activity);

    constexpr std::uint64_t at = 1767323045000;  // 2026-01-02T03:04:05Z
    EXPECT_EQ(status_time_ms("2026-01-02T03:04:05.000000000Z"), at);
    EXPECT_EQ(status_time_ms("2026-01-02 03:04:05"), at);
    EXPECT_EQ(status_time_ms("2026-01-02 03:04:05.250"), at + 250);
    const auto now = dovrel::time::unix_ms(std::chrono::system_clock::now());
    EXPECT_GE(status_time_ms("yesterday"), now);
    EXPECT_GE(status_time_ms(std::nullopt), now);
}

TEST(TaskAgentActivity, InputStateChangesReportTheCommittedStatus) {
    testing::TaskDatabase db;
    db.add_task("t1", "g1", 0, "agent_status, agent_status_updated_at", "'needs_input', '2026-01-02 03:04:05'");
    db.add_task("t2", "g1", 1, "agent_status", "'idle'");
    ASSERT_TRUE(db_lifecycle::install_database(db.pool()));
    std::vector<std::tuple<std::string, std::uint64_t, AgentActivity>> reports;
    set_activity_reporter([&](std::string_view task, std::uint64_t ms, AgentActivity a) { reports.emplace_back(task, ms, a); });
    register_activity_subscriber();
    auto publish = [](std::string task) {
        auto delivery = runtime::DomainEventHub::global().publish(runtime::make_domain_event(
            "test", std::nullopt,
            runtime::DomainEventPayload{runtime::TaskTerminalInputStateChanged{std::move(task), "s"}}));
        EXPECT_TRUE(delivery.failures.empty());
    };
    publish(" t1 ");
    publish("t2");  // idle: nothing to report
    publish(" ");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_tuple(std::string("t1"), std::uint64_t{1767323045000}, AgentActivity::waiting_for_input));
    set_activity_reporter(nullptr);
    db_lifecycle::clear_database(db.pool());
}

}  // namespace
}  // namespace dovrel::services::task_agent_sessions
