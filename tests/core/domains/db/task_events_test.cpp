// The task helpers the `db` collections share: agent status words, the
// in-view check and the two task events.

#include "core/domains/db/task_events.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/task_inbox.hpp"
#include "core/services/task_view.hpp"
#include "core/shared/task_status.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;
using shared::task_status::AgentStatus;

TEST(TaskStatus, ParsesStoredWordsLeniently) {
    struct Case {
        std::string_view name;
        std::string_view in;
        AgentStatus want;
    };
    for_each_case<Case>({{"empty", "", AgentStatus::idle},
                         {"idle", "idle", AgentStatus::idle},
                         {"spawning", "spawning", AgentStatus::starting},
                         {"starting", "starting", AgentStatus::starting},
                         {"running", "running", AgentStatus::running},
                         {"waiting, trimmed", " waiting ", AgentStatus::needs_input},
                         {"needs_input", "needs_input", AgentStatus::needs_input},
                         {"completed", "completed", AgentStatus::completed},
                         {"error", "error", AgentStatus::error},
                         {"terminated", "terminated", AgentStatus::terminated},
                         {"draft", "draft", AgentStatus::draft},
                         {"case-sensitive", "Running", AgentStatus::idle},
                         {"unknown", "paused", AgentStatus::idle}},
                        [](const Case& c) { EXPECT_EQ(shared::task_status::parse_agent_status(c.in), c.want); });
    EXPECT_EQ(shared::task_status::agent_status_word(AgentStatus::needs_input), "needs_input");
}

TEST(TaskView, ShownOwnerOrOpenInTheActiveContext) {
    namespace tasks = services::tasks;
    const std::optional<std::string> ws = R"(["a","b"])";
    const std::optional<std::string> board = R"(["c"])";
    // Without sources nothing is viewed.
    tasks::set_task_view_sources({});
    EXPECT_FALSE(tasks::is_task_already_viewed("a", "W", "P", ws, board));

    std::string shown_owner = "task:z";
    std::optional<tasks::ActiveContextIds> context = tasks::ActiveContextIds{"P", "W"};
    tasks::set_task_view_sources({[&](std::string_view key) { return key == shown_owner; }, [&] { return context; }});
    struct Case {
        std::string_view name;
        std::string_view task;
        std::string_view workspace;
        std::optional<std::string> ws_ids;
        std::optional<std::string> board_ids;
        bool want;
    };
    for_each_case<Case>(
        {
            {"open in workspace", "a", "W", ws, board, true},
            {"open on board", "c", "W", ws, board, true},
            {"not open", "d", "W", ws, board, false},
            {"other workspace current", "a", "X", ws, board, false},
            {"shown owner anywhere", "z", "X", std::nullopt, std::nullopt, true},
            {"unparsable ids", "a", "W", std::string("[a"), std::nullopt, false},
            {"not an array", "a", "W", std::string(R"({"a":1})"), std::nullopt, false},
            {"empty text", "a", "W", std::string(), std::nullopt, false},
        },
        [](const Case& c) {
            EXPECT_EQ(tasks::is_task_already_viewed(c.task, c.workspace, "P", c.ws_ids, c.board_ids), c.want);
        });
    context.reset();
    EXPECT_FALSE(tasks::is_task_already_viewed("a", "W", "P", ws, board));
    tasks::set_task_view_sources({});
}

TEST(TaskEvents, PublishesCreatedTaskAndInboxUpdates) {
    std::mutex mutex;
    std::vector<runtime::event_emitter::EmittedEvent> seen;
    auto& emitter = runtime::event_emitter::emitter();
    const auto id = emitter.add_listener([&](const runtime::event_emitter::EmittedEvent& e) {
        std::lock_guard lock(mutex);
        seen.push_back(e);
    });
    publish_task_created(json::object{{"id", "T"}, {"title", "A"}});
    services::task_inbox::publish_inbox_updated({"T", std::nullopt, "W", services::task_inbox::reason_task_updated});
    emitter.remove_listener(id);
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].channel, "task:created");
    EXPECT_EQ(seen[0].payload, R"({"task":{"id":"T","title":"A"}})");
    EXPECT_EQ(seen[1].channel, "task-inbox:updated");
    EXPECT_EQ(seen[1].payload, R"({"reason":"task_updated","taskId":"T","projectId":null,"workspaceId":"W"})");
}

}  // namespace
}  // namespace dovrel::domains::db
