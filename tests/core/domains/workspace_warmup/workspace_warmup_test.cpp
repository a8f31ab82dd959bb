// Workspace warm-up runs on a real encrypted database: which workspaces are
// warmed and in which order, the events of a run, and silence once the
// database changed.

#include "core/domains/workspace_warmup/workspace_warmup.hpp"

#include "core/runtime/event_emitter.hpp"
#include "tests/support/db_command.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace dovrel {
namespace {

namespace warmup = domains::workspace_warmup;

class WarmupEvents {
public:
    WarmupEvents() {
        id_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (e.channel != warmup::event_channel) return;
            std::lock_guard lock(mutex_);
            events_.push_back(json::read(e.payload).value());
        });
    }
    ~WarmupEvents() { runtime::event_emitter::emitter().remove_listener(id_); }
    std::vector<json::value> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::uint64_t id_ = 0;
    std::mutex mutex_;
    std::vector<json::value> events_;
};

// "type" of each event, with the workspace id for "workspace" events.
std::vector<std::string> summary(const std::vector<json::value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string s(e.at("type").as_string());
        if (s == "workspace") s += " " + std::string(e.at("workspaceId").as_string());
        if (s == "project") s += " " + std::string(e.at("project").at("id").as_string());
        out.push_back(s);
    }
    return out;
}

class WorkspaceWarmup : public testing::DbCommandFixture {
protected:
    void SetUp() override {
        // Two projects; P's W1 and Q's V1 were used within the last eight
        // hours of app time, P's W2 long ago.
        seed("INSERT INTO Project (id, name, path, last_accessed) VALUES ('P', 'App', '/srv/app', '2026-01-01 00:00:00'),"
             "  ('Q', 'Lib', '/srv/lib', '2026-01-02 00:00:00');"
             "INSERT INTO Workspace (id, project_id, title, last_accessed, created_at) VALUES "
             "  ('W1', 'P', 'One', '2026-01-03 00:00:00', '2025-01-01 00:00:00'),"
             "  ('W2', 'P', 'Two', '2026-01-01 00:00:00', '2025-01-01 00:00:00'),"
             "  ('V1', 'Q', 'Vee', '2026-01-02 00:00:00', '2025-01-01 00:00:00');"
             "INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES "
             "  ('B1', 'W1', 'task', 'Board', CURRENT_TIMESTAMP), ('B2', 'W2', 'task', 'Board', CURRENT_TIMESTAMP),"
             "  ('BV', 'V1', 'task', 'Board', CURRENT_TIMESTAMP);"
             "INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G1', 'B1', 'Todo', 0);"
             "INSERT OR IGNORE INTO RestorationAppClock (id) VALUES (1);"
             "UPDATE RestorationAppClock SET elapsed_seconds = 100000 WHERE id = 1;"
             "UPDATE RestorationAccess SET app_seconds = 99000 WHERE scope = 'workspace' AND resource_id IN ('W1', 'V1');"
             "UPDATE RestorationAccess SET app_seconds = 1000 WHERE scope = 'workspace' AND resource_id = 'W2';");
    }
    warmup::WarmupRun run(std::optional<std::string> project = {}, std::optional<std::string> workspace = {}) {
        warmup::WarmupRun r;
        r.run_id = "run-1";
        r.active_project_id = std::move(project);
        r.active_workspace_id = std::move(workspace);
        r.pool = db_.pool();
        r.identity = services::db_lifecycle::active_database_config().value();
        return r;
    }
    WarmupEvents events_;
};

TEST_F(WorkspaceWarmup, StreamsProjectsAndRecentWorkspacesNewestFirst) {
    warmup::run_workspace_warmup(run());
    auto events = events_.take();
    EXPECT_EQ(summary(events), (std::vector<std::string>{"started", "project P", "workspaceList", "workspace W1",
                                                         "project Q", "workspaceList", "workspace V1", "completed"}));
    EXPECT_EQ(json::write_sorted(events.front()), R"({"activeProjectId":null,"activeWorkspaceId":null,"runId":"run-1","type":"started"})");
    EXPECT_EQ(json::write_sorted(events.back()), R"({"projectCount":2,"runId":"run-1","type":"completed","workspaceCount":2})");
    const auto& w1 = events[3];
    EXPECT_EQ(w1.at("isDefaultForProject"), true);
    EXPECT_EQ(w1.at("eligibleForAutomaticRestore"), true);
    EXPECT_EQ(w1.at("workspace").at("board").at("id"), "B1");
    EXPECT_EQ(w1.at("workspace").at("groups").at(0).at("id"), "G1");
    EXPECT_EQ(events[2].at("workspaces").as_array().size(), 2u);
    EXPECT_EQ(events[2].at("workspaces").at(0).at("environmentId"), "local-native");
}

TEST_F(WorkspaceWarmup, TheActiveWorkspaceComesFirstEvenWithoutRecentUse) {
    warmup::run_workspace_warmup(run("Q", "V1"));
    EXPECT_EQ(summary(events_.take()), (std::vector<std::string>{"started", "project Q", "workspaceList", "workspace V1",
                                                                 "project P", "workspaceList", "workspace W1", "completed"}));
    warmup::run_workspace_warmup(run("P", "W2"));
    EXPECT_EQ(summary(events_.take()),
              (std::vector<std::string>{"started", "project P", "workspaceList", "workspace W2", "workspace W1",
                                        "project Q", "workspaceList", "workspace V1", "completed"}));

    // Nothing recent: every project and list still comes, no workspace.
    exec("UPDATE RestorationAccess SET app_seconds = 0 WHERE scope = 'workspace'");
    warmup::run_workspace_warmup(run());
    auto events = events_.take();
    EXPECT_EQ(summary(events), (std::vector<std::string>{"started", "project Q", "workspaceList", "project P",
                                                         "workspaceList", "completed"}));
    EXPECT_EQ(events.back().at("workspaceCount"), 0);
}

TEST_F(WorkspaceWarmup, ARunOnAnotherDatabaseStaysSilent) {
    auto stale = run();
    stale.identity.generation += 1;
    warmup::run_workspace_warmup(stale);
    EXPECT_TRUE(events_.take().empty());
}

TEST(WorkspaceWarmupInput, ReadsTimestampsAndStartInputs) {
    EXPECT_EQ(warmup::parse_warmup_timestamp("2026-01-02 03:04:05"), 1767323045);
    EXPECT_EQ(warmup::parse_warmup_timestamp(" 2026-01-02T03:04:05Z "), 1767323045);
    EXPECT_EQ(warmup::parse_warmup_timestamp("2026-01-02T04:04:05.250+01:00"), 1767323045);
    for (std::string_view bad : {"", "   ", "2026-01-02", "yesterday", "2026-13-02 03:04:05", "2026-01-02 03:04:05+01"}) {
        EXPECT_FALSE(warmup::parse_warmup_timestamp(bad)) << bad;
    }
    auto empty = warmup::decode_start_input(json::array());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->activeProjectId || empty->activeWorkspaceId || empty->includeArchived);
    auto positional = warmup::decode_start_input(json::array{"p", nullptr, true});
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->activeProjectId, "p");
    EXPECT_EQ(positional->includeArchived, true);
    EXPECT_EQ(warmup::decode_start_input(json::array{nullptr, nullptr, nullptr, nullptr}).error(),
              "invalid length 4, expected struct WorkspaceWarmupStartInput with 3 elements");
    EXPECT_FALSE(warmup::decode_start_input(json::object{{"activeProjectId", 5}}));
}

}  // namespace
}  // namespace dovrel
