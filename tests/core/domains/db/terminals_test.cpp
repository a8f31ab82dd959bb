// The `terminals` collection through the `db` dispatcher on a real
// database: resident groups and their instances, the events that follow a
// commit, command logs and relaunch commands, start-up candidates, quick
// commands and pinned task terminals.

#include "core/domains/db/terminals.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/resident_terminals.hpp"
#include "core/shared/command_parsing.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/db_command.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;

constexpr std::string_view seed_sql = R"(
INSERT INTO Project (id, name, path, updated_at) VALUES ('P1', 'Alpha', '/p1', '2026-01-02 00:00:00'),
                                                        ('P2', 'Beta', '/p2', '2026-01-01 00:00:00');
INSERT INTO Workspace (id, project_id, title, path, last_accessed) VALUES
    ('W1', 'P1', 'one', '/w1', '2026-01-03 00:00:00'), ('W2', 'P1', 'two', '   ', '2026-01-01 00:00:00');
)";

// The events of the terminal channels, in the order they were emitted.
class EventLog {
public:
    EventLog() {
        id_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (!e.channel.starts_with("terminal:")) return;
            std::lock_guard lock(mutex_);
            events_.push_back(e.channel + " " + e.payload);
        });
    }
    ~EventLog() { runtime::event_emitter::emitter().remove_listener(id_); }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::uint64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class Terminals : public dovrel::testing::DbCommandFixture {
protected:
    void SetUp() override { seed(seed_sql); }

    json::value group(std::string_view owner_method, std::string_view owner_key, std::string_view owner,
                      std::string_view group_json) {
        return ok(std::string("terminals:") + std::string(owner_method),
                  json::object{{owner_key, json::text_value(owner)}, {"group", json::read(group_json).value()}});
    }
    json::value workspace_group(std::string_view group_json) {
        return group("upsertWorkspaceGroup", "workspaceId", "W1", group_json);
    }
    // Instances of a group as "number:id" in number order.
    std::string layout(std::string_view group_id) {
        return text("SELECT group_concat(instance_number || ':' || id, ' ') FROM (SELECT * FROM TerminalInstance "
                    "WHERE terminal_group_id = '" + std::string(group_id) + "' ORDER BY instance_number)");
    }

    EventLog events_;
};

TEST_F(Terminals, CreateListAndUpdateAGroupWithItsRecordsInOrder) {
    auto created = workspace_group(R"({"id":"G1","name":"Main","splitFractions":"[0.5, 0.5]","instances":[
        {"id":"i-1","instanceId":1,"label":"web","startupCommand":"npm start","startupCommandCwd":"/w1/app",
         "conversationId":"c1","autoRun":true},
        {"id":"","instanceId":2}]})");
    EXPECT_EQ(keys(created), "id,name,splitFractions,defaultLaunchAction,instances");
    EXPECT_EQ(created.at("defaultLaunchAction"), "terminal");
    EXPECT_EQ(created.at("splitFractions"), "[0.5, 0.5]");
    const auto& first = created.at("instances").at(0);
    EXPECT_EQ(keys(first), "id,instanceId,label,launchAction,startupCommand,startupCommandCwd,conversationId,autoRun");
    EXPECT_EQ(first.at("launchAction"), "terminal");
    EXPECT_TRUE(first.at("conversationId").is_null()) << "a new instance stores no conversation";
    EXPECT_EQ(first.at("autoRun"), true);
    EXPECT_EQ(text("SELECT last_working_directory FROM TerminalInstance WHERE id = 'i-1'"), "/w1/app");
    EXPECT_EQ(created.at("instances").at(1).at("id").as_string().size(), 36u);
    EXPECT_EQ(events_.take(), std::vector<std::string>{R"(terminal:groupMutated {"groupId":"G1"})"});

    // The second group goes last and inherits the active group's launch action.
    ok("terminals:updateGroupDefaultLaunchAction", {{"groupId", "G1"}, {"defaultLaunchAction", "codex"}});
    ok("terminals:setWorkspaceActiveGroup", {{"workspaceId", "W1"}, {"groupId", "G1"}});
    auto second = workspace_group(R"({"id":"G2","name":"Two","instances":[{"id":"x","instanceId":1}]})");
    EXPECT_EQ(second.at("defaultLaunchAction"), "codex");
    EXPECT_EQ(second.at("instances").at(0).at("launchAction"), "codex");
    EXPECT_EQ(count("SELECT sort_order FROM TerminalGroup WHERE id = 'G2'"), 1);

    // An update without a launch action keeps the stored one; the terminal
    // sent without an id keeps its row.
    const std::string kept_id(created.at("instances").at(1).at("id").as_string());
    auto updated = workspace_group(R"({"id":"G1","name":"Renamed","instances":[{"id":"  ","instanceId":2}]})");
    EXPECT_EQ(updated.at("defaultLaunchAction"), "codex");
    EXPECT_TRUE(updated.at("splitFractions").is_null());
    EXPECT_EQ(layout("G1"), "2:" + kept_id);
    auto events = events_.take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], R"(terminal:residentInstanceDeleted {"terminalInstanceId":"i-1","scope":{"kind":"workspace",)"
                         R"("projectId":"P1","workspaceId":"W1"},"terminalGroupId":"G1","instanceNumber":1})");
    EXPECT_EQ(events[2], R"(terminal:groupMutated {"groupId":"G1"})");

    ok("terminals:reorderGroups", {{"groupIds", json::array{"G2", "G1"}}});
    auto listed = ok("terminals:listWorkspaceGroups", {{"workspaceId", "W1"}});
    ASSERT_EQ(listed.as_array().size(), 2u);
    EXPECT_EQ(listed.at(0).at("id"), "G2");
    EXPECT_EQ(listed.at(1).at("name"), "Renamed");
    EXPECT_EQ(ok("terminals:listProjectGroups", {{"projectId", "P1"}}), json::array());
    EXPECT_EQ(ok("terminals:getWorkspaceActiveGroup", {{"workspaceId", "W1"}}), "G1");
}

TEST_F(Terminals, AFailedWriteChangesNothingAndSendsNoEvent) {
    group("upsertProjectGroup", "projectId", "P1", R"({"id":"PG","name":"p","instances":[{"id":"a","instanceId":1}]})");
    events_.take();
    // The project's group id under a workspace: the insert fails on the key.
    EXPECT_NE(fail("terminals:upsertWorkspaceGroup",
                   {{"workspaceId", "W1"}, {"group", json::read(R"({"id":"PG","name":"w","instances":[]})").value()}})
                  .find("DATABASE_ERROR"),
              std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TerminalInstance WHERE terminal_group_id = 'PG'"), 1);
    EXPECT_EQ(text("SELECT name FROM TerminalGroup WHERE id = 'PG'"), "p");

    struct Case {
        std::string_view name;
        std::string instances;
        std::string_view error;
    };
    for_each_case<Case>(
        {{"numbers repeat", R"([{"id":"","instanceId":1},{"id":"b","instanceId":1}])",
          "terminal instance layout ids must be unique within a group"},
         {"ids repeat", R"([{"id":"b","instanceId":1},{"id":" b ","instanceId":2}])",
          "terminal instance ids must be unique within a group"},
         {"row of another group", R"([{"id":"a","instanceId":1}])", "terminal instance id belongs to a different group"}},
        [&](const Case& c) {
            workspace_group(R"({"id":"G1","name":"g","instances":[{"id":"keep","instanceId":5}]})");
            events_.take();
            auto error = fail("terminals:syncGroupInstances",
                              {{"groupId", "G1"}, {"instances", json::read(c.instances).value()}});
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_NE(error.find("DATABASE_ERROR"), std::string::npos) << error;
            EXPECT_EQ(layout("G1"), "5:keep");
            EXPECT_TRUE(events_.take().empty());
        });

    EXPECT_NE(fail("terminals:syncGroupInstances", {{"groupId", "nope"}, {"instances", json::array()}})
                  .find("Record not found"),
              std::string::npos);
    EXPECT_EQ(fail("terminals:upsertWorkspaceGroup", {{"workspaceId", "W1"}, {"group", json::object{{"id", "x"}}}})
                  .find("missing field `name`") != std::string::npos,
              true);
}

TEST_F(Terminals, SyncSwapsNumbersAndAnnouncesRemovedTerminals) {
    workspace_group(R"({"id":"G1","name":"g","instances":[{"id":"a","instanceId":1},{"id":"b","instanceId":2},
        {"id":"c","instanceId":3}]})");
    events_.take();
    // Two kept terminals exchange their numbers; a third is dropped.
    auto synced = ok("terminals:syncGroupInstances",
                     {{"groupId", "G1"},
                      {"instances", json::read(R"([{"id":"a","instanceId":2},{"id":"b","instanceId":1}])").value()}});
    EXPECT_EQ(layout("G1"), "1:b 2:a");
    EXPECT_EQ(synced.at("instances").at(0).at("id"), "b");
    auto events = events_.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find(R"("terminalInstanceId":"c")"), std::string::npos);
    EXPECT_EQ(events[1], R"(terminal:groupMutated {"groupId":"G1"})");

    // Deleting the group announces each instance and no group change.
    ok("terminals:deleteWorkspaceGroup", {{"workspaceId", "W1"}, {"groupId", "G1"}});
    events = events_.take();
    EXPECT_EQ(events.size(), 2u);
    for (const auto& e : events) EXPECT_TRUE(e.starts_with("terminal:residentInstanceDeleted")) << e;
    EXPECT_EQ(count("SELECT COUNT(*) FROM TerminalGroup"), 0);
    EXPECT_TRUE(ok("terminals:deleteWorkspaceGroup", {{"workspaceId", "W1"}, {"groupId", "G1"}}).is_null());
    EXPECT_TRUE(events_.take().empty());

    // A project group's events name the project only.
    group("upsertProjectGroup", "projectId", "P2", R"({"id":"PG","name":"p","instances":[{"id":"z","instanceId":4}]})");
    ok("terminals:syncGroupInstances", {{"groupId", "PG"}, {"instances", json::array()}});
    events = events_.take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[1].find(R"("scope":{"kind":"project","projectId":"P2"},)"), std::string::npos) << events[1];
}

TEST_F(Terminals, EnvironmentGroupsAreNeverTouched) {
    exec("INSERT INTO TerminalGroup (id, name, kind, scope, project_id) VALUES ('E', 'env', 'environment', "
         "'project', 'P1');"
         "INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, startup_command) VALUES "
         "('e1', 'E', 1, 'claude');");
    EXPECT_EQ(ok("terminals:listProjectGroups", {{"projectId", "P1"}}), json::array());
    ok("terminals:updateGroupName", {{"groupId", "E"}, {"name", "x"}});
    ok("terminals:deleteProjectGroup", {{"projectId", "P1"}, {"groupId", "E"}});
    EXPECT_TRUE(ok("terminals:getInstanceLatestCommand", {{"groupId", "E"}, {"instanceId", 1}}).is_null());
    EXPECT_EQ(ok("terminals:getInstanceLaunchCommands", {{"groupId", "E"}, {"instanceId", 1}}), json::array());
    EXPECT_NE(fail("terminals:setProjectActiveGroup", {{"projectId", "P1"}, {"groupId", "E"}})
                  .find("Record not found"),
              std::string::npos);
    EXPECT_EQ(text("SELECT name || is_active FROM TerminalGroup WHERE id = 'E'"), "env0");
}

TEST_F(Terminals, SetActiveOnlyMovesTheFlagAmongTheOwnersGroups) {
    workspace_group(R"({"id":"G1","name":"a","instances":[]})");
    group("upsertWorkspaceGroup", "workspaceId", "W2", R"({"id":"O","name":"other","instances":[]})");
    ok("terminals:setWorkspaceActiveGroup", {{"workspaceId", "W1"}, {"groupId", "G1"}});
    // Another workspace's group: refused, and the active group stays.
    EXPECT_NE(fail("terminals:setWorkspaceActiveGroup", {{"workspaceId", "W1"}, {"groupId", "O"}})
                  .find("Record not found"),
              std::string::npos);
    EXPECT_EQ(ok("terminals:getWorkspaceActiveGroup", {{"workspaceId", "W1"}}), "G1");
    ok("terminals:setWorkspaceActiveGroup", {{"workspaceId", "W1"}, {"groupId", 5}});
    EXPECT_TRUE(ok("terminals:getWorkspaceActiveGroup", {{"workspaceId", "W1"}}).is_null());
}

TEST_F(Terminals, GroupFieldsAndArgumentErrors) {
    workspace_group(R"({"id":"G1","name":"a","instances":[{"id":"a","instanceId":1}]})");
    struct Layout {
        std::string_view name;
        json::value given;
        std::string stored;
    };
    for_each_case<Layout>({{"text verbatim", json::value("[0.5,  0.5]"), "[0.5,  0.5]"},
                           {"array compact", json::array{0.5, 0.5}, "[5E-1,5E-1]"},
                           {"number", json::value(3), "<null>"}},
                          [&](const Layout& c) {
                              ok("terminals:updateGroupLayout", {{"groupId", "G1"}, {"splitFractions", c.given}});
                              auto stored = text("SELECT IFNULL(split_fractions_json, '<null>') FROM TerminalGroup WHERE id = 'G1'");
                              if (c.name == std::string_view("array compact")) {
                                  EXPECT_EQ(stored, json::write(json::array{0.5, 0.5}));
                                  EXPECT_EQ(stored.find(' '), std::string::npos);
                              } else {
                                  EXPECT_EQ(stored, c.stored);
                              }
                          });

    struct Bad {
        std::string_view name;
        std::string_view command;
        json::object args;
        std::string_view error;
    };
    for_each_case<Bad>(
        {{"instance id as text", "terminals:updateInstanceLabel", {{"groupId", "G1"}, {"instanceId", "1"}},
          "missing required field: instanceId"},
         {"instance id 2.5", "terminals:updateInstanceAutoRun", {{"groupId", "G1"}, {"instanceId", 2.5}, {"autoRun", true}},
          "missing required field: instanceId"},
         {"no autoRun", "terminals:updateInstanceAutoRun", {{"groupId", "G1"}, {"instanceId", 1}},
          "missing required field: autoRun"},
         {"no workspace", "terminals:listWorkspaceGroups", {}, "missing required field: workspaceId"},
         {"no default action", "terminals:updateGroupDefaultLaunchAction", {{"groupId", "G1"}},
          "missing required field: defaultLaunchAction"},
         {"no command text", "terminals:appendInstanceCommandLog", {{"groupId", "G1"}, {"instanceId", 1}},
          "missing required field: commandText"}},
        [&](const Bad& c) { EXPECT_EQ(fail(c.command, c.args), c.error); });

    ok("terminals:updateInstanceLabel", {{"groupId", "G1"}, {"instanceId", 1}, {"label", "web"}});
    ok("terminals:updateInstanceAutoRun", {{"groupId", "G1"}, {"instanceId", 1}, {"autoRun", true}});
    ok("terminals:updateInstanceStartupCommand",
       {{"groupId", "G1"}, {"instanceId", 1}, {"startupCommand", "claude"}, {"startupCommandCwd", "/w1"}});
    EXPECT_EQ(text("SELECT label || auto_run || startup_command || startup_command_cwd FROM TerminalInstance"),
              "web1claude/w1");
    ok("terminals:updateInstanceStartupCommand", {{"groupId", "G1"}, {"instanceId", 9}});
    auto events = events_.take();
    EXPECT_EQ(events.back(), R"(terminal:groupMutated {"groupId":"G1"})") << "sent for an unknown instance too";
}

TEST_F(Terminals, ConversationsThatAreNotTheUsersAreNeverResumed) {
    workspace_group(R"({"id":"G1","name":"a","instances":[{"id":"a","instanceId":1,"startupCommand":"claude"},
        {"id":"b","instanceId":2,"startupCommand":"ls -la"}]})");
    exec("UPDATE TerminalInstance SET conversation_id = 'conv-1' WHERE id = 'a';"
         "UPDATE TerminalInstance SET conversation_id = 'bad.id' WHERE id = 'b'");
    EXPECT_EQ(ok("terminals:getInstanceLaunchCommands", {{"groupId", "G1"}, {"instanceId", 1}}),
              json::array{"claude --resume conv-1"});
    EXPECT_EQ(ok("terminals:getInstanceLaunchCommands", {{"groupId", "G1"}, {"instanceId", 2}}), json::array())
        << "a plain shell command passes whatever its conversation";

    exec("INSERT INTO UtilityProviderConversation (provider_id, conversation_id, purpose, classification, source) "
         "VALUES ('claude', 'conv-1', 'task_title', 'known_utility', 'runtime_observation')");
    auto error = fail("terminals:getInstanceLaunchCommands", {{"groupId", "G1"}, {"instanceId", 1}});
    EXPECT_NE(error.find("UTILITY_TRANSCRIPT_NOT_RESUMABLE"), std::string::npos) << error;
    auto sync_error = fail("terminals:syncGroupInstances",
                           {{"groupId", "G1"},
                            {"instances", json::read(R"([{"id":"a","instanceId":1,"startupCommand":"claude"}])").value()}});
    EXPECT_NE(sync_error.find("UTILITY_TRANSCRIPT_NOT_RESUMABLE"), std::string::npos) << sync_error;
    EXPECT_EQ(count("SELECT COUNT(*) FROM TerminalInstance"), 2);
    EXPECT_EQ(ok("terminals:getInstanceLatestCommand", {{"groupId", "G1"}, {"instanceId", 1}}),
              json::read(R"({"commandText":"claude","commandCwd":null})").value());

    // A user-confirmed classification allows it again.
    exec("UPDATE UtilityProviderConversation SET classification = 'user_confirmed_session'");
    EXPECT_EQ(ok("terminals:getInstanceLaunchCommands", {{"groupId", "G1"}, {"instanceId", 1}}).as_array().size(), 1u);
    // A dot in the conversation id of an agent terminal refuses without a lookup.
    exec("UPDATE TerminalInstance SET conversation_id = 'x.y' WHERE id = 'a'");
    EXPECT_NE(fail("terminals:getInstanceLaunchCommands", {{"groupId", "G1"}, {"instanceId", 1}})
                  .find("UTILITY_TRANSCRIPT_NOT_RESUMABLE"),
              std::string::npos);
}

TEST_F(Terminals, CommandLogKeepsTheNewestTwoHundred) {
    workspace_group(R"({"id":"G1","name":"a","instances":[{"id":"a","instanceId":1,"startupCommand":"  make  ",
        "startupCommandCwd":"  "}]})");
    EXPECT_EQ(ok("terminals:getInstanceLatestCommand", {{"groupId", "G1"}, {"instanceId", 1}}),
              json::read(R"({"commandText":"make","commandCwd":null})").value());
    for (int i = 1; i <= 201; ++i) {
        ok("terminals:appendInstanceCommandLog",
           {{"groupId", "G1"}, {"instanceId", 1}, {"commandText", " cmd" + std::to_string(i) + " "}, {"commandCwd", " /d "}});
    }
    ok("terminals:appendInstanceCommandLog", {{"groupId", "G1"}, {"instanceId", 1}, {"commandText", "   "}});
    ok("terminals:appendInstanceCommandLog", {{"groupId", "G1"}, {"instanceId", 7}, {"commandText", "x"}});
    EXPECT_EQ(text("SELECT COUNT(*) || ':' || MIN(sequence_number) || '-' || MAX(sequence_number) FROM "
                   "TerminalCommandLog"),
              "200:2-201");
    auto latest = ok("terminals:getInstanceLatestCommand", {{"groupId", "G1"}, {"instanceId", 1}});
    EXPECT_EQ(keys(latest), "commandText,commandCwd");
    EXPECT_EQ(latest, json::read(R"({"commandText":"cmd201","commandCwd":"/d"})").value());
}

TEST_F(Terminals, ConcurrentAppendsNumberTheirCommandsOneAfterTheOther) {
    workspace_group(R"({"id":"G1","name":"a","instances":[{"id":"a","instanceId":1}]})");
    constexpr int threads = 6;
    constexpr int per_thread = 15;
    std::atomic<int> failures = 0;
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&failures, t] {
                for (int i = 0; i < per_thread; ++i) {
                    auto r = handle_db_command("terminals:appendInstanceCommandLog",
                                               json::write(json::object{{"groupId", "G1"},
                                                                        {"instanceId", 1},
                                                                        {"commandText", "t" + std::to_string(t)}}));
                    if (!r) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(text("SELECT COUNT(*) || ':' || MAX(sequence_number) FROM TerminalCommandLog"),
              std::to_string(threads * per_thread) + ":" + std::to_string(threads * per_thread));
}

TEST_F(Terminals, StartupCandidatesFollowProjectsWorkspacesAndGroups) {
    EXPECT_EQ(ok("terminals:listStartupLaunchCandidates", json::object()), json::array());
    group("upsertProjectGroup", "projectId", "P1",
          R"({"id":"PA","name":"a","instances":[{"id":"pa1","instanceId":1,"startupCommand":"claude"},
              {"id":"pa2","instanceId":2,"startupCommand":"bash"}]})");
    group("upsertWorkspaceGroup", "workspaceId", "W1",
          R"({"id":"WB","name":"b","instances":[{"id":"wb1","instanceId":3,"startupCommand":"codex -m o3"}]})");
    group("upsertWorkspaceGroup", "workspaceId", "W1",
          R"({"id":"WA","name":"a","instances":[{"id":"wa1","instanceId":1,"startupCommand":"claude",
              "startupCommandCwd":"  /w1/sub "}]})");
    group("upsertWorkspaceGroup", "workspaceId", "W2",
          R"({"id":"WC","name":"c","instances":[{"id":"wc1","instanceId":1,"startupCommand":"claude"},
              {"id":"wc2","instanceId":2,"startupCommand":"claude"}]})");
    ok("terminals:reorderGroups", {{"groupIds", json::array{"WA", "WB"}}});
    exec("UPDATE TerminalInstance SET conversation_id = 'c-1' WHERE id = 'wb1';"
         "UPDATE TerminalInstance SET conversation_id = 'u-1' WHERE id = 'wc2';"
         "INSERT INTO UtilityProviderConversation (provider_id, conversation_id, purpose, classification, source) "
         "VALUES ('claude', 'u-1', 'task_title', 'suspected_legacy_utility', 'legacy_scan');"
         "INSERT INTO Project (id, name, path, deleted_at) VALUES ('PX', 'Gone', '/px', '2026-01-01');"
         "INSERT INTO TerminalGroup (id, name, scope, project_id) VALUES ('GX', 'x', 'project', 'PX');"
         "INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, startup_command) VALUES "
         "('x1', 'GX', 1, 'claude');");
    auto candidates = ok("terminals:listStartupLaunchCandidates", json::object());
    ASSERT_EQ(candidates.as_array().size(), 4u) << json::write(candidates);
    EXPECT_EQ(keys(candidates.at(0)), "scope,projectId,workspaceId,groupId,instanceId,cwd,commands");
    EXPECT_EQ(candidates.at(0), json::read(R"({"scope":"project","projectId":"P1","workspaceId":null,"groupId":"PA",
        "instanceId":1,"cwd":"/p1","commands":["claude"]})").value());
    EXPECT_EQ(candidates.at(1).at("groupId"), "WA");
    EXPECT_EQ(candidates.at(1).at("cwd"), "/w1/sub");
    EXPECT_EQ(candidates.at(2).at("commands"), json::array{"codex -m o3 resume c-1"});
    EXPECT_EQ(candidates.at(3).at("cwd"), "/p1") << "a blank workspace path falls back to the project's";
    EXPECT_EQ(candidates.at(3).at("instanceId"), 1) << "the utility conversation is left out";
}

TEST_F(Terminals, QuickCommands) {
    EXPECT_EQ(ok("terminals:listQuickCommands", json::object()), json::array());
    auto general = ok("terminals:createQuickCommand", {{"contextKind", " GENERAL "},
                                                        {"contextId", "x"},
                                                        {"scopeLabel", "Build"},
                                                        {"label", " make "},
                                                        {"command", "  make all  "}});
    EXPECT_EQ(keys(general), "id,contextKind,contextId,scopeLabel,label,command,sortOrder,createdAt,updatedAt");
    EXPECT_EQ(general.at("contextKind"), "general");
    EXPECT_TRUE(general.at("contextId").is_null());
    EXPECT_EQ(general.at("command"), "make all");
    EXPECT_EQ(general.at("sortOrder"), 0);
    auto base = [](std::string_view kind, json::value context) {
        return json::object{{"contextKind", json::text_value(kind)},
                            {"contextId", std::move(context)},
                            {"scopeLabel", "Build"},
                            {"label", "l"},
                            {"command", "c"}};
    };
    EXPECT_EQ(ok("terminals:createQuickCommand", base("general", nullptr)).at("sortOrder"), 1);
    EXPECT_EQ(ok("terminals:createQuickCommand", base("project", "P1")).at("sortOrder"), 0) << "its own group";
    auto seven = base("project", "P1");
    seven["sortOrder"] = 7;
    ok("terminals:createQuickCommand", seven);
    EXPECT_EQ(ok("terminals:createQuickCommand", base("project", " P1 ")).at("sortOrder"), 8);
    auto wrapped = base("workspace", "W1");
    wrapped["sortOrder"] = 4294967298LL;
    EXPECT_EQ(ok("terminals:createQuickCommand", wrapped).at("sortOrder"), 2);

    struct Bad {
        std::string_view name;
        json::object args;
        std::string_view error;
    };
    auto blank_label = base("general", nullptr);
    blank_label["label"] = "  ";
    for_each_case<Bad>({{"blank scoped id", base("workspace", "   "), "context_id is required for scoped quick commands"},
                        {"numeric scoped id", base("workspace", 12), "context_id is required for scoped quick commands"},
                        {"unknown kind", base("team", "x"), "invalid quick command context_kind"},
                        {"blank label", blank_label, "label is required"}},
                       [&](const Bad& c) {
                           auto error = fail("terminals:createQuickCommand", c.args);
                           EXPECT_NE(error.find(c.error), std::string::npos) << error;
                       });
    EXPECT_EQ(fail("terminals:createQuickCommand", json::object{{"contextKind", "general"}}),
              "missing required field: scopeLabel");

    const std::string id(general.at("id").as_string());
    auto moved = base("project", "P2");
    moved["id"] = " " + id + " ";
    auto updated = ok("terminals:updateQuickCommand", moved);
    EXPECT_EQ(updated.at("contextId"), "P2");
    EXPECT_EQ(updated.at("sortOrder"), 0) << "kept without sortOrder";
    EXPECT_EQ(updated.at("createdAt"), general.at("createdAt"));
    auto unknown = base("general", nullptr);
    unknown["id"] = "nope";
    EXPECT_NE(fail("terminals:updateQuickCommand", unknown).find("Record not found"), std::string::npos);
    auto blank_id = base("team", nullptr);
    blank_id["id"] = " ";
    EXPECT_NE(fail("terminals:updateQuickCommand", blank_id).find("id is required"), std::string::npos);
    EXPECT_TRUE(ok("terminals:deleteQuickCommand", {{"id", id}}).is_null());
    EXPECT_TRUE(ok("terminals:deleteQuickCommand", {{"id", id}}).is_null());
    auto listed = ok("terminals:listQuickCommands", json::object());
    ASSERT_EQ(listed.as_array().size(), 5u);
    EXPECT_EQ(listed.at(0).at("contextKind"), "general");
}

TEST_F(Terminals, PinnedTaskTerminals) {
    exec("INSERT INTO Board (id, workspace_id, board_type, title, last_accessed, updated_at) VALUES ('B', 'W1', "
         "'task', 'b', '2026-01-01', '2026-01-01');"
         "INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('TG', 'B', 'g', 0);"
         "INSERT INTO Task (id, group_id, title, position) VALUES ('T1', 'TG', 't', 0), ('T2', 'TG', 't', 1);");
    EXPECT_EQ(ok("terminals:listPinned", {{"projectId", "P1"}}), json::array());
    auto pin = [](std::string_view task, std::string_view title) {
        return json::object{{"taskId", json::text_value(task)},
                            {"workspaceId", "W1"},
                            {"projectId", "P1"},
                            {"title", json::text_value(title)},
                            {"agentId", "claude"}};
    };
    auto with_conversation = pin("T1", "first");
    with_conversation["conversationId"] = "conv-1";
    auto stored = ok("terminals:upsertPinned", with_conversation);
    EXPECT_EQ(keys(stored), "taskId,workspaceId,projectId,title,agentId,conversationId");
    exec("UPDATE PinnedTaskTerminal SET created_at = '2020-01-01 00:00:00' WHERE task_id = 'T1'");
    ok("terminals:upsertPinned", pin("T2", "second"));

    // A refused identity fails and leaves the pin; without a conversation it
    // stores NULL.
    auto refused = pin("T1", "again");
    refused["agentId"] = "bad agent";
    refused["conversationId"] = "conv-1";
    EXPECT_NE(fail("terminals:upsertPinned", refused).find("invalid provider transcript identity"), std::string::npos);
    EXPECT_EQ(text("SELECT title || conversation_id FROM PinnedTaskTerminal WHERE task_id = 'T1'"), "firstconv-1");

    exec("INSERT INTO UtilityProviderConversation (provider_id, conversation_id, purpose, classification, source) "
         "VALUES ('claude', 'conv-1', 'task_title', 'known_utility', 'runtime_observation')");
    for (int i = 0; i < 2; ++i) {
        auto listed = ok("terminals:listPinned", {{"projectId", "P1"}});
        ASSERT_EQ(listed.as_array().size(), 2u);
        EXPECT_EQ(listed.at(0).at("taskId"), "T1");
        EXPECT_TRUE(listed.at(0).at("conversationId").is_null());
    }
    EXPECT_EQ(text("SELECT conversation_id FROM PinnedTaskTerminal WHERE task_id = 'T1'"), "conv-1");
    EXPECT_NE(fail("terminals:upsertPinned", with_conversation).find("UTILITY_TRANSCRIPT_NOT_RESUMABLE"),
              std::string::npos);

    auto renamed = ok("terminals:upsertPinned", pin("T1", "renamed"));
    EXPECT_TRUE(renamed.at("conversationId").is_null());
    EXPECT_EQ(text("SELECT title || created_at FROM PinnedTaskTerminal WHERE task_id = 'T1'"),
              "renamed2020-01-01 00:00:00");
    EXPECT_TRUE(ok("terminals:deletePinned", {{"taskId", "T1"}}).is_null());
    EXPECT_TRUE(ok("terminals:deletePinned", {{"taskId", "T1"}}).is_null());
    EXPECT_EQ(fail("terminals:deletePinned", json::object()), "missing required field: taskId");
}

TEST(TerminalLaunchCommands, ResumeTheStoredConversation) {
    struct Case {
        std::string_view name;
        std::optional<std::string> command;
        std::optional<std::string> conversation;
        std::vector<std::string> expected;
    };
    for_each_case<Case>(
        {{"no command", std::nullopt, "c", {}},
         {"blank", "   ", "c", {}},
         {"plain shell", "ls -la", "c", {}},
         {"claude", " claude ", "abc-1", {"claude --resume abc-1"}},
         {"claude no conversation", "claude", std::nullopt, {"claude"}},
         {"claude resuming", "claude --resume", "abc", {"claude --resume"}},
         {"claude id with dot", "claude", "a.b", {"claude"}},
         {"claude id with space", "claude", "a b", {"claude"}},
         {"codex options", "codex -m o3", "id", {"codex -m o3 resume id"}},
         {"codex bare", "codex", "id", {"codex resume id"}},
         {"codex resuming", "codex resume last", "id", {"codex resume last"}},
         {"wrapped", "FOO=1 env -i BAR=2 -- /usr/bin/Claude.exe --x", "id", {"FOO=1 env -i BAR=2 -- /usr/bin/Claude.exe --x --resume id"}},
         {"exec codex", "exec A=1 codex", "id", {"exec A=1 codex resume id"}}},
        [](const Case& c) {
            EXPECT_EQ(services::terminals::build_instance_launch_commands(c.command, c.conversation), c.expected);
        });
    EXPECT_EQ(cli::command_parsing::parse_agent_command("env claude"), "claude");
    EXPECT_EQ(cli::command_parsing::parse_agent_command("1A=2 claude"), std::nullopt);
    EXPECT_EQ(cli::command_parsing::parse_agent_command(""), std::nullopt);
}

}  // namespace
}  // namespace dovrel::domains::db
