// The workspace mutation runtime on a real encrypted database, reached
// through the `db` dispatcher like the daemon reaches it: entry and argument
// rules, backing boards and views, the workspace and task commands and the
// `workspace:dataChanged` events they publish.

#include "core/domains/workspace_mutation_runtime/runtime.hpp"

#include "core/runtime/event_emitter.hpp"
#include "core/services/palette_runtime.hpp"
#include "tests/support/db_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrel {
namespace {

namespace wmr = domains::workspace_mutation_runtime;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The `workspace:dataChanged` payloads published while it lives.
class DataChangedEvents {
public:
    DataChangedEvents() {
        id_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (e.channel == wmr::data_changed_channel) payloads.push_back(e.payload);
        });
    }
    ~DataChangedEvents() { runtime::event_emitter::emitter().remove_listener(id_); }
    std::vector<std::string> payloads;

private:
    std::uint64_t id_ = 0;
};

class WorkspaceMutationRuntime : public testing::DbCommandFixture {
protected:
    void SetUp() override {
        seed("INSERT INTO Project (id, name, path) VALUES ('P', 'App', '/srv/app');"
             "INSERT INTO Workspace (id, project_id, title, last_accessed) VALUES "
             "  ('W', 'P', 'Main', '2026-01-02 00:00:00'), ('W2', 'P', 'Second', '2026-01-01 00:00:00'),"
             "  ('NB', 'P', 'No board', '2025-01-01 00:00:00');"
             "INSERT INTO Board (id, workspace_id, board_type, title, open_task_ids, updated_at) VALUES "
             "  ('B', 'W', 'task', 'Board', '[\"t\"]', CURRENT_TIMESTAMP),"
             "  ('B2', 'W2', 'task', 'Board 2', '', CURRENT_TIMESTAMP);"
             "INSERT INTO TaskGroup (id, board_id, title, position) VALUES "
             "  ('G1', 'B', 'Todo', 0), ('G2', 'B', 'Doing', 1), ('H1', 'B2', 'Other', 0);");
    }
    // Writes refresh the palette on a thread of its own; it must be done
    // before the database goes.
    void TearDown() override { services::palette_runtime::wait_for_refresh_idle(); }
    std::expected<json::value, std::string> run(std::string_view command, json::value args) {
        return wmr::run_workspace_mutation(command, args);
    }
    json::value ok(std::string_view command, json::value args) {
        auto r = run(command, args);
        EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
        return r.value_or(json::value("<failed>"));
    }
    std::string fail(std::string_view command, json::value args) {
        auto r = run(command, args);
        EXPECT_FALSE(r) << command << " succeeded: " << (r ? json::write(*r) : "");
        return r ? "<succeeded>" : r.error();
    }
    static json::object at(std::string_view project, std::string_view workspace) {
        return json::object{{"projectId", json::text_value(project)}, {"workspaceId", json::text_value(workspace)}};
    }
    static json::object with(json::object o, std::string_view key, json::value v) {
        o[key] = std::move(v);
        return o;
    }
};

TEST_F(WorkspaceMutationRuntime, TheEntryRefusesUnknownCommandsBadTextAndMissingFields) {
    EXPECT_EQ(wmr::workspace_mutation_commands().size(), 53u);
    struct Case {
        std::string command, args, error;
    };
    for (const auto& c : std::vector<Case>{
             {"tasks:create", "{}", "unclassified workspace command: tasks:create"},
             {"createtask", "{}", "unclassified workspace command: createtask"},
             {"listWorkspaces", "{", "invalid workspaceMutationRuntime args: "},
             {"listWorkspaces", "null", "Missing required workspace mutation field: projectId"},
             {"listWorkspaces", R"({"projectId":""})", "Missing required workspace mutation field: projectId"},
             {"listWorkspaces", R"({"projectId":5})", "Missing required workspace mutation field: projectId"},
             {"mergeWorkspaces", R"({"projectId":"P","targetWorkspaceId":"W"})",
              "Missing required workspace mutation field: sourceWorkspaceId"},
             {"renameTaskGroupOnWorkspace", R"({"projectId":"P"})", "Missing required workspace mutation field: title"},
             {"updateWorkspaceContext", R"({"projectId":"P","workspaceId":"W","ctx":1})",
              "Missing required workspace mutation field: ctx"},
         }) {
        auto r = wmr::handle_workspace_mutation_command(c.command, c.args);
        ASSERT_FALSE(r) << c.command << " " << c.args;
        EXPECT_THAT(r.error().message, StartsWith(c.error)) << c.command << " " << c.args;
    }
    // Answers are written with their members in ascending key order.
    auto listed = wmr::handle_workspace_mutation_command("getWorkspaceLaunchMetadata", R"({"projectId":"P","workspaceId":"W"})");
    ASSERT_TRUE(listed) << listed.error().message;
    auto parsed = json::read(*listed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json::write(*parsed), json::write_sorted(*parsed));
}

TEST_F(WorkspaceMutationRuntime, ViewsCarryTheBackingBoardAndItsGroups) {
    auto view = ok("getWorkspaceById", at("P", "W"));
    EXPECT_EQ(view.at("title"), "Main");
    EXPECT_EQ(view.at("board").at("id"), "B");
    EXPECT_EQ(view.at("board").at("workspaceId"), "W");
    EXPECT_EQ(view.at("board").at("openTaskIds"), "[\"t\"]");
    ASSERT_EQ(view.at("groups").as_array().size(), 2u);
    EXPECT_EQ(view.at("groups").at(0).at("id"), "G1");
    EXPECT_EQ(view.at("board").at("groups"), view.at("groups"));

    // The project's default workspace is its most recently accessed one.
    EXPECT_EQ(ok("getWorkspace", json::object{{"projectId", "P"}}).at("id"), "W");
    EXPECT_EQ(json::write(ok("resolveWorkspaceBackingBoard", json::object{{"workspaceId", "W2"}})),
              R"({"boardId":"B2","projectId":"P"})");
    EXPECT_EQ(ok("resolveWorkspaceBackingBoard", at("P", "W")).at("boardId"), "B");

    EXPECT_EQ(fail("getWorkspaceLaunchMetadata", at("P", "gone")), R"(Workspace "gone" not found in project "P")");
    EXPECT_EQ(fail("getWorkspaceById", at("P", "NB")), R"(Backing board not found for workspace "NB" in project "P")");
    EXPECT_EQ(fail("resolveWorkspaceBackingBoard", json::object{{"workspaceId", "NB"}}),
              R"(Backing board not found for workspace "NB")");
    // The board is required before the command's own member.
    EXPECT_EQ(fail("deleteTaskOnWorkspace", at("P", "NB")), R"(Backing board not found for workspace "NB" in project "P")");
}

TEST_F(WorkspaceMutationRuntime, TaskCommandsAddressTheBoardAndAnnounceTheirChanges) {
    DataChangedEvents events;
    auto created = ok("createTaskOnWorkspace",
                      with(with(at("P", "W"), "groupId", "G1"), "payload", json::object{{"title", "Write docs"}}));
    const std::string task(created.at("id").as_string());
    EXPECT_EQ(text("SELECT group_id FROM Task WHERE id = '" + task + "'"), "G1");
    ASSERT_EQ(events.payloads.size(), 1u);
    EXPECT_EQ(events.payloads[0],
              R"({"entity":"task","groupId":"G1","operation":"create","projectId":"P","workspaceId":"W"})");

    // A payload member replaces a forwarded one; the board came from the
    // top-level members already.
    ok("updateTaskOnWorkspace", with(with(at("P", "W"), "taskId", "not-this"), "payload",
                                     json::object{{"taskId", json::text_value(task)}, {"title", "Docs"}}));
    EXPECT_EQ(text("SELECT title FROM Task WHERE id = '" + task + "'"), "Docs");

    // Moves forward only the group and position of the payload.
    ok("moveTaskOnWorkspace",
       with(with(at("P", "W"), "taskId", json::text_value(task)), "payload", json::object{{"groupId", "G2"}, {"position", 0}, {"title", "x"}}));
    EXPECT_EQ(text("SELECT group_id || title FROM Task WHERE id = '" + task + "'"), "G2Docs");

    // A failed db write announces nothing.
    events.payloads.clear();
    EXPECT_FALSE(run("createTaskOnWorkspace", with(at("P", "W"), "groupId", "G1")));
    EXPECT_TRUE(events.payloads.empty());

    // Groups: rename, context, reorder (the view comes back).
    ok("renameTaskGroupOnWorkspace", with(with(at("P", "W"), "groupId", "G2"), "title", "Review"));
    ok("updateTaskGroupContextOnWorkspace", with(with(at("P", "W"), "groupId", "G2"), "ctx", ""));
    auto reordered = ok("reorderTaskGroupsOnWorkspace",
                        with(at("P", "W"), "groups",
                             json::array{json::object{{"id", "G2"}, {"position", 0}}, json::object{{"id", "G1"}, {"position", 1}}}));
    EXPECT_EQ(reordered.at("groups").at(0).at("title"), "Review");
    EXPECT_EQ(reordered.at("board").at("id"), "B");
    ASSERT_EQ(events.payloads.size(), 3u);
    EXPECT_THAT(events.payloads[0], HasSubstr(R"("operation":"rename")"));
    EXPECT_THAT(events.payloads[1], HasSubstr(R"("entity":"taskGroup","groupId":"G2","operation":"update")"));
    EXPECT_THAT(events.payloads[2], HasSubstr(R"("operation":"reorder")"));

    // The project-level twin works on the default workspace whatever the
    // caller named, and its event names that workspace.
    events.payloads.clear();
    ok("createTask", with(with(at("P", "W2"), "groupId", "G1"), "payload", json::object{{"title", "Twin"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM Task WHERE title = 'Twin' AND group_id = 'G1'"), 1);
    ASSERT_EQ(events.payloads.size(), 1u);
    EXPECT_THAT(events.payloads[0], HasSubstr(R"("workspaceId":"W")"));

    // Deletion sends the task id alone; a refused write announces nothing.
    events.payloads.clear();
    std::vector<std::string> seen;
    domains::db::ScopedDbCollectionOverride fake(
        "tasks", domains::db::DbCollectionServer(domains::db::DbCollectionHandler(
                     [&](std::string_view method, std::string_view args, const auto&) -> domains::db::DbResult {
                         seen.push_back(std::string(method) + " " + std::string(args));
                         if (method == "delete") return json::value(json::object{{"deleted", true}});
                         return std::unexpected(std::string("refused"));
                     })));
    EXPECT_EQ(json::write(ok("deleteTaskOnWorkspace", with(at("P", "W"), "taskId", "T"))), R"({"deleted":true})");
    EXPECT_EQ(fail("permanentDeleteTask", with(at("P", "W"), "taskId", "T")), "refused");
    EXPECT_EQ(seen, (std::vector<std::string>{R"(delete {"taskId":"T"})",
                                              R"(permanentDelete {"workspaceId":"B","taskId":"T"})"}));
    ASSERT_EQ(events.payloads.size(), 1u);
    EXPECT_EQ(events.payloads[0],
              R"({"entity":"task","operation":"delete","projectId":"P","taskId":"T","workspaceId":"W"})");
}

TEST_F(WorkspaceMutationRuntime, WorkspaceCommandsForwardAndShapeTheirAnswers) {
    DataChangedEvents events;
    // An empty or non-object payload writes nothing and returns the view.
    EXPECT_EQ(ok("updateWorkspace", with(at("P", "W"), "payload", json::object())).at("board").at("id"), "B");
    EXPECT_EQ(ok("updateWorkspace", with(at("P", "W"), "payload", "title")).at("title"), "Main");
    EXPECT_EQ(ok("updateWorkspace", with(at("P", "W"), "payload", json::object{{"title", "Renamed"}})).at("title"),
              "Renamed");
    EXPECT_EQ(ok("updateWorkspaceContext", with(at("P", "W"), "ctx", "notes")).at("workspaceContext"), "notes");

    EXPECT_TRUE(ok("setActiveProcessId", json::object{{"workspaceId", "W"}}).is_null());
    EXPECT_TRUE(ok("touchWorkspaceAccess", json::object{{"workspaceId", "W"}}).is_null());
    EXPECT_TRUE(ok("setActiveView", json::object{{"workspaceId", "W"}, {"view", "list"}}).is_null());
    EXPECT_EQ(ok("listWorkspaces", json::object{{"projectId", "P"}}).as_array().size(), 3u);
    EXPECT_TRUE(events.payloads.empty());

    // Deleting announces the workspace, retained for later subscribers.
    ok("deleteWorkspace", at("P", "W2"));
    ASSERT_EQ(events.payloads.size(), 1u);
    EXPECT_EQ(events.payloads[0], R"({"entity":"workspace","operation":"delete","projectId":"P","workspaceId":"W2"})");
    std::vector<std::pair<std::string, std::string>> replayed;
    auto late = runtime::event_emitter::emitter().add_keyed_listener(
        [&](const runtime::event_emitter::EmittedEvent& e, const std::optional<std::string>& key) {
            if (e.channel == wmr::data_changed_channel && key) replayed.emplace_back(*key, e.payload);
        });
    runtime::event_emitter::emitter().remove_listener(late);
    ASSERT_FALSE(replayed.empty());
    EXPECT_EQ(replayed.back().first, "P:W2");
    runtime::event_emitter::clear_retained(wmr::data_changed_channel, "P:W2");

    // Restoring a workspace that is not in the trash announces nothing.
    events.payloads.clear();
    EXPECT_EQ(fail("restoreWorkspace", at("P", "gone")), R"(Workspace "gone" not found in project "P")");
    EXPECT_TRUE(events.payloads.empty());
    // A command without a top-level projectId announces nothing.
    ok("touchWorkspaceAccess", json::object{{"workspaceId", "W"}, {"payload", json::object{{"projectId", "P"}}}});
    wmr::publish_workspace_data_changed(json::object{{"workspaceId", "W"}}, wmr::entity::task, wmr::operation::update);
    EXPECT_TRUE(events.payloads.empty());

    EXPECT_EQ(fail("mergeWorkspaces", json::object{{"projectId", "P"}, {"sourceWorkspaceId", "W"}, {"targetWorkspaceId", "NB"}}),
              R"(Backing board not found for workspace "NB" in project "P")");
}

}  // namespace
}  // namespace dovrel
