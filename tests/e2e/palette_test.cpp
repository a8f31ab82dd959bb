// The command palette as the desktop reaches it: `backend.invoke` with
// domain "db" and the `palette` commands on the RPC socket.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/support/task_inbox_seed.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "6a6b6c6d6e6f70717273747576777879808182838485868788898a8b8c8d8e8f";

constexpr std::string_view terminals_sql = R"(
INSERT INTO SearchItem (title, resource_type, resource_id, project_id, last_modified_at) VALUES
  ('build 1', 'terminal', 'X1', 'P1', '2024-05-01 10:00:00'), ('build 2', 'terminal', 'X2', 'P1', '2024-05-01 10:00:00'),
  ('build 3', 'terminal', 'X3', 'P1', '2024-05-01 10:00:00'), ('build 4', 'terminal', 'X4', 'P1', '2024-05-01 10:00:00'),
  ('build 5', 'terminal', 'X5', 'P1', '2024-05-01 10:00:00'), ('build 6', 'terminal', 'X6', 'P1', '2024-05-01 10:00:00');
)";

class PaletteE2e : public ::testing::Test {
protected:
    void start() {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        DaemonOptions options;
        options.env["DOVREL_DESKTOP_IS_PACKAGED"] = "1";
        options.env["DOVREL_CORE_DAEMON_DB_PATH"] = db_path().string();
        options.env["DOVREL_CORE_DAEMON_DB_KEY_HEX"] = std::string(key);
        ASSERT_TRUE(daemon_->start(options));
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
        ASSERT_TRUE(rpc_.connect(daemon_->socket("rpc")));
    }
    void stop() {
        rpc_.close();
        daemon_->signal(SIGTERM);
        ASSERT_EQ(daemon_->wait_exit(), 0);
    }
    std::filesystem::path db_path() const { return dir_.path() / "dovrel_code.v1.db"; }

    json::value invoke(NdjsonClient& client, std::string_view domain, std::string_view command, json::value args) {
        json::object params{{"domain", json::text_value(domain)},
                            {"command", json::text_value(command)},
                            {"args", std::move(args)},
                            {"clientAuthToken", json::text_value(daemon_->client_token())}};
        auto reply = client.call(
            json::object{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "backend.invoke"}, {"params", std::move(params)}},
            std::chrono::seconds(30));
        return reply ? *reply : json::value("no reply");
    }
    json::value ok(std::string_view command, json::value args, NdjsonClient* client = nullptr) {
        auto reply = invoke(client ? *client : rpc_, "db", command, std::move(args));
        const auto* result = json::find(reply, "result");
        EXPECT_TRUE(result) << command << ": " << json::write(reply);
        return result ? *result : json::value("failed");
    }
    std::string failure(std::string_view command, json::value args, NdjsonClient* client = nullptr) {
        auto reply = invoke(client ? *client : rpc_, "db", command, std::move(args));
        const auto* error = json::find(reply, "error");
        if (error == nullptr) {
            ADD_FAILURE() << command << ": " << json::write(reply);
            return {};
        }
        EXPECT_EQ(error->at("code").to_number<std::int64_t>(), -32000) << json::write(reply);
        return std::string(error->at("message").as_string());
    }

    TempDir dir_{"dovrel-e2e", "/tmp"};
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient rpc_;
    std::int64_t id_ = 0;
};

TEST_F(PaletteE2e, EveryPaletteMethodAnswersOverTheSocket) {
    // Create the database through the daemon, then seed its file while the daemon is stopped.
    start();
    auto created = invoke(rpc_, "system", "db:open",
                          json::object{{"dbPath", db_path().string()}, {"keyHex", json::text_value(key)}});
    ASSERT_TRUE(json::find(created, "result")) << json::write(created);
    stop();
    {
        auto raw = sqlite::parse_key_hex(key);
        ASSERT_TRUE(raw);
        auto c = sqlite::Connection::open(db_path(), *raw);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec(testing::task_inbox_seed_sql)) << c->last_error_message();
        ASSERT_TRUE(c->exec(terminals_sql)) << c->last_error_message();
    }
    start();

    auto snapshot = ok("palette:getSnapshot", nullptr);
    ASSERT_EQ(snapshot.at("sections").as_array().size(), 6u);
    const auto& terminals = snapshot.at("sections").at(4);
    EXPECT_EQ(terminals.at("items").as_array().size(), 5u);
    auto rest = ok("palette:pageSection", json::object{{"mode", "browse"},
                                                       {"section", "terminals"},
                                                       {"cursor", terminals.at("nextCursor")}});
    ASSERT_EQ(rest.at("items").as_array().size(), 1u);
    EXPECT_EQ(rest.at("items").at(0).at("resourceId"), "X6");

    auto found = ok("palette:searchSections", json::object{{"query", "build"}, {"requestId", "first"}});
    ASSERT_EQ(found.at("sections").as_array().size(), 5u);
    EXPECT_EQ(found.at("sections").at(3).at("items").as_array().size(), 5u);
    EXPECT_EQ(failure("palette:searchSections", json::object{{"query", " "}}),
              "palette:searchSections requires a non-empty query");

    // A cancel sent on another connection stops the search that uses its id.
    NdjsonClient second;
    ASSERT_TRUE(second.connect(daemon_->socket("rpc")));
    EXPECT_TRUE(ok("palette:cancelSearchSections", json::object{{"requestId", "stop-me"}}, &second).is_null());
    EXPECT_EQ(failure("palette:searchSections", json::object{{"query", "build"}, {"requestId", "stop-me"}}),
              "Command palette search cancelled");

    auto commands = ok("palette:searchCommands",
                       json::object{{"query", "term"},
                                    {"commands", json::array{json::object{{"id", "open"}, {"label", "Open file"}},
                                                             json::object{{"id", "term"}, {"label", "New terminal"}}}}});
    ASSERT_EQ(commands.as_array().size(), 1u);
    EXPECT_EQ(commands.at(0).at("id"), "term");

    EXPECT_TRUE(ok("palette:recordSelection", json::object{{"resourceType", "project"}, {"resourceId", "P2"}}).is_null());
    // The refresh runs behind the reply; the recents show once it has.
    json::value recent;
    for (int i = 0; i < 100; ++i) {
        recent = ok("palette:getSnapshot", nullptr).at("sections").at(0);
        if (!recent.at("items").as_array().empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(recent.at("items").as_array().size(), 1u);
    EXPECT_EQ(recent.at("items").at(0).at("resourceId"), "P2");
    // The refresh moved the revision on: the old cursor is stale.
    EXPECT_EQ(failure("palette:pageSection", json::object{{"mode", "browse"},
                                                          {"section", "terminals"},
                                                          {"cursor", terminals.at("nextCursor")}}),
              "stale palette cursor: the native data revision changed");
    stop();
}

}  // namespace
}  // namespace dovrel::e2e
