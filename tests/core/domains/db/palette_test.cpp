// The `palette` collection through the dispatcher: browse and typed pages
// with their cursors, the section search and its cancellation, command
// matching and the recents.

#include "core/domains/db/palette.hpp"
#include "core/services/fuzzy.hpp"
#include "core/services/palette_runtime.hpp"
#include "core/services/search_index.hpp"
#include "tests/support/db_command.hpp"
#include "tests/support/task_inbox_seed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace dovrel::domains::db {
namespace {

using testing::DbCommandFixture;

// Six terminals of P1 that share one sort value, and one of an archived project.
constexpr std::string_view terminals_sql = R"(
INSERT INTO SearchItem (title, description, resource_type, resource_id, project_id, last_modified_at) VALUES
  ('build shell', '', 'terminal', 'X6', 'P1', '2024-05-01 10:00:00'),
  ('build watch', '', 'terminal', 'X2', 'P1', '2024-05-01 10:00:00'),
  ('build logs', '', 'terminal', 'X4', 'P1', '2024-05-01 10:00:00'),
  ('build test', '', 'terminal', 'X1', 'P1', '2024-05-01 10:00:00'),
  ('build lint', '', 'terminal', 'X5', 'P1', '2024-05-01 10:00:00'),
  ('build docs', '', 'terminal', 'X3', 'P1', '2024-05-01 10:00:00'),
  ('build old', '', 'terminal', 'X9', 'P3', '2024-06-01 10:00:00');
)";

std::vector<std::string> ids(const json::value& page) {
    std::vector<std::string> out;
    for (const auto& item : page.at("items").as_array()) out.emplace_back(item.at("resourceId").as_string());
    return out;
}

class PaletteTest : public DbCommandFixture {
protected:
    void SetUp() override {
        seed(testing::task_inbox_seed_sql);
        seed(terminals_sql);
    }
    json::value page(json::object args) { return ok("palette:pageSection", json::value(std::move(args))); }
    // Advances the snapshot revision the way a write does.
    void change_data() {
        ok("palette:recordSelection", json::object{{"resourceType", "terminal"}, {"resourceId", "none"}});
        services::palette_runtime::wait_for_refresh_idle();
    }
};

TEST_F(PaletteTest, BrowsePagesContinueAfterTiesAndRefuseForeignCursors) {
    auto snapshot = ok("palette:getSnapshot", json::object());
    const auto& sections = snapshot.at("sections").as_array();
    ASSERT_EQ(sections.size(), 6u);
    const auto& terminals = sections[4];
    // An empty cursor asks for the first page.
    EXPECT_EQ(page({{"mode", "browse"}, {"section", "terminals"}, {"cursor", ""}}), terminals);
    EXPECT_EQ(terminals.at("section").as_string(), "terminals");
    EXPECT_EQ(ids(terminals), (std::vector<std::string>{"X1", "X2", "X3", "X4", "X5"}));
    EXPECT_TRUE(terminals.at("hasMore").as_bool());
    const std::string cursor(terminals.at("nextCursor").as_string());

    auto second = page({{"mode", "browse"}, {"section", "terminals"}, {"cursor", cursor}});
    EXPECT_EQ(ids(second), (std::vector<std::string>{"X6"}));
    EXPECT_FALSE(second.at("hasMore").as_bool());
    EXPECT_TRUE(second.at("nextCursor").is_null());
    EXPECT_EQ(keys(second.at("items").at(0)),
              "resourceType,resourceId,projectId,workspaceId,title,titleHighlights,description,descriptionHighlights,"
              "score,matchSource,lastSelectedAt,lastModifiedAt,browseSortKey,extraJson,runningCount,needsInputCount");
    EXPECT_EQ(second.at("items").at(0).at("lastModifiedAt").as_string(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(second.at("items").at(0).at("matchSource").as_string(), "recent");

    struct Case {
        json::object args;
        std::string_view want;
    };
    const Case cases[] = {
        {{{"mode", "browse"}, {"section", "projects"}, {"cursor", cursor}}, cursor_mismatch_message},
        {{{"mode", "search"}, {"section", "terminals"}, {"cursor", cursor}, {"query", "build"}}, cursor_mismatch_message},
        {{{"mode", "browse"}, {"section", "terminals"}, {"cursor", "a+b"}}, cursor_encoding_message},
        {{{"mode", "browse"}, {"section", "terminals"}, {"cursor", "bm90IGpzb24"}}, cursor_payload_message},
    };
    for (const auto& c : cases) EXPECT_EQ(fail("palette:pageSection", c.args), c.want) << json::write(c.args);

    change_data();
    EXPECT_EQ(fail("palette:pageSection", json::object{{"mode", "browse"}, {"section", "terminals"}, {"cursor", cursor}}),
              cursor_stale_message);
}

TEST_F(PaletteTest, SectionsListOnlyLiveVisibleItemsWithWorkspaceCounts) {
    exec("UPDATE Task SET deleted_at = '2024-04-01 00:00:00' WHERE id = 'T3';"
         "UPDATE Task SET agent_status = 'running' WHERE id = 'T1';");
    auto snapshot = ok("palette:getSnapshot", json::object());
    EXPECT_EQ(keys(snapshot), "databaseGeneration,revision,generatedAt,sections");
    std::map<std::string, std::vector<std::string>> listed;
    json::object w1;
    for (const auto& section : snapshot.at("sections").as_array()) {
        listed[std::string(section.at("section").as_string())] = ids(section);
        for (const auto& item : section.at("items").as_array()) {
            if (item.at("resourceId") == "W1") w1 = item.as_object();
        }
    }
    EXPECT_EQ(listed["projects"], (std::vector<std::string>{"P1", "P2"}));
    std::ranges::sort(listed["tasks"]);
    EXPECT_EQ(listed["tasks"], (std::vector<std::string>{"T1", "T2", "T4"}));  // T6's group is being deleted
    EXPECT_EQ(listed["trash"], (std::vector<std::string>{"T3"}));
    ASSERT_FALSE(w1.empty());
    EXPECT_EQ(w1.at("runningCount").to_number<int>(), 1);
    EXPECT_EQ(w1.at("needsInputCount").to_number<int>(), 2);
    EXPECT_EQ(listed["recent"], std::vector<std::string>{});
}

TEST_F(PaletteTest, TypedSearchAnswersFiveSectionsAndPagesThem) {
    auto result = ok("palette:searchSections", json::object{{"query", "  build "}, {"requestId", "r1"}});
    EXPECT_EQ(keys(result), "databaseGeneration,revision,sections");
    std::vector<std::string> names;
    json::value terminals;
    for (const auto& section : result.at("sections").as_array()) {
        names.emplace_back(section.at("section").as_string());
        if (section.at("section") == "terminals") terminals = section;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"workspaces", "projects", "tasks", "terminals", "trash"}));
    EXPECT_EQ(ids(terminals).size(), 5u);
    EXPECT_EQ(terminals.at("items").at(0).at("titleHighlights"), json::value(json::array{json::array{0, 5}}));
    EXPECT_EQ(palette_registry_size(), 0u);  // finished uncancelled: no entry

    const std::string cursor(terminals.at("nextCursor").as_string());
    auto rest = page({{"mode", "search"}, {"section", "terminals"}, {"cursor", cursor}, {"query", "build"}});
    auto all = ids(terminals);
    for (const auto& id : ids(rest)) all.push_back(id);
    std::ranges::sort(all);
    EXPECT_EQ(all, (std::vector<std::string>{"X1", "X2", "X3", "X4", "X5", "X6"}));

    EXPECT_EQ(fail("palette:pageSection",
                   json::object{{"mode", "search"}, {"section", "terminals"}, {"cursor", cursor}, {"query", "buil"}}),
              cursor_mismatch_message);
    // The boundary item went away.
    const std::string last(terminals.at("items").at(4).at("resourceId").as_string());
    exec("DELETE FROM SearchItem WHERE resource_id = '" + last + "'");
    EXPECT_EQ(fail("palette:pageSection",
                   json::object{{"mode", "search"}, {"section", "terminals"}, {"cursor", cursor}, {"query", "build"}}),
              boundary_gone_message);

    EXPECT_EQ(fail("palette:searchSections", json::object{{"query", "   "}, {"requestId", "r2"}}),
              blank_search_sections_message);
    EXPECT_EQ(fail("palette:pageSection",
                   json::object{{"mode", "search"}, {"section", "tasks"}, {"cursor", cursor}, {"query", " "}}),
              blank_typed_search_message);
    EXPECT_EQ(fail("palette:pageSection",
                   json::object{{"mode", "search"}, {"section", "recent"}, {"cursor", cursor}, {"query", "b"}}),
              recent_not_searchable_message);
    EXPECT_NE(fail("palette:pageSection", json::object{{"mode", "browse"}, {"section", "tasks"}}).find("cursor"),
              std::string::npos);
    EXPECT_EQ(palette_registry_size(), 0u);
}

TEST_F(PaletteTest, CancelsBeforeAndDuringASearch) {
    ok("palette:cancelSearchSections", json::object{{"requestId", "  "}});
    EXPECT_EQ(palette_registry_size(), 0u);
    ok("palette:cancelSearchSections", json::object{{"requestId", " early "}});
    EXPECT_EQ(fail("palette:searchSections", json::object{{"query", "build"}, {"requestId", "early"}}),
              services::search_index::cancelled_message);
    EXPECT_TRUE(is_palette_search_cancelled("early"));

    // 10,000 rows, scanned slowly enough that the cancel lands mid-scan.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
         "INSERT INTO SearchItem (title, resource_type, resource_id, project_id, last_modified_at) "
         "SELECT 'bulk ' || i, 'terminal', 'bulk' || i, 'P1', '2024-01-01 00:00:00' FROM n");
    std::promise<void> scanning;
    std::atomic<bool> signalled{false};
    services::search_index::detail::set_scan_hook([&] {
        if (!signalled.exchange(true)) scanning.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    auto search = std::async(std::launch::async, [] {
        return handle_db_command("palette:searchSections", R"({"query":"bulk","requestId":"slow"})");
    });
    scanning.get_future().wait();
    const auto cancelled_at = std::chrono::steady_clock::now();
    ok("palette:cancelSearchSections", json::object{{"requestId", "slow"}});
    auto result = search.get();
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    services::search_index::detail::set_scan_hook(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), services::search_index::cancelled_message);
    EXPECT_LT(took, std::chrono::milliseconds(100));
    EXPECT_TRUE(is_palette_search_cancelled("slow"));
}

TEST_F(PaletteTest, RegistryEvictsCancelledEntriesFirstAndRefusesWhenAllRun) {
    // The registry lives for the process: fill it with running searches
    // around the cancelled entries that are there already, and one more.
    ASSERT_TRUE(cancel_palette_search("old-cancel"));
    std::vector<std::pair<std::string, CancelFlag>> running;
    for (std::size_t i = 0; palette_registry_size() < palette_registry_capacity; ++i) {
        auto flag = register_palette_search("run" + std::to_string(i));
        ASSERT_TRUE(flag && *flag);
        running.emplace_back("run" + std::to_string(i), *flag);
    }
    // New ids take the places of the cancelled entries, then are refused.
    std::size_t admitted = 0;
    for (;; ++admitted) {
        auto flag = register_palette_search("new" + std::to_string(admitted));
        if (!flag) {
            EXPECT_EQ(flag.error(), registry_full_message);
            break;
        }
        running.emplace_back("new" + std::to_string(admitted), *flag);
        ASSERT_LT(admitted, palette_registry_capacity);
    }
    EXPECT_GE(admitted, 1u);
    EXPECT_FALSE(is_palette_search_cancelled("old-cancel"));
    auto refused = cancel_palette_search("another");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), registry_full_message);
    // No running search lost its entry; finishing them empties the registry.
    for (const auto& [id, flag] : running) {
        auto again = register_palette_search(id);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, flag) << id;
        finish_palette_search(id, flag);
    }
    EXPECT_EQ(palette_registry_size(), 0u);
}

TEST_F(PaletteTest, CommandsRankStablyAcrossLabelDescriptionAndAliases) {
    const json::array commands{
        json::object{{"id", "a"}, {"label", "Open file"}},
        json::object{{"id", "b"}, {"label", "Open file"}, {"description", "same"}},
        json::object{{"id", "c"}, {"label", "Zzz"}, {"aliases", json::array{"open-file"}}},
        json::object{{"id", "d"}, {"label", "Close"}, {"description", "stop the open thing"}},
        json::array{"e", "Nothing", "", json::array()},
    };
    EXPECT_EQ(ok("palette:searchCommands", json::object{{"query", "  "}, {"commands", commands}}),
              json::value(json::array()));
    auto matches = ok("palette:searchCommands", json::object{{"query", "open"}, {"commands", commands}});
    ASSERT_EQ(matches.as_array().size(), 4u);
    EXPECT_EQ(keys(matches.at(0)), "id,score,matchSource,labelHighlights,descriptionHighlights");
    EXPECT_EQ(matches.at(0).at("id"), "a");
    EXPECT_EQ(matches.at(1).at("id"), "b");
    EXPECT_EQ(matches.at(0).at("labelHighlights"), json::value(json::array{json::array{0, 4}}));
    const auto& alias = matches.at(2);
    EXPECT_EQ(alias.at("id"), "c");
    EXPECT_EQ(alias.at("matchSource"), "alias");
    EXPECT_TRUE(alias.at("labelHighlights").as_array().empty() && alias.at("descriptionHighlights").as_array().empty());
    EXPECT_EQ(matches.at(3).at("matchSource"), "description");
    EXPECT_EQ(matches.at(3).at("descriptionHighlights"), json::value(json::array{json::array{9, 13}}));
    // Compatibility forms meet: a ligature in the query, a composed accent in the field.
    auto nfkd = ok("palette:searchCommands",
                   json::object{{"query", "\xEF\xAC\x81le"}, {"commands", json::array{json::object{{"id", "f"}, {"label", "Profile"}}}}});
    EXPECT_EQ(nfkd.as_array().size(), 1u);
    EXPECT_EQ(services::fuzzy::normalize("caf\xC3\xA9"), "cafe\xCC\x81");
    EXPECT_FALSE(fail("palette:searchCommands", json::object{{"query", "x"}, {"commands", json::array{json::object{{"label", "no id"}}}}}).empty());
}

TEST_F(PaletteTest, RecordSelectionKeepsOneRecentAndAlwaysRefreshes) {
    const auto before = services::palette_runtime::refresh_counters().requested;
    EXPECT_TRUE(ok("palette:recordSelection", json::object{{"resourceType", "task"}, {"resourceId", "nope"}}).is_null());
    EXPECT_EQ(count("SELECT count(*) FROM CommandPaletteRecent"), 0);
    EXPECT_EQ(services::palette_runtime::refresh_counters().requested, before + 1);

    ok("palette:recordSelection", json::object{{"resourceType", "project"}, {"resourceId", "P2"}});
    exec("UPDATE CommandPaletteRecent SET created_at = '2020-01-01 00:00:00', timestamp = 5");
    ok("palette:recordSelection", json::object{{"resourceType", "project"}, {"resourceId", "P2"}, {"environmentId", "e"}});
    EXPECT_EQ(count("SELECT count(*) FROM CommandPaletteRecent"), 1);
    EXPECT_EQ(text("SELECT created_at || '|' || category || '|' || label FROM CommandPaletteRecent"),
              "2020-01-01 00:00:00|project|Beta");
    EXPECT_GT(count("SELECT timestamp FROM CommandPaletteRecent"), 5);
    services::palette_runtime::wait_for_refresh_idle();
    EXPECT_EQ(ids(page({{"mode", "browse"}, {"section", "recent"}, {"cursor", ""}})), std::vector<std::string>{"P2"});
    auto snapshot = ok("palette:getSnapshot", json::object());
    EXPECT_EQ(ids(snapshot.at("sections").at(0)), std::vector<std::string>{"P2"});
}

}  // namespace
}  // namespace dovrel::domains::db
