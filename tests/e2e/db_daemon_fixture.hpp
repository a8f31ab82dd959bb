#pragma once
// A started daemon with its encrypted database open, reached as the desktop
// reaches it: `backend.invoke` on the RPC socket, subscriptions on the events
// socket. Tests derive from `DbDaemonTest`; the default set-up starts the
// daemon and opens the database with `db:open`, and a test that needs rows
// before the daemon reads them writes them with `seed` first.

#include "tests/e2e/daemon_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace dovrel::e2e {

class DbDaemonTest : public ::testing::Test {
protected:
    // A key of 32 bytes in hex; each test file may pick its own.
    explicit DbDaemonTest(std::string_view key_hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0")
        : key_(key_hex) {}

    void SetUp() override;
    void TearDown() override { stop_daemon(); }

    fs::path db_path() const { return dir_.path() / "dovrel_code.v1.db"; }
    std::string_view database_key() const { return key_; }

    // Starts the daemon on the fixture's namespace and connects to its RPC socket.
    void start_daemon(DaemonOptions options = {});
    // Options that make the daemon open the database itself at start.
    DaemonOptions database_at_start() const;
    // Ends the daemon with SIGTERM and expects a clean exit.
    void stop_daemon();
    // `db:open` of the fixture's database; a failure fails the test.
    void open_database();
    // Runs SQL on the database file directly (the daemon may be running).
    void seed(std::string_view sql);
    // A daemon on a database created through it and seeded while it was
    // stopped, opened again at start.
    void start_seeded(std::string_view sql);

    json::value invoke(std::string_view domain, std::string_view command, json::value args = json::object());
    // The result of a `db` command (a failure fails the test).
    json::value db(std::string_view command, std::string_view args_json);
    // The message of a `db` command that must fail with -32000.
    std::string db_failure(std::string_view command, std::string_view args_json);
    // Subscribes `events` to `channel` with the daemon's client token.
    void subscribe(NdjsonClient& events, std::string_view channel);

    TempDir dir_{"dovrel-e2e", "/tmp"};
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient rpc_;
    std::int64_t id_ = 0;

private:
    std::string key_;
};

}  // namespace dovrel::e2e
