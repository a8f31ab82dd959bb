// Chat storage through the `db` dispatcher on a real database: the sidechat
// record, message pairs and their messages, sources and artifacts, and the
// exploration and visualizer thread artifact sets.

#include "tests/support/cases.hpp"
#include "tests/support/conversation_seed.hpp"
#include "tests/support/db_command.hpp"

#include <gtest/gtest.h>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;
using json::object;

class Conversation : public dovrel::testing::DbCommandFixture {
protected:
    void SetUp() override { seed(testing::conversation_seed_sql); }

    // A pair with its assistant message; the message id.
    std::string assistant_message(std::string_view thread = "T1") {
        auto pair = ok("threads:messagePairsCreate", object{{"threadId", thread}});
        auto message = ok("assistantMessage:save", object{{"messagePairId", pair.at("id")}, {"content", "a"}});
        return std::string(message.at("id").as_string());
    }
};

TEST_F(Conversation, SidechatIsEnsuredOncePerWorkspaceAndFoundThroughABoard) {
    EXPECT_EQ(ok("threads:sidechatGet", object{{"workspaceId", "W1"}}), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Sidechat"), 0);

    auto first = ok("threads:sidechatEnsure", object{{"workspaceId", "B1"}});
    EXPECT_EQ(keys(first), "id,workspace_id,last_thread_id,last_agent,last_model,agent_settings_json,created_at,updated_at");
    EXPECT_EQ(first.at("workspace_id"), "W1");
    EXPECT_EQ(first.at("last_thread_id"), nullptr);
    EXPECT_EQ(first.at("agent_settings_json"), "{}");
    EXPECT_EQ(ok("threads:sidechatEnsure", object{{"workspaceId", "W1"}}), first);
    EXPECT_EQ(ok("threads:sidechatGet", object{{"workspaceId", "B1"}}), first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Sidechat"), 1);

    // A workspace that does not exist fails on its foreign key, framed.
    EXPECT_TRUE(fail("threads:sidechatEnsure", object{{"workspaceId", "nope"}}).starts_with("__IPC_ERR__"));
    EXPECT_EQ(fail("threads:sidechatEnsure", object{}), "missing required field: workspaceId");
}

TEST_F(Conversation, SidechatUpdateSetsClearsOrKeepsEachColumn) {
    ok("threads:sidechatEnsure", object{{"workspaceId", "W1"}});
    auto update = [&](std::string_view changeset) {
        return ok("threads:sidechatUpdate", object{{"workspaceId", "B1"}, {"changesetJson", changeset}});
    };
    auto row = update(R"({"last_agent": "claude", "last_model": "opus", "agent_settings_json": "{\"a\":1}", "foo": 1})");
    EXPECT_EQ(row.at("last_agent"), "claude");
    EXPECT_EQ(row.at("agent_settings_json"), "{\"a\":1}");
    // null clears the three texts and keeps the settings; absent keeps.
    row = update(R"({"last_model": null, "agent_settings_json": null})");
    EXPECT_EQ(row.at("last_agent"), "claude");
    EXPECT_EQ(row.at("last_model"), nullptr);
    EXPECT_EQ(row.at("agent_settings_json"), "{\"a\":1}");
    EXPECT_EQ(update("{}").at("last_agent"), "claude");

    for (std::string_view bad : {R"({"last_agent": "x", "last_agent": "y"})", R"({"last_agent": 5})", "[]",
                                 R"({"last_agent": "x"} trailing)"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(fail("threads:sidechatUpdate", object{{"workspaceId", "W1"}, {"changesetJson", bad}})
                        .starts_with("__IPC_ERR__"));
    }
    EXPECT_EQ(text("SELECT last_agent FROM Sidechat"), "claude");
    EXPECT_EQ(ok("threads:sidechatUpdate", object{{"workspaceId", "W2"}, {"changesetJson", "{}"}}), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Sidechat"), 1);
}

TEST_F(Conversation, PairsTakeTheNextPositionAndCascadeTheirMessages) {
    auto p0 = ok("threads:messagePairsCreate", object{{"threadId", "T1"}});
    auto p1 = ok("threads:messagePairsCreate", object{{"threadId", "T1"}});
    EXPECT_EQ(keys(p0), "id,thread_id,position,created_at");
    EXPECT_EQ(p0.at("position"), 0);
    EXPECT_EQ(p1.at("position"), 1);
    EXPECT_EQ(ok("messagePairs:delete", object{{"messagePairId", p1.at("id")}}), nullptr);
    EXPECT_EQ(ok("threads:messagePairsCreate", object{{"threadId", "T1"}}).at("position"), 1);
    EXPECT_EQ(ok("threads:messagePairsDelete", object{{"messagePairId", "none"}}), nullptr);

    auto list = ok("threads:messagePairsList", object{{"threadId", "T1"}, {"domain", "anything"}});
    ASSERT_EQ(list.as_array().size(), 2u);
    EXPECT_EQ(list.at(0), p0);
    EXPECT_EQ(fail("threads:messagePairsList", object{{"threadId", "T1"}}), "missing required field: domain");
    EXPECT_EQ(fail("threads:messagePairsClear", object{{"threadId", "T1"}}), "missing required field: domain");

    const auto message = assistant_message("T1");
    ok("messageSources:save", object{{"assistantMessageId", message}, {"sources", json::array{object{{"url", "u"}}}}});
    EXPECT_EQ(ok("threads:messagePairsClear", object{{"threadId", "T1"}, {"domain", "x"}}), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM MessagePair"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AssistantMessage"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM MessageSource"), 0);
}

TEST_F(Conversation, MessageSavesReplaceInPlace) {
    auto pair = ok("threads:messagePairsCreate", object{{"threadId", "T1"}});
    auto first = ok("threads:userMessageSave", object{{"messagePairId", pair.at("id")}, {"content", "one"}});
    EXPECT_EQ(keys(first), "id,message_pair_id,content,created_at");
    auto second = ok("userMessage:save", object{{"messagePairId", pair.at("id")}, {"content", "two"}});
    EXPECT_EQ(second.at("id"), first.at("id"));
    EXPECT_EQ(second.at("created_at"), first.at("created_at"));
    EXPECT_EQ(second.at("content"), "two");

    auto a = ok("threads:assistantMessageSave",
                object{{"messagePairId", pair.at("id")}, {"content", "x"}, {"toolCallsJson", "[1]"}, {"errorMessage", "e"}});
    EXPECT_EQ(keys(a), "id,message_pair_id,content,tool_calls_json,error_message,created_at,updated_at");
    EXPECT_EQ(a.at("tool_calls_json"), "[1]");
    auto b = ok("assistantMessage:save", object{{"messagePairId", pair.at("id")}, {"content", "y"}, {"toolCallsJson", 5}});
    EXPECT_EQ(b.at("id"), a.at("id"));
    EXPECT_EQ(b.at("tool_calls_json"), nullptr);
    EXPECT_EQ(b.at("error_message"), nullptr);

    EXPECT_EQ(fail("userMessage:save", object{{"messagePairId", "p"}}), "missing required field: content");
    EXPECT_TRUE(fail("userMessage:save", object{{"messagePairId", "none"}, {"content", "c"}}).starts_with("__IPC_ERR__"));
}

TEST_F(Conversation, SourcesAndArtifactsAreReplacedWhole) {
    const auto message = assistant_message();
    auto sources = ok("threads:messageSourcesSave",
                      object{{"assistantMessageId", message},
                             {"sources", json::array{object{{"url", "a"}}, object{{"url", "b"}, {"position", 7}},
                                                     json::array{"c", "t", "s", 3}}}});
    ASSERT_EQ(sources.as_array().size(), 3u);
    EXPECT_EQ(keys(sources.at(0)), "id,assistant_message_id,url,title,snippet,position,created_at");
    EXPECT_EQ(sources.at(0).at("position"), 0);
    EXPECT_EQ(sources.at(0).at("title"), "");
    EXPECT_EQ(sources.at(1).at("url"), "c");  // position 3 before 7
    EXPECT_EQ(sources.at(2).at("position"), 7);
    EXPECT_EQ(ok("messageSources:list", object{{"assistantMessageId", message}}), sources);
    EXPECT_EQ(ok("threads:messageSourcesList", object{{"assistantMessageId", message}}), sources);

    auto artifacts = ok("messageArtifacts:save",
                        object{{"assistantMessageId", message},
                               {"artifacts", json::array{object{{"artifactType", "table"}, {"structuredJson", "{}"}}}}});
    EXPECT_EQ(keys(artifacts.at(0)),
              "id,assistant_message_id,artifact_type,title,content,structured_json,position,created_at,updated_at");
    EXPECT_EQ(artifacts.at(0).at("title"), nullptr);
    EXPECT_EQ(artifacts.at(0).at("content"), "");
    EXPECT_EQ(artifacts.at(0).at("structured_json"), "{}");

    // Input that does not decode writes nothing.
    for (const json::value& bad : {json::value(nullptr), json::value(json::array{object{{"title", "no type"}}}),
                                   json::value(json::array{5})}) {
        object args{{"assistantMessageId", message}};
        if (!bad.is_null()) args["artifacts"] = bad;
        EXPECT_TRUE(fail("threads:messageArtifactsSave", args).starts_with("__IPC_ERR__")) << json::write(bad);
    }
    EXPECT_EQ(ok("threads:messageArtifactsList", object{{"assistantMessageId", message}}), artifacts);

    // An insert failing part-way keeps the previous set whole.
    exec("CREATE TRIGGER refuse_source BEFORE INSERT ON MessageSource WHEN NEW.url = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_TRUE(fail("messageSources:save", object{{"assistantMessageId", message},
                                                   {"sources", json::array{object{{"url", "new"}}, object{{"url", "boom"}}}}})
                    .starts_with("__IPC_ERR__"));
    EXPECT_EQ(ok("messageSources:list", object{{"assistantMessageId", message}}), sources);

    EXPECT_EQ(ok("messageSources:save", object{{"assistantMessageId", message}, {"sources", json::array()}}), json::array());
    EXPECT_TRUE(fail("messageSources:save", object{{"assistantMessageId", "none"}, {"sources", json::array{object{{"url", "u"}}}}})
                    .starts_with("__IPC_ERR__"));
}

// One artifact record of a thread-artifact replacement.
object record(std::string_view id, std::string_view thread, std::string_view type, int event, int block) {
    return object{{"id", id},          {"thread_id", thread}, {"artifact_type", type}, {"content", "c"},
                  {"event_index", event}, {"block_index", block}};
}

TEST_F(Conversation, ThreadArtifactSetsAreReplacedWholeUnderBothNames) {
    const json::array set{record("a2", "X1", "table", 2, 0), record("a1", "X1", "table", 1, 5),
                          record("other", "X2", "table", 1, 0)};
    auto by_text = ok("threads:explorationArtifactsReplace",
                      object{{"threadId", "X1"}, {"artifactsJson", json::write(set)}});
    ASSERT_EQ(by_text.as_array().size(), 2u);
    EXPECT_EQ(keys(by_text.at(0)),
              "id,thread_id,artifact_type,title,content,structured_json,event_index,block_index,created_at,updated_at");
    EXPECT_EQ(by_text.at(0).at("id"), "a1");
    EXPECT_EQ(by_text.at(1).at("id"), "a2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ExplorationThreadArtifact WHERE thread_id = 'X2'"), 1);

    // The same set as a value under `exploration`; a value under `threads` is refused.
    EXPECT_EQ(fail("threads:explorationArtifactsReplace", object{{"threadId", "X1"}, {"artifactsJson", set}}),
              "missing required field: artifactsJson");
    ok("exploration:threadArtifacts:clear", object{{"threadId", "X1"}});
    auto by_value = ok("exploration:threadArtifacts:replace", object{{"threadId", "X1"}, {"artifacts", json::array{set[0], set[1]}}});
    EXPECT_EQ(by_value.as_array().size(), 2u);
    EXPECT_EQ(by_value.at(0).at("id"), by_text.at(0).at("id"));
    EXPECT_EQ(ok("threads:explorationArtifactsList", object{{"threadId", "X1"}}), by_value);

    struct Case {
        std::string_view name;
        json::value artifacts;
    };
    auto without_block = record("b", "X1", "t", 0, 0);
    without_block.erase("block_index");
    for_each_case<Case>(
        {
            {"unique key", json::array{record("n1", "X1", "table", 9, 0), record("n2", "X1", "table", 9, 0)}},
            {"thread of no row", json::array{record("n3", "missing", "table", 0, 0)}},
            {"no block index", json::array{without_block}},
            {"absent", nullptr},
        },
        [&](const Case& c) {
            object args{{"threadId", "X1"}};
            if (!c.artifacts.is_null()) args["artifacts"] = c.artifacts;
            EXPECT_TRUE(fail("exploration:threadArtifacts:replace", args).starts_with("__IPC_ERR__"));
            EXPECT_EQ(ok("exploration:threadArtifacts:list", object{{"threadId", "X1"}}), by_value);
        });

    EXPECT_EQ(ok("threads:explorationArtifactsClear", object{{"threadId", "X1"}}), nullptr);
    EXPECT_EQ(ok("threads:explorationArtifactsList", object{{"threadId", "X1"}}), json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ExplorationThreadArtifact WHERE thread_id = 'X2'"), 1);

    // Visualizer threads keep their own table.
    auto visual = ok("visualizer:threadArtifacts:replace",
                     object{{"threadId", "V1"}, {"artifacts", json::array{record("v", "V1", "diagram", 0, 0)}}});
    EXPECT_EQ(visual.at(0).at("thread_id"), "V1");
    EXPECT_EQ(ok("threads:visualizerArtifactsList", object{{"threadId", "V1"}}), visual);
    EXPECT_EQ(ok("threads:visualizerArtifactsReplace", object{{"threadId", "V1"}, {"artifactsJson", "[]"}}), json::array());
    EXPECT_EQ(ok("visualizer:threadArtifacts:clear", object{{"threadId", "V1"}}), nullptr);
}

}  // namespace
}  // namespace dovrel::domains::db
