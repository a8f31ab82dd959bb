// The daemon's state as its owner sees it over the RPC socket: the database
// it starts with (or why it has none), the `system` domain's database
// commands through `backend.invoke`, and the health snapshot's layout.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>

namespace dovrel::e2e {
namespace {

constexpr std::string_view key = "5a5b5c5d5e5f60616263646566676869707172737475767778797a7b7c7d7e7f";
constexpr std::string_view wrong_key = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

class DaemonState : public ::testing::Test {
protected:
    void start(std::string_view db_key) {
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        DaemonOptions options;
        options.env["DOVREL_DESKTOP_IS_PACKAGED"] = "1";
        options.env["DOVREL_CORE_DAEMON_DB_PATH"] = db_path().string();
        options.env["DOVREL_CORE_DAEMON_DB_KEY_HEX"] = std::string(db_key);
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

    json::value call(std::string method, json::object params = {}) {
        params["clientAuthToken"] = json::value(boost::json::string_view(daemon_->client_token()));
        auto reply = rpc_.call(json::object{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}},
                               std::chrono::seconds(30));
        return reply ? *reply : json::value("no reply");
    }
    json::value invoke(std::string_view command, json::object args) {
        return call("backend.invoke", json::object{{"domain", "system"},
                                                   {"command", json::value(boost::json::string_view(command))},
                                                   {"args", std::move(args)}});
    }
    json::value database_health() { return call("rpc.healthSnapshot").at("result").at("database"); }

    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient rpc_;
    int id_ = 0;
};

TEST_F(DaemonState, CreatesItsEncryptedDatabaseAndOpensItAtTheNextStart) {
    start(key);
    auto fresh = database_health();
    EXPECT_FALSE(fresh.at("open").as_bool());
    EXPECT_EQ(fresh.at("startup").as_string(), "missing");

    auto opened = invoke("db:open", json::object{{"dbPath", db_path().string()}, {"keyHex", key}});
    ASSERT_TRUE(opened.as_object().contains("result")) << json::write(opened);
    EXPECT_TRUE(opened.at("result").is_null());
    auto now = database_health();
    EXPECT_TRUE(now.at("open").as_bool());
    EXPECT_TRUE(now.at("encrypted").as_bool());
    EXPECT_EQ(now.at("path").as_string(), db_path().string());
    stop();

    std::ifstream in(db_path(), std::ios::binary);
    char header[16] = {};
    in.read(header, sizeof header);
    EXPECT_NE(std::string_view(header, 15), "SQLite format 3");  // the whole file is ciphertext

    start(key);
    auto restarted = call("rpc.identity").at("result").at("ownerHealth").at("database");
    EXPECT_TRUE(restarted.at("open").as_bool());
    EXPECT_EQ(restarted.at("startup").as_string(), "opened");
    EXPECT_TRUE(restarted.at("startupError").is_null());
    auto wal = invoke("db:walSizeBytes", json::object{{"dbPath", db_path().string()}});
    EXPECT_TRUE(wal.at("result").is_double()) << json::write(wal);
    EXPECT_TRUE(invoke("db:maintenance", {}).at("result").is_null());
    EXPECT_TRUE(invoke("db:close", {}).at("result").is_null());
    EXPECT_FALSE(database_health().at("open").as_bool());
}

TEST_F(DaemonState, AWrongKeyAtStartIsReportedAndTheDaemonServes) {
    start(key);
    ASSERT_TRUE(invoke("db:open", json::object{{"dbPath", db_path().string()}, {"keyHex", key}})
                    .as_object()
                    .contains("result"));
    stop();
    start(wrong_key);
    auto health = database_health();
    EXPECT_FALSE(health.at("open").as_bool());
    EXPECT_EQ(health.at("startup").as_string(), "failed");
    EXPECT_TRUE(std::string_view(health.at("startupError").as_string())
                    .starts_with("Database decryption failed — the configured key cannot read this file"))
        << json::write(health);
    stop();
    EXPECT_EQ(daemon_->stderr_text().find(wrong_key), std::string::npos);
    EXPECT_EQ(daemon_->stderr_text().find(key), std::string::npos);
}

TEST_F(DaemonState, AFailedOpenLeavesTheWorkingDatabaseOpen) {
    start(key);
    ASSERT_TRUE(invoke("db:open", json::object{{"dbPath", db_path().string()}, {"keyHex", key}})
                    .as_object()
                    .contains("result"));
    std::ofstream(dir_.path() / "notes.txt") << "not a database\n";
    for (const std::string& path : {dir_.path().string(), (dir_.path() / "notes.txt").string(), std::string("/dev/zero"),
                                   std::string("relative.db"), std::string(":memory:")}) {
        auto refused = invoke("db:open", json::object{{"dbPath", json::value(path)}, {"keyHex", key}});
        EXPECT_TRUE(refused.as_object().contains("error")) << path << ": " << json::write(refused);
        auto health = database_health();
        EXPECT_TRUE(health.at("open").as_bool()) << path;
        EXPECT_EQ(health.at("path").as_string(), db_path().string());
        EXPECT_TRUE(invoke("db:maintenance", {}).at("result").is_null()) << path;
    }
    EXPECT_FALSE(std::filesystem::exists("/dev/zero-journal"));
    EXPECT_FALSE(std::filesystem::exists(daemon_->root() / "relative.db"));
}

TEST_F(DaemonState, SystemDomainRefusesCommandsItDoesNotServe) {
    start(key);
    auto reply = invoke("pty:getMax", {});
    ASSERT_TRUE(reply.as_object().contains("error")) << json::write(reply);
    EXPECT_EQ(reply.at("error").at("message").as_string(), "unknown system command: pty:getMax");
    auto missing = invoke("db:open", {});
    EXPECT_EQ(missing.at("error").at("message").as_string(), "missing required field: dbPath");
}

TEST_F(DaemonState, HealthSnapshotCarriesEveryGroup) {
    start(key);
    auto health = call("rpc.healthSnapshot").at("result");
    std::set<std::string> keys;
    for (const auto& [k, _] : health.as_object()) keys.emplace(k);
    EXPECT_EQ(keys, (std::set<std::string>{"lastOwnerHeartbeatAtMs", "ownerHeartbeatStatus", "ownerLeaseStatus",
                                           "ownerLeaseStaleChecks", "backendEventPostDropCount",
                                           "backendEventNotificationDropCounts", "backendEventSubscriberDropCounts",
                              "terminalData", "taskConversation",
                                           "chatRuntime", "terminalLifecycle", "terminalChildReaper",
                                           "runtimeLifecycle", "terminalResources", "startupRestoration", "database",
                                           "connections"}));
    const auto& resources = health.at("terminalResources");
    EXPECT_GT(resources.at("totalSystemMemoryBytes").to_number<std::uint64_t>(), 0u);
    EXPECT_GE(resources.at("effectivePtyMax").to_number<std::uint64_t>(), 1u);
    EXPECT_EQ(health.at("chatRuntime").at("servedBytesByClass").as_object().size(), 5u);
}

}  // namespace
}  // namespace dovrel::e2e
