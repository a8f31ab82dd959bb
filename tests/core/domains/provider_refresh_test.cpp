#include "core/domains/agent/provider_refresh.hpp"
#include "core/domains/agent/provider_refresh_runtime.hpp"
#include "core/domains/agent/provider_refresh_sources.hpp"

#include "core/domains/db/agent_registry.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/provider_http.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/loopback_http.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

namespace dovrel::domains::agent::provider_refresh {
namespace {

using namespace sources;
namespace rt = provider_refresh_runtime;
namespace fs = std::filesystem;

json::value parse(std::string_view text) { return json::read(text).value(); }

TEST(CodexModels, EntriesMapToCatalogueModels) {
    auto terra = map_codex_model(parse(R"({"model":" gpt-5.6-terra ","displayName":" Terra ","isDefault":true,
        "supportedReasoningEfforts":[{"reasoningEffort":" low ","description":" Fast "},{"reasoningEffort":"  "},
        {"reasoningEffort":"high"}],"defaultReasoningEffort":" high ","contextWindow":200000,
        "effectiveContextWindowPercent":95})"));
    ASSERT_TRUE(terra);
    EXPECT_EQ(terra->value, "gpt-5.6-terra");
    EXPECT_EQ(terra->label, "GPT-5.6 Terra");
    EXPECT_EQ(terra->fullName, "GPT-5.6 Terra");
    EXPECT_EQ(terra->rawDisplayName, "Terra");
    EXPECT_EQ(terra->reasoningLevels, R"([{"effort":"low","description":"Fast"},{"effort":"high","description":""}])");
    EXPECT_EQ(terra->defaultReasoningLevel, "high");
    EXPECT_EQ(terra->contextWindow, 190000);
    EXPECT_EQ(terra->isDefault, true);

    auto review = map_codex_model(parse(R"(["codex-auto-review","Reviewer",null,false,false,[{"reasoningEffort":" "}]])"));
    ASSERT_TRUE(review);
    EXPECT_EQ(review->label, "Auto Review · GPT-5.6 Terra");
    EXPECT_EQ(review->variant, "autoReview");
    EXPECT_EQ(review->rawDisplayName, "Reviewer");
    EXPECT_EQ(review->description, "");
    EXPECT_FALSE(review->reasoningLevels);
    EXPECT_FALSE(map_codex_model(parse(R"({"model":"x","hidden":true})")));
    EXPECT_FALSE(map_codex_model(parse(R"({"model":"   "})")));

    struct Window {
        std::optional<std::uint64_t> window, percent;
        std::optional<std::int32_t> expected;
    };
    for (const auto& w : std::vector<Window>{{200000, 95, 190000},
                                             {200000, 0, 200000},
                                             {200000, 150, 200000},
                                             {std::nullopt, 50, std::nullopt},
                                             {0, 100, std::nullopt},
                                             {3000000000ull, 100, std::nullopt},
                                             {UINT64_MAX, 50, std::nullopt}}) {
        EXPECT_EQ(effective_context_window(w.window, w.percent), w.expected);
    }
}

TEST(CodexUsage, WindowsCategoriesAndEmails) {
    auto w = parse_codex_window(parse(R"({"usedPercent":99.5,"windowDurationMins":-3})"));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->used_percent, 100);
    EXPECT_EQ(w->window_minutes, 0);
    EXPECT_EQ(parse_codex_window(parse(R"({"usedPercent":-3})"))->used_percent, 0);
    EXPECT_EQ(parse_codex_window(parse(R"({"resetsAt":"2025-01-01T00:00:00Z"})")), std::nullopt);

    auto lone_week = parse_codex_rate_limits(parse(R"({"primary":{"usedPercent":5,"windowDurationMins":10080}})"));
    EXPECT_TRUE(lone_week && lone_week->weekly && !lone_week->five_hour);
    auto lone_day = parse_codex_rate_limits(parse(R"({"secondary":{"usedPercent":5,"windowDurationMins":1440}})"));
    EXPECT_TRUE(lone_day && lone_day->five_hour && !lone_day->weekly);
    auto swapped = parse_codex_rate_limits(parse(
        R"({"primary":{"usedPercent":1,"windowDurationMins":10080},"secondary":{"usedPercent":2,"windowDurationMins":300}})"));
    EXPECT_EQ(swapped->five_hour->used_percent, 2);
    EXPECT_EQ(swapped->weekly->used_percent, 1);

    const auto account = parse(R"({"account":{"type":"chatgpt","email":" a@b.c "}})");
    const auto other = parse(R"({"account":{"type":"chatgpt","email":"x@y.z"}})");
    auto two = codex_usage_record(&account, parse(R"({"rateLimitsByLimitId":{
        "b":{"limitName":"Second","primary":{"usedPercent":70,"resetsAt":1748768400}},
        "codex":{"primary":{"usedPercent":20,"resetsAt":1748772000},"secondary":{"usedPercent":3,"windowDurationMins":10080}}}})"),
                                  &account);
    EXPECT_EQ(two.five_hour_percent, 70);
    EXPECT_EQ(two.five_hour_reset_at, "2025-06-01T09:00:00.000Z");
    EXPECT_EQ(two.weekly_percent, 3);
    auto extra = parse(two.extra_json);
    EXPECT_EQ(extra.at("accountEmail"), "a@b.c");
    EXPECT_EQ(extra.at("categories").as_array().size(), 2u);
    EXPECT_EQ(extra.at("categories").at(0).at("name"), "Second");
    EXPECT_EQ(extra.at("categories").at(1).at("name"), "Codex");

    auto single = codex_usage_record(&account, parse(R"({"accountId":" id ","rateLimits":{"primary":{"usedPercent":12},
        "credits":{"hasCredits":true,"unlimited":false,"balance":"  "}}})"), &other);
    EXPECT_EQ(single.five_hour_percent, 12);
    auto single_extra = parse(single.extra_json);
    EXPECT_EQ(single_extra.at("accountEmail"), nullptr);  // changed between the readings
    EXPECT_EQ(single_extra.at("accountId"), "id");
    EXPECT_EQ(json::write(single_extra.at("credits")), R"({"hasCredits":true,"unlimited":false,"balance":null})");
    EXPECT_EQ(single_extra.as_object().contains("categories"), false);

    auto odd = codex_usage_record(nullptr, parse("[1]"), nullptr);
    EXPECT_FALSE(odd.five_hour_percent);
    EXPECT_EQ(odd.extra_json, R"({"accountId":null,"accountEmail":null,"credits":null})");
}

TEST(RefreshRecords, OutcomesFoldIntoOneState) {
    using R = rt::Resource;
    struct Case {
        std::vector<rt::ResourceOutcome> outcomes;
        std::string state;
    };
    const auto ok = rt::succeeded_outcome(R::Models);
    const auto bad = rt::failed_outcome(R::Usage, "usage", "boom");
    const auto skip = rt::skipped_outcome(R::Permissions, "notLoggedIn", "Provider is not logged in.");
    const rt::ResourceOutcome cancel{R::Availability, rt::ResourceOutcome::Kind::Cancelled, "stopped", std::nullopt};
    for (const auto& c : std::vector<Case>{{{ok, skip}, "succeeded"},
                                           {{skip}, "failed"},
                                           {{bad}, "failed"},
                                           {{ok, bad}, "partial"},
                                           {{cancel, bad}, "partial"},
                                           {{cancel}, "cancelled"},
                                           {{cancel, ok}, "partial"},
                                           {{bad, rt::succeeded_outcome(R::Usage)}, "succeeded"}}) {
        EXPECT_EQ(rt::finish_refresh_record("op", rt::Trigger::Retry, std::nullopt, c.outcomes).at("state"), json::text_value(c.state));
    }
    auto record = rt::finish_refresh_record("op", std::nullopt, "2025-01-01T00:00:00.000Z",
                                            {rt::failed_outcome(R::Usage, "usage", "a\x01" + std::string(600, 'e'))});
    EXPECT_EQ(record.at("trigger"), nullptr);
    EXPECT_EQ(record.at("startedAt"), "2025-01-01T00:00:00.000Z");
    const auto& usage = record.at("resources").at("usage");
    EXPECT_EQ(usage.at("code"), "usageRefreshFailed");
    EXPECT_EQ(usage.at("error").as_string().size(), 512u);
    EXPECT_EQ(usage.at("error").as_string()[0], 'a');
    EXPECT_EQ(usage.at("error").as_string()[1], 'e');
    EXPECT_EQ(json::write(record.at("resources").at("models")), R"({"state":"idle","code":null,"error":null})");
}

TEST(RefreshRequests, IntentDecodingNamesTheProblem) {
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    for (const auto& c : std::vector<Case>{
             {R"({"scope":{"kind":"allProviders"},"source":"statusBar","extra":1})", ""},
             {R"([{"kind":"provider","provider":"codex"},{"authChange":null}])", ""},
             {R"([{"kind":"allProviders"}])", "invalid length 1"},
             {R"({"scope":{"kind":"Provider","provider":"x"},"source":"settings"})", "unknown variant `Provider`"},
             {R"({"scope":{"kind":"allProviders"},"source":"auth_change"})", "unknown variant `auth_change`"},
             {R"({"scope":{"kind":"modelsRetry"},"source":"settings"})", "missing field `provider`"},
             {R"({"scope":{"provider":"x"},"source":"settings"})", "missing field `kind`"},
             {R"({"scope":{"kind":"allProviders"},"source":5})", "expected string or map"},
             {R"({"scope":{"kind":"allProviders"}})", "missing field `source`"},
         }) {
        auto decoded = rt::deserialize_refresh_intent(parse(c.json));
        if (c.error.empty()) {
            EXPECT_TRUE(decoded) << c.json << ": " << decoded.error();
        } else {
            ASSERT_FALSE(decoded) << c.json;
            EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
        }
    }
    auto source = rt::deserialize_refresh_source(parse(R"({"onboarding":null})"));
    EXPECT_EQ(source, rt::ProviderRefreshSource::Onboarding);
}

TEST(UsageObjects, StoredRowsReadWithEitherPrecedence) {
    db::AgentUsageRow row;
    row.five_hour_percent = 12.5;
    row.weekly_percent = std::numeric_limits<double>::quiet_NaN();
    row.extra_json = R"({"todayMessages":5,"status":"from-extra"})";
    row.status = "success";
    row.fetched_at = "2025-01-02 03:04:05";
    auto read = stored_usage_json("claude", row, true);
    EXPECT_EQ(read.at("todayMessages"), 5);
    EXPECT_EQ(read.at("status"), "from-extra");
    EXPECT_EQ(read.at("fiveHourPercent"), 12.5);
    EXPECT_EQ(read.at("weeklyPercent"), nullptr);
    EXPECT_EQ(read.at("fetchedAt"), 1735787045000);
    EXPECT_EQ(read.at("totalSessions"), 0);
    auto event = stored_usage_json("claude", row, false);
    EXPECT_EQ(event.at("status"), "success");
    EXPECT_EQ(event.at("todayMessages"), 5);
    row.extra_json = "[1,2]";
    EXPECT_EQ(stored_usage_json("codex", row, true).at("tokenUsage"), nullptr);
    for (auto t : {"2025-01-02T03:04:05", "2025-01-02 03:04:05.5", ""}) EXPECT_EQ(fetched_at_ms(t), 0u) << t;
    EXPECT_EQ(json::write(empty_usage_json("codex")),
              R"({"fiveHourPercent":null,"fiveHourResetAt":null,"weeklyPercent":null,"weeklyResetAt":null,)"
              R"("status":"idle","error":null,"fetchedAt":0,"tokenUsage":null,"contextWindow":null})");
}

DiscoveredModel model(std::string value, bool is_default = false, std::optional<std::string> levels = std::nullopt) {
    DiscoveredModel m;
    m.value = std::move(value);
    m.label = m.value;
    m.isDefault = is_default;
    m.reasoningLevels = std::move(levels);
    return m;
}

class ProviderRefreshDb : public ::testing::Test {
protected:
    ~ProviderRefreshDb() override {
        set_models_source("codex", {});
        set_usage_source("codex", {});
    }
    std::vector<db::AgentModelRow> models_of(const testing::ActiveTestDatabase& d) {
        auto c = d.pool().get();
        return db::agent_model_list(**c, "codex").value();
    }
    std::string status_of(const testing::ActiveTestDatabase& d) {
        auto c = d.pool().get();
        auto row = db::agent_registry_get(**c, "codex").value();
        return row ? row->models_discovery_status : "<none>";
    }
    testing::ActiveTestDatabase db;
};

TEST_F(ProviderRefreshDb, DiscoveryKeepsIdsAndChoiceAndAnEmptyListKeepsTheCatalogue) {
    std::vector<DiscoveredModel> offered = {model("a"), model("b", true, R"(["low","high"])")};
    set_models_source("codex", [&] { return std::expected<std::vector<DiscoveredModel>, ProviderRefreshFailure>(offered); });
    ASSERT_TRUE(refresh_provider_models(" codex "));
    auto first = models_of(db);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[1].is_active);
    {
        auto c = db.pool().get();
        ASSERT_TRUE(db::activate_agent_model(**c, "codex", "a"));
    }
    auto again = refresh_provider_models("codex");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    auto second = models_of(db);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].id, first[0].id);
    EXPECT_TRUE(second[0].is_active);
    EXPECT_EQ(status_of(db), "success");

    offered.clear();
    auto empty = refresh_provider_models("codex");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, no_models_message);
    EXPECT_EQ(models_of(db).size(), 2u);
    EXPECT_EQ(status_of(db), "failed");

    auto unknown = refresh_provider_models("gemini");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Model discovery not implemented for: gemini");
}

TEST_F(ProviderRefreshDb, ConcurrentRunsShareOneFetch) {
    std::atomic<int> fetches{0};
    std::latch release(1);
    set_models_source("codex", [&] {
        ++fetches;
        release.wait();
        return std::expected<std::vector<DiscoveredModel>, ProviderRefreshFailure>(std::vector{model("m")});
    });
    std::optional<DiscoveryResult> a, b;
    std::jthread first([&] { a = refresh_provider_models("codex"); });
    while (discovery_state(*services::db_lifecycle::active_database_config(), "codex", 1) != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::jthread second([&] { b = refresh_provider_models("codex"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting_on_running_refreshes() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    release.count_down();
    first.join();
    second.join();
    ASSERT_TRUE(*a && *b);
    EXPECT_EQ(fetches.load(), 1);
    EXPECT_NE(**a, **b);  // exactly one joined
}

TEST_F(ProviderRefreshDb, UsageIsStoredAndAFailureKeepsItsMessage) {
    set_usage_source("codex", [] {
        ProviderUsageRecord r;
        r.five_hour_percent = 20;
        r.extra_json = R"({"accountId":"x"})";
        return std::expected<ProviderUsageRecord, ProviderRefreshFailure>(r);
    });
    ASSERT_TRUE(refresh_provider_usage(" codex "));
    auto c = db.pool().get();
    auto agent = db::agent_registry_get(**c, "codex").value().value();
    auto row = db::get_agent_usage(**c, agent.id).value().value();
    EXPECT_EQ(row.status, "success");
    EXPECT_EQ(row.five_hour_percent, 20);
    set_usage_source("codex", []() -> std::expected<ProviderUsageRecord, ProviderRefreshFailure> {
        throw std::runtime_error("fetch blew up");
    });
    auto failed = refresh_provider_usage("codex");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Provider refresh panicked: fetch blew up");
    row = db::get_agent_usage(**c, agent.id).value().value();
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error, "Provider refresh panicked: fetch blew up");
    auto other = refresh_provider_usage("Claude");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "Unknown agent: Claude");
}

TEST_F(ProviderRefreshDb, SwitchingTheDatabaseMidRefreshWritesToNeither) {
    std::optional<testing::ActiveTestDatabase> newer;
    set_models_source("codex", [&] {
        newer.emplace();
        return std::expected<std::vector<DiscoveredModel>, ProviderRefreshFailure>(std::vector{model("m")});
    });
    set_usage_source("codex", [] { return std::expected<ProviderUsageRecord, ProviderRefreshFailure>(ProviderUsageRecord{}); });
    auto models = refresh_provider_models("codex");
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().message, "Failed to persist provider models: invalid_state: " + std::string(identity_changed_message));
    EXPECT_TRUE(models_of(db).empty());
    EXPECT_TRUE(models_of(*newer).empty());
    EXPECT_EQ(status_of(*newer), "<none>");

    std::mutex mutex;
    std::vector<std::string> channels;
    auto listener = runtime::event_emitter::emitter().add_listener([&](const runtime::event_emitter::EmittedEvent& e) {
        std::lock_guard lock(mutex);
        if (e.channel.starts_with("usage:")) channels.push_back(e.channel);
    });
    set_usage_source("codex", [&] {
        newer.reset();
        newer.emplace();
        return std::expected<ProviderUsageRecord, ProviderRefreshFailure>(ProviderUsageRecord{});
    });
    auto usage = refresh_provider_usage("codex");
    runtime::event_emitter::emitter().remove_listener(listener);
    ASSERT_FALSE(usage);
    EXPECT_TRUE(usage.error().message.starts_with("Failed to persist provider usage: ")) << usage.error().message;
    std::lock_guard lock(mutex);
    EXPECT_EQ(channels, (std::vector<std::string>{"usage:refresh-started", "usage:refresh-failed"}));
}

}  // namespace
}  // namespace dovrel::domains::agent::provider_refresh

namespace dovrel::domains::agent::provider_refresh {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeCredentials, EnvironmentFirstThenTheLatestUnexpiredCandidate) {
    const std::string file_past = R"({"claudeAiOauth":{"accessToken":" file ","expiresAt":1}})";
    const std::string keychain_open = R"({"claudeAiOauth":{"accessToken":"chain"}})";
    const std::string file_later = R"({"claudeAiOauth":{"accessToken":"file","expiresAt":"soon"}})";
    const std::string far = R"({"claudeAiOauth":{"accessToken":"T","expiresAt":99999999999999}})";
    auto token = [](const std::optional<sources::ClaudeCredential>& c) { return c ? c->access_token : "<none>"; };
    EXPECT_EQ(token(sources::select_claude_credential(" env ", file_past, keychain_open)), "env");
    EXPECT_EQ(token(sources::select_claude_credential("   ", file_past, keychain_open)), "chain");
    EXPECT_EQ(token(sources::select_claude_credential(std::nullopt, file_later, std::nullopt)), "file");
    auto same = sources::select_claude_credential(std::nullopt, far, far);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->source, sources::CredentialSource::Keychain);
    EXPECT_EQ(token(sources::select_claude_credential(std::nullopt, "not json", R"({"claudeAiOauth":{"accessToken":" "}})")),
              "<none>");
}

class ClaudeModelsApi : public ::testing::Test {
protected:
    testing::TempDir home;
    testing::ScopedEnv home_env{"HOME", home.path().string()};
    testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", std::nullopt};
    testing::ScopedEnv token{"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt};
};

TEST_F(ClaudeModelsApi, PagesWithTheCredentialHeadersAndMapsEntries) {
    testing::LoopbackHttp server([](const std::string& target) {
        if (target == "/v1/models?limit=100") {
            return testing::LoopbackHttp::Answer{200, "OK", {}, R"({"data":[{"id":"claude-opus-4","display_name":"Opus",
                "max_input_tokens":200000,"capabilities":{"effort":{"supported":true,"low":{"supported":true},
                "max":{"supported":true},"xhigh":{"supported":true},"ultra":{"supported":false}}}}],
                "has_more":true,"last_id":"claude-opus-4"})"};
        }
        return testing::LoopbackHttp::Answer{200, "OK", {}, R"({"data":[{"id":"claude-haiku","display_name":"Haiku",
            "max_input_tokens":3000000000,"capabilities":null}],"has_more":true})"};
    });
    testing::ScopedEnv url("DOVREL_CLAUDE_API_URL", server.url() + "/");
    testing::ScopedEnv key("ANTHROPIC_API_KEY", " ");
    fs::create_directories(home.path() / ".claude");
    std::ofstream(home.path() / ".claude/.credentials.json") << R"({"claudeAiOauth":{"accessToken":"oauth-tok"}})";

    auto models = sources::list_claude_models();
    ASSERT_TRUE(models) << models.error().message;
    ASSERT_EQ(models->size(), 2u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("GET /v1/models?limit=100&after_id=claude-opus-4 ")) << requests[1];
    EXPECT_NE(requests[0].find("\r\nauthorization: Bearer oauth-tok"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("anthropic-version: 2023-06-01\r\n"), std::string::npos);
    const auto& opus = (*models)[0];
    EXPECT_EQ(opus.isDefault, true);
    EXPECT_EQ(opus.contextWindow, 200000);
    EXPECT_EQ(opus.description,
              "Opus provided by Anthropic. Advertised input window: 200000 tokens. Supports configurable reasoning effort.");
    EXPECT_EQ(opus.reasoningLevels,
              R"([{"effort":"low","description":"Faster, less thorough reasoning"},)"
              R"({"effort":"xhigh","description":"Extreme reasoning depth"},)"
              R"({"effort":"max","description":"Maximum reasoning depth"}])");
    const auto& haiku = (*models)[1];
    EXPECT_FALSE(haiku.contextWindow);
    EXPECT_FALSE(haiku.reasoningLevels);
    EXPECT_EQ(haiku.description, "Haiku provided by Anthropic. Advertised input window: 3000000000 tokens.");
}

TEST_F(ClaudeModelsApi, FailuresAndTheInsecureAddressSendNothing) {
    testing::LoopbackHttp server([](const std::string&) {
        return testing::LoopbackHttp::Answer{401, "Unauthorized", {}, "no"};
    });
    {
        testing::ScopedEnv url("DOVREL_CLAUDE_API_URL", server.url());
        testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test");
        auto refused = sources::fetch_claude_api_models();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "API returned 401 Unauthorized: no");
        EXPECT_NE(server.requests().at(0).find("\r\nx-api-key: sk-ant-test"), std::string::npos);
    }
    {
        testing::ScopedEnv url("DOVREL_CLAUDE_API_URL", "http://example.com");
        testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test");
        auto insecure = sources::fetch_claude_api_models();
        ASSERT_FALSE(insecure);
        EXPECT_EQ(insecure.error(), "API request failed: insecure base address");
    }
    {
        testing::ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
        auto none = sources::fetch_claude_api_models();
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), "No existing Anthropic credential is available");
    }
    EXPECT_EQ(server.requests().size(), 1u);
    for (auto [base, safe] : std::vector<std::pair<std::string, bool>>{{"https://api.x", true},
                                                                       {"http://127.0.0.1:9", true},
                                                                       {"http://localhost", true},
                                                                       {"http://[::1]:80/", true},
                                                                       {"http://127.0.0.1.evil.com", false},
                                                                       {"http://user@127.0.0.1", false},
                                                                       {"ftp://127.0.0.1", false}}) {
        EXPECT_EQ(services::provider_http::is_credential_safe_base(base), safe) << base;
    }
}

}  // namespace
}  // namespace dovrel::domains::agent::provider_refresh

namespace dovrel::domains::agent::provider_refresh {
namespace {

TEST(CodexModels, TheInstalledCliListsItsModels) {
    testing::TempDir home;
    testing::ScopedEnv home_env("HOME", home.path().string());
    testing::ScopedEnv codex_home("CODEX_HOME", (home.path() / ".codex").string());
    testing::ScopedEnv bin("CODEX_BIN", std::string(DOVREL_AGENT_CLI_DIR) + "/codex");
    testing::ScopedEnv key("OPENAI_API_KEY", std::nullopt);
    std::filesystem::create_directories(home.path() / ".codex");
    auto models = sources::list_codex_models();
    ASSERT_TRUE(models) << models.error().message;
    ASSERT_FALSE(models->empty());
    for (const auto& m : *models) {
        EXPECT_FALSE(m.value.empty());
        EXPECT_FALSE(m.label.empty());
    }
}

}  // namespace
}  // namespace dovrel::domains::agent::provider_refresh

#include "core/domains/agent/agent_domain.hpp"

namespace dovrel::domains::agent::provider_refresh {
namespace {

TEST(ProviderRefreshOperation, AThrowInsideTheScopeRecordsOperationPanicked) {
    testing::ActiveTestDatabase db;
    install_runtime_sections();
    {
        auto c = db.pool().get();
        ASSERT_TRUE(db::set_agent_available(**c, "mine", true));
    }
    rt::set_pipeline_hook([](std::string_view) { throw std::runtime_error("boom"); });
    auto accepted = rt::request_provider_refresh({rt::ScopeKind::Provider, " mine "}, rt::ProviderRefreshSource::Onboarding);
    ASSERT_TRUE(accepted) << accepted.error().message;
    const auto config = *services::db_lifecycle::active_database_config();
    EXPECT_TRUE(accepted->operation_id.starts_with("provider-refresh-" + std::to_string(config.generation) + "-"));
    json::value record;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto snapshot = db::build_runtime_snapshot(config, false);
        ASSERT_TRUE(snapshot) << snapshot.error();
        record = snapshot->at("refreshByAgent").at("mine");
        if (record.at("state") == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rt::set_pipeline_hook({});
    EXPECT_EQ(record.at("state"), "failed") << json::write(record);
    EXPECT_EQ(record.at("resources").at("availability").at("code"), "operationPanicked");
    EXPECT_EQ(record.at("resources").at("availability").at("error"), "Provider refresh stopped unexpectedly.");
    EXPECT_EQ(record.at("resources").at("models").at("code"), "notRequested");

    auto unknown = rt::request_provider_refresh({rt::ScopeKind::ModelsRetry, "gemini"}, rt::ProviderRefreshSource::ModelRetry);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown provider: gemini");
    auto blank = rt::request_provider_refresh({rt::ScopeKind::Provider, "  "}, rt::ProviderRefreshSource::Settings);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "provider cannot be empty");
}

}  // namespace
}  // namespace dovrel::domains::agent::provider_refresh
