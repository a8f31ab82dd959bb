// Task views over the daemon's sockets: the desktop registers a window,
// opens a task and watches the retained snapshot channel.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "7a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919293949596979899";

constexpr std::string_view seed_sql = R"(
    INSERT INTO Project (id, name, path) VALUES ('P', 'One', '/p');
    INSERT INTO Workspace (id, project_id, title, path) VALUES ('W', 'P', 'Main', '/w');
    INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('B', 'W', 'task', 'Tasks', CURRENT_TIMESTAMP);
    INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G', 'B', 'Todo', 0);
    INSERT INTO Task (id, group_id, title, position) VALUES ('T', 'G', 'Ship it', 0);
)";

class TaskPresentationE2e : public DbDaemonTest {
protected:
    TaskPresentationE2e() : DbDaemonTest(key) {}
    void SetUp() override { start_seeded(seed_sql); }

    json::value presentation(std::string_view verb, std::string_view args) {
        auto parsed = json::read(args);
        EXPECT_TRUE(parsed.has_value());
        return invoke("system", std::string("taskPresentation:") + std::string(verb), parsed.value_or(nullptr));
    }
    static std::string error_of(const json::value& reply) {
        const auto* error = json::find(reply, "error");
        return error ? std::string(error->at("message").as_string()) : "<no error: " + json::write(reply) + ">";
    }
};

TEST_F(TaskPresentationE2e, RegisteredHostSnapshotIsRetainedAndOpenPresentsTheTask) {
    auto registered = presentation("registerHost", R"({"hostId":"H","surfaceId":"S","surfaceGeneration":"1"})");
    const auto& result = registered.at("result");
    EXPECT_EQ(result.at("revision").as_int64(), 0);
    EXPECT_EQ(result.at("hostId"), "H");
    EXPECT_TRUE(result.at("presentation").is_null());
    EXPECT_EQ(std::string(result.at("generation").as_string()).size(), 36u);

    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    // The retained snapshot may arrive before or after the subscription's answer.
    ASSERT_TRUE(events.send(json::object{
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "backend.subscribe"},
        {"params", json::object{{"channel", "taskPresentation:snapshot"},
                                {"clientAuthToken", json::text_value(daemon_->client_token())}}}}));
    std::optional<json::value> retained;
    for (int i = 0; i < 2; ++i) {
        auto line = events.read_json(std::chrono::seconds(5));
        ASSERT_TRUE(line.has_value());
        if (json::find(*line, "method")) retained = *line;
    }
    ASSERT_TRUE(retained.has_value());
    EXPECT_EQ(json::write(retained->at("params").at("payload")), json::write(result));

    auto opened = presentation("open", R"({"hostId":"H","taskId":"T"})").at("result");
    EXPECT_EQ(opened.at("presentation").at("phase"), "presenting");
    EXPECT_EQ(opened.at("presentation").at("mode"), "inspect");
    EXPECT_EQ(opened.at("presentation").at("task").at("title"), "Ship it");
    auto published = events.read_json(std::chrono::seconds(5));
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->at("params").at("payload").at("revision").as_int64(), 1);

    EXPECT_EQ(error_of(presentation("nonsense", "{}")),
              "task_presentation:unknown_command: The task view could not complete this request.");
    EXPECT_EQ(error_of(presentation("open", R"({"hostId":"H","taskId":"T","extra":1})")).rfind(
                  "invalid task presentation arguments: ", 0),
              0u);
    auto found = presentation("search", R"({"hostId":"H","query":"Ship"})").at("result");
    ASSERT_EQ(found.as_array().size(), 1u);
    EXPECT_EQ(found.as_array()[0].at("taskId"), "T");
}

}  // namespace
}  // namespace dovrel::e2e
