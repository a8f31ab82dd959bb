// Steering a task over the terminal socket, and the runtime actors' threads
// of a running daemon, as the desktop meets them.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "44aa44bb44cc44dd44ee44ff0011223344556677889900aabbccddeeff001122";

constexpr std::string_view seed_sql = R"(
    INSERT INTO Project (id, name, path) VALUES ('P', 'One', '/p');
    INSERT INTO Workspace (id, project_id, title) VALUES ('W', 'P', 'Main');
    INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('B', 'W', 'task', 'Tasks', CURRENT_TIMESTAMP);
    INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G', 'B', 'Todo', 0);
    INSERT INTO Task (id, group_id, title, position, agent_id) VALUES ('T', 'G', 'Codex task', 0, 'codex');
    INSERT INTO Task (id, group_id, title, position, agent_id) VALUES ('U', 'G', 'Other task', 1, 'gemini');
)";

class RuntimeActorsE2e : public DbDaemonTest {
protected:
    RuntimeActorsE2e() : DbDaemonTest(key) {}
    void SetUp() override {
        start_seeded(seed_sql);
        ASSERT_TRUE(terminal_.connect(daemon_->socket("terminal")));
    }
    json::value call(std::string method, json::value params) {
        if (params.is_object()) params.get_object()["clientAuthToken"] = json::text_value(daemon_->client_token());
        json::object req{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        auto reply = terminal_.call(req, 20s);
        return reply ? *reply : json::value("no reply");
    }
    std::set<std::string> thread_names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/task")) {
            std::ifstream in(entry.path() / "comm");
            std::string name;
            std::getline(in, name);
            names.insert(name);
        }
        return names;
    }
    NdjsonClient terminal_;
};

TEST_F(RuntimeActorsE2e, ASteerIsNeverReportedDeliveredWithoutATaskTerminal) {
    struct Case {
        std::string name;
        json::value params;
        std::string message;
        std::string code;
        std::string task;
        std::string provider;
    };
    const std::vector<Case> cases = {
        {"codex task", json::object{{"taskId", "T"}, {"prompt", "also cover the edge cases"}, {"idempotencyKey", "k1"}},
         "Task terminal steer delivery failed", "steer_delivery_failed", "T", "codex"},
        {"other provider", json::object{{"taskId", "U"}, {"expectedTerminalSessionId", "s1"}, {"prompt", "go on"}},
         "Task terminal steer delivery failed", "steer_delivery_failed", "U", "unsupported"},
        {"unknown task", json::object{{"taskId", "nope"}, {"prompt", "go on"}}, "Task terminal steer delivery failed",
         "steer_delivery_failed", "nope", "unknown"},
        {"no prompt", json::object{{"taskId", "T"}}, "Task terminal steer prompt is invalid", "invalid_prompt", "T",
         "unknown"},
        {"prompt not text", json::object{{"taskId", "T"}, {"prompt", 7}}, "Task terminal steer prompt is invalid",
         "invalid_prompt", "T", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call("terminal.taskTerminal.steer", c.params);
        ASSERT_NE(json::find(reply, "error"), nullptr) << json::write(reply);
        const auto& error = reply.at("error");
        EXPECT_EQ(error.at("code").to_number<int>(), -32001);
        EXPECT_EQ(error.at("message").as_string(), c.message);
        EXPECT_EQ(error.at("data"), (json::value(json::object{{"steerErrorCode", json::text_value(c.code)},
                                                              {"taskId", json::text_value(c.task)},
                                                              {"provider", json::text_value(c.provider)},
                                                              {"retryable", false}})));
    }

    auto other = call("terminal.taskTerminal.sendTerminalInput", json::object{{"taskId", "T"}});
    EXPECT_EQ(other.at("error").at("code").to_number<int>(), -32004);
    EXPECT_EQ(other.at("error").at("message").as_string(),
              "Method not implemented yet: terminal.taskTerminal.sendTerminalInput");
    auto unknown = call("terminal.taskTerminal.paint", json::object{{"taskId", "T"}});
    EXPECT_EQ(unknown.at("error").at("code").to_number<int>(), -32601);
}

TEST_F(RuntimeActorsE2e, TheRuntimeActorsRunFromStartUpUntilTheDaemonEnds) {
    // Linux keeps the first 15 bytes of a thread's name.
    auto names = thread_names();
    for (std::string name : {"dovrel-session-", "dovrel-task-run", "dovrel-app-runt", "dovrel-backend-"}) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
    // The daemon still ends cleanly on SIGTERM with the actors running
    // (stop_daemon expects status 0).
    stop_daemon();
}

}  // namespace
}  // namespace dovrel::e2e
