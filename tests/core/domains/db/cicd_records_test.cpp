// The CI/CD records, arch sessions and conflict worktree records through the
// `db` dispatcher on a real database, and the CI assistant's thread
// operations on a pooled connection.

#include "core/domains/db/cicd_assistant.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;

constexpr std::string_view seed_sql = R"(
INSERT INTO Project (id, name, path) VALUES ('P1', 'Alpha', '/p1'), ('P2', 'Beta', '/p2');
)";

class CicdRecords : public ::testing::Test {
protected:
    void SetUp() override { exec(seed_sql); }

    void exec(std::string_view sql) {
        auto c = db_.pool().get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->exec(sql)) << (*c)->last_error_message();
    }
    std::int64_t count(std::string_view sql) {
        auto c = db_.pool().get();
        return c ? (*c)->query_int(sql).value_or(-1) : -1;
    }
    json::value ok(std::string_view command, const json::object& args) {
        auto r = handle_db_command(command, json::write(args));
        EXPECT_TRUE(r) << command << " " << json::write(args) << ": " << (r ? "" : r.error());
        return r.value_or("failed");
    }
    std::string fails(std::string_view command, const json::object& args) {
        auto r = handle_db_command(command, json::write(args));
        EXPECT_FALSE(r) << command << " " << json::write(args) << ": " << (r ? json::write(*r) : "");
        return r ? std::string() : r.error();
    }
    // A framed failure: the envelope's detail holds the original message.
    static void expect_framed(const std::string& error, std::string_view detail_part) {
        EXPECT_TRUE(error.starts_with("__IPC_ERR__")) << error;
        EXPECT_NE(error.find(detail_part), std::string::npos) << error;
    }
    static json::object with_changeset(json::object args, std::string_view changeset) {
        args["changesetJson"] = json::text_value(changeset);
        return args;
    }
    std::int64_t configs() { return count("SELECT count(*) FROM CiCdConfig"); }

    testing::ActiveTestDatabase db_;
};

const json::object p1{{"projectId", "P1"}};

// ------------------------------------------------------------ configuration

TEST_F(CicdRecords, ConfigurationIsCreatedOnDemandWithItsDefaults) {
    auto config = ok("settings:cicdConfigGet", p1);
    const auto& o = config.as_object();
    ASSERT_EQ(o.size(), 28u);
    EXPECT_EQ(o.begin()->key(), "id");
    EXPECT_EQ((o.end() - 1)->key(), "deleted_at");
    EXPECT_EQ(o.at("project_id"), "P1");
    EXPECT_EQ(o.at("poll_interval_sec"), 10);
    EXPECT_EQ(o.at("auto_start_polling"), true);
    EXPECT_EQ(o.at("poll_after_complete"), false);
    EXPECT_EQ(o.at("notify_on_success"), false);
    EXPECT_EQ(o.at("last_branch_filter"), "__all__");
    EXPECT_EQ(o.at("pinned_branches_json"), "[]");
    EXPECT_EQ(o.at("artifact_download_dir"), "");
    EXPECT_EQ(o.at("artifact_retention_days"), 30);
    EXPECT_EQ(o.at("log_theme"), "night-owl");
    EXPECT_EQ(o.at("default_scope"), "workspace");
    EXPECT_EQ(o.at("default_run_limit"), 20);
    EXPECT_EQ(o.at("duration_alert_minutes"), nullptr);
    EXPECT_EQ(o.at("settings_json"), "{}");
    EXPECT_EQ(o.at("deleted_at"), nullptr);
    // Stored times, not converted.
    EXPECT_EQ(o.at("updated_at").as_string().size(), 19u);
    EXPECT_EQ(json::write(ok("settings:cicdConfigGet", p1)), json::write(config));
    EXPECT_EQ(configs(), 1);

    // An unknown project fails on its foreign key and leaves no row.
    expect_framed(fails("settings:cicdConfigGet", {{"projectId", "nowhere"}}), "FOREIGN KEY constraint failed");
    EXPECT_EQ(configs(), 1);
}

TEST_F(CicdRecords, ConfigurationUpdateAppliesOnlyTheGivenMembers) {
    exec("INSERT INTO CiCdConfig (id, project_id, log_theme, updated_at) VALUES ('C1', 'P1', 'dusk', "
         "'2020-01-01 00:00:00')");
    auto updated = ok("settings:cicdConfigUpdate",
                      with_changeset(p1, R"({"duration_alert_minutes":15,"log_theme":null,"poll_interval_sec":-5,)"
                                         R"("pinned_branches_json":"[\"main\"]","nope":1,"deleted_at":"2024-01-01"})"));
    EXPECT_EQ(updated.at("id"), "C1");
    EXPECT_EQ(updated.at("duration_alert_minutes"), 15);
    EXPECT_EQ(updated.at("log_theme"), "dusk");
    EXPECT_EQ(updated.at("poll_interval_sec"), -5);
    EXPECT_EQ(updated.at("pinned_branches_json"), "[\"main\"]");
    EXPECT_NE(updated.at("updated_at"), "2020-01-01 00:00:00");
    // A soft-deleted configuration is still answered and updated.
    EXPECT_EQ(ok("settings:cicdConfigUpdate", with_changeset(p1, "{}")).at("deleted_at"), "2024-01-01");

    // The empty changeset on a project without one creates the defaults.
    auto created = ok("settings:cicdConfigUpdate", with_changeset({{"projectId", "P2"}}, "{}"));
    EXPECT_EQ(created.at("log_theme"), "night-owl");

    // Bad changesets fail before a connection is taken: nothing is created.
    exec("DELETE FROM CiCdConfig WHERE project_id = 'P2'");
    struct Case {
        std::string_view name;
        std::string_view changeset;
        std::string_view detail;
    };
    for_each_case<Case>({{"array for a text", R"({"pinned_branches_json":["main"]})", "invalid type"},
                         {"duplicate", R"({"notify_on_success":true,"notify_on_success":false})",
                          "duplicate field `notify_on_success`"},
                         {"short array", "[1]", "struct CiCdConfigUpdate with 24 elements"},
                         {"out of range", R"({"poll_interval_sec":4294967296})", "expected i32"}},
                        [&](const Case& c) {
                            const auto args = with_changeset({{"projectId", "P2"}}, c.changeset);
                            expect_framed(fails("settings:cicdConfigUpdate", args), c.detail);
                        });
    EXPECT_EQ(fails("settings:cicdConfigUpdate", p1), "missing required field: changesetJson");
    EXPECT_EQ(count("SELECT count(*) FROM CiCdConfig WHERE project_id = 'P2'"), 0);
}

// ------------------------------------------------------------ notification rules

TEST_F(CicdRecords, NotificationRulesUpsertByPairAndListInOrder) {
    EXPECT_EQ(ok("settings:cicdNotificationRulesList", p1), json::array());
    EXPECT_EQ(configs(), 0);

    auto rule = [&](std::string_view workflow, std::string_view pattern, std::string_view changeset) {
        return ok("settings:cicdNotificationRuleUpsert",
                  with_changeset({{"projectId", "P1"},
                                  {"workflowName", json::text_value(workflow)},
                                  {"branchPattern", json::text_value(pattern)}},
                                 changeset));
    };
    auto fresh = rule("ci", "main", "{}");
    EXPECT_EQ(configs(), 1);
    EXPECT_EQ(fresh.as_object().size(), 11u);
    EXPECT_EQ(fresh.at("notify_failure"), true);
    EXPECT_EQ(fresh.at("notify_recovery"), true);
    EXPECT_EQ(fresh.at("notify_success"), false);
    EXPECT_EQ(fresh.at("muted"), false);
    EXPECT_EQ(fresh.at("severity_filter"), "");
    auto again = rule("ci", "main", R"({"notify_success":true,"muted":null})");
    EXPECT_EQ(again.at("id"), fresh.at("id"));
    EXPECT_EQ(again.at("notify_success"), true);
    EXPECT_EQ(again.at("muted"), false);
    EXPECT_EQ(rule("", "*", R"({"muted":true})").at("muted"), true);
    rule("ci", "dev", "{}");

    auto listed = ok("settings:cicdNotificationRulesList", p1).as_array();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].at("workflow_name"), "");
    EXPECT_EQ(listed[1].at("branch_pattern"), "dev");
    EXPECT_EQ(listed[2].at("branch_pattern"), "main");

    // A rename onto an existing pair fails whole: the new pair's row is not
    // left behind, the renamed rule keeps its values.
    expect_framed(fails("settings:cicdNotificationRuleUpsert",
                        with_changeset({{"projectId", "P1"}, {"workflowName", "new"}, {"branchPattern", "x"}},
                                       R"({"workflow_name":"ci","branch_pattern":"main"})")),
                  "UNIQUE constraint failed");
    expect_framed(fails("settings:cicdNotificationRuleUpsert",
                        with_changeset({{"projectId", "P1"}, {"workflowName", "ci"}, {"branchPattern", "dev"}},
                                       R"({"branch_pattern":"main","muted":true})")),
                  "UNIQUE constraint failed");
    EXPECT_EQ(count("SELECT count(*) FROM CiCdNotificationRule"), 3);
    EXPECT_EQ(count("SELECT muted FROM CiCdNotificationRule WHERE branch_pattern = 'dev'"), 0);

    // An unknown project writes nothing, configuration included.
    expect_framed(fails("settings:cicdNotificationRuleUpsert",
                        with_changeset({{"projectId", "nowhere"}, {"workflowName", "a"}, {"branchPattern", "b"}}, "{}")),
                  "FOREIGN KEY constraint failed");
    EXPECT_EQ(configs(), 1);

    EXPECT_EQ(ok("settings:cicdNotificationRuleDelete", {{"ruleId", fresh.at("id")}}), nullptr);
    EXPECT_EQ(ok("settings:cicdNotificationRuleDelete", {{"ruleId", "unknown"}}), nullptr);
    EXPECT_NE(rule("ci", "main", "{}").at("id"), fresh.at("id"));
}

// ------------------------------------------------------------ presets and watches

TEST_F(CicdRecords, DispatchPresetsTakeTheNextPositionAndKeepTheirRef) {
    EXPECT_EQ(ok("settings:cicdDispatchPresetsList", p1), json::array());
    EXPECT_EQ(configs(), 0);
    auto create = [&](std::string_view name, json::object extra = {}) {
        extra["projectId"] = "P1";
        extra["name"] = json::text_value(name);
        extra["workflowName"] = "deploy.yml";
        return ok("settings:cicdDispatchPresetCreate", extra);
    };
    auto first = create("b", {{"refField", 7}});
    EXPECT_EQ(first.as_object().size(), 9u);
    EXPECT_EQ(first.at("position"), 0);
    EXPECT_EQ(first.at("ref_field"), "main");
    EXPECT_EQ(first.at("inputs_json"), "{}");
    EXPECT_EQ(create("a", {{"refField", "release"}, {"inputsJson", "not json"}}).at("position"), 1);
    exec("UPDATE CiCdDispatchPreset SET position = 7 WHERE name = 'a'");
    auto third = create("c");
    EXPECT_EQ(third.at("position"), 8);

    const json::object by_id{{"presetId", third.at("id")}};
    auto updated = ok("settings:cicdDispatchPresetUpdate",
                      with_changeset(by_id, R"({"ref_field":"v2","ref":"ignored","position":0})"));
    EXPECT_EQ(updated.at("ref_field"), "v2");
    auto listed = ok("settings:cicdDispatchPresetsList", p1).as_array();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].at("name"), "b");  // equal positions go by name
    EXPECT_EQ(listed[1].at("name"), "c");
    EXPECT_EQ(listed[2].at("name"), "a");

    expect_framed(fails("settings:cicdDispatchPresetUpdate", with_changeset({{"presetId", "unknown"}}, "{}")),
                  "Record not found");
    expect_framed(fails("settings:cicdDispatchPresetUpdate", with_changeset(by_id, R"({"name":"x","name":"y"})")),
                  "duplicate field `name`");
    expect_framed(fails("settings:cicdDispatchPresetUpdate", with_changeset(by_id, "[]")),
                  "struct CiCdDispatchPresetUpdate with 5 elements");
    EXPECT_EQ(ok("settings:cicdDispatchPresetDelete", by_id), nullptr);
    EXPECT_EQ(ok("settings:cicdDispatchPresetDelete", by_id), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM CiCdDispatchPreset"), 2);
}

TEST_F(CicdRecords, WorkflowWatchesUpsertInOneTransaction) {
    EXPECT_EQ(ok("settings:cicdWorkflowWatchesList", p1), json::array());
    EXPECT_EQ(configs(), 0);
    auto watch = [&](std::string_view workflow, std::string_view changeset) {
        return ok("settings:cicdWorkflowWatchUpsert",
                  with_changeset({{"projectId", "P1"}, {"workflowName", json::text_value(workflow)}}, changeset));
    };
    auto a = watch("a.yml", "{}");
    EXPECT_EQ(a.as_object().size(), 8u);
    EXPECT_EQ(a.at("watched"), true);
    EXPECT_EQ(a.at("pinned"), false);
    EXPECT_EQ(a.at("position"), 0);
    EXPECT_EQ(watch("z.yml", R"({"pinned":true,"position":9})").at("pinned"), true);
    EXPECT_EQ(watch("a.yml", R"({"watched":false})").at("id"), a.at("id"));
    auto listed = ok("settings:cicdWorkflowWatchesList", p1).as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("workflow_name"), "z.yml");  // pinned first

    expect_framed(fails("settings:cicdWorkflowWatchUpsert",
                        with_changeset({{"projectId", "P1"}, {"workflowName", "new.yml"}},
                                       R"({"workflow_name":"a.yml"})")),
                  "UNIQUE constraint failed");
    EXPECT_EQ(count("SELECT count(*) FROM CiCdWorkflowWatch"), 2);
    expect_framed(fails("settings:cicdWorkflowWatchUpsert",
                        with_changeset({{"projectId", "P2"}, {"workflowName", "x"}}, "[true]")),
                  "struct CiCdWorkflowWatchUpdate with 4 elements");
    EXPECT_EQ(configs(), 1);
    EXPECT_EQ(ok("settings:cicdWorkflowWatchDelete", {{"watchId", a.at("id")}}), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM CiCdWorkflowWatch"), 1);
}

// ------------------------------------------------------------ debug threads

TEST_F(CicdRecords, DebugThreadsAreCreatedFoundUpdatedAndDeleted) {
    EXPECT_EQ(ok("cicdConfig:debugThreads:list", p1), json::array());
    EXPECT_EQ(ok("cicdConfig:debugThreads:getByRun", {{"projectId", "P1"}, {"runId", 42}}), nullptr);
    EXPECT_EQ(configs(), 0);

    auto thread = ok("cicdConfig:debugThreads:create", {{"projectId", "P1"}, {"runId", 42}, {"runNumber", "7"}});
    EXPECT_EQ(configs(), 1);
    const auto& o = thread.as_object();
    ASSERT_EQ(o.size(), 16u);
    EXPECT_EQ(o.at("run_id"), 42);
    EXPECT_EQ(o.at("run_number"), nullptr);
    EXPECT_EQ(o.at("workflow_name"), "");
    EXPECT_EQ(o.at("error_context"), "");
    EXPECT_EQ(o.at("message_count"), 0);
    EXPECT_EQ(o.at("resolved"), false);
    EXPECT_EQ(o.at("created_at"), o.at("updated_at"));
    EXPECT_EQ((o.end() - 1)->key(), "updated_at");

    auto second = ok("cicdConfig:debugThreads:create",
                     {{"projectId", "P1"},
                      {"runId", 43},
                      {"runNumber", 4294967297LL},
                      {"workflowName", "ci"},
                      {"title", "Broken build"},
                      {"agentModel", 5}});
    EXPECT_EQ(second.at("run_number"), 1);
    EXPECT_EQ(second.at("workflow_name"), "ci");
    EXPECT_EQ(second.at("agent_model"), "");
    EXPECT_EQ(json::write(ok("cicdConfig:debugThreads:getByRun", {{"projectId", "P1"}, {"runId", 43}})),
              json::write(second));
    // One thread per run and project; another project may have the same run.
    expect_framed(fails("cicdConfig:debugThreads:create", {{"projectId", "P1"}, {"runId", 42}}),
                  "UNIQUE constraint failed");
    ok("cicdConfig:debugThreads:create", {{"projectId", "P2"}, {"runId", 42}});
    expect_framed(fails("cicdConfig:debugThreads:create", {{"projectId", "nowhere"}, {"runId", 1}}),
                  "FOREIGN KEY constraint failed");
    EXPECT_EQ(configs(), 2);

    exec("UPDATE CiCdDebugThread SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00' "
         "WHERE run_id = 43");
    auto listed = ok("cicdConfig:debugThreads:list", p1).as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("run_id"), 42);  // newest first

    const auto id = second.at("id");
    auto updated = ok("cicdConfig:debugThreads:update", {{"debugThreadId", id},
                                                          {"message_count", 5},
                                                          {"resolved", true},
                                                          {"title", nullptr},
                                                          {"run_number", nullptr},
                                                          {"runNumber", 9},
                                                          {"errorContext", "ignored"}});
    EXPECT_EQ(updated.at("message_count"), 5);
    EXPECT_EQ(updated.at("resolved"), true);
    EXPECT_EQ(updated.at("title"), "Broken build");
    EXPECT_EQ(updated.at("run_number"), 1);
    EXPECT_EQ(updated.at("error_context"), "");
    EXPECT_NE(updated.at("updated_at"), "2020-01-01 00:00:00");
    EXPECT_EQ(updated.at("created_at"), "2020-01-01 00:00:00");
    EXPECT_EQ(json::write(ok("cicdConfig:debugThreads:get", {{"debugThreadId", id}})), json::write(updated));

    struct Case {
        std::string_view name;
        std::string_view command;
        json::object args;
        std::string want;  // exact text, or a part of the framed detail
        bool framed;
    };
    for_each_case<Case>(
        {
            {"run id as text", "cicdConfig:debugThreads:create", {{"runId", "42"}}, "missing runId", false},
            {"run id with a fraction", "cicdConfig:debugThreads:getByRun", {{"runId", 1.5}, {"projectId", "P1"}},
             "missing runId", false},
            {"no project", "cicdConfig:debugThreads:create", {{"runId", 1}}, "missing required field: projectId",
             false},
            {"no thread id", "cicdConfig:debugThreads:delete", {}, "missing required field: debugThreadId", false},
            {"unknown get", "cicdConfig:debugThreads:get", {{"debugThreadId", "unknown"}}, "Record not found", true},
            {"unknown update", "cicdConfig:debugThreads:update", {{"debugThreadId", "unknown"}}, "Record not found",
             true},
            {"bad patch", "cicdConfig:debugThreads:update", {{"debugThreadId", "x"}, {"resolved", "yes"}},
             "invalid type", true},
            {"patch out of range", "cicdConfig:debugThreads:update",
             {{"debugThreadId", "x"}, {"message_count", 4294967296LL}}, "expected i32", true},
        },
        [&](const Case& c) {
            auto error = fails(c.command, c.args);
            if (c.framed) expect_framed(error, c.want);
            else EXPECT_EQ(error, c.want);
        });
    EXPECT_EQ(count("SELECT count(*) FROM CiCdDebugThread"), 3);

    // Deleting a thread removes its messages.
    exec("INSERT INTO CiCdThreadMessage (id, debug_thread_id) VALUES ('M1', '" + std::string(id.as_string()) +
         "'), ('M2', '" + std::string(id.as_string()) + "')");
    EXPECT_EQ(ok("cicdConfig:debugThreads:delete", {{"debugThreadId", id}}), nullptr);
    EXPECT_EQ(ok("cicdConfig:debugThreads:delete", {{"debugThreadId", id}}), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM CiCdThreadMessage"), 0);
    EXPECT_EQ(ok("cicdConfig:debugThreads:getByRun", {{"projectId", "P1"}, {"runId", 43}}), nullptr);
}

TEST_F(CicdRecords, TheAssistantUsesTheSameThreadOperations) {
    auto c = db_.pool().get();
    ASSERT_TRUE(c);
    services::cicd_assistant::NewDebugThread thread;
    thread.project_id = "P1";
    thread.run_id = 9000000000LL;
    thread.run_number = 12;
    thread.conclusion = "failure";
    auto created = services::cicd_assistant::create_debug_thread(**c, thread);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->conclusion, "failure");
    EXPECT_EQ(created->run_number, 12);
    auto found = services::cicd_assistant::find_debug_thread_by_run(**c, "P1", 9000000000LL);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, created->id);
    EXPECT_EQ(json::write(ok("cicdConfig:debugThreads:get", {{"debugThreadId", json::text_value(created->id)}})),
              json::write(record::to_json(*created)));
    auto again = services::cicd_assistant::create_debug_thread(**c, thread);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().constraint, services::db_lifecycle::ConstraintKind::unique);
    EXPECT_EQ(delete_cicd_debug_thread(**c, created->id).value_or(-1), 1);
    EXPECT_EQ(delete_cicd_debug_thread(**c, created->id).value_or(-1), 0);
    auto gone = get_cicd_debug_thread(**c, created->id);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto elsewhere = services::cicd_assistant::find_debug_thread_by_run(**c, "P2", 9000000000LL);
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(*elsewhere);
}

// ------------------------------------------------------------ arch sessions

TEST_F(CicdRecords, ArchSessionsAreRecordedAndUpdated) {
    auto session = ok("settings:archSessionsCreate", p1);
    const auto& o = session.as_object();
    ASSERT_EQ(o.size(), 9u);
    EXPECT_EQ(o.at("conversation_id"), nullptr);
    EXPECT_EQ(o.at("title"), "");
    EXPECT_EQ(o.at("status"), "completed");
    EXPECT_EQ(o.at("events_json"), "[]");
    EXPECT_EQ(o.at("event_count"), 0);
    EXPECT_EQ(o.at("created_at"), o.at("updated_at"));

    auto full = ok("settings:archSessionsCreate", {{"projectId", "P1"},
                                                   {"conversationId", "conv"},
                                                   {"title", 5},
                                                   {"eventsJson", "not json"},
                                                   {"eventCount", 4294967297LL}});
    EXPECT_EQ(full.at("conversation_id"), "conv");
    EXPECT_EQ(full.at("title"), "");
    EXPECT_EQ(full.at("events_json"), "not json");
    EXPECT_EQ(full.at("event_count"), 1);

    const json::object by_id{{"sessionId", full.at("id")}};
    exec("UPDATE ArchSession SET updated_at = '2020-01-01 00:00:00'");
    auto titled = ok("settings:archSessionsUpdate", with_changeset(by_id, R"({"title":"T","status":null})"));
    EXPECT_EQ(titled.at("title"), "T");
    EXPECT_EQ(titled.at("status"), "completed");
    EXPECT_EQ(titled.at("conversation_id"), "conv");
    EXPECT_NE(titled.at("updated_at"), "2020-01-01 00:00:00");
    EXPECT_EQ(ok("settings:archSessionsUpdate", with_changeset(by_id, R"({"conversation_id":null})"))
                  .at("conversation_id"),
              nullptr);
    EXPECT_EQ(json::write(ok("settings:archSessionsGet", by_id)),
              json::write(ok("settings:archSessionsList", {{"projectId", "P1"}, {"limit", 1}}).at(0)));
    EXPECT_EQ(ok("settings:archSessionsList", {{"projectId", "P1"}, {"limit", -1}}).as_array().size(), 2u);

    struct Case {
        std::string_view name;
        std::string_view command;
        json::object args;
        std::string want;
    };
    for_each_case<Case>(
        {
            {"fraction limit", "settings:archSessionsList", {{"projectId", "P1"}, {"limit", 2.5}},
             "missing required field: limit"},
            {"text limit", "settings:archSessionsList", {{"projectId", "P1"}, {"limit", "2"}},
             "missing required field: limit"},
            {"no changeset", "settings:archSessionsUpdate", by_id, "missing required field: changesetJson"},
        },
        [&](const Case& c) { EXPECT_EQ(fails(c.command, c.args), c.want); });
    expect_framed(fails("settings:archSessionsUpdate", with_changeset(by_id, R"({"title":"a","title":"b"})")),
                  "duplicate field `title`");
    expect_framed(fails("settings:archSessionsUpdate", with_changeset(by_id, R"({"event_count":"3"})")),
                  "invalid type");
    EXPECT_EQ(ok("settings:archSessionsGet", by_id).at("title"), "T");
    expect_framed(fails("settings:archSessionsCreate", {{"projectId", "nowhere"}}), "FOREIGN KEY constraint failed");

    const json::object unknown{{"sessionId", "unknown"}};
    EXPECT_EQ(ok("settings:archSessionsGet", unknown), nullptr);
    EXPECT_EQ(ok("settings:archSessionsUpdate", with_changeset(unknown, "{}")), nullptr);
    EXPECT_EQ(ok("settings:archSessionsDelete", by_id), nullptr);
    EXPECT_EQ(ok("settings:archSessionsDelete", unknown), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession"), 1);
    ok("settings:archSessionsCreate", {{"projectId", "P2"}});
    EXPECT_EQ(ok("settings:archSessionsDeleteAll", p1), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession"), 1);
}

TEST_F(CicdRecords, ArchSessionsKeepTheFiftyMostRecentAndNeverTheNewOnePruned) {
    // 49 old sessions, one updated recently, and sessions stamped in the
    // future: more than 50 in one second, and newer than any create.
    std::string sql;
    for (int i = 0; i < 49; ++i) {
        sql += "INSERT INTO ArchSession (id, project_id, created_at, updated_at) VALUES ('old" + std::to_string(i) +
               "', 'P1', '2020-01-01 00:00:00', '2020-01-01 00:00:00');";
    }
    sql += "INSERT INTO ArchSession (id, project_id, updated_at) VALUES ('recent', 'P1', '2021-01-01 00:00:00');";
    exec(sql);
    auto first = ok("settings:archSessionsCreate", p1);
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession"), 50);
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession WHERE id = 'recent'"), 1);
    // The 49 old ones share one second: the earliest inserted goes first.
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession WHERE id = 'old0'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession WHERE id = 'old1'"), 1);

    sql.clear();
    for (int i = 0; i < 60; ++i) {
        sql += "INSERT INTO ArchSession (id, project_id, updated_at) VALUES ('future" + std::to_string(i) +
               "', 'P1', '2999-01-01 00:00:00');";
    }
    exec(sql);
    auto created = ok("settings:archSessionsCreate", {{"projectId", "P1"}, {"title", "kept"}});
    EXPECT_EQ(created.at("title"), "kept");
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession WHERE project_id = 'P1'"), 50);
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession WHERE title = 'kept'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession WHERE id = 'future59'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ArchSession WHERE id = 'future10'"), 0);
    auto listed = ok("settings:archSessionsList", {{"projectId", "P1"}, {"limit", 2}}).as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("id"), "future59");
    (void)first;
}

// ------------------------------------------------------------ conflict worktrees

TEST_F(CicdRecords, ConflictWorktreesAreTrackedFromActiveToCompleted) {
    EXPECT_EQ(ok("settings:conflictWorktreeFindAllActive", {}), json::array());
    const json::object target{{"projectId", "P1"}, {"prNumber", 12},        {"worktreePath", "/wt/one"},
                              {"tmpBranch", "tmp"}, {"headRef", "feature"}, {"baseRef", "main"}};
    auto first = ok("settings:conflictWorktreeUpsert", target);
    const auto& o = first.as_object();
    ASSERT_EQ(o.size(), 15u);
    EXPECT_EQ(o.at("projectId"), "P1");
    EXPECT_EQ(o.at("prNumber"), 12);
    EXPECT_EQ(o.at("tmpBranch"), "tmp");
    EXPECT_EQ(o.at("status"), "active");
    EXPECT_EQ(o.at("hasUserActivity"), false);
    EXPECT_EQ(o.at("successorId"), nullptr);
    EXPECT_EQ(o.at("createdAt"), o.at("updatedAt"));

    auto moved = target;
    moved["worktreePath"] = "/wt/two";
    moved.erase("tmpBranch");
    moved["prNumber"] = 4294967308LL;  // low 32 bits: 12
    exec("UPDATE ConflictWorktree SET created_at = '2020-01-01 00:00:00', source_head_oid = 'abc'");
    auto second = ok("settings:conflictWorktreeUpsert", moved);
    EXPECT_EQ(second.at("id"), first.at("id"));
    EXPECT_EQ(second.at("worktreePath"), "/wt/two");
    EXPECT_EQ(second.at("tmpBranch"), nullptr);
    EXPECT_EQ(second.at("createdAt"), "2020-01-01 00:00:00");
    EXPECT_EQ(second.at("sourceHeadOid"), "abc");
    EXPECT_EQ(json::write(ok("settings:conflictWorktreeFindActive", {{"projectId", "P1"}, {"prNumber", 12}})),
              json::write(second));

    EXPECT_EQ(ok("settings:conflictWorktreeComplete", {{"id", first.at("id")}}), nullptr);
    EXPECT_EQ(ok("settings:conflictWorktreeFindActive", {{"projectId", "P1"}, {"prNumber", 12}}), nullptr);
    EXPECT_EQ(ok("settings:conflictWorktreeFindAllActive", {}), json::array());
    auto third = ok("settings:conflictWorktreeUpsert", target);
    EXPECT_NE(third.at("id"), first.at("id"));
    EXPECT_EQ(ok("settings:conflictWorktreeFindAllActive", {}).as_array().size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM ConflictWorktree"), 2);

    auto bad = target;
    bad["prNumber"] = "12";
    EXPECT_EQ(fails("settings:conflictWorktreeUpsert", bad), "missing required field: prNumber");
    bad = target;
    bad.erase("baseRef");
    EXPECT_EQ(fails("settings:conflictWorktreeUpsert", bad), "missing required field: baseRef");
    bad = target;
    bad["projectId"] = "nowhere";
    expect_framed(fails("settings:conflictWorktreeUpsert", bad), "FOREIGN KEY constraint failed");
    EXPECT_EQ(count("SELECT count(*) FROM ConflictWorktree"), 2);

    EXPECT_EQ(ok("settings:conflictWorktreeComplete", {{"id", "unknown"}}), nullptr);
    EXPECT_EQ(ok("settings:conflictWorktreeDelete", {{"id", third.at("id")}}), nullptr);
    EXPECT_EQ(ok("settings:conflictWorktreeDelete", {{"id", "unknown"}}), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM ConflictWorktree"), 1);
}

}  // namespace
}  // namespace dovrel::domains::db
