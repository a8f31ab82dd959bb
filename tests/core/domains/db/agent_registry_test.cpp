// The `agents` collection through the `db` dispatcher on a real database:
// agent rows and entries, settings, the default agent under concurrency,
// model catalogues and activations, usage rows, and the two announcements
// after each change.

#include "core/domains/db/agent_registry.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;
namespace projection = services::agent_registry_runtime_projection;

class AgentRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("DOVREL_CORE_DAEMON_ENVIRONMENT_ID");
        projection::set_runtime_snapshot_publisher(&publish_agent_registry_runtime_snapshot);
        listener_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (!e.channel.starts_with("registry:")) return;
            std::lock_guard lock(mutex_);
            events_.emplace_back(e.channel, e.payload);
        });
    }
    void TearDown() override {
        runtime::event_emitter::emitter().remove_listener(listener_);
        ::unsetenv("DOVREL_CORE_DAEMON_ENVIRONMENT_ID");
    }

    json::value ok(std::string_view method, const json::value& args = json::object()) {
        auto r = handle_db_command("agents:" + std::string(method), json::write(args));
        EXPECT_TRUE(r) << method << " " << json::write(args) << ": " << (r ? "" : r.error());
        return r.value_or("failed");
    }
    std::string failure(std::string_view method, const json::value& args) {
        auto r = handle_db_command("agents:" + std::string(method), json::write(args));
        EXPECT_FALSE(r) << method << " " << json::write(args) << " answered " << (r ? json::write(*r) : "");
        return r ? std::string() : r.error();
    }
    std::int64_t count(std::string_view sql) {
        auto c = db_.pool().get();
        return c ? (*c)->query_int(sql).value_or(-1) : -1;
    }
    std::string text(std::string_view sql) {
        auto c = db_.pool().get();
        return c ? (*c)->query_text(sql).value_or("?") : "?";
    }
    void exec(std::string_view sql) {
        auto c = db_.pool().get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->exec(sql)) << (*c)->last_error_message();
    }
    std::vector<std::pair<std::string, std::string>> take_events() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    static json::object model(std::string_view value, std::string_view levels = {}, bool is_default = false) {
        json::object m{{"value", json::text_value(value)},
                       {"label", json::text_value(value)},
                       {"description", "d"},
                       {"fullName", json::text_value(std::string(value) + " full")},
                       {"isDefault", is_default}};
        if (!levels.empty()) m.emplace("reasoningLevels", json::text_value(levels));
        return m;
    }
    // "value*" for the active model, "[low* high]" for its levels.
    std::string catalogue(std::string_view agent) {
        std::string out;
        const auto list = ok("modelList", json::object{{"agent", json::text_value(agent)}});
        for (const auto& m : list.as_array()) {
            out += std::string(m.at("value").as_string());
            if (count("SELECT is_active FROM AgentModel WHERE id = '" + std::string(m.at("id").as_string()) + "'") == 1) {
                out += "*";
            }
            auto levels = json::read(std::string_view(m.at("reasoningLevels").as_string()));
            if (levels && !levels->as_array().empty()) {
                out += "[";
                for (const auto& l : levels->as_array()) {
                    out += std::string(l.at("effort").as_string()) + (l.at("isActive").as_bool() ? "* " : " ");
                }
                out.back() = ']';
            }
            out += " ";
        }
        return out;
    }

    testing::ActiveTestDatabase db_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::uint64_t listener_ = 0;
};

TEST_F(AgentRegistry, FreshDatabaseReadsCreateNothing) {
    EXPECT_EQ(json::write(ok("registryList")), "[]");
    EXPECT_EQ(ok("registryGet", json::object{{"agent", "claude"}}), nullptr);
    EXPECT_EQ(json::write(ok("registrySnapshot").at("agents")), "[]");
    auto config = ok("configGet");
    EXPECT_EQ(config.at("id"), "singleton");
    EXPECT_EQ(config.at("default_agent"), nullptr);
    EXPECT_EQ(config.at("created_at"), json::text_value(sqlite_datetime_to_iso(text("SELECT created_at FROM AgentRegistry"))));
    EXPECT_EQ(json::write(ok("modelList", json::object{{"agent", "claude"}})), "[]");
    EXPECT_EQ(ok("modelGetLastFetchedAt", json::object{{"agent", "claude"}}), nullptr);
    EXPECT_EQ(json::write(ok("usageList")), "[]");
    EXPECT_EQ(ok("usageGet", json::object{{"agent", "claude"}}), nullptr);
    EXPECT_EQ(ok("registryDelete", json::object{{"agent", "claude"}}), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM Agent"), 0);
    EXPECT_EQ(text("SELECT environment_id FROM AgentRegistry"), "local-native");
    EXPECT_TRUE(failure("registryGet", json::object()).starts_with("missing required field: agent"));
}

TEST_F(AgentRegistry, NewAgentHoldsItsDefaultsAndPresentation) {
    auto entry = ok("registryUpsert", json::object{{"agent", " claude "}});
    std::string keys;
    for (const auto& m : entry.as_object()) keys += std::string(m.key()) + " ";
    EXPECT_EQ(keys,
              "agent environment_id available availability_discovery_status availability_discovery_error disabled "
              "model_discovery_status model_discovery_error default_model permission_profile max_turns effort "
              "fast_mode settings_json slash_commands_json slash_commands_updated_at label brand_color icon_name "
              "created_at updated_at ");
    json::object expected{{"agent", "claude"}, {"environment_id", "local-native"}, {"available", false},
                          {"availability_discovery_status", "idle"}, {"availability_discovery_error", nullptr},
                          {"disabled", false}, {"model_discovery_status", "idle"}, {"model_discovery_error", nullptr},
                          {"default_model", ""}, {"permission_profile", "fullAccess"}, {"max_turns", nullptr},
                          {"effort", ""}, {"fast_mode", false}, {"settings_json", "{}"}, {"slash_commands_json", "[]"},
                          {"slash_commands_updated_at", nullptr}, {"label", "Claude"}, {"brand_color", "#D97757"},
                          {"icon_name", "claude"}};
    for (const auto& [key, value] : expected) EXPECT_EQ(entry.at(key), value) << key;
    EXPECT_TRUE(std::string_view(entry.at("created_at").as_string()).ends_with("Z"));
    EXPECT_EQ(text("SELECT id || '/' || provider_key || '/' || registry_id FROM Agent"), "claude/claude/singleton");

    struct Case {
        std::string_view name;
        std::string_view key;
        std::string_view label, color, icon;
    };
    for_each_case<Case>({{"codex", "codex", "Codex", "#10A37F", "codex"},
                         {"other key", "gemini", "gemini", "#888888", "gemini"},
                         {"case-sensitive", "Claude", "Claude", "#888888", "Claude"}},
                        [&](const Case& c) {
                            auto e = ok("registryUpsert", json::object{{"agent", json::text_value(c.key)}});
                            EXPECT_EQ(e.at("label"), json::text_value(c.label));
                            EXPECT_EQ(e.at("brand_color"), json::text_value(c.color));
                            EXPECT_EQ(e.at("icon_name"), json::text_value(c.icon));
                        });
    // Lookups take the key as given; writes trim it.
    EXPECT_EQ(ok("registryGet", json::object{{"agent", " codex "}}), nullptr);
    EXPECT_EQ(ok("registryGet", json::object{{"agent", "codex"}}).at("agent"), "codex");
    EXPECT_NE(failure("registryUpsert", json::object{{"agent", "   "}}).find("agent provider cannot be empty"), std::string::npos);
    EXPECT_EQ(json::write(ok("registryList").at(0).at("agent")), "\"Claude\"");  // byte order
    auto slash = ok("registrySetSlashCommands", json::object{{"agent", " codex "}, {"slashCommandsJson", "[1]"}});
    EXPECT_EQ(slash.at("slash_commands_json"), "[1]");
    EXPECT_TRUE(slash.at("slash_commands_updated_at").is_string());
}

TEST_F(AgentRegistry, SettingsUpdateParsesAndSanitises) {
    ok("registryUpsert", json::object{{"agent", "claude"}, {"maxTurns", 30}});
    struct Case {
        std::string_view name;
        json::object args;
        std::string_view column;  // SQL over Agent
        std::string_view stored;
        std::string_view error;
    };
    for_each_case<Case>(
        {
            {"profile trimmed", {{"permissionProfile", " ask "}}, "permission_profile", "ask", ""},
            {"profile case", {{"permissionProfile", "Ask"}}, "permission_profile", "ask", "invalid permissionProfile: Ask"},
            {"profile trimmed in error", {{"permissionProfile", " nope "}}, "permission_profile", "ask", "invalid permissionProfile: nope"},
            {"profile number", {{"permissionProfile", 2}}, "permission_profile", "ask", "permissionProfile must be a string"},
            {"profile null", {{"permissionProfile", nullptr}}, "permission_profile", "ask", ""},
            {"not JSON", {{"settingsJson", "{oops"}}, "settings_json", "{}", ""},
            {"effort removed", {{"settingsJson", R"({"effort":"high","a":1,"reasoningEffort":"x"})"}}, "settings_json", R"({"a":1})", ""},
            {"array kept", {{"settingsJson", "[1, 2]"}}, "settings_json", "[1,2]", ""},
            {"maxTurns null", {{"maxTurns", nullptr}}, "max_turns", "30", ""},
            {"maxTurns fraction", {{"maxTurns", 1.5}}, "max_turns", "30", ""},
            {"maxTurns text", {{"maxTurns", "7"}}, "max_turns", "30", ""},
            {"fastMode", {{"fastMode", true}}, "fast_mode", "1", ""},
            {"disabled only through settings", {{"disabled", true}}, "disabled", "0", ""},
        },
        [&](const Case& c) {
            json::object args = c.args;
            args.emplace("agent", "claude");
            if (c.error.empty()) {
                ok("registryUpsert", args);
            } else {
                EXPECT_EQ(failure("registryUpsert", args), c.error);
            }
            EXPECT_EQ(text("SELECT CAST(" + std::string(c.column) + " AS TEXT) FROM Agent"), c.stored);
        });
    auto e = ok("registryUpdateSettings", json::object{{"agent", "claude"}, {"disabled", true}, {"label", "X"}});
    EXPECT_EQ(e.at("disabled"), true);
    EXPECT_EQ(e.at("label"), "Claude");
    EXPECT_EQ(ok("registryUpsert", json::object{{"agent", "claude"}, {"label", "Mine"}}).at("label"), "Mine");

    // A stored profile that is none of the three fails every entry read.
    exec("UPDATE Agent SET permission_profile = ' weird ' WHERE id = 'claude'");
    for (auto method : {"registryGet", "registryList", "registrySnapshot"}) {
        EXPECT_NE(failure(method, json::object{{"agent", "claude"}}).find("invalid AgentRegistry.permission_profile for claude: weird"),
                  std::string::npos)
            << method;
    }
}

TEST_F(AgentRegistry, EnvironmentIdReadsTheSeededRegistryAndTheFirstWriteClaimsIt) {
    ::setenv("DOVREL_CORE_DAEMON_ENVIRONMENT_ID", "  box-7 ", 1);
    EXPECT_EQ(projection::daemon_environment_id(), "box-7");
    exec("INSERT INTO Agent (id, registry_id, provider_key) VALUES ('codex', 'singleton', 'codex')");
    EXPECT_EQ(ok("registryList").at(0).at("environment_id"), "local-native");
    EXPECT_EQ(ok("configGet").at("id"), "singleton");
    ok("registrySetModelsDiscoveryStatus", json::object{{"agent", "claude"}, {"status", " running "}});
    EXPECT_EQ(text("SELECT environment_id FROM AgentRegistry"), "box-7");
    EXPECT_EQ(ok("registryGet", json::object{{"agent", "claude"}}).at("environment_id"), "box-7");
    EXPECT_EQ(ok("registryGet", json::object{{"agent", "claude"}}).at("model_discovery_status"), "running");
    ok("registrySetAvailabilityDiscoveryStatus", json::object{{"agent", "claude"}, {"status", "Success"}, {"error", "e"}});
    EXPECT_EQ(text("SELECT availability_discovery_status || '/' || availability_discovery_error FROM Agent WHERE id = 'claude'"), "idle/e");
    ::setenv("DOVREL_CORE_DAEMON_ENVIRONMENT_ID", "   ", 1);
    EXPECT_EQ(projection::daemon_environment_id(), "local-native");
}

TEST_F(AgentRegistry, DefaultAgentIsAtMostOne) {
    ok("configSetDefault", json::object{{"agent", "codex"}});
    ok("configSetDefault", json::object{{"agent", " claude "}});
    EXPECT_EQ(count("SELECT count(*) FROM Agent WHERE is_active"), 1);
    EXPECT_EQ(ok("configGet").at("default_agent"), "claude");
    ok("registryDelete", json::object{{"agent", "claude"}});
    EXPECT_EQ(ok("configGet").at("default_agent"), nullptr);

    // Availability makes a default only when there is none, and resets the presentation.
    ok("registryUpsert", json::object{{"agent", "claude"}, {"label", "Mine"}});
    ok("registrySetAvailable", json::object{{"agent", "claude"}, {"available", false}});
    EXPECT_EQ(ok("configGet").at("default_agent"), nullptr);
    EXPECT_EQ(text("SELECT label FROM Agent WHERE id = 'claude'"), "Claude");
    ok("registrySetAvailable", json::object{{"agent", "codex"}, {"available", true}});
    ok("registrySetAvailable", json::object{{"agent", "claude"}, {"available", true}});
    EXPECT_EQ(ok("configGet").at("default_agent"), "codex");
    EXPECT_EQ(failure("registrySetAvailable", json::object{{"agent", "claude"}, {"available", "yes"}}),
              "missing required field: available");

    // Eight writers at once: every call succeeds and no reader sees two defaults.
    std::atomic<bool> two{false};
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string agent = "agent-" + std::to_string(t % 4);
            for (int i = 0; i < 15; ++i) {
                auto r = (i + t) % 2 == 0
                             ? handle_db_command("agents:configSetDefault", R"({"agent":")" + agent + R"("})")
                             : handle_db_command("agents:registrySetAvailable", R"({"available":true,"agent":")" + agent + R"("})");
                if (!r) {
                    ++failures;
                    ADD_FAILURE() << r.error();
                }
                if (count("SELECT count(*) FROM Agent WHERE is_active") > 1) two = true;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(two.load());
    EXPECT_EQ(count("SELECT count(*) FROM Agent WHERE is_active"), 1);
}

TEST_F(AgentRegistry, UsageRows) {
    ok("usageSetStatus", json::object{{"agent", " claude "}, {"status", "fetching"}, {"error", "boom"}});
    auto u = ok("usageGet", json::object{{"agent", "claude"}});
    EXPECT_EQ(u.at("extraJson"), "{}");
    EXPECT_EQ(u.at("fiveHourPercent"), nullptr);
    EXPECT_EQ(u.at("error"), "boom");
    EXPECT_EQ(u.at("fetchedAt"), u.at("createdAt"));
    EXPECT_EQ(u.at("fetchedAt"), u.at("updatedAt"));
    EXPECT_EQ(ok("usageGet", json::object{{"agent", " claude "}}), nullptr);
    ok("usageSetStatus", json::object{{"agent", "claude"}, {"status", "ok"}});
    EXPECT_EQ(ok("usageGet", json::object{{"agent", "claude"}}).at("error"), nullptr);

    ok("usageUpsert", json::object{{"agent", "claude"}, {"extraJson", "{\"x\":1}"}, {"fiveHourPercent", 12.3},
                                   {"fiveHourResetAt", "soon"}, {"weeklyPercent", 40}, {"status", "ok"}});
    ok("usageUpsert", json::object{{"agent", "claude"}, {"extraJson", "{}"}, {"weeklyPercent", "50"}});
    u = ok("usageGet", json::object{{"agent", "claude"}});
    EXPECT_EQ(json::write(u.at("fiveHourPercent")), "12.300000190734863");
    EXPECT_EQ(u.at("fiveHourResetAt"), "soon");
    EXPECT_EQ(json::write(u.at("weeklyPercent")), "40.0");
    EXPECT_EQ(u.at("status"), "idle");
    EXPECT_EQ(u.at("extraJson"), "{}");
    EXPECT_EQ(failure("usageUpsert", json::object{{"agent", "claude"}}), "missing required field: extraJson");
    EXPECT_EQ(failure("usageSetStatus", json::object{{"agent", "claude"}}), "missing required field: status");

    ok("usageSetStatus", json::object{{"agent", "codex"}, {"status", "s"}});
    std::string order;
    const auto rows = ok("usageList");
    for (const auto& row : rows.as_array()) order += std::string(row.at("agent").as_string()) + " ";
    EXPECT_EQ(order, "claude codex ");
    auto snapshot = ok("registrySnapshot");
    EXPECT_EQ(snapshot.at("usageByAgent").as_object().size(), 2u);
    EXPECT_EQ(json::write(snapshot.at("modelsByAgent")), R"({"claude":[],"codex":[]})");

    // Concurrent first writes for one new agent all succeed.
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            if (!handle_db_command("agents:usageUpsert", R"({"agent":"fresh","extraJson":"{}","weeklyPercent":1})")) ++failures;
        });
    }
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM AgentUsage WHERE agent_id = 'fresh'"), 1);
}

TEST_F(AgentRegistry, CatalogueMergeKeepsTheUsersChoices) {
    json::array first{model("a", R"(["low", {"effort": " high ", "description": " fast "}, "low", {"value": "max"}, 5, ""])", true),
                      model(" b "), model("c")};
    ok("modelUpsert", json::object{{"agent", "claude"}, {"models", first}});
    EXPECT_EQ(catalogue("claude"), "a*[low* high max] b c ");
    auto a = ok("modelList", json::object{{"agent", "claude"}}).at(0);
    EXPECT_EQ(a.at("reasoningLevels"),
              R"([{"effort":"low","description":"","isActive":true,"isProviderDefault":false},{"effort":"high","description":"fast","isActive":false,"isProviderDefault":false},{"effort":"max","description":"","isActive":false,"isProviderDefault":false}])");
    EXPECT_EQ(a.at("defaultReasoningLevel"), "low");
    EXPECT_EQ(a.at("isDefault"), true);
    EXPECT_EQ(a.at("fullName"), "a full");
    EXPECT_EQ(ok("modelList", json::object{{"agent", "claude"}}).at(1).at("defaultReasoningLevel"), "");

    // The user picks b and a level of a; a merge that keeps both keeps the choices.
    ok("registryUpsert", json::object{{"agent", "claude"}, {"defaultModel", " b "}});
    auto level = ok("modelActivateReasoningLevel", json::object{{"agent", "claude"}, {"model", "a"}, {"reasoningLevel", "high"}});
    EXPECT_EQ(level.at("value"), "a");
    json::object with_default = model("a", R"(["high", "low"])", true);
    with_default.emplace("defaultReasoningLevel", "low");
    ok("modelUpsert", json::object{{"agent", "claude"}, {"models", json::array{with_default, model("b")}}});
    EXPECT_EQ(catalogue("claude"), "a[high* low] b* ");
    EXPECT_EQ(ok("registryGet", json::object{{"agent", "claude"}}).at("default_model"), "b");

    // Dropping the active model activates the provider default; dropping every level of a leaves none.
    ok("modelUpsert", json::object{{"agent", "claude"}, {"models", json::array{model("c"), model("a", "", true)}}});
    EXPECT_EQ(catalogue("claude"), "c a* ");
    EXPECT_EQ(count("SELECT count(*) FROM AgentModelReasoningLevel"), 0);
    ok("modelUpsert", json::object{{"agent", "claude"}, {"models", json::array()}});
    EXPECT_EQ(catalogue("claude"), "");

    // Same position, then value.
    exec("INSERT INTO AgentModel (id, agent_id, value, catalog_position, fetched_at) VALUES "
         "('m1', 'claude', 'z', 2, '2024-01-01 00:00:00'), ('m2', 'claude', 'y', 1, '2024-03-01 00:00:00'), "
         "('m3', 'claude', 'x', 1, '2024-02-01 00:00:00')");
    EXPECT_EQ(catalogue("claude"), "x y z ");
    EXPECT_EQ(ok("modelGetLastFetchedAt", json::object{{"agent", "claude"}}), "2024-03-01 00:00:00");
}

TEST_F(AgentRegistry, FailedWritesWriteNothing) {
    ok("modelUpsert", json::object{{"agent", "claude"}, {"models", json::array{model("a", R"(["low","high"])"), model("b")}}});
    const std::string before = catalogue("claude");
    const auto agents_before = count("SELECT count(*) FROM Agent");
    take_events();
    struct Case {
        std::string_view name;
        std::string_view method;
        json::object args;
        std::string_view error;  // contained in the reply
    };
    json::object no_full_name = model("c");
    no_full_name.erase("fullName");
    for_each_case<Case>(
        {
            {"duplicate trimmed value", "modelUpsert", {{"agent", "claude"}, {"models", json::array{model("c"), model("a"), model(" a ")}}},
             "duplicate model 'a' for provider 'claude'"},
            {"bad element", "modelUpsert", {{"agent", "claude"}, {"models", json::array{model("c"), no_full_name}}}, "missing field `fullName`"},
            {"models not an array", "modelUpsert", {{"agent", "claude"}, {"models", "a"}}, "invalid type"},
            {"models absent", "modelUpsert", {{"agent", "new"}}, "invalid type"},
            {"unknown default model", "registryUpsert", {{"agent", "claude"}, {"defaultModel", "A"}, {"maxTurns", 5}},
             "model 'A' does not belong to provider 'claude'"},
            {"unknown default model, new agent", "registryUpdateSettings", {{"agent", " new "}, {"defaultModel", "a"}},
             "model 'a' does not belong to provider 'new'"},
            {"unknown effort", "registryUpsert", {{"agent", "claude"}, {"defaultModel", "b"}, {"effort", "max"}, {"fastMode", true}},
             "reasoning level 'max' does not belong to provider 'claude' model 'b'"},
            {"level on a model of another case", "modelActivateReasoningLevel", {{"agent", "claude"}, {"model", "A"}, {"reasoningLevel", "low"}},
             "model 'A' does not belong to provider 'claude'"},
            {"unknown level", "modelActivateReasoningLevel", {{"agent", "claude"}, {"model", "a"}, {"reasoningLevel", "max"}},
             "reasoning level 'max' does not belong to provider 'claude' model 'a'"},
            {"missing model", "modelActivateReasoningLevel", {{"agent", "claude"}, {"reasoningLevel", "max"}}, "missing required field: model"},
        },
        [&](const Case& c) {
            const auto error = failure(c.method, c.args);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(catalogue("claude"), before);
            EXPECT_EQ(count("SELECT count(*) FROM Agent"), agents_before);
            EXPECT_EQ(count("SELECT count(*) FROM Agent WHERE max_turns IS NOT NULL OR fast_mode"), 0);
        });
    EXPECT_TRUE(take_events().empty());

    // Effort with no active model changes nothing; with one, both land.
    exec("UPDATE AgentModel SET is_active = 0");
    EXPECT_EQ(ok("registryUpsert", json::object{{"agent", "claude"}, {"effort", "high"}}).at("effort"), "");
    auto e = ok("registryUpdateSettings", json::object{{"agent", "claude"}, {"defaultModel", " a "}, {"effort", " high "}});
    EXPECT_EQ(e.at("default_model"), "a");
    EXPECT_EQ(e.at("effort"), "high");
}

TEST_F(AgentRegistry, EveryChangeIsAnnouncedThenRepublished) {
    take_events();
    std::string last_snapshot;
    struct Case {
        std::string_view name;  // the method
        json::object args;
        bool announced;
    };
    for_each_case<Case>(
        {
            {"registryUpsert", {{"agent", "claude"}}, true},
            {"modelUpsert", {{"agent", "claude"}, {"models", json::array{model("a", R"(["low"])")}}}, true},
            {"modelActivateReasoningLevel", {{"agent", "claude"}, {"model", "a"}, {"reasoningLevel", "low"}}, true},
            {"usageUpsert", {{"agent", "claude"}, {"extraJson", "{}"}, {"weeklyPercent", 3}}, true},
            {"usageSetStatus", {{"agent", "claude"}, {"status", "ok"}}, true},
            {"registrySetAvailable", {{"agent", "codex"}, {"available", true}}, true},
            {"configSetDefault", {{"agent", "claude"}}, true},
            {"registrySetSlashCommands", {{"agent", "claude"}, {"slashCommandsJson", "[]"}}, true},
            {"registryDelete", {{"agent", "codex"}}, true},
            {"registryList", {}, false},
            {"modelList", {{"agent", "claude"}}, false},
            {"usageList", {}, false},
            {"modelGetLastFetchedAt", {{"agent", "claude"}}, false},
            {"registryUpsert", {{"agent", " "}}, false},
            {"usageUpsert", {{"agent", "claude"}}, false},
        },
        [&](const Case& c) {
            (void)handle_db_command("agents:" + std::string(c.name), json::write(c.args));
            auto events = take_events();
            if (!c.announced) {
                EXPECT_TRUE(events.empty());
                return;
            }
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].first, "registry:snapshot:changed");
            EXPECT_EQ(events[0].second, R"({"reason":")" + std::string(c.name) + R"("})");
            EXPECT_EQ(events[1].first, "registry:runtime-snapshot");
            last_snapshot = events[1].second;
        });

    auto snapshot = json::read(last_snapshot);
    ASSERT_TRUE(snapshot && snapshot->is_object());
    std::string keys;
    for (const auto& m : snapshot->as_object()) keys += std::string(m.key()) + " ";
    EXPECT_EQ(keys,
              "schemaVersion revision databaseGeneration generatedAt defaultAgent agents modelsByAgent "
              "permissionProfilesByAgent usageByAgent authByAgent refreshByAgent cliVersionsByAgent ");
    EXPECT_EQ(snapshot->at("defaultAgent"), "claude");
    EXPECT_EQ(snapshot->at("agents").as_array().size(), 1u);
    EXPECT_EQ(snapshot->at("modelsByAgent").at("claude").at(0).at("value"), "a");
    EXPECT_EQ(snapshot->at("usageByAgent").at("claude").at("status"), "ok");
    EXPECT_EQ(snapshot->at("refreshByAgent").at("claude").at("state"), "idle");
    EXPECT_GE(snapshot->at("revision").to_number<std::int64_t>(), 9);
}

}  // namespace
}  // namespace dovrel::domains::db
