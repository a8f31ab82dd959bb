// Exploration sections through the `db` dispatcher: turn replacement in one
// transaction, the grouped listing, the freshness and draft methods of this
// build, and the HTML export.

#include "core/domains/db/exploration_sections.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/conversation_seed.hpp"
#include "tests/support/db_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;
using json::object;

object section(std::string_view id, int turn, int index, std::string_view turn_id = "t0",
               std::string_view thread = "X1") {
    return object{{"id", id},
                  {"thread_id", thread},
                  {"turn_id", turn_id},
                  {"turn_index", turn},
                  {"section_index", index},
                  {"kind", "text"},
                  {"content_md", "body of " + std::string(id)},
                  {"citations_json", "[]"},
                  {"fingerprint_json", "{}"},
                  {"stale_status", "unknown"},
                  {"is_streaming", false}};
}

class ExplorationSections : public dovrel::testing::DbCommandFixture {
protected:
    void SetUp() override { seed(testing::conversation_seed_sql); }

    object replace(json::array sections, int turn, std::string_view turn_id, json::value streaming = false) {
        return object{{"sections", std::move(sections)}, {"turnIndex", turn}, {"threadId", "X1"},
                      {"turnId", turn_id}, {"isStreaming", std::move(streaming)}};
    }
    std::string ids(const json::value& list) {
        std::string out;
        for (const auto& s : list.as_array()) out += std::string(s.at("id").as_string()) + " ";
        return out;
    }
};

TEST_F(ExplorationSections, ReplaceTurnStoresNormalisedRowsAndRepliesTheThread) {
    auto odd = section("s1", 0, 1);
    odd["created_by"] = "bot";
    odd["validation_status"] = "invalid";
    odd["schema_version"] = 0;
    odd["is_streaming"] = false;
    auto user = section("s0", 0, 0);
    user["created_by"] = "user";
    user["validation_status"] = "repaired";
    auto reply = ok("exploration:sections:replaceTurn", replace(json::array{odd, user}, 0, "t0", true));
    ASSERT_EQ(reply.as_array().size(), 2u);
    EXPECT_EQ(keys(reply.at(0)),
              "id,thread_id,turn_id,run_id,turn_index,section_index,kind,title,description,content_md,structured_json,"
              "schema_version,artifact_skill,artifact_skill_version,artifact_skill_sha256,artifact_skill_activation_id,"
              "artifact_revision,validation_metadata_json,supersedes_artifact_id,validation_status,created_by,"
              "citations_json,fingerprint_json,stale_status,stale_reason,stale_checked_at,is_streaming,created_at,"
              "updated_at");
    EXPECT_EQ(ids(reply), "s0 s1 ");
    EXPECT_EQ(reply.at(0).at("created_by"), "user");
    EXPECT_EQ(reply.at(0).at("validation_status"), "repaired");
    EXPECT_EQ(reply.at(1).at("created_by"), "agent");
    EXPECT_EQ(reply.at(1).at("validation_status"), "valid");
    EXPECT_EQ(reply.at(1).at("schema_version"), 1);
    EXPECT_EQ(reply.at(1).at("validation_metadata_json"), "{}");
    EXPECT_EQ(reply.at(1).at("is_streaming"), true);
    EXPECT_NE(text("SELECT updated_at FROM ExplorationThread WHERE id = 'X1'"), "2024-01-01 00:00:00");

    // A second turn, then the first replaced by one section without
    // streaming ("true" as text is not true).
    ok("exploration:sections:replaceTurn", replace(json::array{section("s2", 1, 0, "t1")}, 1, "t1"));
    reply = ok("exploration:sections:replaceTurn", replace(json::array{section("s3", 0, 0)}, 0, "t0", "true"));
    EXPECT_EQ(ids(reply), "s3 s2 ");
    EXPECT_EQ(reply.at(0).at("is_streaming"), false);
    EXPECT_EQ(ok("exploration:sections:list", object{{"threadId", "X1"}}), reply);
    EXPECT_EQ(ids(ok("exploration:sections:replaceTurn", replace(json::array(), 0, "t0"))), "s2 ");
}

TEST_F(ExplorationSections, AFailedReplacementChangesNothing) {
    ok("exploration:sections:replaceTurn", replace(json::array{section("s0", 0, 0)}, 0, "t0"));
    const auto before = ok("exploration:sections:list", object{{"threadId", "X1"}});
    struct Case {
        std::string_view name;
        object args;
        std::string want;  // the message after the frame, or the whole unframed text
    };
    auto r = [&](json::array s, int turn = 0, std::string_view turn_id = "t0") { return replace(std::move(s), turn, turn_id); };
    object no_turn_index = r(json::array());
    no_turn_index.erase("turnIndex");
    object text_turn_index = r(json::array());
    text_turn_index["turnIndex"] = "0";
    for_each_case<Case>(
        {
            {"other thread", r(json::array{section("n0", 0, 0), section("n1", 0, 1, "t0", "X2")}),
             "section n1 has mismatched thread_id X2"},
            {"other turn id", r(json::array{section("n0", 0, 0, "tx")}), "section n0 has mismatched turn_id tx"},
            {"other turn index", r(json::array{section("n0", 3, 0)}), "section n0 has mismatched turn_index 3"},
            {"turn index held by another turn", r(json::array{section("n0", 0, 0, "t9")}, 0, "t9"), "UNIQUE"},
            {"record without content", r(json::array{object{{"id", "x"}}}), "missing field"},
            {"no turn index", no_turn_index, "missing required field: turnIndex"},
            {"turn index as text", text_turn_index, "missing required field: turnIndex"},
        },
        [&](const Case& c) {
            const auto error = fail("exploration:sections:replaceTurn", c.args);
            EXPECT_NE(error.find(c.want), std::string::npos) << error;
            EXPECT_EQ(ok("exploration:sections:list", object{{"threadId", "X1"}}), before);
        });
}

TEST_F(ExplorationSections, ReadersSeeATurnWhole) {
    auto turn = [](std::string_view prefix) {
        json::array out;
        for (int i = 0; i < 5; ++i) out.push_back(section(std::string(prefix) + std::to_string(i), 0, i));
        return out;
    };
    ok("exploration:sections:replaceTurn", replace(turn("a"), 0, "t0"));
    std::atomic<bool> done = false;
    std::atomic<int> mixed = 0;
    std::jthread reader([&] {
        while (!done) {
            auto list = handle_db_command("exploration:sections:list", R"({"threadId":"X1"})");
            if (!list) continue;
            std::set<char> prefixes;
            for (const auto& s : list->as_array()) prefixes.insert(s.at("id").as_string()[0]);
            if (list->as_array().size() != 5 || prefixes.size() != 1) ++mixed;
        }
    });
    for (int round = 0; round < 20; ++round) ok("exploration:sections:replaceTurn", replace(turn(round % 2 ? "a" : "b"), 0, "t0"));
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST_F(ExplorationSections, GroupedByTurnWritesSortedKeys) {
    EXPECT_EQ(ok("exploration:sections:groupedByTurn", object{{"threadId", "X1"}}), json::array());
    ok("exploration:sections:replaceTurn", replace(json::array{section("b", 2, 1, "t2"), section("a", 2, 0, "t2")}, 2, "t2"));
    ok("exploration:sections:replaceTurn", replace(json::array{section("z", 0, 0)}, 0, "t0"));
    auto groups = ok("exploration:sections:groupedByTurn", object{{"threadId", "X1"}});
    ASSERT_EQ(groups.as_array().size(), 2u);
    EXPECT_EQ(keys(groups.at(0)), "sections,turnId,turnIndex");
    EXPECT_EQ(groups.at(0).at("turnIndex"), 0);
    EXPECT_EQ(groups.at(1).at("turnId"), "t2");
    EXPECT_EQ(ids(groups.at(1).at("sections")), "a b ");
    EXPECT_TRUE(keys(groups.at(1).at("sections").at(0)).starts_with("artifact_revision,artifact_skill,"));
    EXPECT_TRUE(keys(groups.at(1).at("sections").at(0)).ends_with(",updated_at,validation_metadata_json,validation_status"));
}

TEST_F(ExplorationSections, FreshnessAndDraftsAnswerWithoutTheirServices) {
    ok("exploration:sections:replaceTurn", replace(json::array{section("s0", 0, 0)}, 0, "t0"));
    struct Case {
        std::string_view name;
        object args;
        std::string want;
    };
    object base{{"threadId", "X1"}, {"projectPath", "/p1"}};
    auto with = [&](object extra) {
        object out = base;
        for (auto& m : extra) out[m.key()] = m.value();
        return out;
    };
    for_each_case<Case>(
        {
            {"no anchor mode", base, "missing required field: anchorMode"},
            {"no project path", object{{"threadId", "X1"}, {"anchorMode", "live"}}, "missing required field: projectPath"},
            {"ref without anchor", with({{"anchorMode", "ref"}, {"anchorRef", "  "}}), std::string(anchor_ref_required)},
            {"option-like ref", with({{"anchorMode", "ref"}, {"anchorRef", "--output=/tmp/x"}}),
             std::string(anchor_ref_option_like)},
            {"unknown mode", with({{"anchorMode", "remote"}}), "unsupported anchor mode: remote"},
            {"live", with({{"anchorMode", "live"}}), std::string(freshness_not_available)},
            {"ref", with({{"anchorMode", "ref"}, {"anchorRef", "main"}}), std::string(freshness_not_available)},
        },
        [&](const Case& c) { EXPECT_EQ(fail("exploration:sections:refreshFreshness", c.args), c.want); });
    EXPECT_EQ(text("SELECT stale_status FROM ExplorationThreadSection"), "unknown");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ExplorationThreadSection WHERE stale_checked_at IS NOT NULL"), 0);

    EXPECT_EQ(fail("exploration:listActiveDrafts", object{{"threadId", "X1"}}), exploration_server_not_running);
    EXPECT_EQ(fail("exploration:listActiveDrafts", object{}), "missing required field: threadId");
}

TEST_F(ExplorationSections, ExportEscapesEveryTextAndCountsSections) {
    auto empty = ok("exploration:exportHtml", object{{"threadId", "X1"}, {"title", "A <b> & 'c'"}});
    ASSERT_TRUE(empty.is_string());
    const std::string page0(empty.as_string());
    EXPECT_TRUE(page0.starts_with("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                                  "<title>A &lt;b&gt; &amp; &#39;c&#39;</title>\n<style>\n"));
    EXPECT_NE(page0.find("  <h1>A &lt;b&gt; &amp; &#39;c&#39;</h1>\n"), std::string::npos);
    EXPECT_NE(page0.find(" \u00b7 0 sections</div>\n  \n</body>\n</html>"), std::string::npos);
    EXPECT_TRUE(page0.ends_with("</html>"));

    auto hostile = section("s\"0", 0, 0);
    hostile["title"] = "<script>alert(1)</script>";
    hostile["description"] = "\"quoted\"";
    hostile["content_md"] = "<img src=x onerror=alert(1)>";
    ok("exploration:sections:replaceTurn", replace(json::array{hostile}, 0, "t0"));
    const std::string page(ok("exploration:exportHtml", object{{"threadId", "X1"}, {"title", "T"}}).as_string());
    EXPECT_NE(page.find(" \u00b7 1 section</div>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("<section id=\"exploration-block-s&quot;0\"><div class=\"artifact\"><div class=\"artifact-title\">"
                        "&lt;script&gt;alert(1)&lt;/script&gt;</div><p class=\"artifact-description\">&quot;quoted&quot;</p>"
                        "<div class=\"artifact-body\"><p>&lt;img src=x onerror=alert(1)&gt;</p></div></div></section>"),
              std::string::npos)
        << page;
    EXPECT_EQ(fail("exploration:exportHtml", object{{"threadId", "X1"}}), "missing required field: title");
}

}  // namespace
}  // namespace dovrel::domains::db
