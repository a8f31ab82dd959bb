// The command palette as the desktop reaches it: `backend.invoke` with
// domain "db" and the `palette` commands on the RPC socket.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"
#include "tests/support/task_inbox_seed.hpp"

#include <gtest/gtest.h>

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

class PaletteE2e : public DbDaemonTest {
protected:
    PaletteE2e() : DbDaemonTest(key) {}
    void SetUp() override { start_seeded(std::string(testing::task_inbox_seed_sql) + std::string(terminals_sql)); }

    json::value ok(std::string_view command, const json::value& args) { return db(command, json::write(args)); }
    std::string failure(std::string_view command, const json::value& args) {
        return db_failure(command, json::write(args));
    }
};

TEST_F(PaletteE2e, EveryPaletteMethodAnswersOverTheSocket) {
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
    json::object cancel{{"domain", "db"},
                        {"command", "palette:cancelSearchSections"},
                        {"args", json::object{{"requestId", "stop-me"}}},
                        {"clientAuthToken", json::text_value(daemon_->client_token())}};
    auto cancelled = second.call(
        json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "backend.invoke"}, {"params", std::move(cancel)}},
        std::chrono::seconds(30));
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(json::find(*cancelled, "result")) << json::write(*cancelled);
    EXPECT_TRUE(json::find(*cancelled, "result")->is_null());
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
}

}  // namespace
}  // namespace dovrel::e2e
