// The `design` collection through the `db` dispatcher on a real database:
// the workspace's design, the tab strip of documents, threads, messages and
// artifact blocks.

#include "core/db_bridge/design/design_storage.hpp"
#include "core/domains/db/design.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/conversation_seed.hpp"
#include "tests/support/db_command.hpp"

#include <gtest/gtest.h>

namespace dovrel::domains::db {
namespace {

using json::object;

constexpr std::string_view document_keys =
    "id,design_id,doc_id,label,center_tab,position,is_active,notes_html,canvas_snapshot,phase,created_at,updated_at,"
    "deleted_at";
constexpr std::string_view failed_to_save =
    "__END__Failed to save data. Please try again.";

class DesignCollection : public dovrel::testing::DbCommandFixture {
protected:
    void SetUp() override { seed(testing::conversation_seed_sql); }

    json::value call(std::string_view method, const object& args) {
        return ok("design:" + std::string(method), json::value(args));
    }
    std::string refused(std::string_view method, const object& args) {
        return fail("design:" + std::string(method), json::value(args));
    }
    // The row a wrapped reply holds as JSON text; the text keeps the row's
    // key order.
    static json::value unwrap(const json::value& reply, std::string_view expected_keys = {}) {
        EXPECT_TRUE(reply.is_string()) << json::write(reply);
        if (!reply.is_string()) return reply;
        auto row = json::read(std::string_view(reply.as_string()));
        EXPECT_TRUE(row);
        if (!expected_keys.empty() && row) {
            EXPECT_EQ(keys(*row), expected_keys);
        }
        return row.value_or(nullptr);
    }
    json::value open(std::string_view doc_id, std::string_view label = "tab") {
        return call("documentsOpen", {{"workspaceId", "W2"}, {"projectId", "P1"}, {"docId", doc_id}, {"label", label}});
    }
    // (doc_id, position) of the open documents of W2's design.
    static std::string strip(const json::value& open_documents) {
        std::string out;
        for (const auto& d : open_documents.as_array()) {
            if (!out.empty()) out += ' ';
            out += std::string(d.at("doc_id").as_string()) + "@" + std::to_string(d.at("position").as_int64());
        }
        return out;
    }
    std::string doc_id_of(std::string_view doc) {
        return text("SELECT id FROM DesignDocument WHERE doc_id = '" + std::string(doc) + "' AND deleted_at IS NULL");
    }
};

TEST_F(DesignCollection, DesignIsCreatedOnDemandAndGetOnlyLooks) {
    EXPECT_EQ(call("getDesign", {{"workspaceId", "W2"}}), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM Design WHERE workspace_id = 'W2'"), 0);

    auto design = call("ensureDesign", {{"workspaceId", "W2"}, {"projectId", "P1"}});
    ASSERT_TRUE(design.is_object());
    EXPECT_EQ(keys(design), "id,workspace_id,project_id,created_at,updated_at");
    EXPECT_EQ(call("ensureDesign", {{"workspaceId", "W2"}, {"projectId", "other"}}), design);
    EXPECT_EQ(unwrap(call("getDesign", {{"workspaceId", "W2"}}), "id,workspace_id,project_id,created_at,updated_at"),
              design);

    // A workspace that does not exist: the refused insert leaves nothing to read.
    EXPECT_TRUE(refused("ensureDesign", {{"workspaceId", "nowhere"}, {"projectId", "P1"}})
                    .ends_with("__END__Database request failed. Please try again."));
}

TEST_F(DesignCollection, ArgumentsAreCheckedBeforeAnyDatabaseWork) {
    struct Case {
        std::string_view name;
        std::string command;
        std::string args;
        std::string expected;
    };
    dovrel::testing::for_each_case<Case>(
        {
            {"arguments as an array", "design:ensureDesign", R"(["W1","P1"])", "missing required field: workspaceId"},
            {"required keys in order", "design:documentsCreate", R"({"workspaceId":"W1","projectId":"P1","label":"x"})",
             "missing required field: docId"},
            {"enriched flag as text", "design:threadsUpdateTitle",
             R"({"threadId":"T","title":"x","titleEnriched":"true"})", "missing required field: titleEnriched"},
            {"fractional event index", "design:artifactsCreate",
             R"({"threadId":"T","artifactType":"a","content":"","eventIndex":1.5,"blockIndex":0})",
             "missing required field: eventIndex"},
            {"event index as text", "design:artifactsCreate",
             R"({"threadId":"T","artifactType":"a","content":"","eventIndex":"1","blockIndex":0})",
             "missing required field: eventIndex"},
            {"block index beyond 32 bits", "design:artifactsCreate",
             R"({"threadId":"T","artifactType":"a","content":"","eventIndex":1,"blockIndex":2147483648})",
             "missing required field: blockIndex"},
            {"string keys before indexes", "design:artifactsCreate", R"({"threadId":"T","eventIndex":"x"})",
             "missing required field: artifactType"},
            {"method not in the table", "design:nope", "{}", "unclassified db command: design:nope"},
        },
        [&](const Case& c) {
            auto r = handle_db_command(c.command, c.args);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.expected);
        });

    // Malformed argument text fails the same way whatever the method.
    auto malformed = handle_db_command("design:documentsGet", "{");
    ASSERT_FALSE(malformed);
    EXPECT_TRUE(malformed.error().starts_with(R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":")"))
        << malformed.error();
    EXPECT_TRUE(malformed.error().ends_with("__END__Database request failed. Please try again."));

    // In-process callers may pass any method.
    auto unknown = handle_design_collection("nope", "{}", db_.pool());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown design method: nope");
}

TEST_F(DesignCollection, OpenAndCloseKeepTheTabStripDense) {
    EXPECT_EQ(strip(open("a")), "a@0");
    const auto first_stamp = text("SELECT updated_at FROM DesignDocument WHERE doc_id = 'a'");
    EXPECT_EQ(strip(open("a", "ignored")), "a@0");
    EXPECT_EQ(text("SELECT label FROM DesignDocument WHERE doc_id = 'a'"), "tab");
    EXPECT_GE(text("SELECT updated_at FROM DesignDocument WHERE doc_id = 'a'"), first_stamp);
    EXPECT_EQ(strip(open("b")), "a@0 b@1");
    EXPECT_EQ(strip(open("c")), "a@0 b@1 c@2");
    auto open_rows = call("documentsListActive", {{"workspaceId", "W2"}, {"projectId", "P1"}});
    EXPECT_EQ(keys(open_rows.as_array().front()), document_keys);

    const auto b = doc_id_of("b");
    EXPECT_EQ(strip(call("documentsClose", {{"workspaceId", "W2"}, {"projectId", "P1"}, {"documentId", b}})),
              "a@0 c@1");
    // Closing a closed document moves nobody.
    EXPECT_EQ(strip(call("documentsClose", {{"workspaceId", "W2"}, {"projectId", "P1"}, {"documentId", b}})),
              "a@0 c@1");
    EXPECT_EQ(strip(open("b")), "a@0 c@1 b@2");

    // Deleting an open document leaves a gap until the next close.
    EXPECT_EQ(call("documentsDelete", {{"documentId", doc_id_of("a")}}), nullptr);
    EXPECT_EQ(strip(call("documentsListActive", {{"workspaceId", "W2"}, {"projectId", "P1"}})), "c@1 b@2");
    const auto c = doc_id_of("c");
    EXPECT_EQ(strip(call("documentsClose", {{"workspaceId", "W2"}, {"projectId", "P1"}, {"documentId", c}})), "b@0");
    // A deleted document is never revived: its doc id opens a new row.
    EXPECT_EQ(strip(open("a")), "b@0 a@1");
    EXPECT_EQ(count("SELECT count(*) FROM DesignDocument WHERE doc_id = 'a'"), 2);

    EXPECT_EQ(call("documentsClear", {{"workspaceId", "W2"}, {"projectId", "P1"}}), nullptr);
    EXPECT_EQ(call("documentsListActive", {{"workspaceId", "W2"}, {"projectId", "P1"}}), json::array());
    EXPECT_EQ(count("SELECT count(*) FROM DesignDocument d JOIN Design g ON g.id = d.design_id "
                    "WHERE g.workspace_id = 'W2' AND (is_active OR position <> 0)"),
              0);
}

TEST_F(DesignCollection, ListLimitsAndRetention) {
    auto design = call("ensureDesign", {{"workspaceId", "W2"}, {"projectId", "P1"}});
    const std::string design_id(design.at("id").as_string());
    // 200 live documents, the oldest first.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
         "INSERT INTO DesignDocument (id, design_id, doc_id, updated_at) SELECT 'old' || i, '" +
         design_id + "', 'd' || i, datetime('2024-01-01', '+' || i || ' minutes') FROM n");
    auto list = [&](json::value limit) {
        object args{{"workspaceId", "W2"}, {"projectId", "P1"}};
        if (!limit.is_null()) args.emplace("limit", limit);
        return call("documentsList", args).as_array().size();
    };
    EXPECT_EQ(list(nullptr), 50u);
    EXPECT_EQ(list(0), 0u);
    EXPECT_EQ(list(-1), 200u);
    EXPECT_EQ(list("10"), 50u);
    EXPECT_EQ(list(2.5), 50u);
    EXPECT_EQ(list(7), 7u);

    auto created = call("documentsCreate", {{"workspaceId", "W2"}, {"projectId", "P1"}, {"docId", "new"}, {"label", "L"}});
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(keys(created), document_keys);
    EXPECT_EQ(created.at("center_tab"), "sketch");
    EXPECT_EQ(created.at("phase"), "explore");
    EXPECT_EQ(created.at("is_active"), false);
    EXPECT_EQ(created.at("position"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM DesignDocument WHERE design_id = '" + design_id + "' AND deleted_at IS NULL"),
              200);
    EXPECT_EQ(text("SELECT id FROM DesignDocument WHERE deleted_at IS NOT NULL AND design_id = '" + design_id + "'"),
              "old1");
    // Documents of other designs are untouched.
    EXPECT_EQ(count("SELECT count(*) FROM DesignDocument WHERE design_id = 'D1' AND deleted_at IS NULL"), 1);
}

TEST_F(DesignCollection, DocumentUpdatesTouchLiveDocumentsOnly) {
    exec("UPDATE DesignDocument SET updated_at = '2020-01-01 00:00:00' WHERE id = 'DOC1'");
    // Nothing to change: the row as it is, its time included.
    auto same = unwrap(call("documentsUpdate", {{"documentId", "DOC1"}}), document_keys);
    EXPECT_EQ(same.at("updated_at"), "2020-01-01 00:00:00");
    auto renamed = unwrap(call("documentsUpdate", {{"documentId", "DOC1"}, {"label", "Renamed"}, {"centerTab", 3}}));
    EXPECT_EQ(renamed.at("label"), "Renamed");
    EXPECT_EQ(renamed.at("center_tab"), "sketch");
    EXPECT_NE(renamed.at("updated_at"), "2020-01-01 00:00:00");
    EXPECT_EQ(unwrap(call("documentsGet", {{"documentId", "DOC1"}})), renamed);

    // A deleted document answers null and keeps its row as it was.
    EXPECT_EQ(call("documentsUpdate", {{"documentId", "DOC2"}, {"label", "ghost"}}), nullptr);
    EXPECT_EQ(text("SELECT label FROM DesignDocument WHERE id = 'DOC2'"), "");
    EXPECT_EQ(call("documentsGet", {{"documentId", "DOC2"}}), nullptr);
    EXPECT_EQ(call("documentsUpdateNotes", {{"documentId", "DOC2"}, {"html", "<b>x</b>"}}), nullptr);
    EXPECT_EQ(call("documentsUpdatePhase", {{"documentId", "DOC2"}, {"phase", "build"}}), nullptr);
    EXPECT_EQ(text("SELECT notes_html || '/' || phase FROM DesignDocument WHERE id = 'DOC2'"), "/explore");

    EXPECT_EQ(call("documentsUpdateNotes", {{"documentId", "DOC1"}, {"html", "<b>x</b>"}}), nullptr);
    EXPECT_EQ(call("documentsUpdateSnapshot", {{"documentId", "DOC1"}, {"snapshot", "s2"}}), nullptr);
    EXPECT_EQ(call("documentsUpdatePhase", {{"documentId", "DOC1"}, {"phase", "build"}}), nullptr);
    EXPECT_EQ(text("SELECT notes_html || '/' || canvas_snapshot || '/' || phase FROM DesignDocument WHERE id = 'DOC1'"),
              "<b>x</b>/s2/build");
    EXPECT_EQ(call("documentsSetActive", {{"workspaceId", "W1"}, {"projectId", "P1"}, {"documentId", "DOC1"}}), nullptr);
}

TEST_F(DesignCollection, ThreadsMessagesAndArtifactBlocks) {
    auto thread = call("threadsCreate", {{"documentId", "DOC1"}, {"designId", "D1"}, {"title", "t"}});
    ASSERT_TRUE(thread.is_object());
    const auto thread_id = thread.at("id");
    EXPECT_EQ(unwrap(call("threadsGet", {{"threadId", thread_id}})), thread);
    auto titled = unwrap(call("threadsUpdateTitle", {{"threadId", thread_id}, {"title", "T2"}, {"titleEnriched", true}}),
                         "id,document_id,design_id,title,title_enriched,agent_id,agent_model,parent_thread_id,"
                         "branch_meta,created_at,updated_at,deleted_at");
    EXPECT_EQ(titled.at("title_enriched"), true);
    auto agent = unwrap(call("threadsUpdateAgent", {{"threadId", thread_id}, {"agentId", "codex"}}));
    EXPECT_EQ(agent.at("agent_id"), "codex");
    EXPECT_EQ(call("threadsList", {{"documentId", "DOC1"}}).as_array().size(), 1u);

    auto message = call("messagesCreate", {{"threadId", thread_id}, {"role", "user"}, {"content", "hi"}, {"toolName", 4}});
    EXPECT_EQ(keys(message),
              "id,thread_id,role,content,tool_name,tool_input,conversation_id,tool_use_id,metadata,created_at");
    EXPECT_EQ(message.at("tool_name"), nullptr);
    EXPECT_EQ(call("messagesList", {{"threadId", thread_id}}).as_array().size(), 1u);
    EXPECT_TRUE(refused("messagesCreate", {{"threadId", "none"}, {"role", "user"}, {"content", "x"}}).ends_with(failed_to_save));

    auto block = call("artifactsCreate", {{"threadId", thread_id}, {"artifactType", "sketch"}, {"content", "c"},
                                          {"eventIndex", -1}, {"blockIndex", 0}});
    EXPECT_EQ(keys(block), "id,thread_id,artifact_type,title,content,structured_json,event_index,block_index,created_at,"
                           "updated_at");
    EXPECT_EQ(block.at("event_index"), -1);
    EXPECT_EQ(block.at("title"), nullptr);
    EXPECT_TRUE(refused("artifactsCreate", {{"threadId", thread_id}, {"artifactType", "sketch"}, {"content", "c"},
                                            {"eventIndex", -1}, {"blockIndex", 0}})
                    .ends_with(failed_to_save));
    const auto block_id = block.at("id");

    exec("UPDATE DesignThreadArtifact SET updated_at = '2020-01-01 00:00:00'");
    auto stamped = unwrap(call("artifactsUpdate", {{"artifactId", block_id}, {"changesetJson", "{}"}}));
    EXPECT_NE(stamped.at("updated_at"), "2020-01-01 00:00:00");
    EXPECT_EQ(stamped.at("content"), "c");
    auto changed = unwrap(call("artifactsUpdate", {{"artifactId", block_id},
                                                   {"changesetJson", R"({"title":"T","content":null,"block_index":4,"other":1})"}}));
    EXPECT_EQ(changed.at("title"), "T");
    EXPECT_EQ(changed.at("content"), "c");
    EXPECT_EQ(changed.at("block_index"), 4);
    auto positional = unwrap(call("artifactsUpdate", {{"artifactId", block_id},
                                                      {"changesetJson", R"([null,null,"new",null,7,null])"}}));
    EXPECT_EQ(positional.at("content"), "new");
    EXPECT_EQ(positional.at("event_index"), 7);
    for (std::string_view bad : {"{", R"({"title":1})", R"({"title":"a","title":"b"})", R"({"event_index":2147483648})"}) {
        EXPECT_TRUE(refused("artifactsUpdate", {{"artifactId", block_id}, {"changesetJson", bad}})
                        .ends_with("__END__Database request failed. Please try again."))
            << bad;
    }
    EXPECT_EQ(call("artifactsUpdate", {{"artifactId", "none"}, {"changesetJson", "{}"}}), nullptr);
    EXPECT_EQ(call("artifactsList", {{"threadId", thread_id}}).as_array().size(), 1u);
    EXPECT_EQ(call("artifactsDelete", {{"artifactId", block_id}}), nullptr);
    EXPECT_EQ(call("artifactsClear", {{"threadId", thread_id}}), nullptr);
    EXPECT_EQ(call("messagesDelete", {{"messageId", message.at("id")}}), nullptr);
    EXPECT_EQ(call("messagesClear", {{"threadId", thread_id}}), nullptr);

    EXPECT_EQ(call("threadsDelete", {{"threadId", thread_id}}), nullptr);
    EXPECT_EQ(call("threadsDelete", {{"threadId", thread_id}}), nullptr);
    EXPECT_EQ(call("threadsGet", {{"threadId", thread_id}}), nullptr);
    EXPECT_EQ(call("threadsUpdateTitle", {{"threadId", thread_id}, {"title", "x"}, {"titleEnriched", false}}), nullptr);
}

TEST_F(DesignCollection, EnsureReportsABusyDatabase) {
    // Another connection holds the write lock; the insert of a new design
    // fails busy, and that is what the caller hears.
    auto writer = db_.pool().get();
    auto reader = db_.pool().get();
    ASSERT_TRUE(writer && reader);
    ASSERT_TRUE((*reader)->exec("PRAGMA busy_timeout = 0"));
    ASSERT_TRUE((*writer)->exec("BEGIN IMMEDIATE"));
    auto design = design_ensure(**reader, "W2", "P1");
    ASSERT_TRUE((*writer)->exec("ROLLBACK"));
    ASSERT_TRUE((*reader)->exec("PRAGMA busy_timeout = 5000"));
    ASSERT_FALSE(design);
    EXPECT_TRUE(design.error().ends_with("__END__The database is busy. Please try again.")) << design.error();
}

}  // namespace
}  // namespace dovrel::domains::db
