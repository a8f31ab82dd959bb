#include "core/services/terminal_resume.hpp"

#include <gtest/gtest.h>

namespace dovrel::services::terminals {
namespace {

TEST(ResumeLaunchCommands, RewritesAgentCommandsToResumeTheirConversation) {
    struct Case {
        std::optional<std::string> command;
        std::optional<std::string> conversation;
        std::vector<std::string> expected;
    };
    const std::string id = "0b7f-41_aa";
    const std::vector<Case> cases = {
        {"claude", id, {"claude --resume " + id}},
        {"claude --model opus", id, {"claude --model opus --resume " + id}},
        {"claude --resume old", id, {"claude --resume old"}},
        {"claude --resume", id, {"claude --resume"}},
        {"codex -m o3", id, {"codex -m o3 resume " + id}},
        {"codex", id, {"codex resume " + id}},
        {"codex   ", id, {"codex resume " + id}},
        {"env A=1 codex --full-auto", id, {"env A=1 codex --full-auto resume " + id}},
        {"codex resume old", id, {"codex resume old"}},
        // An id that is missing or unusable leaves the command alone.
        {"claude", std::nullopt, {"claude"}},
        {"codex", "has space", {"codex"}},
        {"codex", "a.b", {"codex"}},
        {"codex", std::string(129, 'a'), {"codex"}},
        {"codex", "", {"codex"}},
        // Nothing to run.
        {"ls -l", id, {}},
        {"", id, {}},
        {std::nullopt, id, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resume_launch_commands(c.command, c.conversation), c.expected)
            << c.command.value_or("<none>") << " / " << c.conversation.value_or("<none>");
    }
    EXPECT_TRUE(is_usable_conversation_id(std::string(128, 'a')));
}

}  // namespace
}  // namespace dovrel::services::terminals
