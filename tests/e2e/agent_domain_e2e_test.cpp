// The agents domain as the desktop reaches it: `backend.invoke` with domain
// "agent" on the RPC socket. The CLI scan runs the agent CLIs installed by
// ./dev setup into the build tree.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace dovrel::e2e {
namespace {

const std::string cli_dir = DOVREL_AGENT_CLI_DIR;

class AgentDomainE2e : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        DaemonOptions options;
        options.env["DOVREL_DESKTOP_IS_PACKAGED"] = "1";
        options.env["DOVREL_CORE_DAEMON_ENVIRONMENT_ID"] = "box-e2e";
        options.env["CLAUDE_BIN"] = cli_dir + "/claude";
        options.env["CODEX_BIN"] = cli_dir + "/codex";
        ASSERT_TRUE(daemon_->start(options));
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
        ASSERT_TRUE(rpc_.connect(daemon_->socket("rpc")));
    }
    void TearDown() override {
        rpc_.close();
        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait_exit(), 0);
    }
    json::value invoke(std::string_view domain, std::string_view command, json::value args = json::object()) {
        json::object params{{"domain", json::text_value(domain)},
                            {"command", json::text_value(command)},
                            {"args", std::move(args)},
                            {"clientAuthToken", json::text_value(daemon_->client_token())}};
        auto reply = rpc_.call(
            json::object{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "backend.invoke"}, {"params", std::move(params)}},
            std::chrono::seconds(60));
        return reply ? *reply : json::value("no reply");
    }
    static std::string error_message(const json::value& reply) {
        const auto* error = json::find(reply, "error");
        if (!error) return "no error: " + json::write(reply);
        return json::write(*error);
    }

    TempDir dir_{"dovrel-e2e", "/tmp"};
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient rpc_;
    int id_ = 0;
};

TEST_F(AgentDomainE2e, AnswersPredicatesAndRefusesBadCommands) {
    EXPECT_EQ(json::write(invoke("agent", "hasAuth", json::object{{"agent", "claude"}}).at("result")), "true");
    EXPECT_EQ(json::write(invoke("agents", "hasUsage", json::object{{"agent", "Claude"}}).at("result")), "false");
    EXPECT_NE(error_message(invoke("agent", "nope")).find("unknown agent command: nope"), std::string::npos);
    EXPECT_NE(error_message(invoke("agent", "login")).find("missing required field: agent"), std::string::npos);
    EXPECT_NE(error_message(invoke("agent", "login", json::object{{"agent", "claude"}, {"continuation", nullptr}}))
                  .find("missing required field: flowId"),
              std::string::npos);
}

TEST_F(AgentDomainE2e, PermissionRequestsOfAnEmptyBroker) {
    auto listed = invoke("agent", "listPermissionRequests");
    EXPECT_EQ(json::write(listed.at("result")), R"({"environmentId":"box-e2e","requests":[]})");
    auto bad = invoke("agent", "resolvePermissionRequest", json::object{{"requestId", "r1"}, {"decision", "Allow"}});
    EXPECT_NE(error_message(bad).find("unsupported permission decision: Allow"), std::string::npos);
    auto missing = invoke("agent", "resolvePermissionRequest", json::object{{"requestId", "r1"}, {"decision", "deny"}});
    EXPECT_NE(error_message(missing).find("permission_request_not_found"), std::string::npos);
}

TEST_F(AgentDomainE2e, ScansTheInstalledClis) {
    auto scanned = invoke("agent", "scanCliAvailability");
    ASSERT_TRUE(json::find(scanned, "result")) << json::write(scanned);
    EXPECT_EQ(json::write(scanned.at("result")), R"({"claude":true,"codex":true})");
}

}  // namespace
}  // namespace dovrel::e2e
