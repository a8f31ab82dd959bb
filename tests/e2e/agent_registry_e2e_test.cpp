// The agent registry as the desktop reaches it: `backend.invoke` with
// domain "db" and an "agents:" command on the RPC socket; every change is
// followed on the events socket by "registry:snapshot:changed" and the
// republished "registry:runtime-snapshot"; reads and failures by neither.
// (The daemon emits the two in that order; the socket delivers a retained
// event on its reliable path, which may overtake a plain one, so the pair
// is checked here without its order.)

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>


#include <map>
#include <string>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "7a6b6c6d6e6f70717273747576777879808182838485868788898a8b8c8d8e8f";

class AgentRegistryE2e : public DbDaemonTest {
protected:
    AgentRegistryE2e() : DbDaemonTest(key) {}
    void SetUp() override {
        auto options = database_at_start();
        options.env["DOVREL_CORE_DAEMON_ENVIRONMENT_ID"] = " box-e2e ";
        start_daemon(options);
        if (HasFatalFailure()) return;
        open_database();
    }

    // The next two events, by channel.
    std::map<std::string, json::value> read_pair(NdjsonClient& events) {
        std::map<std::string, json::value> out;
        for (int i = 0; i < 2; ++i) {
            auto event = events.read_json();
            if (!event) {
                ADD_FAILURE() << "event " << i << " missing";
                break;
            }
            out[std::string(event->at("params").at("channel").as_string())] = event->at("params").at("payload");
        }
        return out;
    }

};

TEST_F(AgentRegistryE2e, ChangesAreServedAnnouncedAndRepublished) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "registry:snapshot:changed");
    subscribe(events, "registry:runtime-snapshot");

    // Reads create nothing and announce nothing.
    EXPECT_EQ(json::write(invoke("db", "agents:registryList").at("result")), "[]");
    EXPECT_EQ(invoke("db", "agents:configGet").at("result").at("default_agent"), nullptr);
    auto refused = invoke("db", "agents:registryUpsert", json::object{{"agent", "  "}});
    ASSERT_TRUE(json::find(refused, "error")) << json::write(refused);
    EXPECT_NE(std::string_view(refused.at("error").at("message").as_string()).find("agent provider cannot be empty"),
              std::string_view::npos);
    EXPECT_FALSE(events.read_json(std::chrono::milliseconds(200)).has_value());

    auto upserted = invoke("db", "agents:registryUpsert", json::object{{"agent", " claude "}, {"permissionProfile", "ask"}});
    ASSERT_TRUE(json::find(upserted, "result")) << json::write(upserted);
    EXPECT_EQ(upserted.at("result").at("agent"), "claude");
    EXPECT_EQ(upserted.at("result").at("environment_id"), "box-e2e");
    EXPECT_EQ(upserted.at("result").at("permission_profile"), "ask");
    EXPECT_EQ(upserted.at("result").at("label"), "Claude");

    auto pair = read_pair(events);
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(json::write(pair["registry:snapshot:changed"]), R"({"reason":"registryUpsert"})");
    EXPECT_EQ(pair["registry:runtime-snapshot"].at("agents").at(0).at("agent"), "claude");

    auto defaulted = invoke("db", "agents:configSetDefault", json::object{{"agent", "claude"}});
    ASSERT_TRUE(json::find(defaulted, "result")) << json::write(defaulted);
    pair = read_pair(events);
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(json::write(pair["registry:snapshot:changed"]), R"({"reason":"configSetDefault"})");
    EXPECT_EQ(pair["registry:runtime-snapshot"].at("defaultAgent"), "claude");
    EXPECT_EQ(invoke("db", "agents:configGet").at("result").at("default_agent"), "claude");

    auto usage = invoke("db", "agents:usageUpsert", json::object{{"agent", "claude"}, {"extraJson", "{}"}, {"fiveHourPercent", 12.3}});
    ASSERT_TRUE(json::find(usage, "result")) << json::write(usage);
    EXPECT_EQ(json::write(invoke("db", "agents:usageGet", json::object{{"agent", "claude"}}).at("result").at("fiveHourPercent")),
              "12.300000190734863");
    pair = read_pair(events);
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(json::write(pair["registry:snapshot:changed"]), R"({"reason":"usageUpsert"})");
    EXPECT_EQ(json::write(pair["registry:runtime-snapshot"].at("usageByAgent").at("claude").at("fiveHourPercent")),
              "12.300000190734863");
    EXPECT_FALSE(events.read_json(std::chrono::milliseconds(200)).has_value());
}

}  // namespace
}  // namespace dovrel::e2e
