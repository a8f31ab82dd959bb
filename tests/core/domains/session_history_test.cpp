// readSessionHistory against rollout files in a private CODEX_HOME: the
// shapes that make items, the order, the limits and the refusals.

#include "core/domains/agent/agent_domain.hpp"
#include "core/domains/agent/session_history.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dovrel::domains::agent {
namespace {

namespace fs = std::filesystem;
using dovrel::testing::ScopedEnv;
using dovrel::testing::TempDir;

constexpr std::string_view thread = "0190a5b2-7c3d-4e5f-8a9b-0c1d2e3f4a5b";

std::string answer(std::string_view args) {
    auto r = dispatch_agent_command("readSessionHistory", args);
    return r ? *r : "error: " + r.error().code + ": " + r.error().message;
}

class RolloutHome {
public:
    fs::path write(std::string_view day, std::string_view id, const std::string& body) {
        const auto dir = home_ / "sessions" / day;
        fs::create_directories(dir);
        const auto file = dir / ("rollout-2026-01-02T03-04-05-" + std::string(id) + ".jsonl");
        std::ofstream(file, std::ios::binary) << body;
        return file;
    }

private:
    TempDir home_;
    ScopedEnv env_{"CODEX_HOME", home_.path().string()};
};

TEST(SessionHistory, ShapesInFileOrder) {
    testing::ActiveTestDatabase db;
    RolloutHome home;
    home.write("2026/01/02", thread,
               R"({"timestamp":"t0","type":"session_meta","payload":{"id":"x"}})" "\n"
               R"({"timestamp":"t1","type":"event_msg","payload":{"type":"user_message","message":"hi"}})" "\n"
               "\n   \nnot json\n"
               R"({"timestamp":"t2","type":"event_msg","payload":{"type":"agent_reasoning","text":"thinking"}})" "\r\n"
               R"({"type":"event_msg","payload":{"type":"agent_message","message":7,"text":"fallback"}})" "\n"
               R"({"timestamp":3,"type":"event_msg","type2":"x","payload":{"type":"agent_message","message":""}})" "\n"
               R"({"timestamp":"t4","type":"response_item","payload":{"role":"user","content":[{"type":"input_text","text":"<env>"},{"type":"input_text","text":"a"},{"type":"image","text":"no"},{"type":"input_text","text":"b"}]}})" "\n"
               R"({"timestamp":"t5","type":"response_item","payload":{"role":"assistant","content":[{"type":"input_text","text":"no"}]}})" "\n"
               R"({"timestamp":"t6","type":"event_msg","payload":"flat","message":"x"})" "\n"
               R"({"timestamp":"t7","type":"event_msg","payload":{"type":"user_message","text":"last"}})");
    EXPECT_EQ(answer(R"({"threadId":"0190A5B2-7C3D-4E5F-8A9B-0C1D2E3F4A5B"})"),
              R"([{"type":"user_message","text":"hi","timestamp":"t1"},)"
              R"({"type":"agent_reasoning","text":"thinking","timestamp":"t2"},)"
              R"({"type":"agent_message","text":"fallback","timestamp":""},)"
              R"({"type":"user_message","text":"a\nb","timestamp":"t4"},)"
              R"({"type":"user_message","text":"last","timestamp":"t7"}])");
}

TEST(SessionHistory, NoTranscriptAndRefusals) {
    {
        // Without a database nothing is read.
        RolloutHome home;
        EXPECT_EQ(answer(R"({"threadId":"x"})"),
                  "error: invalid_state: Active database configuration is unavailable — open the active database first");
    }
    testing::ActiveTestDatabase db;
    RolloutHome home;
    home.write("2026/01/02", "0190a5b2-7c3d-4e5f-8a9b-000000000000", R"({"type":"event_msg","payload":{"type":"user_message","message":"x"}})");
    EXPECT_EQ(answer(R"({"threadId":"not-a-uuid"})"), "[]");
    EXPECT_EQ(answer(std::string(R"({"threadId":")") + std::string(thread) + "\"}"), "[]");
    EXPECT_EQ(answer(R"({"threadId":"a/../b"})"), "error: invalid_args: Invalid provider session identity.");
    EXPECT_EQ(answer(R"({})"), "error: invalid_args: missing required field: threadId");
}

TEST(SessionHistory, NewestDayFolderWins) {
    RolloutHome home;
    home.write("2025/12/31", thread, "old");
    const auto newest = home.write("2026/01/01", thread, "new");
    EXPECT_EQ(find_codex_rollout(newest.parent_path().parent_path().parent_path().parent_path(), thread), newest);
}

TEST(SessionHistory, LineByteAndTextLimits) {
    TempDir dir;
    const std::string item = R"({"type":"event_msg","payload":{"type":"agent_message","message":"m"}})";
    auto items_of = [&](const std::string& body) {
        const auto file = dir / "r.jsonl";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
        return read_rollout_history(file).value().size();
    };
    std::string many;
    for (std::size_t i = 0; i < session_history_max_lines + 5; ++i) many += item + "\n";
    EXPECT_EQ(items_of(many), session_history_max_lines);

    // Past 8 MiB nothing is read: padding lines fill the limit up to the item.
    std::string big;
    const std::string pad(1023, ' ');
    while (big.size() + 1024 <= session_history_max_bytes - item.size() - 1) big += pad + "\n";
    big += std::string(session_history_max_bytes - item.size() - 1 - big.size(), ' ');
    EXPECT_EQ(items_of(big + item + "\n" + item + "\n"), 1u);
    EXPECT_EQ(items_of(big + "  " + item + "\n"), 0u);  // its last byte lies past the limit

    // Text that is not UTF-8 ends the reading with what was collected.
    EXPECT_EQ(items_of(item + "\n" + "\xff\xfe\n" + item + "\n"), 1u);
    EXPECT_FALSE(read_rollout_history(dir / "missing.jsonl").has_value());
}

}  // namespace
}  // namespace dovrel::domains::agent
