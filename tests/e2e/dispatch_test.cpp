// Domain dispatch as a client sees it on the daemon's RPC socket: requests
// find their domain by method prefix, by domain name and by alias, run on
// the domain's lane and reach the domain's handler (here the placeholder of
// a domain whose server is not built yet, which names the domain); an
// unknown domain has no lane.

#include "tests/e2e/daemon_fixture.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dovrel::e2e {
namespace {

using dovrel::testing::for_each_case;

class DispatchE2e : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        DaemonOptions options;
        options.env["DOVREL_DESKTOP_IS_PACKAGED"] = "1";
        ASSERT_TRUE(daemon_->start(options));
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
        ASSERT_TRUE(client_.connect(daemon_->socket("rpc")));
    }

    json::value request(std::string_view method, json::object params) {
        params["clientAuthToken"] = json::value(boost::json::string_view(daemon_->client_token()));
        return json::object{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", json::value(boost::json::string_view(method))},
                            {"params", std::move(params)}};
    }

    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient client_;
    std::int64_t id_ = 0;
};

json::object invoke_params(std::string_view domain, std::string_view command = "probe:run") {
    return json::object{{"domain", json::value(boost::json::string_view(domain))},
                        {"command", json::value(boost::json::string_view(command))},
                        {"args", json::object()}};
}

TEST_F(DispatchE2e, RequestsReachTheHandlerOfTheirDomain) {
    struct Case {
        std::string_view name;
        std::string_view method;
        std::string_view domain;
        std::string expected_message;
    };
    for_each_case<Case>(
        {
            {"canonical name", "backend.invoke", "git", "backend domain is not registered: git"},
            {"alias fs", "backend.invoke", "fs", "backend domain is not registered: fs"},
            {"alias file", "backend.invoke", "file", "backend domain is not registered: file"},
            {"alias chat-session", "backend.invoke", "chat-session", "backend domain is not registered: chat-session"},
            // The domain's own handler answers: "probe:run" is none of its commands.
            {"special lane", "backend.invoke", "workspaceMutationRuntime",
             "unclassified workspace command: probe:run"},
            {"method prefix picks the lane, the text keeps the name", "git.status", "fs",
             "backend domain is not registered: fs"},
            // The `db` domain's own handler answers: "probe" is no collection of it.
            {"database prefix", "db.query", "git", "unknown db domain: probe"},
        },
        [&](const Case& c) {
            auto response = client_.call(request(c.method, invoke_params(c.domain)));
            ASSERT_TRUE(response.has_value());
            const auto* error = json::find(*response, "error");
            ASSERT_NE(error, nullptr) << json::write(*response);
            EXPECT_EQ(json::find(*error, "message")->as_string(), c.expected_message);
            EXPECT_EQ(json::find(*response, "result"), nullptr);
        });
}

TEST_F(DispatchE2e, UnknownDomainHasNoLane) {
    for (std::string_view domain : {"FS", "nonsense", ""}) {
        auto response = client_.call(request("backend.invoke", invoke_params(domain)));
        ASSERT_TRUE(response.has_value());
        const auto* error = json::find(*response, "error");
        ASSERT_NE(error, nullptr) << json::write(*response);
        EXPECT_EQ(json::find(*error, "code")->to_number<std::int64_t>(), -32601);
        EXPECT_EQ(json::find(*error, "message")->as_string(), "Method not found for daemon domain: unknown");
    }
}

TEST_F(DispatchE2e, ManyRequestsInFlightAllGetTheirAnswer) {
    // Pipelined on one connection over several lanes; every id comes back.
    constexpr int n = 300;
    const std::string_view domains[] = {"git", "fs", "settings", "workspaceMutationRuntime"};
    for (int i = 0; i < n; ++i) ASSERT_TRUE(client_.send(request("backend.invoke", invoke_params(domains[i % 4]))));
    std::set<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
        auto line = client_.read_json();
        ASSERT_TRUE(line.has_value());
        ids.insert(json::find(*line, "id")->to_number<std::int64_t>());
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
}

}  // namespace
}  // namespace dovrel::e2e
