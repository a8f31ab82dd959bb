// The `settings`, `taskSettings` and `systemExploration` collections through
// the `db` dispatcher on a real database.

#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/system_exploration.hpp"
#include "core/git/discovery_cache.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/host_sleep_policy.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;

constexpr std::string_view seed_sql = R"(
INSERT INTO Project (id, name, path) VALUES ('P1', 'Alpha', '/p1'), ('P2', 'Beta', '/p2');
INSERT INTO Workspace (id, project_id, title) VALUES ('W1', 'P1', 'Main'), ('W2', 'P2', 'Other');
)";

class Settings : public ::testing::Test {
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
    json::value ok(std::string_view command, std::string_view args) {
        auto r = handle_db_command(command, args);
        EXPECT_TRUE(r) << command << " " << args << ": " << (r ? "" : r.error());
        return r.value_or("failed");
    }
    json::value ok(std::string_view command, const json::object& args) { return ok(command, json::write(args)); }
    std::string fails(std::string_view command, std::string_view args) {
        auto r = handle_db_command(command, args);
        EXPECT_FALSE(r) << command << " " << args << ": " << (r ? json::write(*r) : "");
        return r ? std::string() : r.error();
    }
    std::string fails(std::string_view command, const json::object& args) { return fails(command, json::write(args)); }
    static json::object update(std::string_view changeset) {
        return json::object{{"json", json::text_value(changeset)}};
    }
    // A framed failure: the envelope's detail holds the original message.
    static void expect_framed(const std::string& error, std::string_view detail_part) {
        EXPECT_TRUE(error.starts_with("__IPC_ERR__")) << error;
        EXPECT_NE(error.find(detail_part), std::string::npos) << error;
    }

    testing::ActiveTestDatabase db_;
};

// ------------------------------------------------------------ application settings

TEST_F(Settings, ReadingCreatesTheSingletonRowWithItsDefaults) {
    EXPECT_EQ(count("SELECT count(*) FROM AppSettings"), 0);
    auto row = ok("settings:settingsGetJson", "{}");
    const auto& o = row.as_object();
    ASSERT_EQ(o.size(), 78u);
    EXPECT_EQ(o.begin()->key(), "id");
    EXPECT_EQ((o.end() - 1)->key(), "project_navigator_width");
    EXPECT_EQ(o.at("id"), "singleton");
    EXPECT_EQ(o.at("onboarding_complete"), false);
    EXPECT_EQ(o.at("worktree_max_disk_mb"), 10240);
    EXPECT_EQ(o.at("environment_config_last_selected_view"), nullptr);
    EXPECT_EQ(o.at("git_repository_scan_ignored_folders_json"), "[]");
    EXPECT_EQ(o.at("app_notifications_enabled"), true);
    EXPECT_EQ(o.at("mobile_gateway_port"), 9876);
    EXPECT_EQ(o.at("project_navigator_tab"), "projects");
    EXPECT_EQ(o.at("created_at"), o.at("updated_at"));
    EXPECT_EQ((o.begin() + 66)->key(), "created_at");
    // The method reads no member: any argument text that parses will do.
    for (auto args : {"[]", "0", "null"}) EXPECT_EQ(json::write(ok("settings:settingsGetJson", args)), json::write(row));
    for (auto args : {"", "{"}) EXPECT_TRUE(fails("settings:settingsGetJson", args).starts_with("__IPC_ERR__"));
    EXPECT_EQ(count("SELECT count(*) FROM AppSettings"), 1);
}

TEST_F(Settings, AnUpdateChangesItsMembersAndTheUpdateTime) {
    exec("INSERT INTO AppSettings (id, created_at, updated_at) VALUES ('singleton', '2020-01-01 00:00:00', "
         "'2020-01-01 00:00:00')");
    auto row = ok("settings:settingsUpdateJson",
                  update(R"({"mobile_gateway_port":-5,"environment_config_last_selected_view":"workspace",
                            "update_channel":"anything","unknown":{"x":1}})"));
    EXPECT_EQ(row.at("mobile_gateway_port"), -5);
    EXPECT_EQ(row.at("environment_config_last_selected_view"), "workspace");
    EXPECT_EQ(row.at("update_channel"), "anything");
    EXPECT_EQ(row.at("created_at"), "2020-01-01 00:00:00");
    EXPECT_NE(row.at("updated_at"), "2020-01-01 00:00:00");
    EXPECT_EQ(json::write(ok("settings:settingsGetJson", "{}")), json::write(row));

    // Null keeps the stored value; the positional form sets by position.
    row = ok("settings:settingsUpdateJson", update(R"({"environment_config_last_selected_view":null,"onboarding_step":"x"})"));
    EXPECT_EQ(row.at("environment_config_last_selected_view"), "workspace");
    std::string positional = R"([true)";
    for (int i = 1; i < 75; ++i) positional += ",null";
    row = ok("settings:settingsUpdateJson", update(positional + "]"));
    EXPECT_EQ(row.at("onboarding_complete"), true);
    EXPECT_EQ(row.at("onboarding_step"), "x");
}

TEST_F(Settings, AFailedUpdateChangesNothing) {
    const auto before = json::write(ok("settings:settingsGetJson", "{}"));
    struct Case {
        std::string_view name;
        std::string_view changeset;
        std::string_view detail;
    };
    for_each_case<Case>(
        {
            {"no members", "{}", "There are no changes to save. This query cannot be built"},
            {"only unknown keys", R"({"nope":1})", "There are no changes to save"},
            {"only null", R"({"mobile_gateway_port":null})", "There are no changes to save"},
            {"too large", R"({"worktree_max_disk_mb":2147483648})", "expected i32"},
            {"string for a boolean", R"({"app_notifications_enabled":"yes"})", "expected a boolean"},
            {"repeated key", R"({"mobile_gateway_port":1,"mobile_gateway_port":2})", "duplicate field"},
            {"check constraint", R"({"mobile_gateway_port":1,"environment_config_last_selected_view":"elsewhere"})",
             "CHECK constraint failed"},
            {"tab check", R"({"project_navigator_tab":"files"})", "CHECK constraint failed"},
        },
        [&](const Case& c) {
            expect_framed(fails("settings:settingsUpdateJson", update(c.changeset)), c.detail);
            EXPECT_EQ(json::write(ok("settings:settingsGetJson", "{}")), before);
        });
    for (auto args : {R"({})", R"({"json":{"mobile_gateway_port":1}})", R"({"json":null})", "[]"}) {
        EXPECT_EQ(fails("settings:settingsUpdateJson", args), "missing required field: json");
    }

    // A failure after the members are assigned (here: stamping the update
    // time) rolls the assignment back too.
    exec("CREATE TRIGGER refuse_stamp BEFORE UPDATE OF updated_at ON AppSettings "
         "BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
    expect_framed(fails("settings:settingsUpdateJson", update(R"({"mobile_gateway_port":1})")), "stamp refused");
    EXPECT_EQ(json::write(ok("settings:settingsGetJson", "{}")), before);
}

TEST_F(Settings, EmptyUpdateStillCreatesTheRow) {
    expect_framed(fails("settings:settingsUpdateJson", update("{}")),
                  "There are no changes to save. This query cannot be built");
    EXPECT_EQ(count("SELECT count(*) FROM AppSettings WHERE mobile_gateway_port = 9876"), 1);
}

TEST_F(Settings, ScanSettingsEmptyTheDiscoveryCacheOnce) {
    git::discovery_cache::store("k", {"/repo"}, 1);
    const auto clears = git::discovery_cache::clear_count();
    ok("settings:settingsUpdateJson", update(R"({"mobile_gateway_port":1})"));
    EXPECT_EQ(git::discovery_cache::clear_count(), clears);
    EXPECT_EQ(git::discovery_cache::size(), 1u);
    ok("settings:settingsUpdateJson",
       update(R"({"git_repository_scan_max_depth":5,"git_repository_scan_ignored_folders_json":"[\"x\"]"})"));
    EXPECT_EQ(git::discovery_cache::clear_count(), clears + 1);
    EXPECT_EQ(git::discovery_cache::size(), 0u);
    // A failed update leaves the cache alone.
    git::discovery_cache::store("k", {"/repo"}, 1);
    fails("settings:settingsUpdateJson", update(R"({"git_repository_scan_max_depth":1,"project_navigator_tab":"x"})"));
    EXPECT_EQ(git::discovery_cache::clear_count(), clears + 1);
}

TEST_F(Settings, KeepAwakeSettingsReachTheSleepPolicy) {
    namespace policy = services::host_sleep_policy;
    {
        auto locked = policy::lock_policy_state();
        locked.state.keep_awake_while_agents_running = true;
        locked.state.keep_awake_while_mobile_connected = true;
    }
    ok("settings:settingsUpdateJson", update(R"({"keep_awake_while_mobile_connected":false})"));
    {
        auto locked = policy::lock_policy_state();
        EXPECT_TRUE(locked.state.keep_awake_while_agents_running);
        EXPECT_FALSE(locked.state.keep_awake_while_mobile_connected);
    }
    // Once a decision was announced, a change of the outcome is announced
    // with the settings reason.
    {
        auto locked = policy::lock_policy_state();
        locked.state.running_tasks = {"T1"};
        ASSERT_TRUE(policy::evaluate_sleep_policy(locked.state, "startup-reconciliation", true));
    }
    std::optional<std::string> announced;
    const auto listener = runtime::event_emitter::emitter().add_listener([&](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel == policy::sleep_blocker_channel) announced = e.payload;
    });
    ok("settings:settingsUpdateJson", update(R"({"keep_awake_while_agents_running":false})"));
    runtime::event_emitter::emitter().remove_listener(listener);
    ASSERT_TRUE(announced);
    EXPECT_NE(announced->find(R"("action":"release-sleep","reason":"settings-updated")"), std::string::npos) << *announced;
    auto locked = policy::lock_policy_state();
    locked.state.running_tasks.clear();
    locked.state.last_announced.reset();
}

// ------------------------------------------------------------ suggestion cache

TEST_F(Settings, SuggestionsAreKeptPerProjectAndViewByteForByte) {
    const json::object key{{"projectId", "P1"}, {"view", "exploration"}};
    EXPECT_EQ(ok("settings:suggestionCacheGet", key), nullptr);
    const std::string text = "not json \xE2\x9C\x93 \"quoted\"\n";
    auto upsert = key;
    upsert["suggestions"] = json::text_value(text);
    EXPECT_EQ(ok("settings:suggestionCacheUpsert", upsert), nullptr);
    auto first = ok("settings:suggestionCacheGet", key);
    EXPECT_EQ(first.at("suggestions").as_string(), text);
    EXPECT_EQ(first.at("project_id"), "P1");
    EXPECT_EQ(first.at("created_at"), first.at("updated_at"));
    EXPECT_EQ(first.at("id").as_string().size(), 36u);

    exec("UPDATE SuggestionCache SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");
    upsert["suggestions"] = "[]";
    ok("settings:suggestionCacheUpsert", upsert);
    auto second = ok("settings:suggestionCacheGet", key);
    EXPECT_EQ(second.at("id"), first.at("id"));
    EXPECT_EQ(second.at("created_at"), "2020-01-01 00:00:00");
    EXPECT_NE(second.at("updated_at"), "2020-01-01 00:00:00");
    EXPECT_EQ(second.at("suggestions"), "[]");

    // Other views and projects are their own entries.
    ok("settings:suggestionCacheUpsert", json::object{{"projectId", "P2"}, {"view", "exploration"}, {"suggestions", "b"}});
    ok("settings:suggestionCacheUpsert", json::object{{"projectId", "P1"}, {"view", "visualizer"}, {"suggestions", "c"}});
    EXPECT_EQ(count("SELECT count(*) FROM SuggestionCache"), 3);
    EXPECT_EQ(ok("settings:suggestionCacheDelete", key), nullptr);
    EXPECT_EQ(ok("settings:suggestionCacheDelete", key), nullptr);
    EXPECT_EQ(ok("settings:suggestionCacheGet", key), nullptr);
    exec("DELETE FROM Project WHERE id = 'P2'");
    EXPECT_EQ(count("SELECT count(*) FROM SuggestionCache"), 1);
}

TEST_F(Settings, SuggestionArgumentsAndUnknownProjects) {
    EXPECT_EQ(fails("settings:suggestionCacheGet", "[]"), "missing required field: projectId");
    EXPECT_EQ(fails("settings:suggestionCacheGet", R"({"projectId":"P1","view":3})"), "missing required field: view");
    EXPECT_EQ(fails("settings:suggestionCacheUpsert", R"({"projectId":"P1","view":"v"})"),
              "missing required field: suggestions");
    expect_framed(fails("settings:suggestionCacheUpsert", R"({"projectId":"nope","view":"v","suggestions":"[]"})"),
                  "FOREIGN KEY constraint failed");
    EXPECT_EQ(count("SELECT count(*) FROM SuggestionCache"), 0);
}

// ------------------------------------------------------------ skill usage

TEST_F(Settings, SkillUsageIsRecordedWithFeedback) {
    auto created = ok("settings:skillUsageCreate", R"({"skillName":"","skillScope":"project","sessionId":7})");
    EXPECT_EQ(json::write(created).find(R"("skill_name":"","skill_scope":"project")"), 45u) << json::write(created);
    EXPECT_EQ(created.at("feedback"), nullptr);
    EXPECT_EQ(created.at("session_id"), nullptr);
    auto with_session = ok("settings:skillUsageCreate", R"({"skillName":"b","skillScope":"s","sessionId":"S1"})");
    EXPECT_EQ(with_session.at("session_id"), "S1");

    const std::string id(created.at("id").as_string());
    auto updated = ok("settings:skillUsageUpdateFeedback",
                      json::object{{"id", json::text_value(id)}, {"feedbackJson", R"({"feedback":"great","other":1})"}});
    EXPECT_EQ(updated.at("feedback"), "great");
    EXPECT_EQ(ok("settings:skillUsageUpdateFeedback", json::object{{"id", json::text_value(id)}, {"feedbackJson", R"(["again"])"}})
                  .at("feedback"),
              "again");
    EXPECT_EQ(ok("settings:skillUsageUpdateFeedback", json::object{{"id", "none"}, {"feedbackJson", R"({"feedback":"x"})"}}),
              nullptr);
    for (auto changeset : {"{}", R"({"feedback":null})"}) {
        expect_framed(fails("settings:skillUsageUpdateFeedback", json::object{{"id", json::text_value(id)}, {"feedbackJson", changeset}}),
                      "There are no changes to save. This query cannot be built");
    }
    expect_framed(fails("settings:skillUsageUpdateFeedback",
                        json::object{{"id", json::text_value(id)}, {"feedbackJson", R"({"feedback":"a","feedback":"b"})"}}),
                  "duplicate field");
    EXPECT_EQ(fails("settings:skillUsageUpdateFeedback", json::object{{"id", json::text_value(id)}}), "missing required field: feedbackJson");
    EXPECT_EQ(fails("settings:skillUsageCreate", R"({"skillName":"a"})"), "missing required field: skillScope");
    EXPECT_EQ(count("SELECT count(*) FROM SkillUsage WHERE feedback = 'again'"), 1);
}

TEST_F(Settings, SkillUsageListingHonoursItsLimit) {
    exec("INSERT INTO SkillUsage (id, skillName, skillScope, invokedAt) VALUES "
         "('a', 'one', 's', '2024-01-01 00:00:01'), ('b', 'two', 's', '2024-01-01 00:00:03'), "
         "('c', 'three', 's', '2024-01-01 00:00:02')");
    struct Case {
        std::string_view name;
        std::string_view args;
        std::string_view ids;  // or the failure
    };
    for_each_case<Case>(
        {
            {"two newest", R"({"limit":2})", "b c"},
            {"none", R"({"limit":0})", ""},
            {"negative is all", R"({"limit":-1})", "b c a"},
            {"text", R"({"limit":"2"})", "missing required field: limit"},
            {"fraction", R"({"limit":2.5})", "missing required field: limit"},
            {"too large", R"({"limit":9223372036854775808})", "missing required field: limit"},
            {"absent", R"({})", "missing required field: limit"},
        },
        [&](const Case& c) {
            auto r = handle_db_command("settings:skillUsageList", c.args);
            if (!r) {
                EXPECT_EQ(r.error(), c.ids);
                return;
            }
            std::string ids;
            for (const auto& e : r->as_array()) ids += (ids.empty() ? "" : " ") + std::string(e.at("id").as_string());
            EXPECT_EQ(ids, c.ids);
        });
}

// ------------------------------------------------------------ system exploration

TEST_F(Settings, ExplorationRecordIsTheSameUnderBothCommands) {
    const json::object w1{{"workspaceId", "W1"}};
    EXPECT_EQ(ok("systemExploration:get", w1), nullptr);
    EXPECT_EQ(ok("settings:systemExplorationGet", w1), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM SystemExploration"), 0);

    auto created = ok("systemExploration:ensure", w1);
    EXPECT_EQ(created.at("properties_json"), "{}");
    EXPECT_EQ(created.at("activeThreadId"), nullptr);
    EXPECT_EQ(created.at("created_at"), created.at("updated_at"));
    EXPECT_EQ(json::write(ok("settings:systemExplorationEnsure", w1)), json::write(created));
    EXPECT_EQ(json::write(ok("settings:systemExplorationGet", w1)), json::write(created));
    EXPECT_EQ(count("SELECT count(*) FROM SystemExploration"), 1);

    exec("UPDATE SystemExploration SET updated_at = '2020-01-01 00:00:00'");
    auto args = w1;
    args["changesetJson"] = R"({"active_thread_id":"thread-1"})";
    auto updated = ok("systemExploration:updateProperties", args);
    EXPECT_EQ(updated.at("activeThreadId"), "thread-1");
    EXPECT_EQ(updated.at("properties_json"), "{}");
    EXPECT_NE(updated.at("updated_at"), "2020-01-01 00:00:00");
    args["changesetJson"] = R"({"properties_json":"not json","active_thread_id":null})";
    updated = ok("settings:systemExplorationUpdateProperties", args);
    EXPECT_EQ(updated.at("properties_json"), "not json");
    EXPECT_EQ(updated.at("activeThreadId"), "thread-1");
    exec("UPDATE SystemExploration SET updated_at = '2020-01-01 00:00:00'");
    args["changesetJson"] = "{}";
    EXPECT_NE(ok("systemExploration:updateProperties", args).at("updated_at"), "2020-01-01 00:00:00");
    EXPECT_EQ(json::write(ok("systemExploration:get", w1)), json::write(ok("settings:systemExplorationGet", w1)));

    // A workspace without a record, a workspace that does not exist.
    EXPECT_EQ(ok("settings:systemExplorationUpdateProperties",
                  json::object{{"workspaceId", "W2"}, {"changesetJson", R"({"properties_json":"x"})"}}),
              nullptr);
    expect_framed(fails("systemExploration:ensure", R"({"workspaceId":"nope"})"), "FOREIGN KEY constraint failed");
    EXPECT_EQ(count("SELECT count(*) FROM SystemExploration"), 1);
    EXPECT_EQ(fails("settings:systemExplorationUpdateProperties", w1), "missing required field: changesetJson");
    expect_framed(fails("systemExploration:updateProperties",
                        json::object{{"workspaceId", "W1"}, {"changesetJson", R"(["only one"])"}}),
                  "struct SystemExplorationUpdate with 2 elements");
    exec("DELETE FROM Workspace WHERE id = 'W1'");
    EXPECT_EQ(count("SELECT count(*) FROM SystemExploration"), 0);
}

TEST_F(Settings, ExplorationSuggestionsAndOverviewSeeding) {
    auto list = ok("systemExploration:suggestions", R"({"view":"exploration"})");
    ASSERT_EQ(list.as_array().size(), 8u);
    EXPECT_EQ(list.at(0), "Show the module dependency graph");
    EXPECT_EQ(list.at(7), "What work was done in the last week?");
    for (auto view : {"visualizer", "Exploration"}) {
        EXPECT_EQ(ok("systemExploration:suggestions", json::object{{"view", view}}), json::array());
    }
    EXPECT_EQ(fails("systemExploration:suggestions", "{}"), "missing required field: view");

    struct Case {
        std::string_view name;
        std::string_view args;
        std::optional<bool> seed;  // none: fails
    };
    for_each_case<Case>(
        {
            {"fresh", R"({"propertiesJson":"{}","threadCount":0})", true},
            {"seeded", R"({"propertiesJson":"{\"overviewSeededAt\":null}","threadCount":0})", false},
            {"threads", R"({"propertiesJson":"{}","threadCount":1})", false},
            {"not json", R"({"propertiesJson":"{oops","threadCount":0})", true},
            {"not an object", R"({"propertiesJson":"[\"overviewSeededAt\"]","threadCount":0})", true},
            {"count as text", R"({"propertiesJson":"{}","threadCount":"0"})", std::nullopt},
            {"no properties", R"({"threadCount":0})", std::nullopt},
        },
        [&](const Case& c) {
            auto r = handle_db_command("systemExploration:shouldSeedOverview", c.args);
            if (!c.seed) {
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().starts_with("missing required field: ")) << r.error();
                return;
            }
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.seed);
        });
}

// ------------------------------------------------------------ task settings

TEST_F(Settings, TaskSettingsAreReadAndUpdatedAsStoredText) {
    auto record = ok("taskSettings:get", "{}");
    EXPECT_EQ(record.at("hiddenQuickActions"), "[]");
    EXPECT_EQ(record.at("quickActionOrder"), R"(["changes","commit","push","create_pr","review","fix_issue","visualize"])");
    const std::string created(record.at("createdAt").as_string());
    EXPECT_EQ(created.size(), 20u);
    EXPECT_EQ(created[10], 'T');
    EXPECT_EQ(created.back(), 'Z');
    ASSERT_EQ(record.as_object().size(), 9u);
    EXPECT_EQ((record.as_object().end() - 1)->key(), "updatedAt");

    exec("UPDATE TaskSettings SET updated_at = '2020-01-01 00:00:00'");
    auto updated = ok("taskSettings:update",
                      R"({"quickActionOrder":["commit"],"hiddenQuickActions":"not json","commandPromptOverrides":null})");
    EXPECT_EQ(updated.at("quickActionOrder"), record.at("quickActionOrder"));
    EXPECT_EQ(updated.at("hiddenQuickActions"), "not json");
    EXPECT_EQ(updated.at("commandPromptOverrides"), "{}");
    EXPECT_NE(updated.at("updatedAt"), "2020-01-01T00:00:00Z");
    EXPECT_EQ(json::write(ok("taskSettings:get", "[]")), json::write(updated));
}

TEST_F(Settings, TaskSettingsUpdateCreatesTheRowFirst) {
    auto updated = ok("taskSettings:update", R"({"taskInputActionCounts":"{\"a\":1}"})");
    EXPECT_EQ(updated.at("taskInputActionCounts"), R"({"a":1})");
    EXPECT_EQ(updated.at("customQuickActions"), "[]");
    EXPECT_EQ(count("SELECT count(*) FROM TaskSettings"), 1);
}

// ------------------------------------------------------------ the frame

TEST_F(Settings, ArgumentTextIsDecodedBeforeTheMethodRuns) {
    // The argument text is decoded first; unknown names never reach the handler.
    EXPECT_TRUE(fails("settings:cicdConfigGet", "{").starts_with("__IPC_ERR__"));
    EXPECT_EQ(fails("settings:SettingsGetJson", "{"), "unclassified db command: settings:SettingsGetJson");
    EXPECT_EQ(fails("settings:cicdConfig:get", "{}"), "unclassified db command: settings:cicdConfig:get");
    EXPECT_EQ(fails("settings:cicdConfigGet", "[]"), "missing required field: projectId");
    EXPECT_EQ(ok("settings:conflictWorktreeFindAllActive", "0"), json::array());
}

}  // namespace
}  // namespace dovrel::domains::db
