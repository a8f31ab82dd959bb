// The `layout` collection through the db dispatcher on a real encrypted
// database: app layout and sidebar state, dialog geometry, navigation
// history, file and panel tabs.

#include "core/domains/db/layout.hpp"

#include "tests/support/db_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dovrel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view seed_sql = R"(
INSERT INTO Project (id, name, path) VALUES ('p1', 'One', '/p1'), ('p2', 'Two', '/p2');
INSERT INTO Workspace (id, project_id, title, path) VALUES ('w1', 'p1', 'W1', '/w1'), ('w2', 'p1', 'W2', '/w2');
INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('b1', 'w1', 'task', 'B1', '2026-01-01 00:00:00'),
  ('b2', 'w2', 'task', 'B2', '2026-01-01 00:00:00');
INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('g1', 'b1', 'G1', 0), ('g2', 'b2', 'G2', 0);
INSERT INTO Task (id, group_id, title, position) VALUES ('t1', 'g1', 'T1', 0), ('t2', 'g2', 'T2', 0);
)";

class Layout : public testing::DbCommandFixture {
protected:
    void SetUp() override { seed(seed_sql); }
    json::value ok(std::string_view method, std::string_view args) {
        return DbCommandFixture::ok("layout:" + std::string(method), json::read(args).value());
    }
    std::string fail(std::string_view method, std::string_view args) {
        return DbCommandFixture::fail("layout:" + std::string(method), json::read(args).value());
    }
};

TEST_F(Layout, AppLayoutKeepsExplorerTextApartFromUpserts) {
    EXPECT_TRUE(ok("appLayoutGet", R"({"projectId":"p1"})").is_null());
    EXPECT_TRUE(ok("appLayoutUpdateExplorerExpanded", R"({"projectId":"p1","explorerExpandedJson":"[\"src\"]"})")
                    .is_null());
    auto created = ok("appLayoutGet", R"({"projectId":"p1"})");
    EXPECT_EQ(keys(created), "projectId,bottomOpen,bottomEverOpened,treeJson,panelSizesJson,explorerExpandedJson,"
                             "createdAt,updatedAt");
    EXPECT_EQ(created.at("bottomOpen"), false);
    EXPECT_EQ(created.at("treeJson"), "{}");
    EXPECT_EQ(created.at("panelSizesJson"), "{}");
    EXPECT_THAT(std::string(created.at("createdAt").as_string()), ::testing::MatchesRegex(".*T.*Z"));

    auto upserted = ok("appLayoutUpsert", R"({"projectId":"p1","bottomOpen":true,"bottomEverOpened":true,
        "treeJson":"{\"a\":1}","panelSizesJson":"{\"s\":2}"})");
    EXPECT_EQ(upserted.at("bottomOpen"), true);
    EXPECT_EQ(upserted.at("treeJson"), "{\"a\":1}");
    EXPECT_EQ(upserted.at("explorerExpandedJson"), "[\"src\"]");
    EXPECT_EQ(upserted.at("createdAt"), created.at("createdAt"));

    // A new project's upsert stores "[]" for the explorer.
    auto fresh = ok("appLayoutUpsert", R"({"projectId":"p2","bottomOpen":false,"bottomEverOpened":false,
        "treeJson":"{}","panelSizesJson":"{}"})");
    EXPECT_EQ(fresh.at("explorerExpandedJson"), "[]");

    EXPECT_EQ(fail("appLayoutUpsert", R"({"projectId":"p1","bottomOpen":"true","bottomEverOpened":true,
        "treeJson":"{}","panelSizesJson":"{}"})"),
              "missing required field: bottomOpen");
    EXPECT_THAT(fail("appLayoutUpsert", R"({"projectId":"nope","bottomOpen":true,"bottomEverOpened":true,
        "treeJson":"{}","panelSizesJson":"{}"})"),
                StartsWith("__IPC_ERR__"));
    EXPECT_EQ(count("SELECT count(*) FROM AppLayout"), 2);
}

TEST_F(Layout, SidebarStateIsNormalisedBeforeItIsStored) {
    struct Case {
        std::string_view name, left, expanded, stack, fullscreen, scope;
        std::string_view want_left, want_stack, want_scope;
        bool want_expanded, want_fullscreen;
    };
    const Case cases[] = {
        {"known ids kept", "git", R"("mcp")", R"([\"chat\",\"browser\"])", R"("skills")", "project", "git",
         R"(["chat","browser"])", "project", true, true},
        {"unknown left and capital scope", "Explorer", R"("chat")", R"([\"chat\",\"browser\",\"chat\",\"x\"])", "7",
         "Project", "explorer", R"(["browser","chat"])", "workspace", false, false},
        {"right id as left panel", "browser", "null", R"({\"a\":1})", R"("cicd")", "workspace", "explorer", "[]",
         "workspace", false, true},
        {"array with a number", "mcp", R"("mcp")", R"([\"chat\",1])", "null", "other", "mcp", "[]", "workspace", true,
         false},
        {"not JSON", "mcp", R"("mcp")", "nope", "null", "project", "mcp", "[]", "project", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string args = R"({"workspaceId":"w1","leftActivePanel":")" + std::string(c.left) +
                           R"(","leftSidebarOpen":false,"expandedLeftPanelId":)" + std::string(c.expanded) +
                           R"(,"rightPanelStackJson":")" + std::string(c.stack) +
                           R"(","fullscreenPanelId":)" + std::string(c.fullscreen) + R"(,"panelScope":")" +
                           std::string(c.scope) + R"("})";
        auto stored = ok("workspaceSidebarStateUpsert", args);
        EXPECT_EQ(stored.at("leftActivePanel"), json::text_value(c.want_left));
        EXPECT_EQ(stored.at("rightPanelStackJson"), json::text_value(c.want_stack));
        EXPECT_EQ(stored.at("panelScope"), json::text_value(c.want_scope));
        EXPECT_EQ(!stored.at("expandedLeftPanelId").is_null(), c.want_expanded);
        EXPECT_EQ(!stored.at("fullscreenPanelId").is_null(), c.want_fullscreen);
        EXPECT_EQ(stored.at("leftSidebarOpen"), false);
        EXPECT_EQ(ok("workspaceSidebarStateGet", R"({"workspaceId":"w1"})"), stored);
    }
    EXPECT_EQ(count("SELECT count(*) FROM WorkspaceViewState"), 1);
    EXPECT_TRUE(ok("workspaceSidebarStateGet", R"({"workspaceId":"w2"})").is_null());
    EXPECT_EQ(fail("workspaceSidebarStateUpsert", R"({"workspaceId":"w1","leftActivePanel":"git",
        "rightPanelStackJson":"[]","panelScope":"project"})"),
              "missing required field: leftSidebarOpen");
    EXPECT_EQ(domains::db::normalize_right_panel_stack("[\"chat\",\"browser\",\"chat\"]"), R"(["browser","chat"])");
}

TEST_F(Layout, DialogGeometryChecksItsArgumentsInOrder) {
    auto geometry = [](std::string_view kind, std::string_view width, std::string_view height) {
        return R"({"workspaceId":"w1","dialogKind":")" + std::string(kind) + R"(","width":)" + std::string(width) +
               R"(,"height":)" + std::string(height) + R"(,"offsetX":-5,"offsetY":-6,"expanded":true})";
    };
    EXPECT_EQ(fail("workspaceDialogGeometryUpsert", geometry("Task-View", "0", "10")),
              "unsupported workspace dialog kind");
    EXPECT_EQ(fail("workspaceDialogGeometryUpsert", geometry("task-view", "0", "10")),
              "workspace dialog dimensions must be positive");
    EXPECT_EQ(fail("workspaceDialogGeometryUpsert", geometry("task-view", "10", "-1")),
              "workspace dialog dimensions must be positive");
    EXPECT_EQ(fail("workspaceDialogGeometryUpsert", geometry("task-view", "100.0", "10")),
              "missing required field: width");
    auto first = ok("workspaceDialogGeometryUpsert", geometry("task-view", "800", "600"));
    EXPECT_EQ(keys(first), "workspaceId,dialogKind,width,height,offsetX,offsetY,expanded,createdAt,updatedAt");
    EXPECT_EQ(first.at("offsetX"), -5);
    exec("UPDATE WorkspaceDialogGeometry SET created_at = '2020-01-01 00:00:00'");
    auto second = ok("workspaceDialogGeometryUpsert", geometry("task-view", "900", "700"));
    EXPECT_EQ(second.at("width"), 900);
    EXPECT_EQ(second.at("createdAt"), "2020-01-01T00:00:00Z");
    ok("workspaceDialogGeometryUpsert", geometry("draft-task", "1", "1"));
    auto listed = ok("workspaceDialogGeometryList", R"({"workspaceId":"w1"})").as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("dialogKind"), "draft-task");
    EXPECT_TRUE(ok("workspaceDialogGeometryList", R"({"workspaceId":"none"})").as_array().empty());
    EXPECT_THAT(fail("workspaceDialogGeometryUpsert",
                     R"({"workspaceId":"none","dialogKind":"task-view","width":1,"height":1,"offsetX":0,"offsetY":0,
                         "expanded":false})"),
                StartsWith("__IPC_ERR__"));

    auto task = [](std::string_view task_id, std::string_view workspace, std::string_view width) {
        return R"({"taskId":")" + std::string(task_id) + R"(","workspaceId":")" + std::string(workspace) +
               R"(","widthDelta":)" + std::string(width) +
               R"(,"heightDelta":-3,"offsetXDelta":0,"offsetYDelta":0,"expanded":false})";
    };
    EXPECT_EQ(fail("taskDialogGeometryUpsert", task("t1", "w1", "2147483648")), "field out of i32 range: widthDelta");
    EXPECT_EQ(fail("taskDialogGeometryUpsert", task("  ", "w1", "1")), "task and workspace ids must not be blank");
    const std::string not_found = fail("taskDialogGeometryUpsert", task("zz", "w1", "1"));
    EXPECT_THAT(not_found, StartsWith("__IPC_ERR__"));
    EXPECT_THAT(not_found, HasSubstr("task was not found"));
    EXPECT_THAT(fail("taskDialogGeometryUpsert", task("t2", "w1", "1")), HasSubstr("task does not belong to workspace"));
    auto stored = ok("taskDialogGeometryUpsert", task("t1", "w1", "-2147483648"));
    EXPECT_EQ(keys(stored), "taskId,workspaceId,widthDelta,heightDelta,offsetXDelta,offsetYDelta,expanded,createdAt,"
                            "updatedAt");
    EXPECT_EQ(stored.at("widthDelta"), -2147483648LL);
    EXPECT_EQ(ok("taskDialogGeometryList", R"({"workspaceId":"w1"})").as_array().size(), 1u);
    EXPECT_THAT(fail("taskDialogGeometryList", R"({"workspaceId":"  "})"), HasSubstr("workspace id must not be blank"));
    exec("DELETE FROM Task WHERE id = 't1'");
    EXPECT_EQ(count("SELECT count(*) FROM TaskDialogGeometry"), 0);
}

TEST_F(Layout, NavigationHistoryKeepsTheLast200AndItsCurrentEntry) {
    auto save = [&](int count, int current) {
        json::array entries;
        for (int i = 0; i < count; ++i) {
            entries.push_back(json::object{{"path", "/p" + std::to_string(i)}, {"position", i}});
        }
        return DbCommandFixture::ok("layout:navigationHistorySave",
                                    json::object{{"entries", std::move(entries)}, {"currentIndex", current}});
    };
    struct Case {
        int current;
        std::string_view want_path;
        std::int64_t want_index;
    };
    for (const Case& c : {Case{249, "/p249", 199}, Case{10, "/p50", 0}, Case{240, "/p240", 190}, Case{-1, "", 199},
                          Case{250, "", 199}}) {
        SCOPED_TRACE(c.current);
        save(250, c.current);
        auto loaded = ok("navigationHistoryLoad", "{}");
        const auto& entries = loaded.at("entries").as_array();
        ASSERT_EQ(entries.size(), 200u);
        EXPECT_EQ(entries[0].at("path"), "/p50");
        EXPECT_EQ(loaded.at("currentIndex"), c.want_index);
        EXPECT_EQ(count("SELECT count(*) FROM NavigationHistory WHERE is_current"), c.want_path.empty() ? 0 : 1);
        if (!c.want_path.empty()) {
            EXPECT_EQ(text("SELECT path FROM NavigationHistory WHERE is_current"), c.want_path);
        }
    }
    // Positions decide the order, not the array.
    DbCommandFixture::ok("layout:navigationHistorySave",
                         json::read(R"({"entries":[["/b",2],{"path":"/a","position":1,"x":0}],"currentIndex":0})")
                             .value());
    auto loaded = ok("navigationHistoryLoad", "{}");
    EXPECT_EQ(json::write(loaded),
              R"({"entries":[{"path":"/a","position":1,"isCurrent":false},{"path":"/b","position":2,"isCurrent":true}],"currentIndex":1})");
    // A bad list changes nothing.
    EXPECT_THAT(fail("navigationHistorySave", R"({"entries":{"path":"/x"},"currentIndex":0})"),
                StartsWith("__IPC_ERR__"));
    EXPECT_THAT(fail("navigationHistorySave", R"({"entries":[{"path":"/x"}],"currentIndex":0})"),
                HasSubstr("position"));
    EXPECT_EQ(fail("navigationHistorySave", R"({"entries":[],"currentIndex":"0"})"),
              "missing required field: currentIndex");
    EXPECT_EQ(count("SELECT count(*) FROM NavigationHistory"), 2);
    ok("navigationHistorySave", R"({"entries":[],"currentIndex":0})");
    EXPECT_EQ(json::write(ok("navigationHistoryLoad", "{}")), R"({"entries":[],"currentIndex":0})");
}

TEST_F(Layout, FileTabScopesNeverTouchEachOther) {
    ok("openFileTabsReplace", R"({"projectId":"p1","tabs":[{"filePath":"a","position":0,"isActive":true}]})");
    ok("openFileTabsReplace", R"({"projectId":"p1","workspaceId":"w1","tabs":[["b",1,false],["c",0,true]]})");
    auto project = ok("openFileTabsList", R"({"projectId":"p1"})").as_array();
    ASSERT_EQ(project.size(), 1u);
    EXPECT_EQ(keys(project[0]), "id,projectId,workspaceId,filePath,position,isActive");
    EXPECT_TRUE(project[0].at("workspaceId").is_null());
    auto workspace = ok("openFileTabsList", R"({"projectId":"p1","workspaceId":"w1"})").as_array();
    ASSERT_EQ(workspace.size(), 2u);
    EXPECT_EQ(workspace[0].at("filePath"), "c");
    EXPECT_EQ(workspace[0].at("workspaceId"), "w1");

    // A duplicate path or an unknown workspace rolls the whole replace back.
    EXPECT_THAT(fail("openFileTabsReplace", R"({"projectId":"p1","workspaceId":"w1","tabs":[["d",0,false],["d",1,false]]})"),
                StartsWith("__IPC_ERR__"));
    EXPECT_THAT(fail("openFileTabsReplace", R"({"projectId":"p1","workspaceId":"nope","tabs":[["d",0,false]]})"),
                StartsWith("__IPC_ERR__"));
    EXPECT_THAT(fail("openFileTabsReplace", R"({"projectId":"p1","workspaceId":"w1","tabs":[{"filePath":"d"}]})"),
                StartsWith("__IPC_ERR__"));
    EXPECT_EQ(ok("openFileTabsList", R"({"projectId":"p1","workspaceId":"w1"})").as_array().size(), 2u);

    ok("openFileTabsClear", R"({"projectId":"p1"})");
    EXPECT_TRUE(ok("openFileTabsList", R"({"projectId":"p1"})").as_array().empty());
    EXPECT_EQ(ok("openFileTabsList", R"({"projectId":"p1","workspaceId":"w1"})").as_array().size(), 2u);
    ok("openFileTabsReplace", R"({"projectId":"p1","workspaceId":"w1","tabs":[]})");
    EXPECT_EQ(count("SELECT count(*) FROM OpenFileTab"), 0);
}

TEST_F(Layout, PanelTabsAllowTwinKeysOnlyAtProjectLevel) {
    const std::string twins = R"([["files","k","{}",0,true],["files","k","{\"n\":2}",1,false]])";
    ok("panelTabsReplace", R"({"projectId":"p1","tabs":)" + twins + "}");
    auto project = ok("panelTabsList", R"({"projectId":"p1"})").as_array();
    ASSERT_EQ(project.size(), 2u);
    EXPECT_EQ(keys(project[0]), "id,projectId,workspaceId,panelId,tabKey,tabJson,position,isActive,createdAt,updatedAt");
    EXPECT_EQ(project[0].at("updatedAt"), project[0].at("createdAt"));

    ok("panelTabsReplace", R"({"projectId":"p1","workspaceId":"w1","tabs":[["git","x","{}",3,false]]})");
    EXPECT_THAT(fail("panelTabsReplace", R"({"projectId":"p1","workspaceId":"w1","tabs":)" + twins + "}"),
                StartsWith("__IPC_ERR__"));
    EXPECT_EQ(ok("panelTabsList", R"({"projectId":"p1","workspaceId":"w1"})").as_array().size(), 1u);

    ok("panelTabsClear", R"({"projectId":"p1"})");
    EXPECT_EQ(count("SELECT count(*) FROM PanelTab"), 1);
    ok("panelTabsReplace", R"({"projectId":"p1","tabs":)" + twins + "}");
    ok("panelTabsClearProject", R"({"projectId":"p1"})");
    EXPECT_EQ(count("SELECT count(*) FROM PanelTab"), 0);

    // Listings stop at 500 rows.
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
         "INSERT INTO PanelTab (id, project_id, panel_id, tab_key, tab_json, position) "
         "SELECT 'id' || i, 'p1', 'files', 'k' || i, '{}', i FROM n");
    EXPECT_EQ(ok("panelTabsList", R"({"projectId":"p1"})").as_array().size(), 500u);
    EXPECT_EQ(fail("panelTabsList", R"({"workspaceId":"w1"})"), "missing required field: projectId");
    EXPECT_EQ(fail("panelTabsNope", "{}"), "unclassified db command: layout:panelTabsNope");
}

}  // namespace
}  // namespace dovrel
