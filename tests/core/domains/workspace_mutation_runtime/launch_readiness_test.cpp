// Saved-folder readiness on real folders, and the fallback candidates of a
// database with archived, trashed and remote workspaces.

#include "core/domains/workspace_mutation_runtime/runtime.hpp"

#include "core/services/palette_runtime.hpp"
#include "tests/support/db_command.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dovrel {
namespace {

namespace fs = std::filesystem;
namespace wmr = domains::workspace_mutation_runtime;

TEST(SavedWorkspaceFolder, ExaminesThePathOnceFollowingLinks) {
    testing::TempDir dir("dovrel-readiness");
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "file") << "x";
    fs::create_directory_symlink(dir / "folder", dir / "link");
    const std::string folder = (dir / "folder").string(), file = (dir / "file").string();
    struct Case {
        std::string name;
        json::object workspace;
        bool ready;
        std::string code;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"directory", {{"id", "w"}, {"path", json::text_value(folder)}}, true, "ready",
              "The workspace folder is available."},
             {"link to a directory", {{"id", "w"}, {"path", json::text_value((dir / "link").string())}}, true, "ready",
              "The workspace folder is available."},
             {"blank path, root path set", {{"id", "w"}, {"path", " "}, {"workspaceRootPath", json::text_value(folder)}},
              true, "ready", "The workspace folder is available."},
             {"ssh, not here", {{"id", "w"}, {"environmentKind", "ssh"}, {"path", "/nowhere"}}, true,
              "external_root_unchecked", "The external workspace root is checked by its remote filesystem provider."},
             {"no path", {{"id", " "}}, false, "workspace_root_missing", "The workspace has no saved folder path."},
             {"regular file", {{"id", "w"}, {"path", json::text_value(file)}}, false, "workspace_root_not_directory",
              "The saved workspace path is not a directory: " + file},
             {"missing", {{"id", "w"}, {"path", json::text_value(folder + "/gone")}}, false, "workspace_root_not_found",
              "The saved workspace folder does not exist: " + folder + "/gone"},
             {"below a file", {{"id", "w"}, {"path", json::text_value(file + "/x")}}, false,
              "workspace_root_unavailable",
              "The saved workspace folder cannot be accessed: " + file + "/x (Not a directory)"},
         }) {
        auto r = wmr::check_saved_workspace_folder(c.workspace);
        EXPECT_EQ(r.ready, c.ready) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
    EXPECT_EQ(json::write(wmr::readiness_to_json(wmr::check_saved_workspace_folder(json::object()))),
              R"({"code":"workspace_root_missing","message":"The workspace has no saved folder path.","path":null,)"
              R"("ready":false,"workspaceId":"unknown-workspace"})");
}

class FallbackCandidates : public testing::DbCommandFixture {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "a");
        fs::create_directories(dir_ / "b");
        const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
        seed("INSERT INTO Project (id, name, path, last_accessed, archived) VALUES ('P', 'App', '/srv/app', "
             "'2026-01-02 00:00:00', 0), ('Q', 'Lib', '/srv/lib', '2026-01-01 00:00:00', 0), ('R', 'Old', '/srv/old', "
             "'2026-01-03 00:00:00', 1);"
             "INSERT INTO Workspace (id, project_id, title, path, last_accessed) VALUES "
             "  ('P1', 'P', 'Gone folder', '/nonexistent/p1', '2026-01-05 00:00:00'),"
             "  ('P2', 'P', 'Ready', '" + a + "', '2026-01-04 00:00:00'),"
             "  ('Q1', 'Q', 'Lib ready', '" + b + "', '2026-01-06 00:00:00'),"
             "  ('R1', 'R', 'Archived', '" + a + "', '2026-01-07 00:00:00');");
    }
    void TearDown() override { services::palette_runtime::wait_for_refresh_idle(); }
    std::vector<std::string> ids(json::object args) {
        auto r = wmr::run_workspace_mutation("findWorkspaceFallbackCandidates", args);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        std::vector<std::string> out;
        if (r) {
            for (const auto& c : r->as_array()) out.emplace_back(c.at("workspaceId").as_string());
        }
        return out;
    }
    testing::TempDir dir_{"dovrel-fallback"};
};

TEST_F(FallbackCandidates, OrdersFiltersAndChecksReadiness) {
    using V = std::vector<std::string>;
    // Projects by recency (the archived one never), the unready folder skipped.
    EXPECT_EQ(ids({}), V{"P2"});
    for (json::value limit : {json::value(0), json::value(-1), json::value(2.5), json::value("3")}) {
        EXPECT_EQ(ids({{"limit", limit}}), V{"P2"}) << json::write(limit);
    }
    EXPECT_EQ(ids({{"limit", 5}}), (V{"P2", "Q1"}));
    EXPECT_EQ(ids({{"limit", 5}, {"requireLaunchReady", false}}), (V{"P1", "P2", "Q1"}));
    EXPECT_EQ(ids({{"limit", 5}, {"requireLaunchReady", "false"}}), (V{"P2", "Q1"}));
    EXPECT_EQ(ids({{"limit", 5}, {"preferredProjectId", " Q "}}), (V{"Q1", "P2"}));
    EXPECT_EQ(ids({{"limit", 5}, {"projectId", "Q"}}), V{"Q1"});
    EXPECT_EQ(ids({{"limit", 5}, {"blockedWorkspaceIds", json::array{" P2 ", 7}}}), V{"Q1"});
    EXPECT_EQ(ids({{"limit", 5}, {"allowedEnvironmentIds", json::array{"local-native"}}}), (V{"P2", "Q1"}));
    EXPECT_EQ(ids({{"limit", 5}, {"allowedEnvironmentIds", json::array{"wsl-1"}}}), V{});
    EXPECT_EQ(ids({{"projectId", "R"}}), V{});

    auto first = wmr::run_workspace_mutation("findWorkspaceFallbackCandidates", json::object());
    ASSERT_TRUE(first);
    EXPECT_EQ(json::write_sorted(first->at(0)), R"({"environmentDisplayName":"Local","projectId":"P",)"
                                         R"("projectName":"App","workspaceId":"P2","workspaceTitle":"Ready"})");
}

TEST(FallbackCandidateBuilder, DropsTrashedBlockedAndRemoteWorkspacesAsAsked) {
    json::array projects{json::object{{"id", "P"}, {"name", "App"}},
                         json::object{{"id", "D"}, {"name", "Deleting"}, {"deletionState", "deleting"}}};
    std::map<std::string, json::array, std::less<>> workspaces{
        {"P", json::array{json::object{{"id", "a"}, {"title", "b-title"}},
                          json::object{{"id", "b"}, {"title", "A-title"}},
                          json::object{{"id", "t"}, {"title", "trashed"}, {"deletedAt", "2026-01-01"}},
                          json::object{{"id", "r"}, {"title", "remote"}, {"environment_id", "wsl-1"},
                                       {"environmentDisplayName", "Ubuntu"}}}},
        {"D", json::array{json::object{{"id", "d"}}}}};
    wmr::FallbackCandidateFilter filter;
    auto all = wmr::build_workspace_fallback_candidates(projects, workspaces, filter);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].workspace_id, "b");  // titles compared lower-cased
    EXPECT_EQ(all[1].workspace_id, "a");
    EXPECT_EQ(all[2].environment_id, "wsl-1");
    EXPECT_EQ(all[2].environment_display_name, "Ubuntu");
    filter.blocked_environment_ids = {"wsl-1"};
    EXPECT_EQ(wmr::build_workspace_fallback_candidates(projects, workspaces, filter).size(), 2u);
}

}  // namespace
}  // namespace dovrel
