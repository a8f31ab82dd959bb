// Layout and browser state as the desktop reaches it: `backend.invoke`
// domain "db", commands "layout:<method>" and "browser:<method>" on the RPC
// socket; every method once, with a failure's text as the JSON-RPC message.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace dovrel::e2e {
namespace {

using ::testing::StartsWith;

constexpr std::string_view key = "6b7c8d9eafb0c1d2e3f405162738495a6b7c8d9eafb0c1d2e3f405162738495a";

constexpr std::string_view seed_sql = R"(
    INSERT INTO Project (id, name, path) VALUES ('P', 'One', '/p');
    INSERT INTO Workspace (id, project_id, title) VALUES ('W', 'P', 'Main'), ('W2', 'P', 'Second');
    INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('B', 'W', 'task', 'Tasks', CURRENT_TIMESTAMP);
    INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G', 'B', 'Todo', 0);
    INSERT INTO Task (id, group_id, title, position) VALUES ('T', 'G', 'One', 0);
)";

class LayoutBrowserE2e : public DbDaemonTest {
protected:
    LayoutBrowserE2e() : DbDaemonTest(key) {}
    void SetUp() override {
        DbDaemonTest::SetUp();
        if (HasFatalFailure()) return;
        seed(seed_sql);
    }
};

TEST_F(LayoutBrowserE2e, LayoutSurvivesOverTheSocket) {
    EXPECT_TRUE(db("layout:appLayoutGet", R"({"projectId":"P"})").is_null());
    EXPECT_EQ(db("layout:appLayoutUpsert", R"({"projectId":"P","bottomOpen":true,"bottomEverOpened":true,
        "treeJson":"{}","panelSizesJson":"{}"})")
                  .at("bottomOpen"),
              true);
    EXPECT_TRUE(db("layout:appLayoutUpdateExplorerExpanded", R"({"projectId":"P","explorerExpandedJson":"[\"a\"]"})")
                    .is_null());
    EXPECT_EQ(db("layout:appLayoutGet", R"({"projectId":"P"})").at("explorerExpandedJson"), "[\"a\"]");
    EXPECT_EQ(db_failure("layout:appLayoutGet", "{}"), "missing required field: projectId");

    EXPECT_EQ(db("layout:workspaceSidebarStateUpsert", R"({"workspaceId":"W","leftActivePanel":"git",
        "leftSidebarOpen":true,"rightPanelStackJson":"[\"chat\",\"browser\",\"chat\"]","panelScope":"project"})")
                  .at("rightPanelStackJson"),
              R"(["browser","chat"])");
    EXPECT_EQ(db("layout:workspaceSidebarStateGet", R"({"workspaceId":"W"})").at("leftActivePanel"), "git");

    EXPECT_EQ(db("layout:workspaceDialogGeometryUpsert", R"({"workspaceId":"W","dialogKind":"task-view","width":800,
        "height":600,"offsetX":-4,"offsetY":0,"expanded":false})")
                  .at("offsetX"),
              -4);
    EXPECT_EQ(db("layout:workspaceDialogGeometryList", R"({"workspaceId":"W"})").as_array().size(), 1u);
    EXPECT_EQ(db_failure("layout:workspaceDialogGeometryUpsert", R"({"workspaceId":"W","dialogKind":"x","width":0,
        "height":600,"offsetX":0,"offsetY":0,"expanded":false})"),
              "unsupported workspace dialog kind");
    EXPECT_EQ(db("layout:taskDialogGeometryUpsert", R"({"taskId":"T","workspaceId":"W","widthDelta":5,"heightDelta":0,
        "offsetXDelta":0,"offsetYDelta":0,"expanded":true})")
                  .at("widthDelta"),
              5);
    EXPECT_THAT(db_failure("layout:taskDialogGeometryUpsert", R"({"taskId":"T","workspaceId":"W2","widthDelta":5,
        "heightDelta":0,"offsetXDelta":0,"offsetYDelta":0,"expanded":true})"),
                ::testing::HasSubstr("task does not belong to workspace"));
    EXPECT_EQ(db("layout:taskDialogGeometryList", R"({"workspaceId":"W"})").as_array().size(), 1u);

    EXPECT_TRUE(db("layout:navigationHistorySave", R"({"entries":[["/a",0],["/b",1]],"currentIndex":0})").is_null());
    EXPECT_EQ(db("layout:navigationHistoryLoad", "{}").at("currentIndex"), 0);
    EXPECT_TRUE(db("layout:navigationHistoryClear", "{}").is_null());
    EXPECT_TRUE(db("layout:navigationHistoryLoad", "{}").at("entries").as_array().empty());

    EXPECT_TRUE(db("layout:openFileTabsReplace", R"({"projectId":"P","workspaceId":"W","tabs":[["f",0,true]]})")
                    .is_null());
    EXPECT_THAT(db_failure("layout:openFileTabsReplace",
                           R"({"projectId":"P","workspaceId":"W","tabs":[["g",0,true],["g",1,false]]})"),
                StartsWith("__IPC_ERR__"));
    EXPECT_EQ(db("layout:openFileTabsList", R"({"projectId":"P","workspaceId":"W"})").as_array().size(), 1u);
    EXPECT_TRUE(db("layout:openFileTabsList", R"({"projectId":"P"})").as_array().empty());
    EXPECT_TRUE(db("layout:openFileTabsClear", R"({"projectId":"P","workspaceId":"W"})").is_null());
    EXPECT_TRUE(db("layout:openFileTabsList", R"({"projectId":"P","workspaceId":"W"})").as_array().empty());

    EXPECT_TRUE(db("layout:panelTabsReplace", R"({"projectId":"P","tabs":[["p","k","{}",0,true]]})").is_null());
    EXPECT_TRUE(
        db("layout:panelTabsReplace", R"({"projectId":"P","workspaceId":"W","tabs":[["p","k","{}",0,true]]})").is_null());
    EXPECT_EQ(db("layout:panelTabsList", R"({"projectId":"P"})").as_array().size(), 1u);
    EXPECT_TRUE(db("layout:panelTabsClear", R"({"projectId":"P"})").is_null());
    EXPECT_EQ(db("layout:panelTabsList", R"({"projectId":"P","workspaceId":"W"})").as_array().size(), 1u);
    EXPECT_TRUE(db("layout:panelTabsClearProject", R"({"projectId":"P"})").is_null());
    EXPECT_TRUE(db("layout:panelTabsList", R"({"projectId":"P","workspaceId":"W"})").as_array().empty());
}

TEST_F(LayoutBrowserE2e, BrowserStateOverTheSocket) {
    EXPECT_TRUE(db("browser:historyList", R"({"projectId":"P"})").as_array().empty());
    EXPECT_TRUE(db("browser:historyGetLastUrl", R"({"projectId":"P"})").is_null());
    EXPECT_TRUE(db("browser:tabsList", R"({"projectId":"P","workspaceId":"W"})").as_array().empty());
    EXPECT_TRUE(db("browser:responsiveSizesList", R"({"projectId":"P"})").as_array().empty());
    EXPECT_THAT(db_failure("browser:setCustomPorts", R"({"projectId":"P","ports":"80"})"), StartsWith("__IPC_ERR__"));

    auto browser = db("browser:get", R"({"projectId":"P"})");
    EXPECT_EQ(browser.at("throttleProfile"), "No throttling");
    const std::string id(browser.at("id").as_string());
    EXPECT_EQ(db("browser:upsert", R"({"projectId":"P","defaultZoomLevel":125})").at("defaultZoomLevel"), 125);

    EXPECT_EQ(db("browser:setCustomPorts", R"({"projectId":"P","ports":[3000,8080]})").at("id"), json::value(id));
    EXPECT_THAT(db_failure("browser:setCustomPorts", R"({"projectId":"P","ports":[1,1]})"), StartsWith("__IPC_ERR__"));
    EXPECT_EQ(db("browser:addCustomPort", R"({"projectId":"P","port":5000})").at("id"), json::value(id));
    EXPECT_EQ(json::write(db("browser:getCustomPorts", R"({"browserId":")" + id + R"("})")), "[3000,5000,8080]");

    db("browser:historyAdd", R"({"projectId":"P","url":"https://a","title":"A"})");
    auto again = db("browser:historyAdd", R"({"projectId":"P","url":"https://a"})");
    EXPECT_EQ(again.at("visitCount"), 2);
    EXPECT_EQ(again.at("title"), "A");
    EXPECT_EQ(db("browser:historyGetLastUrl", R"({"projectId":"P"})"), "https://a");
    EXPECT_EQ(db("browser:historyList", R"({"projectId":"P"})").as_array().size(), 1u);
    EXPECT_TRUE(db("browser:historyDelete", R"({"id":")" + std::string(again.at("id").as_string()) + R"("})").is_null());
    db("browser:historyAdd", R"({"projectId":"P","url":"https://b"})");
    EXPECT_TRUE(db("browser:historyClear", "{}").is_null());
    EXPECT_TRUE(db("browser:historyList", R"({"projectId":"P"})").as_array().empty());

    EXPECT_TRUE(db("browser:tabsReplace", R"({"projectId":"P","workspaceId":"W",
        "tabs":[{"url":"https://a","title":"A","position":0,"isActive":true,"zoomLevel":0,"devtoolsMode":"",
                 "scrollX":0,"scrollY":10}]})")
                    .is_null());
    EXPECT_EQ(db("browser:tabsList", R"({"projectId":"P","workspaceId":"W"})").at(0).at("scrollY"), 10);
    EXPECT_TRUE(db("browser:tabsClear", R"({"projectId":"P","workspaceId":"W"})").is_null());
    EXPECT_TRUE(db("browser:tabsList", R"({"projectId":"P","workspaceId":"W"})").as_array().empty());

    auto size = db("browser:responsiveSizesCreate", R"({"projectId":"P","name":"Phone","width":390,"height":844})");
    EXPECT_EQ(size.at("position"), 0);
    EXPECT_EQ(db_failure("browser:responsiveSizesCreate", R"({"projectId":"P","name":"Tab","height":1})"),
              "missing required field: width");
    EXPECT_TRUE(db("browser:responsiveSizesDelete", R"({"id":")" + std::string(size.at("id").as_string()) + R"("})")
                    .is_null());
    EXPECT_TRUE(db("browser:responsiveSizesList", R"({"projectId":"P"})").as_array().empty());
}

}  // namespace
}  // namespace dovrel::e2e
