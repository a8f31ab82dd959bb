// The design thread, message, artifact and document collections through the
// `db` dispatcher on a real database.

#include "core/domains/db/design_collections.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/conversation_seed.hpp"
#include "tests/support/db_command.hpp"

#include <gtest/gtest.h>

namespace dovrel::domains::db {
namespace {

using json::object;

class DesignCollections : public dovrel::testing::DbCommandFixture {
protected:
    void SetUp() override { seed(testing::conversation_seed_sql); }

    json::value thread(std::string_view title = "first") {
        return ok("designThreads:create", object{{"documentId", "DOC1"}, {"designId", "D1"}, {"title", title},
                                                 {"agentId", "claude"}, {"agentModel", "opus"}});
    }
    // The row a `get` or `update` reply holds as JSON text.
    static json::value unwrap(const json::value& reply) {
        EXPECT_TRUE(reply.is_string()) << json::write(reply);
        return reply.is_string() ? json::read(std::string_view(reply.as_string())).value_or(nullptr) : reply;
    }
};

TEST_F(DesignCollections, ThreadsAreCreatedReadAsTextUpdatedAndSoftDeleted) {
    auto created = thread();
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(keys(created), "id,document_id,design_id,title,title_enriched,agent_id,agent_model,parent_thread_id,"
                             "branch_meta,created_at,updated_at,deleted_at");
    EXPECT_EQ(created.at("title_enriched"), false);
    EXPECT_EQ(created.at("parent_thread_id"), nullptr);
    const auto id = created.at("id");
    EXPECT_EQ(unwrap(ok("designThreads:get", object{{"threadId", id}})), created);

    // A title wins over the agent; a title that is not text changes the agent.
    auto titled = unwrap(ok("designThreads:update",
                            object{{"threadId", id}, {"title", "renamed"}, {"titleEnriched", true}, {"agentId", "codex"}}));
    EXPECT_EQ(titled.at("title"), "renamed");
    EXPECT_EQ(titled.at("title_enriched"), true);
    EXPECT_EQ(titled.at("agent_id"), "claude");
    auto agent = unwrap(ok("designThreads:update", object{{"threadId", id}, {"title", 5}, {"agentId", "codex"}}));
    EXPECT_EQ(agent.at("title"), "renamed");
    EXPECT_EQ(agent.at("agent_id"), "codex");
    EXPECT_EQ(agent.at("agent_model"), nullptr);

    thread("second");
    auto list = ok("designThreads:list", object{{"documentId", "DOC1"}});
    EXPECT_EQ(list.as_array().size(), 2u);
    EXPECT_EQ(ok("designThreads:listByDocumentId", object{{"documentId", "DOC1"}}), list);

    EXPECT_EQ(ok("designThreads:delete", object{{"threadId", id}}), nullptr);
    EXPECT_EQ(ok("designThreads:delete", object{{"threadId", id}}), nullptr);
    EXPECT_EQ(ok("designThreads:get", object{{"threadId", id}}), nullptr);
    EXPECT_EQ(ok("designThreads:update", object{{"threadId", id}, {"title", "x"}}), nullptr);
    EXPECT_EQ(ok("designThreads:list", object{{"documentId", "DOC1"}}).as_array().size(), 1u);

    EXPECT_EQ(fail("designThreads:listBranches", object{{"threadId", id}}), design_list_branches_not_served);
    EXPECT_EQ(fail("designThreads:create", object{{"documentId", "DOC1"}}), "missing required field: designId");
    EXPECT_TRUE(fail("designThreads:create", object{{"documentId", "DOC1"}, {"designId", "none"}}).starts_with("__IPC_ERR__"));
}

TEST_F(DesignCollections, MessagesMoveTheirThreadUp) {
    const auto older = thread("older").at("id");
    exec("UPDATE DesignThread SET updated_at = '2020-01-01 00:00:00'");
    thread("newer");
    exec("UPDATE DesignThread SET updated_at = '2021-01-01 00:00:00' WHERE title = 'newer'");
    auto message = ok("designThreadMessages:create",
                      object{{"threadId", older}, {"role", "assistant"}, {"content", "hi"}, {"toolName", "draw"}});
    EXPECT_EQ(keys(message), "id,thread_id,role,content,tool_name,tool_input,conversation_id,tool_use_id,metadata,created_at");
    EXPECT_EQ(message.at("tool_input"), nullptr);
    EXPECT_EQ(ok("designThreads:list", object{{"documentId", "DOC1"}}).at(0).at("id"), older);
    ok("designThreadMessages:create", object{{"threadId", older}, {"role", "user"}, {"content", "again"}});
    EXPECT_EQ(ok("designThreadMessages:list", object{{"threadId", older}}).as_array().size(), 2u);
    EXPECT_EQ(ok("designThreadMessages:delete", object{{"messageId", message.at("id")}}), nullptr);
    EXPECT_EQ(ok("designThreadMessages:clear", object{{"threadId", older}}), nullptr);
    EXPECT_EQ(ok("designThreadMessages:list", object{{"threadId", older}}), json::array());

    EXPECT_EQ(fail("designThreadMessages:createBatch", object{{"threadId", older}}), design_create_batch_not_served);
    EXPECT_EQ(fail("designThreadMessages:create", object{{"threadId", older}, {"role", "user"}}),
              "missing required field: content");
    EXPECT_TRUE(fail("designThreadMessages:create", object{{"threadId", "none"}, {"role", "user"}, {"content", "c"}})
                    .starts_with("__IPC_ERR__"));
}

TEST_F(DesignCollections, ArtifactReplacementKeepsTheOldSetOnFailure) {
    const auto id = thread().at("id");
    auto inserted = ok("designThreadArtifacts:replace",
                       object{{"threadId", id},
                              {"artifacts", json::array{object{{"artifactType", "svg"}, {"content", "<svg/>"}, {"eventIndex", 2}},
                                                        object{{"artifactType", "svg"}, {"title", "t"}, {"blockIndex", 1}}}}});
    ASSERT_EQ(inserted.as_array().size(), 2u);
    EXPECT_EQ(keys(inserted.at(0)),
              "id,thread_id,artifact_type,title,content,structured_json,event_index,block_index,created_at,updated_at");
    EXPECT_EQ(inserted.at(0).at("event_index"), 2);  // element order
    EXPECT_EQ(inserted.at(1).at("event_index"), 0);
    EXPECT_EQ(inserted.at(0).at("title"), nullptr);
    auto listed = ok("designThreadArtifacts:list", object{{"threadId", id}});
    EXPECT_EQ(listed.at(0), inserted.at(1));  // by event index

    EXPECT_TRUE(fail("designThreadArtifacts:replace",
                     object{{"threadId", id},
                            {"artifacts", json::array{object{{"artifactType", "a"}}, object{{"artifactType", "a"}}}}})
                    .starts_with("__IPC_ERR__"));
    EXPECT_EQ(ok("designThreadArtifacts:list", object{{"threadId", id}}), listed);
    EXPECT_EQ(fail("designThreadArtifacts:replace", object{{"threadId", id}, {"artifacts", "[]"}}), design_missing_artifacts);
    EXPECT_EQ(ok("designThreadArtifacts:list", object{{"threadId", id}}), listed);

    EXPECT_EQ(ok("designThreadArtifacts:replace", object{{"threadId", id}, {"artifacts", json::array()}}), json::array());
    ok("designThreadArtifacts:replace", object{{"threadId", id}, {"artifacts", json::array{object{{"artifactType", "a"}}}}});
    EXPECT_EQ(ok("designThreadArtifacts:clear", object{{"threadId", id}}), nullptr);
    EXPECT_EQ(ok("designThreadArtifacts:list", object{{"threadId", id}}), json::array());
}

TEST_F(DesignCollections, DocumentsWriteOnlyWhileLive) {
    auto content = ok("designDocuments:getContent", object{{"documentId", "DOC1"}});
    EXPECT_EQ(json::write(content), R"({"canvasSnapshot":"snap","notesHtml":"<p>notes</p>","phase":"explore"})");
    EXPECT_EQ(ok("designDocuments:updateSnapshot", object{{"documentId", "DOC1"}, {"snapshot", "s2"}}), nullptr);
    EXPECT_EQ(ok("designDocuments:updatePhase", object{{"documentId", "DOC1"}, {"phase", "anything"}}), nullptr);
    EXPECT_EQ(json::write(ok("designDocuments:getContent", object{{"documentId", "DOC1"}})),
              R"({"canvasSnapshot":"s2","notesHtml":"<p>notes</p>","phase":"anything"})");

    EXPECT_EQ(ok("designDocuments:updatePhase", object{{"documentId", "DOC2"}, {"phase", "build"}}), nullptr);
    EXPECT_EQ(text("SELECT phase FROM DesignDocument WHERE id = 'DOC2'"), "explore");
    EXPECT_EQ(ok("designDocuments:getContent", object{{"documentId", "DOC2"}}), nullptr);
    EXPECT_EQ(ok("designDocuments:getContent", object{{"documentId", "none"}}), nullptr);
    EXPECT_EQ(fail("designDocuments:updateSnapshot", object{{"documentId", "DOC1"}}), "missing required field: snapshot");
}

}  // namespace
}  // namespace dovrel::domains::db
