// The `db` request domain as the desktop reaches it: `backend.invoke` with
// domain "db" or "database" on the RPC socket, answered by the one
// dispatcher; failures come back as -32000 with the dispatcher's text.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/conversation_seed.hpp"
#include "tests/support/task_inbox_seed.hpp"

#include <gtest/gtest.h>


#include <set>

namespace dovrel::e2e {
namespace {

using dovrel::testing::for_each_case;

constexpr std::string_view key = "6a6b6c6d6e6f70717273747576777879808182838485868788898a8b8c8d8e8f";

class DbDomainE2e : public DbDaemonTest {
protected:
    DbDomainE2e() : DbDaemonTest(key) {}
    void SetUp() override {}  // each test starts the daemon it needs
    void start(bool with_database) {
        DaemonOptions options;
        options.env["DOVREL_DESKTOP_IS_PACKAGED"] = "1";
        start_daemon(with_database ? database_at_start() : options);
    }
    void stop() { stop_daemon(); }

    // The error text of a failed invoke, after checking its code.
    std::string failure(const json::value& reply) {
        const auto* error = json::find(reply, "error");
        if (error == nullptr) {
            ADD_FAILURE() << json::write(reply);
            return {};
        }
        EXPECT_EQ(error->at("code").to_number<std::int64_t>(), -32000) << json::write(reply);
        return std::string(error->at("message").as_string());
    }

};

TEST_F(DbDomainE2e, RefusesCommandsInTheFrameOrder) {
    start(false);
    struct Case {
        std::string_view name;
        std::string_view domain;
        std::string_view command;
        std::string want;
    };
    for_each_case<Case>(
        {
            {"no colon", "db", "projects", "invalid db command format: projects"},
            {"navigator", "database", "navigator:listProjects",
             "navigator commands require default controller aggregation"},
            {"unknown collection", "db", "Projects:findAll", "unknown db domain: Projects"},
            {"unclassified", "database", "projects:FindAll", "unclassified db command: projects:FindAll"},
            {"registry mutation without a database", "db", "agents:registryUpsert",
             "Active database configuration is unavailable — open the active database first"},
            {"no database", "db", "projects:findAll", "Database not initialized — open the active database first"},
        },
        [&](const Case& c) { EXPECT_EQ(failure(invoke(c.domain, c.command)), c.want); });
}

TEST_F(DbDomainE2e, ClassifiedCommandsRunOnTheActiveDatabase) {
    constexpr std::string_view not_open = "Database not initialized — open the active database first";
    constexpr std::string_view no_config =
        "Active database configuration is unavailable — open the active database first";
    // A command reaches its collection, which refuses the missing argument;
    // a registry mutation reaches its collection only with the configuration
    // in place (which then refuses the missing argument too).
    const std::string not_built = "missing required field: projectId";
    const std::string later = "workspaces:getWorkspaceEnvironmentDefaults";
    const std::string registry_reached = "missing required field: agent";

    start(true);  // no file yet: the daemon starts without a database
    EXPECT_EQ(failure(invoke("db", later)), not_open);
    auto opened = invoke("system", "db:open",
                         json::object{{"dbPath", db_path().string()}, {"keyHex", json::text_value(key)}});
    ASSERT_TRUE(json::find(opened, "result")) << json::write(opened);
    EXPECT_EQ(failure(invoke("database", later)), not_built);
    EXPECT_EQ(failure(invoke("db", "agents:configSetDefault")), registry_reached);
    stop();

    start(true);  // the database opened at start fills the same slot
    EXPECT_EQ(failure(invoke("db", later)), not_built);
    EXPECT_EQ(failure(invoke("db", "agents:configSetDefault")), registry_reached);
    auto closed = invoke("system", "db:close");
    ASSERT_TRUE(json::find(closed, "result")) << json::write(closed);
    EXPECT_EQ(failure(invoke("db", later)), not_open);
    EXPECT_EQ(failure(invoke("db", "agents:configSetDefault")), no_config);
    stop();
}

TEST_F(DbDomainE2e, ChatExplorationAndDesignStorageAnswerEveryMethod) {
    start_seeded(testing::conversation_seed_sql);
    ASSERT_FALSE(HasFatalFailure());

    std::set<std::string> answered;
    auto ok = [&](std::string_view command, json::object args) {
        answered.insert(std::string(command));
        auto reply = invoke("db", command, std::move(args));
        const auto* result = json::find(reply, "result");
        EXPECT_TRUE(result) << command << ": " << json::write(reply);
        return result ? *result : json::value("failed");
    };
    auto refused = [&](std::string_view command, json::object args) {
        answered.insert(std::string(command));
        return failure(invoke("db", command, std::move(args)));
    };
    using json::array;
    using json::object;

    // Sidechat and message pairs.
    const auto sidechat = ok("threads:sidechatEnsure", {{"workspaceId", "W1"}});
    EXPECT_EQ(sidechat.at("workspace_id"), "W1");
    EXPECT_EQ(ok("threads:sidechatGet", {{"workspaceId", "B1"}}), sidechat);
    EXPECT_EQ(ok("threads:sidechatUpdate", {{"workspaceId", "W1"}, {"changesetJson", R"({"last_agent":"claude"})"}})
                  .at("last_agent"),
              "claude");
    const auto pair = ok("threads:messagePairsCreate", {{"threadId", "T"}}).at("id");
    EXPECT_EQ(refused("threads:messagePairsList", {{"threadId", "T"}}), "missing required field: domain");
    EXPECT_EQ(ok("threads:messagePairsList", {{"threadId", "T"}, {"domain", "sidechat"}}).at(0).at("id"), pair);
    EXPECT_EQ(ok("threads:userMessageSave", {{"messagePairId", pair}, {"content", "one"}}).at("content"), "one");
    EXPECT_EQ(ok("userMessage:save", {{"messagePairId", pair}, {"content", "two"}}).at("content"), "two");
    ok("threads:assistantMessageSave", {{"messagePairId", pair}, {"content", "a"}});
    const auto message = ok("assistantMessage:save", {{"messagePairId", pair}, {"content", "b"}}).at("id");
    const auto sources = ok("threads:messageSourcesSave", {{"assistantMessageId", message}, {"sources", array{object{{"url", "u"}}}}});
    EXPECT_EQ(ok("messageSources:save", {{"assistantMessageId", message}, {"sources", array{object{{"url", "v"}}}}})
                  .at(0).at("url"),
              "v");
    EXPECT_EQ(ok("threads:messageSourcesList", {{"assistantMessageId", message}}).at(0).at("url"), "v");
    EXPECT_EQ(ok("messageSources:list", {{"assistantMessageId", message}}).as_array().size(), 1u);
    const array artifact{object{{"artifactType", "table"}}};
    ok("threads:messageArtifactsSave", {{"assistantMessageId", message}, {"artifacts", artifact}});
    ok("messageArtifacts:save", {{"assistantMessageId", message}, {"artifacts", artifact}});
    EXPECT_EQ(ok("threads:messageArtifactsList", {{"assistantMessageId", message}}).as_array().size(), 1u);
    EXPECT_EQ(ok("messageArtifacts:list", {{"assistantMessageId", message}}).at(0).at("artifact_type"), "table");

    // Thread artifact sets under both names.
    auto set = [](std::string_view thread) {
        return array{object{{"id", std::string(thread) + "-a"}, {"thread_id", thread}, {"artifact_type", "t"},
                            {"content", "c"}, {"event_index", 0}, {"block_index", 0}}};
    };
    for (std::string_view kind : {"exploration", "visualizer"}) {
        const std::string thread = kind == "exploration" ? "X1" : "V1";
        const std::string prefix = "threads:" + std::string(kind) + "Artifacts";
        const std::string own = std::string(kind) + ":threadArtifacts:";
        EXPECT_EQ(ok(prefix + "Replace", {{"threadId", thread}, {"artifactsJson", json::write(set(thread))}}).as_array().size(), 1u);
        EXPECT_EQ(ok(prefix + "List", {{"threadId", thread}}).as_array().size(), 1u);
        EXPECT_EQ(ok(prefix + "Clear", {{"threadId", thread}}), nullptr);
        EXPECT_EQ(ok(own + "replace", {{"threadId", thread}, {"artifacts", set(thread)}}).at(0).at("thread_id"), json::text_value(thread));
        EXPECT_EQ(ok(own + "list", {{"threadId", thread}}).as_array().size(), 1u);
        EXPECT_EQ(ok(own + "clear", {{"threadId", thread}}), nullptr);
    }

    // Exploration sections.
    const object section{{"id", "s0"},           {"thread_id", "X1"},   {"turn_id", "t0"},   {"turn_index", 0},
                         {"section_index", 0},   {"kind", "text"},      {"title", "<Intro>"}, {"content_md", "md"},
                         {"citations_json", "[]"}, {"fingerprint_json", "{}"}, {"stale_status", "unknown"},
                         {"is_streaming", false}};
    EXPECT_EQ(ok("exploration:sections:replaceTurn",
                 {{"sections", array{section}}, {"turnIndex", 0}, {"threadId", "X1"}, {"turnId", "t0"}})
                  .at(0).at("id"),
              "s0");
    // The mismatch arrives framed, naming the record.
    const auto mismatch = refused("exploration:sections:replaceTurn",
                                  {{"sections", array{section}}, {"turnIndex", 1}, {"threadId", "X1"}, {"turnId", "t0"}});
    EXPECT_TRUE(mismatch.starts_with("__IPC_ERR__")) << mismatch;
    EXPECT_NE(mismatch.find("section s0 has mismatched turn_index 0"), std::string::npos) << mismatch;
    EXPECT_EQ(ok("exploration:sections:list", {{"threadId", "X1"}}).as_array().size(), 1u);
    EXPECT_EQ(ok("exploration:sections:groupedByTurn", {{"threadId", "X1"}}).at(0).at("turnId"), "t0");
    const auto page = ok("exploration:exportHtml", {{"threadId", "X1"}, {"title", "Export"}});
    ASSERT_TRUE(page.is_string());
    EXPECT_NE(std::string_view(page.as_string()).find("&lt;Intro&gt;"), std::string_view::npos);
    EXPECT_EQ(refused("exploration:sections:refreshFreshness",
                      {{"threadId", "X1"}, {"projectPath", "/p1"}, {"anchorMode", "ref"}, {"anchorRef", "-x"}}),
              "anchor ref must not start with '-'");
    EXPECT_EQ(refused("exploration:listActiveDrafts", {{"threadId", "X1"}}), "exploration MCP server not running");

    // Design threads, messages, artifacts and documents.
    const auto thread = ok("designThreads:create", {{"documentId", "DOC1"}, {"designId", "D1"}, {"title", "t"}});
    const auto thread_id = thread.at("id");
    const auto got = ok("designThreads:get", {{"threadId", thread_id}});
    ASSERT_TRUE(got.is_string());
    EXPECT_EQ(json::read(std::string_view(got.as_string())).value_or(nullptr).at("id"), thread_id);
    EXPECT_TRUE(ok("designThreads:update", {{"threadId", thread_id}, {"title", "renamed"}}).is_string());
    EXPECT_EQ(ok("designThreads:list", {{"documentId", "DOC1"}}).as_array().size(), 1u);
    EXPECT_EQ(ok("designThreads:listByDocumentId", {{"documentId", "DOC1"}}).as_array().size(), 1u);
    EXPECT_EQ(refused("designThreads:listBranches", {}), "designThreads listBranches not yet in dispatcher");
    const auto design_message =
        ok("designThreadMessages:create", {{"threadId", thread_id}, {"role", "user"}, {"content", "c"}}).at("id");
    EXPECT_EQ(ok("designThreadMessages:list", {{"threadId", thread_id}}).as_array().size(), 1u);
    EXPECT_EQ(refused("designThreadMessages:createBatch", {}), "designThreadMessages createBatch not yet in dispatcher");
    EXPECT_EQ(ok("designThreadMessages:delete", {{"messageId", design_message}}), nullptr);
    EXPECT_EQ(ok("designThreadMessages:clear", {{"threadId", thread_id}}), nullptr);
    EXPECT_EQ(refused("designThreadArtifacts:replace", {{"threadId", thread_id}}), "missing artifacts");
    EXPECT_EQ(ok("designThreadArtifacts:replace", {{"threadId", thread_id}, {"artifacts", artifact}}).as_array().size(), 1u);
    EXPECT_EQ(ok("designThreadArtifacts:list", {{"threadId", thread_id}}).as_array().size(), 1u);
    EXPECT_EQ(ok("designThreadArtifacts:clear", {{"threadId", thread_id}}), nullptr);
    EXPECT_EQ(ok("designThreads:delete", {{"threadId", thread_id}}), nullptr);
    EXPECT_EQ(ok("designDocuments:updateSnapshot", {{"documentId", "DOC1"}, {"snapshot", "s"}}), nullptr);
    EXPECT_EQ(ok("designDocuments:updatePhase", {{"documentId", "DOC1"}, {"phase", "build"}}), nullptr);
    EXPECT_EQ(json::write(ok("designDocuments:getContent", {{"documentId", "DOC1"}})),
              R"({"canvasSnapshot":"s","notesHtml":"<p>notes</p>","phase":"build"})");

    // Pairs last: deleting them takes their messages along.
    EXPECT_EQ(ok("threads:messagePairsDelete", {{"messagePairId", pair}}), nullptr);
    EXPECT_EQ(ok("messagePairs:delete", {{"messagePairId", pair}}), nullptr);
    EXPECT_EQ(ok("threads:messagePairsClear", {{"threadId", "T"}, {"domain", "sidechat"}}), nullptr);
    EXPECT_EQ(answered.size(), 56u);
    stop();
}

TEST_F(DbDomainE2e, DesignCollectionAnswersEveryMethod) {
    start_seeded(testing::conversation_seed_sql);
    std::set<std::string> answered;
    auto ok = [&](std::string_view method, json::object args) {
        answered.insert(std::string(method));
        auto reply = invoke("db", "design:" + std::string(method), std::move(args));
        const auto* result = json::find(reply, "result");
        EXPECT_TRUE(result) << method << ": " << json::write(reply);
        return result ? *result : json::value("failed");
    };
    // The transport re-sorts members; the wrapped rows keep the column order.
    auto wrapped = [&](std::string_view method, json::object args, std::string_view first_keys) {
        const auto reply = ok(method, std::move(args));
        EXPECT_TRUE(reply.is_string()) << method << ": " << json::write(reply);
        const std::string_view text = reply.is_string() ? std::string_view(reply.as_string()) : std::string_view();
        EXPECT_TRUE(text.starts_with(first_keys)) << method << ": " << text;
        return json::read(text).value_or(nullptr);
    };
    using json::object;
    const object ws{{"workspaceId", "W2"}, {"projectId", "P1"}};
    auto with = [&](object extra) {
        object args = ws;
        for (auto& m : extra) args.insert_or_assign(m.key(), m.value());
        return args;
    };

    EXPECT_EQ(ok("getDesign", {{"workspaceId", "W2"}}), nullptr);
    const auto design = ok("ensureDesign", ws);
    const auto design_id = design.at("id");
    EXPECT_EQ(wrapped("getDesign", {{"workspaceId", "W2"}}, R"({"id":)").at("id"), design_id);

    const auto doc = ok("documentsCreate", with({{"docId", "a"}, {"label", "A"}}));
    const auto doc_id = doc.at("id");
    EXPECT_EQ(ok("documentsList", with({{"limit", 10}})).as_array().size(), 1u);
    EXPECT_EQ(ok("documentsOpen", with({{"docId", "a"}, {"label", "A"}})).at(0).at("position"), 0);
    EXPECT_EQ(ok("documentsOpen", with({{"docId", "b"}, {"label", "B"}})).at(1).at("position"), 1);
    EXPECT_EQ(ok("documentsListActive", ws).as_array().size(), 2u);
    const auto strip = ok("documentsClose", with({{"documentId", doc_id}}));
    EXPECT_EQ(strip.as_array().size(), 1u);
    EXPECT_EQ(strip.at(0).at("doc_id"), "b");
    EXPECT_EQ(strip.at(0).at("position"), 0);
    EXPECT_EQ(ok("documentsSetActive", with({{"documentId", doc_id}})), nullptr);
    EXPECT_EQ(ok("documentsClear", ws), nullptr);
    EXPECT_EQ(wrapped("documentsGet", {{"documentId", doc_id}}, R"({"id":)").at("label"), "A");
    EXPECT_EQ(wrapped("documentsUpdate", {{"documentId", doc_id}, {"label", "A2"}}, R"({"id":)").at("label"), "A2");
    EXPECT_EQ(ok("documentsUpdateNotes", {{"documentId", doc_id}, {"html", "<p/>"}}), nullptr);
    EXPECT_EQ(ok("documentsUpdateSnapshot", {{"documentId", doc_id}, {"snapshot", "s"}}), nullptr);
    EXPECT_EQ(ok("documentsUpdatePhase", {{"documentId", doc_id}, {"phase", "build"}}), nullptr);

    const auto thread = ok("threadsCreate", {{"documentId", doc_id}, {"designId", design_id}, {"title", "t"}});
    const auto thread_id = thread.at("id");
    EXPECT_EQ(ok("threadsList", {{"documentId", doc_id}}).as_array().size(), 1u);
    wrapped("threadsGet", {{"threadId", thread_id}}, R"({"id":)");
    EXPECT_EQ(wrapped("threadsUpdateTitle", {{"threadId", thread_id}, {"title", "T"}, {"titleEnriched", true}},
                      R"({"id":)")
                  .at("title_enriched"),
              true);
    EXPECT_EQ(wrapped("threadsUpdateAgent", {{"threadId", thread_id}, {"agentId", "codex"}}, R"({"id":)").at("agent_id"),
              "codex");
    const auto message = ok("messagesCreate", {{"threadId", thread_id}, {"role", "user"}, {"content", "hi"}});
    EXPECT_EQ(ok("messagesList", {{"threadId", thread_id}}).as_array().size(), 1u);
    EXPECT_EQ(ok("messagesDelete", {{"messageId", message.at("id")}}), nullptr);
    EXPECT_EQ(ok("messagesClear", {{"threadId", thread_id}}), nullptr);
    const auto block = ok("artifactsCreate", {{"threadId", thread_id}, {"artifactType", "sketch"}, {"content", "c"},
                                              {"eventIndex", 2}, {"blockIndex", 0}});
    EXPECT_EQ(ok("artifactsList", {{"threadId", thread_id}}).as_array().size(), 1u);
    EXPECT_EQ(wrapped("artifactsUpdate", {{"artifactId", block.at("id")}, {"changesetJson", R"({"title":"x"})"}},
                      R"({"id":)")
                  .at("title"),
              "x");
    EXPECT_EQ(ok("artifactsDelete", {{"artifactId", block.at("id")}}), nullptr);
    EXPECT_EQ(ok("artifactsClear", {{"threadId", thread_id}}), nullptr);
    EXPECT_EQ(ok("threadsDelete", {{"threadId", thread_id}}), nullptr);
    EXPECT_EQ(ok("documentsDelete", {{"documentId", doc_id}}), nullptr);
    EXPECT_EQ(answered.size(), 30u);

    // Failures: plain argument texts, classified database texts, and the
    // frame's refusal of a method it does not know.
    EXPECT_EQ(failure(invoke("db", "design:threadsUpdateTitle",
                             object{{"threadId", thread_id}, {"title", "x"}, {"titleEnriched", "true"}})),
              "missing required field: titleEnriched");
    EXPECT_EQ(failure(invoke("db", "design:messagesCreate", object{{"threadId", "none"}, {"role", "u"}, {"content", "c"}})),
              R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"FOREIGN KEY constraint failed"})"
              "__END__Failed to save data. Please try again.");
    EXPECT_EQ(failure(invoke("db", "design:nope")), "unclassified db command: design:nope");
    stop();
}

TEST_F(DbDomainE2e, TaskInboxIsServedAndAnnouncedToSubscribers) {
    // Create the database through the daemon, then seed its file with its
    // key while the daemon is stopped.
    start_seeded(testing::task_inbox_seed_sql);
    ASSERT_FALSE(HasFatalFailure());

    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    ASSERT_TRUE(events.send(json::object{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "backend.subscribe"},
                                         {"params", json::object{{"channel", "task-inbox:updated"},
                                                                 {"clientAuthToken", json::text_value(daemon_->client_token())}}}}));
    auto subscribed = events.read_json();
    ASSERT_TRUE(subscribed && json::find(*subscribed, "result")) << (subscribed ? json::write(*subscribed) : "none");

    auto list = invoke("db", "taskInbox:list", nullptr);
    ASSERT_TRUE(json::find(list, "result")) << json::write(list);
    EXPECT_EQ(list.at("result").at("counts").at("needsInput"), 5);
    EXPECT_EQ(list.at("result").at("groups").at(0).at("workspaces").at(0).at("items").at(0).at("taskId"), "T1");

    // A refused request announces nothing; a handled one announces after the change.
    EXPECT_TRUE(failure(invoke("database", "taskInbox:markHandled", json::object{{"taskId", "T1"}})).starts_with("__IPC_ERR__"));
    auto handled = invoke("db", "taskInbox:markHandled",
                          json::object{{"taskId", "T1"}, {"kind", "needsInput"}, {"statusUpdatedAt", "s2"}, {"reason", "acknowledged"}});
    ASSERT_TRUE(json::find(handled, "result")) << json::write(handled);
    EXPECT_EQ(json::write(handled.at("result")), R"({"ok":true})");
    auto event = events.read_json();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("method"), "backend.event");
    EXPECT_EQ(event->at("params").at("channel"), "task-inbox:updated");
    EXPECT_EQ(json::write(event->at("params").at("payload")),
              R"({"projectId":null,"reason":"receipt_changed","taskId":"T1","workspaceId":null})");
    EXPECT_EQ(invoke("db", "taskInbox:list").at("result").at("counts").at("needsInput"), 4);

    auto cleared = invoke("db", "taskInbox:clear", json::array());
    // Replies reach the socket with their keys in byte order.
    EXPECT_EQ(json::write(cleared.at("result")), R"({"clearedCount":6,"ok":true})");
    event = events.read_json();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("params").at("payload").at("taskId"), nullptr);
    EXPECT_FALSE(events.read_json(std::chrono::milliseconds(200)).has_value());
    stop();
}

TEST_F(DbDomainE2e, SettingsTaskSettingsAndSystemExplorationAreServed) {
    start_seeded("INSERT INTO Project (id, name, path) VALUES ('P1', 'Alpha', '/p1');"
                            "INSERT INTO Workspace (id, project_id, title) VALUES ('W1', 'P1', 'Main');");
    ASSERT_FALSE(HasFatalFailure());
    auto result = [&](std::string_view command, json::value args) {
        auto reply = invoke("db", command, std::move(args));
        EXPECT_TRUE(json::find(reply, "result")) << command << ": " << json::write(reply);
        return json::find(reply, "result") ? reply.at("result") : json::value("failed");
    };
    auto framed = [&](std::string_view command, json::value args, std::string_view detail) {
        const auto text = failure(invoke("db", command, std::move(args)));
        EXPECT_TRUE(text.starts_with("__IPC_ERR__")) << command << ": " << text;
        EXPECT_NE(text.find(detail), std::string::npos) << command << ": " << text;
    };

    // Application settings.
    auto row = result("settings:settingsGetJson", json::object());
    EXPECT_EQ(row.at("id"), "singleton");
    EXPECT_EQ(row.as_object().size(), 78u);
    framed("settings:settingsUpdateJson", json::object{{"json", "{}"}},
           "There are no changes to save. This query cannot be built");
    EXPECT_EQ(failure(invoke("db", "settings:settingsUpdateJson", json::object())), "missing required field: json");
    row = result("settings:settingsUpdateJson", json::object{{"json", R"({"mobile_gateway_port":4242})"}});
    EXPECT_EQ(row.at("mobile_gateway_port"), 4242);
    EXPECT_EQ(result("settings:settingsGetJson", json::object()).at("mobile_gateway_port"), 4242);

    // Suggestion cache.
    const json::object pair{{"projectId", "P1"}, {"view", "exploration"}};
    EXPECT_EQ(result("settings:suggestionCacheGet", pair), nullptr);
    auto upsert = pair;
    upsert["suggestions"] = "[\"a\", \"b\"]";
    EXPECT_EQ(result("settings:suggestionCacheUpsert", upsert), nullptr);
    EXPECT_EQ(result("settings:suggestionCacheGet", pair).at("suggestions"), "[\"a\", \"b\"]");
    EXPECT_EQ(result("settings:suggestionCacheDelete", pair), nullptr);
    EXPECT_EQ(result("settings:suggestionCacheGet", pair), nullptr);
    upsert["projectId"] = "nobody";
    framed("settings:suggestionCacheUpsert", upsert, "FOREIGN KEY constraint failed");

    // Skill usage.
    auto usage = result("settings:skillUsageCreate", json::object{{"skillName", "review"}, {"skillScope", "project"}});
    EXPECT_EQ(usage.at("feedback"), nullptr);
    auto feedback = result("settings:skillUsageUpdateFeedback",
                           json::object{{"id", usage.at("id")}, {"feedbackJson", R"({"feedback":"useful"})"}});
    EXPECT_EQ(feedback.at("feedback"), "useful");
    EXPECT_EQ(result("settings:skillUsageList", json::object{{"limit", -1}}).as_array().size(), 1u);
    EXPECT_EQ(result("settings:skillUsageList", json::object{{"limit", 0}}), json::array());
    EXPECT_EQ(failure(invoke("db", "settings:skillUsageList", json::object{{"limit", "2"}})),
              "missing required field: limit");

    // The system exploration record under both collections.
    const json::object w1{{"workspaceId", "W1"}};
    EXPECT_EQ(result("settings:systemExplorationGet", w1), nullptr);
    auto record = result("settings:systemExplorationEnsure", w1);
    EXPECT_EQ(record.at("activeThreadId"), nullptr);
    EXPECT_EQ(json::write(result("systemExploration:ensure", w1)), json::write(record));
    auto changes = w1;
    changes["changesetJson"] = R"({"properties_json":"{\"overviewSeededAt\":1}"})";
    auto updated = result("settings:systemExplorationUpdateProperties", changes);
    EXPECT_EQ(updated.at("properties_json"), R"({"overviewSeededAt":1})");
    changes["changesetJson"] = R"(["{}", "thread-1"])";
    EXPECT_EQ(result("systemExploration:updateProperties", changes).at("activeThreadId"), "thread-1");
    EXPECT_EQ(json::write(result("systemExploration:get", w1)), json::write(result("settings:systemExplorationGet", w1)));
    framed("systemExploration:ensure", json::object{{"workspaceId", "nowhere"}}, "FOREIGN KEY constraint failed");
    EXPECT_EQ(result("systemExploration:suggestions", json::object{{"view", "exploration"}}).as_array().size(), 8u);
    EXPECT_EQ(result("systemExploration:shouldSeedOverview", json::object{{"propertiesJson", "{}"}, {"threadCount", 0}}),
              true);

    // Task settings.
    auto task_settings = result("taskSettings:get", json::object());
    EXPECT_EQ(task_settings.at("hiddenQuickActions"), "[]");
    EXPECT_EQ(result("taskSettings:update", json::object{{"hiddenQuickActions", "[\"push\"]"}}).at("hiddenQuickActions"),
              "[\"push\"]");
    stop();
}

TEST_F(DbDomainE2e, CicdRecordsArchSessionsAndConflictWorktreesAreServed) {
    start_seeded("INSERT INTO Project (id, name, path) VALUES ('P1', 'Alpha', '/p1');");
    ASSERT_FALSE(HasFatalFailure());
    auto result = [&](std::string_view command, json::value args) {
        auto reply = invoke("db", command, std::move(args));
        EXPECT_TRUE(json::find(reply, "result")) << command << ": " << json::write(reply);
        return json::find(reply, "result") ? reply.at("result") : json::value("failed");
    };
    auto framed = [&](std::string_view command, json::value args, std::string_view detail) {
        const auto text = failure(invoke("db", command, std::move(args)));
        EXPECT_TRUE(text.starts_with("__IPC_ERR__")) << command << ": " << text;
        EXPECT_NE(text.find(detail), std::string::npos) << command << ": " << text;
    };
    auto with = [](json::object args, std::string_view key_name, json::value value) {
        args[boost::json::string_view(key_name.data(), key_name.size())] = std::move(value);
        return args;
    };
    const json::object p1{{"projectId", "P1"}};

    // Debug threads: lookups create no configuration; create ensures it.
    EXPECT_EQ(result("cicdConfig:debugThreads:list", p1), json::array());
    EXPECT_EQ(result("cicdConfig:debugThreads:getByRun", with(p1, "runId", 7)), nullptr);
    EXPECT_EQ(failure(invoke("db", "cicdConfig:debugThreads:create", json::object{{"runId", "7"}})), "missing runId");
    auto thread = result("cicdConfig:debugThreads:create", with(with(p1, "runId", 7), "title", "Red build"));
    EXPECT_EQ(thread.at("run_number"), nullptr);
    EXPECT_EQ(thread.at("created_at").as_string().size(), 19u);  // stored time, not converted
    const json::object by_thread{{"debugThreadId", thread.at("id")}};
    EXPECT_EQ(result("cicdConfig:debugThreads:getByRun", with(p1, "runId", 7)).at("id"), thread.at("id"));
    EXPECT_EQ(result("cicdConfig:debugThreads:list", p1).as_array().size(), 1u);
    EXPECT_EQ(result("cicdConfig:debugThreads:update", with(by_thread, "resolved", true)).at("resolved"), true);
    EXPECT_EQ(result("cicdConfig:debugThreads:get", by_thread).at("title"), "Red build");
    EXPECT_EQ(result("cicdConfig:debugThreads:delete", by_thread), nullptr);
    framed("cicdConfig:debugThreads:get", by_thread, "Record not found");

    // The configuration.
    auto config = result("settings:cicdConfigGet", p1);
    EXPECT_EQ(config.at("log_theme"), "night-owl");
    EXPECT_EQ(result("settings:cicdConfigUpdate", with(p1, "changesetJson", R"({"default_run_limit":5})"))
                  .at("default_run_limit"),
              5);
    framed("settings:cicdConfigUpdate", with(p1, "changesetJson", R"({"log_theme":1})"), "invalid type");

    // Notification rules.
    auto rule_args = with(with(with(p1, "workflowName", "ci"), "branchPattern", "main"), "changesetJson",
                          R"({"muted":true})");
    auto rule = result("settings:cicdNotificationRuleUpsert", rule_args);
    EXPECT_EQ(rule.at("muted"), true);
    EXPECT_EQ(result("settings:cicdNotificationRulesList", p1).as_array().size(), 1u);
    EXPECT_EQ(result("settings:cicdNotificationRuleDelete", json::object{{"ruleId", rule.at("id")}}), nullptr);
    EXPECT_EQ(result("settings:cicdNotificationRulesList", p1), json::array());

    // Dispatch presets.
    auto preset = result("settings:cicdDispatchPresetCreate", with(with(p1, "name", "Deploy"), "workflowName", "d.yml"));
    EXPECT_EQ(preset.at("ref_field"), "main");
    const json::object by_preset{{"presetId", preset.at("id")}};
    EXPECT_EQ(result("settings:cicdDispatchPresetUpdate", with(by_preset, "changesetJson", R"({"ref_field":"v1"})"))
                  .at("ref_field"),
              "v1");
    EXPECT_EQ(result("settings:cicdDispatchPresetsList", p1).as_array().size(), 1u);
    EXPECT_EQ(result("settings:cicdDispatchPresetDelete", by_preset), nullptr);

    // Workflow watches.
    auto watch =
        result("settings:cicdWorkflowWatchUpsert", with(with(p1, "workflowName", "ci.yml"), "changesetJson", "{}"));
    EXPECT_EQ(watch.at("watched"), true);
    EXPECT_EQ(result("settings:cicdWorkflowWatchesList", p1).as_array().size(), 1u);
    EXPECT_EQ(result("settings:cicdWorkflowWatchDelete", json::object{{"watchId", watch.at("id")}}), nullptr);

    // Arch sessions.
    auto session = result("settings:archSessionsCreate", with(p1, "conversationId", "conv"));
    EXPECT_EQ(session.at("status"), "completed");
    const json::object by_session{{"sessionId", session.at("id")}};
    EXPECT_EQ(result("settings:archSessionsUpdate", with(by_session, "changesetJson", R"({"conversation_id":null})"))
                  .at("conversation_id"),
              nullptr);
    EXPECT_EQ(result("settings:archSessionsGet", by_session).at("id"), session.at("id"));
    EXPECT_EQ(result("settings:archSessionsList", with(p1, "limit", 10)).as_array().size(), 1u);
    EXPECT_EQ(result("settings:archSessionsDelete", by_session), nullptr);
    result("settings:archSessionsCreate", p1);
    EXPECT_EQ(result("settings:archSessionsDeleteAll", p1), nullptr);
    EXPECT_EQ(result("settings:archSessionsList", with(p1, "limit", -1)), json::array());

    // Conflict worktree records, camelCase.
    const json::object target{{"projectId", "P1"}, {"prNumber", 3}, {"worktreePath", "/wt/pr-3"},
                              {"headRef", "feature"}, {"baseRef", "main"}};
    auto record = result("settings:conflictWorktreeUpsert", target);
    EXPECT_EQ(record.at("worktreePath"), "/wt/pr-3");
    EXPECT_EQ(record.at("tmpBranch"), nullptr);
    EXPECT_EQ(failure(invoke("db", "settings:conflictWorktreeUpsert", with(target, "prNumber", "3"))),
              "missing required field: prNumber");
    EXPECT_EQ(result("settings:conflictWorktreeFindActive", json::object{{"projectId", "P1"}, {"prNumber", 3}})
                  .at("id"),
              record.at("id"));
    EXPECT_EQ(result("settings:conflictWorktreeFindAllActive", json::object()).as_array().size(), 1u);
    EXPECT_EQ(result("settings:conflictWorktreeComplete", json::object{{"id", record.at("id")}}), nullptr);
    EXPECT_EQ(result("settings:conflictWorktreeFindAllActive", json::object()), json::array());
    EXPECT_EQ(result("settings:conflictWorktreeDelete", json::object{{"id", record.at("id")}}), nullptr);
    stop();
}

}  // namespace
}  // namespace dovrel::e2e
