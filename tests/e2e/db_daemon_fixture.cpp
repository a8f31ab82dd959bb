#include "tests/e2e/db_daemon_fixture.hpp"

#include "core/sqlite/connection.hpp"

#include <signal.h>

namespace dovrel::e2e {

void DbDaemonTest::SetUp() {
    start_daemon();
    if (::testing::Test::HasFatalFailure()) return;
    open_database();
}

void DbDaemonTest::start_daemon(DaemonOptions options) {
    daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
    ASSERT_TRUE(daemon_->start(options));
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    ASSERT_TRUE(rpc_.connect(daemon_->socket("rpc")));
}

DaemonOptions DbDaemonTest::database_at_start() const {
    DaemonOptions options;
    options.env["DOVREL_DESKTOP_IS_PACKAGED"] = "1";
    options.env["DOVREL_CORE_DAEMON_DB_PATH"] = db_path().string();
    options.env["DOVREL_CORE_DAEMON_DB_KEY_HEX"] = key_;
    return options;
}

void DbDaemonTest::stop_daemon() {
    rpc_.close();
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(), 0);
    daemon_.reset();
}

void DbDaemonTest::open_database() {
    auto opened = invoke("system", "db:open",
                         json::object{{"dbPath", db_path().string()}, {"keyHex", json::text_value(key_)}});
    ASSERT_TRUE(json::find(opened, "result")) << json::write(opened);
}

void DbDaemonTest::seed(std::string_view sql) {
    auto raw = sqlite::parse_key_hex(key_);
    ASSERT_TRUE(raw);
    auto c = sqlite::Connection::open(db_path(), *raw);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(sql)) << c->last_error_message();
}

void DbDaemonTest::start_seeded(std::string_view sql) {
    start_daemon(database_at_start());
    if (::testing::Test::HasFatalFailure()) return;
    open_database();
    if (::testing::Test::HasFatalFailure()) return;
    stop_daemon();
    seed(sql);
    if (::testing::Test::HasFatalFailure()) return;
    start_daemon(database_at_start());
}

json::value DbDaemonTest::invoke(std::string_view domain, std::string_view command, json::value args) {
    json::object params{{"domain", json::text_value(domain)},
                        {"command", json::text_value(command)},
                        {"args", std::move(args)},
                        {"clientAuthToken", json::text_value(daemon_->client_token())}};
    auto reply = rpc_.call(
        json::object{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "backend.invoke"}, {"params", std::move(params)}},
        std::chrono::seconds(30));
    return reply ? *reply : json::value("no reply");
}

json::value DbDaemonTest::db(std::string_view command, std::string_view args_json) {
    auto args = json::read(args_json);
    EXPECT_TRUE(args) << command << ": arguments are not JSON: " << args_json;
    if (!args) return json::value("<failed>");
    auto reply = invoke("db", command, std::move(*args));
    const auto* result = json::find(reply, "result");
    EXPECT_NE(result, nullptr) << command << ": " << json::write(reply);
    return result ? *result : json::value("<failed>");
}

std::string DbDaemonTest::db_failure(std::string_view command, std::string_view args_json) {
    auto args = json::read(args_json);
    EXPECT_TRUE(args) << command << ": arguments are not JSON: " << args_json;
    if (!args) return {};
    auto reply = invoke("db", command, std::move(*args));
    const auto* error = json::find(reply, "error");
    if (error == nullptr) {
        ADD_FAILURE() << command << " succeeded: " << json::write(reply);
        return {};
    }
    EXPECT_EQ(error->at("code").to_number<std::int64_t>(), -32000);
    return std::string(error->at("message").as_string());
}

void DbDaemonTest::subscribe(NdjsonClient& events, std::string_view channel) {
    ASSERT_TRUE(events.send(json::object{
        {"jsonrpc", "2.0"},
        {"id", ++id_},
        {"method", "backend.subscribe"},
        {"params", json::object{{"channel", json::text_value(channel)},
                                {"clientAuthToken", json::text_value(daemon_->client_token())}}}}));
    auto answer = events.read_json();
    ASSERT_TRUE(answer && json::find(*answer, "result")) << (answer ? json::write(*answer) : "none");
}

}  // namespace dovrel::e2e
