// The agents domain as the desktop reaches it: `backend.invoke` with domain
// "agent"/"agents" on the RPC socket, with the daemon's database open. The
// CLI scan runs the agent CLIs installed by ./dev setup into the build tree;
// the sign-in check runs a fake Claude CLI from the test's home directory.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"
#include "tests/support/loopback_http.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "5e4d3c2b1a09f8e7d6c5b4a392817060504f3e2d1c0b0a99887766554433aa11";
const std::string cli_dir = DOVREL_AGENT_CLI_DIR;

class AgentDomainE2e : public DbDaemonTest {
protected:
    AgentDomainE2e() : DbDaemonTest(key) {}
    void SetUp() override {
        fs::create_directories(home());
        auto options = database_at_start();
        options.env["DOVREL_CORE_DAEMON_ENVIRONMENT_ID"] = "box-e2e";
        options.env["HOME"] = home().string();
        options.env["ANTHROPIC_API_KEY"] = "";
        options.env["OPENAI_API_KEY"] = "";
        options.env["CLAUDE_CONFIG_DIR"] = "";
        options.env["CLAUDE_BIN"] = claude_bin_;
        options.env["CODEX_BIN"] = codex_bin_;
        for (const auto& [k, v] : extra_env_) options.env[k] = v;
        start_daemon(options);
        if (HasFatalFailure()) return;
        open_database();
    }

    fs::path home() const { return dir_.path() / "home"; }
    json::value result(std::string_view command, json::value args = json::object()) {
        auto reply = invoke("agent", command, std::move(args));
        const auto* r = json::find(reply, "result");
        EXPECT_NE(r, nullptr) << command << ": " << json::write(reply);
        return r ? *r : json::value("<failed>");
    }
    static std::string error_message(const json::value& reply) {
        const auto* error = json::find(reply, "error");
        if (!error) return "no error: " + json::write(reply);
        return json::write(*error);
    }

    std::string claude_bin_ = cli_dir + "/claude";
    std::string codex_bin_ = cli_dir + "/codex";
    std::map<std::string, std::string> extra_env_;
};

TEST_F(AgentDomainE2e, AnswersPredicatesAndRefusesBadCommands) {
    EXPECT_EQ(json::write(result("hasAuth", json::object{{"agent", "claude"}})), "true");
    EXPECT_EQ(json::write(invoke("agents", "hasUsage", json::object{{"agent", "Claude"}}).at("result")), "false");
    EXPECT_NE(error_message(invoke("agent", "nope")).find("unknown agent command: nope"), std::string::npos);
    EXPECT_NE(error_message(invoke("agent", "login")).find("missing required field: agent"), std::string::npos);
    EXPECT_NE(error_message(invoke("agent", "login", json::object{{"agent", "claude"}, {"continuation", nullptr}}))
                  .find("missing required field: flowId"),
              std::string::npos);
    EXPECT_EQ(result("getDefaultAgent"), "");
    EXPECT_EQ(json::write(result("getAgentInfo")), R"({"agents":[],"meta":{}})");
    EXPECT_NE(error_message(invoke("agent", "setDefaultAgent", json::object{{"agent", "claude"}})).find("Unknown agent: claude"),
              std::string::npos);
}

TEST_F(AgentDomainE2e, PermissionRequestsOfAnEmptyBroker) {
    EXPECT_EQ(json::write(result("listPermissionRequests")), R"({"environmentId":"box-e2e","requests":[]})");
    auto bad = invoke("agent", "resolvePermissionRequest", json::object{{"requestId", "r1"}, {"decision", "Allow"}});
    EXPECT_NE(error_message(bad).find("unsupported permission decision: Allow"), std::string::npos);
    auto missing = invoke("agent", "resolvePermissionRequest", json::object{{"requestId", "r1"}, {"decision", "deny"}});
    EXPECT_NE(error_message(missing).find("permission_request_not_found"), std::string::npos);
}

TEST_F(AgentDomainE2e, ScansTheInstalledClisIntoRegistryAndSnapshot) {
    ASSERT_TRUE(json::find(invoke("db", "agents:registryUpsert", json::object{{"agent", "claude"}}), "result"));
    EXPECT_EQ(json::write(result("isAvailable", json::object{{"agent", "claude"}})), "false");

    EXPECT_EQ(json::write(result("scanCliAvailability")), R"({"claude":true,"codex":true})");
    EXPECT_EQ(json::write(result("checkAvailability")), R"({"claude":true})");
    EXPECT_EQ(json::write(result("isAvailable", json::object{{"agent", "codex"}})), "false");

    auto snapshot = result("getRegistryRuntimeSnapshot");
    const auto& agents = snapshot.at("agents").as_array();
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].at("agent"), "claude");
    EXPECT_EQ(agents[1].at("agent"), "codex");  // known only from the scan
    for (const auto& a : agents) {
        EXPECT_EQ(a.at("available"), true);
        EXPECT_EQ(a.at("availability_discovery_status"), "success");
        EXPECT_EQ(a.at("environment_id"), "box-e2e");
    }
    const auto& versions = snapshot.at("cliVersionsByAgent");
    EXPECT_EQ(versions.at("claude").at("installedVersion"), "2.1.351");
    EXPECT_EQ(versions.at("claude").at("updateCommand"), "claude update");
    EXPECT_EQ(versions.at("codex").at("installedVersion"), "0.177.3");
    EXPECT_EQ(versions.at("codex").at("error"), nullptr);
    EXPECT_EQ(snapshot.at("permissionProfilesByAgent").at("claude").at("options").at(0).at("unavailableReason"),
              "Capabilities have not been refreshed yet.");

    auto profiles = result("listPermissionProfiles", json::object{{"agent", "codex"}, {"force", "yes"}});
    ASSERT_EQ(profiles.at("options").as_array().size(), 3u);
    for (const auto& o : profiles.at("options").as_array()) EXPECT_EQ(o.at("availability"), "available") << json::write(o);
    EXPECT_NE(error_message(invoke("agent", "listPermissionProfiles", json::object{{"agent", "gemini"}}))
                  .find("unsupported agent provider: gemini"),
              std::string::npos);
    auto profiled = result("getRegistryRuntimeSnapshot").at("permissionProfilesByAgent");
    EXPECT_NE(profiled.at("codex").at("fetchedAtMs"), 0);
    EXPECT_EQ(profiled.at("claude").at("fetchedAtMs"), 0);

    // The first agent found available becomes the registry's default.
    EXPECT_EQ(snapshot.at("defaultAgent"), "claude");
    EXPECT_EQ(result("getDefaultAgent"), "claude");
}

TEST_F(AgentDomainE2e, InstalledClaudeIsSignedOut) {
    // The installed Claude CLI answers that nobody is signed in.
    EXPECT_EQ(json::write(result("isLoggedIn", json::object{{"agent", "claude"}})), "false");
    EXPECT_EQ(json::write(result("isLoggedIn", json::object{{"agent", "codex"}})), "false");
    EXPECT_EQ(json::write(result("isLoggedIn", json::object{{"agent", "my-agent"}})), "true");
    ASSERT_TRUE(json::find(invoke("db", "agents:registryUpsert", json::object{{"agent", "codex"}}), "result"));
    EXPECT_EQ(json::write(result("listModels", json::object{{"agent", "codex"}})), "[]");
    auto auth = result("getRegistryRuntimeSnapshot").at("authByAgent");
    EXPECT_EQ(auth.at("claude").at("status"), "signedOut");
    EXPECT_EQ(auth.at("codex").at("status"), "signedOut");
    EXPECT_NE(auth.at("codex").at("checkedAtMs"), nullptr);
    EXPECT_EQ(auth.at("codex").at("error"), nullptr);
    EXPECT_FALSE(auth.as_object().contains("my-agent"));
}

// A fake Claude CLI that is signed in and counts its runs.
class AgentSignInE2e : public AgentDomainE2e {
protected:
    AgentSignInE2e() {
        fs::create_directories(dir_.path() / "fake");
        claude_bin_ = (dir_.path() / "fake/claude").string();
        // The check takes a moment, as a real one does: retained snapshots
        // coalesce (latest wins), so an instant outcome could overtake the
        // "checking" one before a subscriber reads it.
        std::ofstream(claude_bin_) << "#!/bin/sh\necho \"$@\" >> \"$0.runs\"\nenv > \"$0.env\"\nsleep 1\n"
                                      "echo '{\"loggedIn\": true}'\n";
        ::chmod(claude_bin_.c_str(), 0755);
        fs::create_directories(home());
        std::ofstream(home() / ".claude.json") << R"({"hasCompletedOnboarding": true})";
    }
};

TEST_F(AgentSignInE2e, CheckedOncePublishedCheckingThenTheOutcome) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "registry:runtime-snapshot");

    EXPECT_EQ(json::write(result("isLoggedIn", json::object{{"agent", "claude"}})), "true");
    EXPECT_EQ(json::write(result("isLoggedIn", json::object{{"agent", "claude"}})), "true");
    std::ifstream runs(claude_bin_ + ".runs");
    std::string line;
    int count = 0;
    while (std::getline(runs, line)) {
        EXPECT_EQ(line, "auth status");
        ++count;
    }
    EXPECT_EQ(count, 1);
    // The daemon's own variables (its client token among them) stay with it.
    std::ifstream env_file(claude_bin_ + ".env");
    std::string env((std::istreambuf_iterator<char>(env_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(env.find("DOVREL_CORE_DAEMON_"), std::string::npos);
    EXPECT_EQ(env.find(daemon_->client_token()), std::string::npos);
    EXPECT_NE(env.find("\nDISABLE_AUTOUPDATER=1\n"), std::string::npos);
    EXPECT_NE(env.find("\nPATH=" + (dir_.path() / "fake").string() + ":"), std::string::npos);

    std::vector<std::string> states;
    std::vector<std::uint64_t> revisions;
    while (states.empty() || states.back() != "signedIn") {
        auto event = events.read_json();
        ASSERT_TRUE(event) << "states so far: " << states.size();
        const auto& payload = event->at("params").at("payload");
        const auto* claude = payload.at("authByAgent").as_object().if_contains("claude");
        if (!claude) continue;  // an earlier snapshot
        states.emplace_back(claude->at("status").as_string());
        revisions.push_back(payload.at("revision").to_number<std::uint64_t>());
    }
    ASSERT_EQ(states, (std::vector<std::string>{"checking", "signedIn"}));
    EXPECT_LT(revisions[0], revisions[1]);
}

// A fake Codex CLI whose sign-in stores credentials and whose sign-out
// reports nobody signed in.
class CodexSignInE2e : public AgentDomainE2e {
protected:
    CodexSignInE2e() {
        fs::create_directories(dir_.path() / "fake");
        codex_bin_ = (dir_.path() / "fake/codex").string();
        std::ofstream(codex_bin_) << "#!/bin/sh\necho \"$@\" >> \"$0.runs\"\n"
                                     "case \"$*\" in *' login') mkdir -p \"$HOME/.codex\"; echo '{}' > \"$HOME/.codex/auth.json\";;\n"
                                     "*logout) echo 'Not logged in' >&2; exit 1;; esac\n";
        ::chmod(codex_bin_.c_str(), 0755);
    }
};

json::value outcome(bool success, std::string_view message) {
    return json::object{{"success", success}, {"message", json::text_value(message)}};
}

TEST_F(CodexSignInE2e, SignsInAndOutThroughTheCli) {
    EXPECT_EQ(result("login", json::object{{"agent", "codex"}}), outcome(true, "Logged in to Codex."));
    EXPECT_TRUE(fs::exists(home() / ".codex/auth.json"));
    EXPECT_EQ(result("getRegistryRuntimeSnapshot").at("authByAgent").at("codex").at("status"), "signedIn");
    EXPECT_EQ(result("codexLogout"), outcome(true, "Codex is already logged out."));
    EXPECT_FALSE(fs::exists(home() / ".codex/auth.json"));
    EXPECT_EQ(result("getRegistryRuntimeSnapshot").at("authByAgent").at("codex").at("status"), "signedOut");
    std::ifstream runs(codex_bin_ + ".runs");
    std::string all((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "-c check_for_update_on_startup=false login\n-c check_for_update_on_startup=false auth logout\n");
    EXPECT_EQ(result("login", json::object{{"agent", "my-agent"}}), outcome(false, "Login not supported for provider: my-agent"));
}

TEST_F(AgentDomainE2e, CustomAgentsAndSessionHistory) {
    json::object config{{"id", ""},        {"scope", "personal"}, {"dirPath", ""},           {"name", "reviewer"},
                        {"description", "Reviews"}, {"model", nullptr}, {"tools", json::array{"Read"}},
                        {"disallowedTools", json::array()}};
    EXPECT_EQ(json::write(result("customAgentsWrite", json::object{{"config", config}})), "null");
    auto listed = result("customAgentsListAll");
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(listed.at(0).at("id"), "personal/reviewer");
    EXPECT_TRUE(fs::exists(home() / ".codex/AGENTS.md"));
    auto refused = invoke("agent", "customAgentsRead", json::object{{"dirPath", (home() / "other/.claude/agents/x.md").string()}});
    EXPECT_NE(error_message(refused).find("blocked read for path outside managed agents directories"), std::string::npos);
    EXPECT_EQ(json::write(result("readSessionHistory", json::object{{"threadId", "not-a-uuid"}})), "[]");
}

// A fake Codex CLI speaking the app-server protocol (model pages, account
// and rate limits), signed in through its credentials file.
class ProviderRefreshE2e : public AgentDomainE2e {
protected:
    ProviderRefreshE2e() {
        fs::create_directories(dir_.path() / "fake");
        codex_bin_ = (dir_.path() / "fake/codex").string();
        std::ofstream(codex_bin_) << "#!/bin/sh\nFAKE_CODEX_LOG=\"$0.log\" exec python3 " << DOVREL_FAKE_CODEX
                                  << " \"$@\"\n";
        ::chmod(codex_bin_.c_str(), 0755);
    }
    void SetUp() override {
        AgentDomainE2e::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(home() / ".codex");
        std::ofstream(home() / ".codex/auth.json") << "{}";
        ASSERT_TRUE(json::find(invoke("db", "agents:registryUpsert", json::object{{"agent", "codex"}}), "result"));
        ASSERT_EQ(result("scanCliAvailability").at("codex"), true);
    }
    json::value refresh(json::value scope, std::string_view source) {
        return invoke("agent", "requestProviderRefresh",
                      json::object{{"scope", std::move(scope)}, {"source", json::text_value(source)}});
    }
    // The codex record once its operation has finished.
    json::value finished_record(std::string_view operation_id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto snapshot = result("getRegistryRuntimeSnapshot");
            if (const auto* r = snapshot.at("refreshByAgent").as_object().if_contains("codex")) {
                const auto state = std::string(r->at("state").as_string());
                if (r->at("operationId") == json::text_value(operation_id) && state != "queued" && state != "running") return *r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "refresh " << operation_id << " did not finish";
        return nullptr;
    }
    int requests_of(std::string_view method) {
        std::ifstream log(codex_bin_ + ".log");
        std::string line;
        int n = 0;
        while (std::getline(log, line)) n += line == method;
        return n;
    }
};

TEST_F(ProviderRefreshE2e, CodexRefreshStoresCatalogueAndUsage) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "usage:updated");

    auto accepted = result("requestProviderRefresh",
                           json::object{{"scope", json::object{{"kind", "provider"}, {"provider", " codex "}}},
                                        {"source", "authChange"}});
    const std::string id(accepted.at("operationId").as_string());
    EXPECT_TRUE(id.starts_with("provider-refresh-")) << id;
    EXPECT_EQ(accepted.at("joinedExisting"), false);
    auto record = finished_record(id);
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record.at("state"), "succeeded") << json::write(record);
    EXPECT_EQ(record.at("trigger"), "manual");
    EXPECT_EQ(record.at("resources").at("availability").at("code"), "notRequested");
    for (auto r : {"models", "permissions", "usage"}) EXPECT_EQ(record.at("resources").at(r).at("state"), "succeeded") << r;

    auto models = result("listModels", json::object{{"agent", "codex"}});
    ASSERT_EQ(models.as_array().size(), 2u) << json::write(models);
    EXPECT_EQ(models.at(0).at("value"), "gpt-5.6-terra");
    EXPECT_EQ(models.at(1).at("value"), "codex-mini");
    auto usage = result("codexGetUsage");
    EXPECT_EQ(usage.at("status"), "success");
    EXPECT_EQ(usage.at("fiveHourPercent"), 20.0);
    EXPECT_EQ(usage.at("weeklyPercent"), 40.0);
    EXPECT_EQ(usage.at("accountEmail"), "dev@example.test");
    EXPECT_EQ(usage.at("tokenUsage"), nullptr);
    auto event = events.read_json(std::chrono::seconds(20));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->at("params").at("payload").at("usage").at("fiveHourPercent"), 20.0);
    EXPECT_EQ(json::write(result("claudeGetUsage").at("status")), R"("idle")");

    // Again: same ids, a new operation.
    auto again = result("requestProviderRefresh",
                        json::object{{"scope", json::object{{"kind", "modelsRetry"}, {"provider", "codex"}}},
                                     {"source", "modelRetry"}});
    auto retried = finished_record(std::string(again.at("operationId").as_string()));
    EXPECT_EQ(retried.at("trigger"), "retry");
    EXPECT_EQ(retried.at("resources").at("usage").at("code"), "notRequested");
    auto models_again = result("listModels", json::object{{"agent", "codex"}});
    EXPECT_EQ(models_again.at(0).at("id"), models.at(0).at("id"));
    EXPECT_EQ(requests_of("model/list"), 4);  // two pages, twice
}

TEST_F(ProviderRefreshE2e, RefusalsAndASignedOutProvider) {
    auto error_of = [&](json::value args) { return error_message(invoke("agent", "requestProviderRefresh", std::move(args))); };
    EXPECT_NE(error_of(json::object{{"scope", json::object{{"kind", "provider"}, {"provider", "  "}}}, {"source", "settings"}})
                  .find("provider cannot be empty"),
              std::string::npos);
    EXPECT_NE(error_of(json::object{{"scope", json::object{{"kind", "provider"}, {"provider", "gemini"}}}, {"source", "settings"}})
                  .find("unknown provider: gemini"),
              std::string::npos);
    EXPECT_NE(error_of(json::array{json::object{{"kind", "allProviders"}}}).find("invalid length 1"), std::string::npos);
    EXPECT_NE(error_of(json::object{{"scope", json::object{{"kind", "Provider"}}}, {"source", "settings"}})
                  .find("unknown variant `Provider`"),
              std::string::npos);

    fs::remove(home() / ".codex/auth.json");
    auto accepted = refresh(json::object{{"kind", "provider"}, {"provider", "codex"}}, "onboarding");
    auto record = finished_record(std::string(accepted.at("result").at("operationId").as_string()));
    EXPECT_EQ(record.at("state"), "succeeded") << json::write(record);
    EXPECT_EQ(record.at("resources").at("models").at("code"), "notLoggedIn");
    EXPECT_EQ(record.at("resources").at("usage").at("error"), "Provider is not logged in.");
    EXPECT_EQ(record.at("resources").at("permissions").at("state"), "succeeded");
    EXPECT_EQ(requests_of("model/list"), 0);
    EXPECT_EQ(json::write(result("triggerRefresh", json::object{{"agent", " codex "}})), "null");
    EXPECT_EQ(requests_of("account/rateLimits/read"), 0);
}

TEST_F(ProviderRefreshE2e, EqualRequestsJoinOneOperation) {
    const auto scope = json::object{{"kind", "allProviders"}};
    auto first = refresh(scope, "statusBar").at("result");
    auto second = refresh(scope, "statusBar").at("result");
    auto other = refresh(scope, "settings").at("result");
    // The second may come after the first finished: then it is a new one.
    if (second.at("joinedExisting") == true) {
        EXPECT_EQ(second.at("operationId"), first.at("operationId"));
        EXPECT_EQ(second.at("acceptedAt"), first.at("acceptedAt"));
    }
    EXPECT_EQ(other.at("joinedExisting"), false);
    EXPECT_NE(other.at("operationId"), first.at("operationId"));
    auto record = finished_record(std::string(other.at("operationId").as_string()));
    EXPECT_EQ(record.at("resources").at("availability").at("state"), "succeeded") << json::write(record);
}

// The npm registry of the CLI version check on a loopback server.
class VersionCheckRefreshE2e : public ProviderRefreshE2e {
protected:
    VersionCheckRefreshE2e()
        : npm_([](const std::string&) {
              return testing::LoopbackHttp::Answer{200, "OK", {}, R"({"name":"@openai/codex","version":"0.177.3"})"};
          }) {
        extra_env_["DOVREL_NPM_REGISTRY_URL"] = npm_.url();
    }
    testing::LoopbackHttp npm_;
};

TEST_F(VersionCheckRefreshE2e, TheStatusBarChecksTheCliVersionASignInDoesNot) {
    const auto scope = json::object{{"kind", "provider"}, {"provider", "codex"}};
    auto status_bar = refresh(scope, "statusBar").at("result");
    auto first = finished_record(std::string(status_bar.at("operationId").as_string()));
    EXPECT_EQ(first.at("state"), "succeeded") << json::write(first);
    const auto npm_requests = npm_.requests().size();
    EXPECT_EQ(npm_requests, 1u);
    EXPECT_EQ(result("getRegistryRuntimeSnapshot").at("cliVersionsByAgent").at("codex").at("latestVersion"), "0.177.3");

    auto sign_in = refresh(scope, "authChange").at("result");
    auto second = finished_record(std::string(sign_in.at("operationId").as_string()));
    EXPECT_EQ(second.at("state"), "succeeded") << json::write(second);
    EXPECT_EQ(npm_.requests().size(), npm_requests);
}

// A signed-in fake Claude CLI; the provider's models API and OAuth usage
// endpoint answered by a server on 127.0.0.1.
class ClaudeRefreshE2e : public ProviderRefreshE2e {
protected:
    ClaudeRefreshE2e()
        : api_([this](const std::string& target) {
              if (target.starts_with("/v1/models")) {
                  return testing::LoopbackHttp::Answer{200, "OK", {}, R"({"data":[{"id":"claude-opus-9","display_name":"Opus 9"}]})"};
              }
              if (target == "/api/oauth/usage") {
                  return testing::LoopbackHttp::Answer{
                      200, "OK", {}, R"({"five_hour":{"utilization":42.5},"seven_day":{"utilization":7},"access_token":"secret"})"};
              }
              return testing::LoopbackHttp::Answer{404, "Not Found", {}, ""};
          }) {
        claude_bin_ = (dir_.path() / "fake/claude").string();
        std::ofstream(claude_bin_) << "#!/bin/sh\ncase \"$*\" in *--version*) echo '2.1.351 (Claude Code)';;\n"
                                      "*) echo '{\"loggedIn\": true}';; esac\n";
        ::chmod(claude_bin_.c_str(), 0755);
        extra_env_["DOVREL_CLAUDE_API_URL"] = api_.url();
        extra_env_["ANTHROPIC_API_KEY"] = "sk-ant-e2e-key";
        extra_env_["CLAUDE_CODE_OAUTH_TOKEN"] = "oauth-e2e";
        fs::create_directories(home());
        std::ofstream(home() / ".claude.json") << R"({"hasCompletedOnboarding": true})";
    }
    void SetUp() override {
        ProviderRefreshE2e::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(json::find(invoke("db", "agents:registryUpsert", json::object{{"agent", "claude"}}), "result"));
        ASSERT_EQ(result("scanCliAvailability").at("claude"), true);
    }
    json::value finished(std::string_view provider, const json::value& accepted) {
        const std::string id(accepted.at("operationId").as_string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto refresh = result("getRegistryRuntimeSnapshot").at("refreshByAgent");
            if (const auto* r = refresh.as_object().if_contains(provider)) {
                const std::string state(r->at("state").as_string());
                if (r->at("operationId") == json::text_value(id) && state != "queued" && state != "running") return *r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "refresh did not finish";
        return nullptr;
    }
    testing::LoopbackHttp api_;
};

TEST_F(ClaudeRefreshE2e, ModelsAndUsageFromTheProviderApi) {
    auto accepted = result("requestProviderRefresh",
                           json::object{{"scope", json::object{{"kind", "provider"}, {"provider", "claude"}}}, {"source", "onboarding"}});
    auto record = finished("claude", accepted);
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record.at("state"), "succeeded") << json::write(record);
    auto models = result("listModels", json::object{{"agent", "claude"}});
    ASSERT_EQ(models.as_array().size(), 1u) << json::write(record);
    EXPECT_EQ(models.at(0).at("value"), "claude-opus-9");
    auto usage = result("claudeGetUsage");
    EXPECT_EQ(usage.at("fiveHourPercent"), 42.5);
    EXPECT_EQ(usage.at("providerUsage").at("payload").at("access_token"), "[redacted]");
    EXPECT_EQ(usage.at("todayMessages"), 0);
    bool keyed = false, bearer = false;
    for (const auto& r : api_.requests()) {
        keyed = keyed || (r.starts_with("GET /v1/models") && r.find("\r\nx-api-key: sk-ant-e2e-key") != std::string::npos);
        bearer = bearer || (r.starts_with("GET /api/oauth/usage") && r.find("\r\nauthorization: Bearer oauth-e2e") != std::string::npos);
    }
    EXPECT_TRUE(keyed);
    EXPECT_TRUE(bearer);
}

// Inside WSL: the Claude sign-in answers the authorization URL and waits
// for the pasted code.
class WslSignInE2e : public AgentDomainE2e {
protected:
    WslSignInE2e() {
        fs::create_directories(dir_.path() / "fake");
        claude_bin_ = (dir_.path() / "fake/claude").string();
        std::ofstream(claude_bin_) << "#!/bin/sh\ncase \"$*\" in \"auth status\"*)\n"
                                      "  if [ -f \"$HOME/.signed\" ]; then echo '{\"loggedIn\": true}'; else echo '{\"loggedIn\": false}'; fi; exit 0;;\n"
                                      "esac\necho 'Visit https://claude.ai/oauth/authorize?x=1.'\nread code\n"
                                      "[ \"$code\" = good ] && touch \"$HOME/.signed\" && exit 0\nexit 1\n";
        ::chmod(claude_bin_.c_str(), 0755);
        fs::create_directories(home());
        std::ofstream(home() / ".claude.json") << R"({"hasCompletedOnboarding": true})";
        extra_env_["WSL_DISTRO_NAME"] = "Debian";
    }
};

TEST_F(WslSignInE2e, ChallengeAndContinuationOverTheSocket) {
    auto challenge = result("login", json::object{{"agent", "claude"}});
    ASSERT_EQ(challenge.at("success"), false) << json::write(challenge);
    EXPECT_EQ(challenge.at("message"), "Finish signing in in your browser, then paste the authorization code.");
    const auto& c = challenge.at("loginChallenge");
    EXPECT_EQ(c.at("authorizationUrl"), "https://claude.ai/oauth/authorize?x=1");
    const json::value continuation{{"flowId", c.at("flowId")}, {"authorizationCode", " good "}};
    auto done = result("login", json::object{{"agent", "claude"}, {"continuation", continuation}});
    EXPECT_EQ(done, outcome(true, "Logged in to Claude."));
    EXPECT_EQ(result("getRegistryRuntimeSnapshot").at("authByAgent").at("claude").at("status"), "signedIn");
    auto again = invoke("agent", "login", json::object{{"agent", "claude"}, {"continuation", continuation}});
    EXPECT_NE(error_message(again).find("This login attempt expired. Start sign-in again."), std::string::npos);
}

}  // namespace
}  // namespace dovrel::e2e
