// The `system` domain's database commands against real database files, and
// the answer to every command this build does not serve.

#include "core/domains/system.hpp"

#include "core/services/db_lifecycle.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/e2e/daemon_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace dovrel::domains::system {
namespace {

namespace db = services::db_lifecycle;
using dovrel::testing::for_each_case;

constexpr std::string_view key = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view other_key = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

std::string args(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    json::object o;
    for (auto [k, v] : members) o[k] = json::value(boost::json::string_view(v.data(), v.size()));
    return json::write(o);
}

std::string ok(const daemon::CommandReply& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or("<failed>");
}

std::string failed(const daemon::CommandReply& r) {
    EXPECT_FALSE(r.has_value()) << *r;
    return r ? std::string() : r.error().display();
}

class SystemDomain : public ::testing::Test {
protected:
    void TearDown() override { (void)db::close_active_database(); }
    e2e::TempDir dir_;
};

TEST_F(SystemDomain, OpensClosesAndMaintainsTheActiveDatabase) {
    const auto path = (dir_.path() / "app.db").string();
    EXPECT_EQ(ok(handle_command("db:open", args({{"dbPath", path}, {"keyHex", key}}))), "null");
    auto active = db::current_database();
    ASSERT_TRUE(active.has_value());
    EXPECT_TRUE(active->encrypted());
    EXPECT_EQ(active->path(), path);
    {
        auto c = active->get();
        ASSERT_TRUE(c.has_value());
        EXPECT_GT((*c)->query_int("SELECT count(*) FROM \"__dovrel_schema_migrations\"").value_or(0), 0);
    }
    active.reset();
    EXPECT_EQ(ok(handle_command("db:maintenance", "{}")), "null");
    EXPECT_NE(ok(handle_command("db:walSizeBytes", args({{"dbPath", path}}))), "0");
    EXPECT_EQ(ok(handle_command("db:close", "null")), "null");
    EXPECT_FALSE(db::current_database().has_value());
    EXPECT_EQ(ok(handle_command("db:close", "{}")), "null");  // nothing open: still null
    EXPECT_EQ(ok(handle_command("db:walSizeBytes", args({{"dbPath", (dir_.path() / "none.db").string()}}))), "0.0");

    // Without a database, maintenance says so; with the wrong key, the open
    // fails without naming the key.
    auto maintenance = failed(handle_command("db:maintenance", "{}"));
    EXPECT_NE(maintenance.find("Database not initialized"), std::string::npos) << maintenance;
    EXPECT_TRUE(maintenance.starts_with("__IPC_ERR__")) << maintenance;
    auto wrong = failed(handle_command("db:open", args({{"dbPath", path}, {"keyHex", other_key}})));
    EXPECT_NE(wrong.find("Database decryption failed"), std::string::npos) << wrong;
    EXPECT_EQ(wrong.find(other_key), std::string::npos);
    EXPECT_FALSE(db::current_database().has_value());
}

TEST_F(SystemDomain, RelativePathsOpenAsAbsolutePaths) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    auto opened = handle_command("db:open", args({{"dbPath", "./sub/../rel.db"}}));
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(ok(opened), "null");
    auto active = db::current_database();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->path(), std::filesystem::canonical(dir_.path() / "rel.db"));
    EXPECT_FALSE(active->encrypted());
}

TEST_F(SystemDomain, ConvertsAPlaintextFileOnce) {
    const auto path = (dir_.path() / "plain.db").string();
    {
        auto c = sqlite::Connection::open(path);
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);").has_value());
    }
    EXPECT_EQ(ok(handle_command("db:migrateToEncrypted", args({{"dbPath", path}, {"keyHex", key}}))), "true");
    EXPECT_EQ(ok(handle_command("db:migrateToEncrypted", args({{"dbPath", path}, {"keyHex", key}}))), "false");
    std::ifstream in(path, std::ios::binary);
    char header[16] = {};
    in.read(header, sizeof header);
    EXPECT_NE(std::string_view(header, 15), "SQLite format 3");
}

TEST_F(SystemDomain, RefusesWhatItDoesNotServe) {
    struct Case {
        std::string_view name;
        std::string command;
        std::string params;
        std::string expected;  // exact, or a prefix ending in "*"
    };
    for_each_case<Case>(
        {
            {"another system command", "pty:getMax", "{}", "unknown system command: pty:getMax"},
            {"case matters", "db:Open", "{}", "unknown system command: db:Open"},
            {"trailing blank", "db:close ", "{}", "unknown system command: db:close "},
            {"missing path", "db:open", "{}", "missing required field: dbPath"},
            {"missing key", "db:migrateToEncrypted", R"({"dbPath":"/x"})", "missing required field: keyHex"},
            {"path of the wrong type", "db:walSizeBytes", R"({"dbPath":7})", "missing required field: dbPath"},
            {"params not json", "db:close", "{nope", "__IPC_ERR__*"},
        },
        [](const Case& c) {
            auto text = failed(handle_command(c.command, c.params));
            if (c.expected.ends_with('*')) {
                EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << text;
            } else {
                EXPECT_EQ(text, c.expected);
            }
        });
    EXPECT_FALSE(db::current_database().has_value());
}

}  // namespace
}  // namespace dovrel::domains::system
