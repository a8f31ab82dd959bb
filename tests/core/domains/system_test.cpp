// The `system` domain's database commands against real database files, and
// the answer to every command this build does not serve.

#include "core/domains/system.hpp"

#include "core/services/db_lifecycle.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/e2e/daemon_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>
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
    // The closed file (its log folded in and gone) opens again.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_EQ(ok(handle_command("db:open", args({{"dbPath", path}, {"keyHex", key}}))), "null");
    EXPECT_EQ(ok(handle_command("db:close", "{}")), "null");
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

// Every file in the directory (recursively): its type, and for regular
// files its size, modification time and a digest of its content.
std::map<std::string, std::string> snapshot_of(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        auto status = fs::symlink_status(entry.path());
        std::string what = std::to_string(static_cast<int>(status.type()));
        if (fs::is_regular_file(status)) {
            const auto size = fs::file_size(entry.path());
            what += ":" + std::to_string(size) + ":" +
                    std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count());
            if (size < (1u << 20)) {
                std::ifstream in(entry.path(), std::ios::binary);
                what += ":" + std::to_string(std::hash<std::string>{}(std::string(std::istreambuf_iterator<char>(in), {})));
            }
        }
        out[entry.path().string()] = std::move(what);
    }
    return out;
}

TEST_F(SystemDomain, AFailedOpenKeepsTheActiveDatabaseAndTouchesNothing) {
    namespace fs = std::filesystem;
    const auto active_path = dir_.path() / "active.db";
    ASSERT_EQ(ok(handle_command("db:open", args({{"dbPath", active_path.string()}, {"keyHex", key}}))), "null");
    const auto active = db::current_database();
    ASSERT_TRUE(active.has_value());

    const auto files = dir_.path() / "files";
    fs::create_directories(files / "a directory");
    auto write = [&](const char* name, std::string bytes) {
        std::ofstream(files / name, std::ios::binary) << bytes;
        return (files / name).string();
    };
    std::string random(8192, '\0');
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto random_path = write("random.bin", random);
    const auto text_path = write("notes.txt", "not a database\n");
    const auto sparse_path = (files / "sparse.bin").string();
    { std::ofstream(sparse_path, std::ios::binary).flush(); }
    fs::resize_file(sparse_path, 10ull << 30);
    const auto fifo_path = (files / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
    const auto plain_path = (files / "plain.db").string();
    const auto foreign_path = (files / "foreign.db").string();
    for (const auto& p : {plain_path, foreign_path}) {
        auto c = sqlite::Connection::open(p);
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->exec("CREATE TABLE notes(a); INSERT INTO notes VALUES (1);").has_value());
    }
    fs::create_symlink("/dev/zero", files / "zero");
    fs::create_symlink("/dev/null", files / "null");
    fs::create_symlink(files / "gone.db", files / "dangling");
    const std::string with_nul = (files / "cut.db").string() + std::string("\0tail", 5);
    const std::string with_newline = (files / "line\nbreak.db").string();

    struct Case {
        std::string_view name;
        std::string path;
        bool keyed;
        std::string_view message;  // a part of the refusal
    };
    const auto before = snapshot_of(files);
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) out.insert(entry.path().filename());
        return out;
    };
    const auto names_before = names();
    for_each_case<Case>(
        {
            {"a directory", (files / "a directory").string(), false, "names no regular file"},
            {"random bytes", random_path, false, "file is not a database"},
            {"random bytes with a key", random_path, true, "Database decryption failed"},
            {"a text file", text_path, false, "file is not a database"},
            {"a sparse 10 GiB file", sparse_path, true, "Database decryption failed"},
            {"a sparse 10 GiB file without a key", sparse_path, false, "file is not a database"},
            {"/dev/zero", "/dev/zero", false, "names no regular file"},
            {"a link to /dev/zero", (files / "zero").string(), false, "names no regular file"},
            {"a link to /dev/null", (files / "null").string(), true, "names no regular file"},
            {"a FIFO", fifo_path, false, "names no regular file"},
            {"a dangling link", (files / "dangling").string(), false, "leads nowhere"},
            {"an empty path", "", false, "the path is empty"},
            {"a relative path", "relative.db", false, "not absolute"},
            {"in memory", ":memory:", false, "URI"},
            {"a URI", "file:" + (files / "uri.db").string() + "?mode=rwc", false, "URI"},
            {"a NUL byte", with_nul, false, "NUL"},
            {"a line break", with_newline, false, "line break"},
            {"a missing directory", (files / "none" / "x.db").string(), false, "directory does not exist"},
            {"a plaintext file with a key", plain_path, true, "Database decryption failed"},
            {"another application's database", foreign_path, false, "database of another application"},
        },
        [&](const Case& c) {
            json::object o{{"dbPath", json::value(c.path)}};
            if (c.keyed) o["keyHex"] = json::value(key);
            auto refused = failed(handle_command("db:open", json::write(o)));
            EXPECT_NE(refused.find(c.message), std::string::npos) << refused;
            EXPECT_EQ(db::current_database(), active);
            EXPECT_EQ(ok(handle_command("db:maintenance", "{}")), "null");
        });
    EXPECT_EQ(snapshot_of(files), before);
    EXPECT_EQ(names(), names_before);
    EXPECT_FALSE(fs::exists("/dev/zero-journal"));
    EXPECT_FALSE(fs::exists("/dev/null-journal"));
    EXPECT_FALSE(fs::exists(files / "cut.db"));
    {
        auto c = sqlite::Connection::open(foreign_path);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->query_int("SELECT count(*) FROM sqlite_master"), 1);
    }

    // A successful open swaps the active database; the new one is migrated.
    const auto next = dir_.path() / "next.db";
    ASSERT_EQ(ok(handle_command("db:open", args({{"dbPath", next.string()}}))), "null");
    ASSERT_TRUE(db::current_database().has_value());
    EXPECT_EQ(db::current_database()->path(), next);
    EXPECT_FALSE(db::current_database()->encrypted());
    // Reopening the open file, keyed as it is, works too.
    ASSERT_EQ(ok(handle_command("db:open", args({{"dbPath", active_path.string()}, {"keyHex", key}}))), "null");
    EXPECT_EQ(db::current_database()->path(), active_path);
    ASSERT_EQ(ok(handle_command("db:open", args({{"dbPath", active_path.string()}, {"keyHex", key}}))), "null");
    // So does a closed plaintext file of ours.
    EXPECT_FALSE(fs::exists(next.string() + "-wal"));
    ASSERT_EQ(ok(handle_command("db:open", args({{"dbPath", next.string()}}))), "null");
}

TEST_F(SystemDomain, ConcurrentConversionsOfOneFileConvertItOnce) {
    const auto path = (dir_.path() / "plain.db").string();
    {
        auto c = sqlite::Connection::open(path);
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->exec("CREATE TABLE t(a, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 50000) INSERT INTO t SELECT i, hex(randomblob(32)) FROM n;")
                        .has_value());
    }
    std::vector<daemon::CommandReply> replies(4);
    {
        std::vector<std::jthread> threads;
        for (auto& reply : replies) {
            threads.emplace_back([&reply, &path] {
                reply = handle_command("db:migrateToEncrypted", args({{"dbPath", path}, {"keyHex", key}}));
            });
        }
    }
    int converted = 0;
    for (const auto& reply : replies) {
        if (reply && *reply == "true") {
            ++converted;
        } else if (reply) {
            EXPECT_EQ(*reply, "false");  // after the conversion ended
        } else {
            EXPECT_NE(reply.error().display().find(db::conversion_running_message), std::string::npos)
                << reply.error().display();
        }
    }
    EXPECT_EQ(converted, 1);
    EXPECT_FALSE(std::filesystem::exists(path + ".pre-encryption-backup"));
    EXPECT_FALSE(std::filesystem::exists(path + ".encrypted"));
    auto c = sqlite::Connection::open(path, *sqlite::parse_key_hex(std::string(key)));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->query_int("SELECT count(*) FROM t"), 50000);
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
