#include "core/terminal/agent_process_inventory.hpp"

#include <gtest/gtest.h>

namespace dovrel::terminal {
namespace {

InventorySession agent(std::string id, std::int32_t pid) {
    return InventorySession{std::move(id), "claude", std::string("agent"), ChildIdentity{ChildIdentity::Kind::pid, pid, 0, {}}};
}

TEST(AgentProcessInventory, AttributesProcessesToTheInnermostSession) {
    // 10 (session a) -> 11 -> 12 (session b) -> 13; 20 (session c) alone.
    InventoryProcessTable table = {
        {10, {1, 10, 100, true}}, {11, {10, 10, 10, true}}, {12, {11, 12, 50, true}},
        {13, {12, 12, std::nullopt, true}}, {20, {1, 20, 7, true}}, {30, {1, 30, 1, true}}};
    auto shell = InventorySession{"shell", "shell", std::string("terminal"), ChildIdentity{ChildIdentity::Kind::pid, 30, 0, {}}};
    auto inv = capture_agent_process_inventory({agent("c", 20), agent("b", 12), agent("a", 10), shell}, table);
    ASSERT_EQ(inv.sessions.size(), 3u);
    EXPECT_EQ(inv.sessions[0].session_id, "a");
    EXPECT_EQ(inv.sessions[0].process_count, 2u);  // 10 and 11; b's tree is b's
    EXPECT_EQ(inv.sessions[0].measurement->sum, 110u);
    EXPECT_EQ(inv.sessions[0].status, MeasurementStatus::measured);
    EXPECT_EQ(inv.sessions[1].process_count, 2u);
    EXPECT_EQ(inv.sessions[1].status, MeasurementStatus::partial);  // 13 has no measure
    EXPECT_EQ(inv.sessions[2].measurement->sum, 7u);
    EXPECT_TRUE(inv.overlaps.empty());
}

TEST(AgentProcessInventory, ReportsSharedProcessesAndVanishedRoots) {
    // Two sessions rooted at the same process claim the same tree.
    InventoryProcessTable table = {{10, {1, 10, 5, true}}, {11, {10, 10, 5, true}}, {40, {1, 40, 1, false}}};
    auto gone = InventorySession{"g", "codex", std::nullopt, ChildIdentity{ChildIdentity::Kind::roots, 0, 0, {40}}};
    auto inv = capture_agent_process_inventory({agent("x", 10), agent("y", 10), gone}, table);
    ASSERT_EQ(inv.overlaps.size(), 1u);
    EXPECT_EQ(inv.overlaps[0].session_ids, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(inv.overlaps[0].pids, (std::vector<std::int32_t>{10, 11}));
    EXPECT_EQ(inv.sessions[0].session_id, "g");
    EXPECT_EQ(inv.sessions[0].status, MeasurementStatus::not_measured);
    EXPECT_TRUE(inv.sessions[0].roots.empty());
}

TEST(AgentProcessInventory, TellsTheAgentOfASessionFromItsMetadata) {
    auto meta = [](const char* text) { return json::read(text)->as_object(); };
    EXPECT_EQ(profile_agent_provider(meta(R"({"provider":"Codex ","sessionType":"claude"})")), "codex");
    EXPECT_EQ(profile_agent_provider(meta(R"({"sessionProfile":{"sessionType":"claude"}})")), "claude");
    EXPECT_EQ(profile_agent_provider(meta(R"({"directShellCommand":"FOO=1 exec /usr/local/bin/claude --resume"})")), "claude");
    EXPECT_EQ(profile_agent_provider(meta(R"({"directExec":{"command":"npx","args":["-y","@openai/codex"]}})")), "codex");
    EXPECT_EQ(profile_agent_provider(meta(R"({"initialCommands":["ls -la","claude"]})")), "claude");
    EXPECT_EQ(profile_agent_provider(meta(R"({"provider":"shell","initialCommands":["make"]})")), std::nullopt);
}

}  // namespace
}  // namespace dovrel::terminal
