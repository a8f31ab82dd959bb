// The `browser` collection through the db dispatcher, and the deferred tab
// and visit commits, on a real encrypted database.

#include "core/domains/db/browser.hpp"
#include "core/domains/db/browser_persistence.hpp"

#include "tests/support/db_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace dovrel {
namespace {

using ::testing::StartsWith;
namespace ddb = domains::db;

constexpr std::string_view seed_sql = R"(
INSERT INTO Project (id, name, path) VALUES ('p1', 'One', '/p1'), ('p2', 'Two', '/p2');
INSERT INTO Workspace (id, project_id, title, path) VALUES ('w1', 'p1', 'W1', '/w1'), ('w2', 'p1', 'W2', '/w2');
)";

class Browser : public testing::DbCommandFixture {
protected:
    void SetUp() override { seed(seed_sql); }
    json::value ok(std::string_view method, std::string_view args) {
        return DbCommandFixture::ok("browser:" + std::string(method), json::read(args).value());
    }
    std::string fail(std::string_view method, std::string_view args) {
        return DbCommandFixture::fail("browser:" + std::string(method), json::read(args).value());
    }
    std::int64_t browsers() { return count("SELECT count(*) FROM Browser"); }
    static std::string tabs(int n, std::string_view prefix = "u") {
        json::array out;
        for (int i = 0; i < n; ++i) {
            out.push_back(json::array{json::value(std::string(prefix) + std::to_string(i)), "t", i, i == 0, 0, "", 0, 0});
        }
        return json::write(out);
    }
};

TEST_F(Browser, LookupsAndBadArgumentsCreateNoRow) {
    EXPECT_TRUE(ok("historyList", R"({"projectId":"p1"})").as_array().empty());
    EXPECT_TRUE(ok("tabsList", R"({"projectId":"p1","workspaceId":"w1"})").as_array().empty());
    EXPECT_TRUE(ok("responsiveSizesList", R"({"projectId":"p1"})").as_array().empty());
    EXPECT_TRUE(ok("historyGetLastUrl", R"({"projectId":"p1"})").is_null());
    EXPECT_THAT(fail("tabsReplace", R"({"projectId":"p1","workspaceId":"w1","tabs":[{"url":"a"}]})"),
                StartsWith("__IPC_ERR__"));
    EXPECT_THAT(fail("tabsReplace", R"({"projectId":"p1","workspaceId":"w1"})"), StartsWith("__IPC_ERR__"));
    EXPECT_THAT(fail("setCustomPorts", R"({"projectId":"p1","ports":[1,2147483648]})"), StartsWith("__IPC_ERR__"));
    EXPECT_THAT(fail("setCustomPorts", R"({"projectId":"p1","ports":["80"]})"), StartsWith("__IPC_ERR__"));
    EXPECT_EQ(fail("addCustomPort", R"({"projectId":"p1","port":"80"})"), "missing required field: port");
    EXPECT_EQ(fail("responsiveSizesCreate", R"({"projectId":"p1","name":"n","width":1.5,"height":2})"),
              "missing required field: width");
    EXPECT_EQ(fail("historyAdd", R"({"projectId":"p1"})"), "missing required field: url");
    EXPECT_EQ(browsers(), 0);

    auto created = ok("get", R"({"projectId":"p1"})");
    EXPECT_EQ(keys(created), "id,projectId,devicePreset,throttleProfile,defaultZoomLevel,createdAt,updatedAt");
    EXPECT_EQ(created.at("throttleProfile"), "No throttling");
    EXPECT_EQ(created.at("devicePreset"), "");
    EXPECT_EQ(created.at("defaultZoomLevel"), 0);
    EXPECT_EQ(ok("get", R"({"projectId":"p1"})").at("id"), created.at("id"));
    EXPECT_EQ(browsers(), 1);
}

TEST_F(Browser, UpsertChangesOnlyTheGivenSettings) {
    auto made = ok("upsert", R"({"projectId":"p1","devicePreset":"phone"})");
    EXPECT_EQ(made.at("devicePreset"), "phone");
    EXPECT_EQ(made.at("throttleProfile"), "No throttling");
    exec("UPDATE Browser SET updated_at = '2020-01-01 00:00:00'");
    EXPECT_EQ(ok("upsert", R"({"projectId":"p1","devicePreset":7})").at("updatedAt"), "2020-01-01T00:00:00Z");
    auto zoomed = ok("upsert", R"({"projectId":"p1","defaultZoomLevel":125})");
    EXPECT_EQ(zoomed.at("defaultZoomLevel"), 125);
    EXPECT_EQ(zoomed.at("devicePreset"), "phone");
    EXPECT_NE(zoomed.at("updatedAt"), "2020-01-01T00:00:00Z");
    EXPECT_EQ(zoomed.at("id"), made.at("id"));
}

TEST_F(Browser, CustomPortsAreReplacedWholeOrNotAtAll) {
    auto record = ok("setCustomPorts", R"({"projectId":"p1","ports":[8080,3000]})");
    const std::string id(record.at("id").as_string());
    EXPECT_EQ(keys(record), "id,projectId,devicePreset,throttleProfile,defaultZoomLevel,createdAt,updatedAt");
    EXPECT_EQ(json::write(ok("getCustomPorts", R"({"browserId":")" + id + R"("})")), "[3000,8080]");
    EXPECT_THAT(fail("setCustomPorts", R"({"projectId":"p1","ports":[1,1]})"), StartsWith("__IPC_ERR__"));
    EXPECT_EQ(json::write(ok("getCustomPorts", R"({"browserId":")" + id + R"("})")), "[3000,8080]");
    ok("addCustomPort", R"({"projectId":"p1","port":5000})");
    ok("addCustomPort", R"({"projectId":"p1","port":5000})");
    EXPECT_EQ(json::write(ok("getCustomPorts", R"({"browserId":")" + id + R"("})")), "[3000,5000,8080]");
    ok("setCustomPorts", R"({"projectId":"p1","ports":[]})");
    EXPECT_EQ(json::write(ok("getCustomPorts", R"({"browserId":")" + id + R"("})")), "[]");
    EXPECT_EQ(json::write(ok("getCustomPorts", R"({"browserId":"none"})")), "[]");
}

TEST_F(Browser, HistoryCountsVisitsAndKeepsTheMostRecent) {
    auto first = ok("historyAdd", R"({"projectId":"p1","url":"https://a","title":"A","favicon":"fa"})");
    EXPECT_EQ(keys(first), "id,browserId,url,title,favicon,visitCount,lastVisitedAt,createdAt");
    auto second = ok("historyAdd", R"({"projectId":"p1","url":"https://a","title":""})");
    EXPECT_EQ(second.at("visitCount"), 2);
    EXPECT_EQ(second.at("title"), "A");
    EXPECT_EQ(second.at("favicon"), "fa");
    EXPECT_EQ(second.at("id"), first.at("id"));
    EXPECT_EQ(ok("historyGetLastUrl", R"({"projectId":"p1"})"), "https://a");

    // Far more than the bound within one second: every reply is a stored
    // row and the newest visits survive.
    for (int i = 0; i < 260; ++i) {
        auto entry = ok("historyAdd", R"({"projectId":"p1","url":"u)" + std::to_string(i) + R"("})");
        ASSERT_EQ(count("SELECT count(*) FROM BrowserHistory WHERE id = '" + std::string(entry.at("id").as_string()) +
                        "'"),
                  1)
            << i;
    }
    EXPECT_EQ(count("SELECT count(*) FROM BrowserHistory"), 200);
    EXPECT_EQ(count("SELECT count(*) FROM BrowserHistory WHERE url IN ('u259', 'u60')"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM BrowserHistory WHERE url = 'u59'"), 0);
    // Revisiting an old entry when the history is full keeps it.
    exec("UPDATE BrowserHistory SET last_visited_at = '2001-01-01 00:00:00'");
    exec("UPDATE BrowserHistory SET last_visited_at = '2000-01-01 00:00:00' WHERE url = 'u60'");
    EXPECT_EQ(ok("historyAdd", R"({"projectId":"p1","url":"u60"})").at("visitCount"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM BrowserHistory"), 200);

    auto listed = ok("historyList", R"({"projectId":"p1","limit":2})").as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("url"), "u60");
    EXPECT_EQ(ok("historyList", R"({"projectId":"p1","limit":"2"})").as_array().size(), 50u);

    ok("historyAdd", R"({"projectId":"p2","url":"x"})");
    ok("historyDelete", R"({"id":"none"})");
    ok("historyClear", R"({"projectId":"p1"})");
    EXPECT_EQ(count("SELECT count(*) FROM BrowserHistory"), 1);
    ok("historyClear", "{}");
    EXPECT_EQ(count("SELECT count(*) FROM BrowserHistory"), 0);
}

TEST_F(Browser, TabsAreReplacedPerWorkspaceUpToThirty) {
    ok("tabsReplace", R"({"projectId":"p1","workspaceId":"w1","tabs":)" + tabs(31) + "}");
    ok("tabsReplace", R"({"projectId":"p1","workspaceId":"w2","tabs":)" + tabs(2, "v") + "}");
    auto listed = ok("tabsList", R"({"projectId":"p1","workspaceId":"w1"})").as_array();
    ASSERT_EQ(listed.size(), 30u);
    EXPECT_EQ(keys(listed[0]), "id,browserId,workspaceId,url,title,position,isActive,zoomLevel,devtoolsMode,scrollX,"
                               "scrollY,createdAt");
    EXPECT_EQ(listed[29].at("url"), "u29");
    // An unknown workspace fails the insert and leaves the previous set.
    EXPECT_THAT(fail("tabsReplace", R"({"projectId":"p1","workspaceId":"nope","tabs":)" + tabs(1) + "}"),
                StartsWith("__IPC_ERR__"));
    ok("tabsReplace", R"({"projectId":"p1","workspaceId":"w1","tabs":[]})");
    EXPECT_TRUE(ok("tabsList", R"({"projectId":"p1","workspaceId":"w1"})").as_array().empty());
    EXPECT_EQ(ok("tabsList", R"({"projectId":"p1","workspaceId":"w2"})").as_array().size(), 2u);
    ok("tabsClear", R"({"projectId":"p1","workspaceId":"w2"})");
    EXPECT_EQ(count("SELECT count(*) FROM BrowserTab"), 0);
}

TEST_F(Browser, ResponsiveSizesTakeThePositionAfterTheLast) {
    std::vector<std::string> ids;
    for (std::string_view name : {"a", "b", "c"}) {
        auto size = ok("responsiveSizesCreate",
                       R"({"projectId":"p1","name":")" + std::string(name) + R"(","width":390,"height":844})");
        EXPECT_EQ(size.at("position"), static_cast<std::int64_t>(ids.size()));
        ids.emplace_back(size.at("id").as_string());
    }
    EXPECT_THAT(fail("responsiveSizesCreate", R"({"projectId":"p1","name":"a","width":1,"height":1})"),
                StartsWith("__IPC_ERR__"));
    ok("responsiveSizesDelete", R"({"id":")" + ids[1] + R"("})");
    EXPECT_EQ(ok("responsiveSizesCreate", R"({"projectId":"p1","name":"d","width":1,"height":1})").at("position"), 3);
    ok("responsiveSizesDelete", R"({"id":")" + ids[2] + R"("})");
    auto listed = ok("responsiveSizesList", R"({"projectId":"p1"})").as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(keys(listed[0]), "id,browserId,name,width,height,position,createdAt");
}

// ------------------------------------------------------------ deferred commits

class BrowserCommits : public testing::DbCommandFixture {
protected:
    void SetUp() override { seed(seed_sql); }
    ddb::BrowserPersistence::Options options(std::chrono::milliseconds delay) {
        ddb::BrowserPersistence::Options out;
        out.tab_delay = delay;
        out.visit_delay = delay;
        out.pool = [this]() -> std::optional<services::db_lifecycle::DatabasePool> {
            if (on_pool) on_pool();
            if (!available) return std::nullopt;
            return db_.pool();
        };
        return out;
    }
    static ddb::BrowserTabsSnapshot snapshot(std::string_view url) {
        ddb::BrowserTabsSnapshot out;
        ddb::BrowserSessionTab first;
        first.id = "t1";
        first.url = std::string(url);
        first.title = "T";
        first.is_active = true;
        ddb::BrowserSessionTab second;
        second.id = "t2";
        second.position = 1;
        out.tabs = {first, second};
        out.active_tab_id = "t1";
        return out;
    }
    static ddb::BrowserVisit visit(std::string_view url, std::optional<std::string> title = std::nullopt) {
        ddb::BrowserVisit out;
        out.url = std::string(url);
        out.title = std::move(title);
        return out;
    }
    template <class F>
    static bool eventually(F done) {
        for (int i = 0; i < 400; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    std::atomic<bool> available = true;
    std::function<void()> on_pool;
    const ddb::BrowserPersistence::Key key{"p1", "w1"};
};

TEST_F(BrowserCommits, SnapshotsWithinTheDelayGiveOneWrite) {
    ddb::BrowserPersistence persistence(options(std::chrono::milliseconds(500)));
    ASSERT_TRUE(persistence.record_tabs(key, snapshot("https://one")));
    ASSERT_TRUE(persistence.record_tabs(key, snapshot("https://two")));
    ASSERT_TRUE(eventually([&] { return persistence.tab_writes() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(persistence.tab_writes(), 1u);
    EXPECT_EQ(text("SELECT url FROM BrowserTab ORDER BY position LIMIT 1"), "https://two");
    EXPECT_EQ(text("SELECT url FROM BrowserTab WHERE url <> 'https://two'"), "about:blank");

    // Equal to the last committed snapshot: nothing is written.
    ASSERT_TRUE(persistence.record_tabs(key, snapshot("https://two")));
    ASSERT_TRUE(persistence.flush_tabs(key));
    EXPECT_EQ(persistence.tab_writes(), 1u);
}

TEST_F(BrowserCommits, AFailureClearsTheCommittedValueSoTheNextAttemptWrites) {
    ddb::BrowserPersistence persistence(options(std::chrono::milliseconds(20)));
    ASSERT_TRUE(persistence.record_tabs(key, snapshot("https://a")));
    ASSERT_TRUE(persistence.flush_tabs(key));
    EXPECT_EQ(persistence.tab_writes(), 1u);

    available = false;
    ASSERT_TRUE(persistence.record_tabs(key, snapshot("https://b")));
    EXPECT_FALSE(persistence.flush_tabs(key));
    available = true;
    // Back to the snapshot committed before the failure: written again.
    ASSERT_TRUE(persistence.record_tabs(key, snapshot("https://a")));
    ASSERT_TRUE(persistence.flush_tabs(key));
    EXPECT_EQ(persistence.tab_writes(), 2u);

    // Visits: the url committed last is not counted again; after a failure
    // it is.
    ASSERT_TRUE(persistence.record_visit(key, visit("https://v", "V")));
    ASSERT_TRUE(eventually([&] { return persistence.visit_writes() == 1; }));
    ASSERT_TRUE(persistence.record_visit(key, visit("https://v")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count("SELECT visit_count FROM BrowserHistory WHERE url = 'https://v'"), 1);
}

TEST_F(BrowserCommits, MapsAreFreeWhileTheDatabaseWorks) {
    ddb::BrowserPersistence persistence(options(std::chrono::milliseconds(10)));
    // Recording from inside the commit's database step would deadlock if a
    // map mutex were held there.
    std::atomic<int> nested = 0;
    on_pool = [&] {
        if (nested++ == 0) {
            EXPECT_TRUE(persistence.record_tabs({"p1", "w2"}, snapshot("https://w2")));
            EXPECT_TRUE(persistence.record_visit({"p1", "w2"}, visit("https://x")));
        }
    };
    ASSERT_TRUE(persistence.record_tabs(key, snapshot("https://w1")));
    ASSERT_TRUE(persistence.flush_tabs(key));
    ASSERT_TRUE(eventually([&] { return persistence.tab_writes() == 2 && persistence.visit_writes() == 1; }));
    EXPECT_EQ(count("SELECT count(*) FROM BrowserTab"), 4);

    auto limits = options(std::chrono::milliseconds(10));
    limits.max_keys = 1;
    ddb::BrowserPersistence bounded(limits);
    EXPECT_TRUE(bounded.record_tabs({"p1", "w1"}, snapshot("a")));
    EXPECT_FALSE(bounded.record_tabs({"p1", "w2"}, snapshot("a")));
}

}  // namespace
}  // namespace dovrel
