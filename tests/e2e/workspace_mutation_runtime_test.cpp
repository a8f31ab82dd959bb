// The workspace mutation runtime as the desktop reaches it: `backend.invoke`
// with domain "workspaceMutationRuntime" on the RPC socket, its
// `workspace:dataChanged` events on the events socket, and the Core API's
// workspace reads, which are served by it.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::e2e {
namespace {

class WorkspaceMutationRuntimeE2e : public DbDaemonTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "work" / "app");
        DbDaemonTest::SetUp();
    }
    json::value runtime(std::string_view command, json::value args) {
        return invoke("workspaceMutationRuntime", command, std::move(args));
    }
    json::value result(std::string_view command, json::value args) {
        auto reply = runtime(command, std::move(args));
        const auto* r = json::find(reply, "result");
        EXPECT_NE(r, nullptr) << command << ": " << json::write(reply);
        return r ? *r : json::value("<failed>");
    }
    std::string error(std::string_view command, json::value args) {
        auto reply = runtime(command, std::move(args));
        const auto* e = json::find(reply, "error");
        EXPECT_NE(e, nullptr) << command << ": " << json::write(reply);
        return e ? std::string(e->at("message").as_string()) : "<succeeded>";
    }
    json::value core(std::string_view method, json::object params, bool with_token = true) {
        if (with_token) params["clientAuthToken"] = daemon_->client_token();
        auto reply = rpc_.call(json::object{{"jsonrpc", "2.0"},
                                            {"id", json::value(uuid::v7())},
                                            {"method", json::value(method)},
                                            {"params", std::move(params)}});
        return reply ? *reply : json::value("no reply");
    }
};

TEST_F(WorkspaceMutationRuntimeE2e, ChangesWorkspacesAndAnnouncesThemOnTheEventsSocket) {
    auto project = db("projects:create", R"({"name":"App","path":")" + (dir_.path() / "work" / "app").string() + R"("})");
    const json::value project_id = project.at("id");

    auto view = result("getWorkspace", json::object{{"projectId", project_id}});
    const json::value workspace_id = view.at("id");
    EXPECT_EQ(view.at("board").at("workspaceId"), workspace_id);
    ASSERT_EQ(view.at("groups").as_array().size(), 3u);
    auto readiness = result("checkWorkspaceLaunchReadiness",
                            json::object{{"projectId", project_id}, {"workspaceId", workspace_id}});
    EXPECT_EQ(readiness.at("code"), "ready") << json::write(readiness);

    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "workspace:dataChanged");

    auto group = result("createTaskGroupOnWorkspace",
                        json::object{{"projectId", project_id}, {"workspaceId", workspace_id}, {"title", "Later"}});
    EXPECT_EQ(group.at("title"), "Later");
    auto event = events.read_json(std::chrono::seconds(5));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("params").at("channel"), "workspace:dataChanged");
    EXPECT_EQ(json::write(event->at("params").at("payload")),
              R"({"entity":"taskGroup","operation":"create","projectId":")" + std::string(project_id.as_string()) +
                  R"(","workspaceId":")" + std::string(workspace_id.as_string()) + R"("})");

    // A deleted workspace's event is retained: a later subscriber still gets it.
    std::filesystem::create_directories(dir_.path() / "work" / "app" / "feature");
    auto created = result("createWorkspace", json::object{{"projectId", project_id},
                                                          {"title", "Feature"},
                                                          {"path", (dir_.path() / "work" / "app" / "feature").string()}});
    ASSERT_TRUE(json::find(created, "board")) << json::write(created);
    const json::value feature = created.at("id");
    result("deleteWorkspace", json::object{{"projectId", project_id}, {"workspaceId", feature}});
    NdjsonClient late;
    ASSERT_TRUE(late.connect(daemon_->socket("events")));
    ASSERT_TRUE(late.send(json::object{{"jsonrpc", "2.0"},
                                       {"id", 99},
                                       {"method", "backend.subscribe"},
                                       {"params", json::object{{"channel", "workspace:dataChanged"},
                                                               {"clientAuthToken", daemon_->client_token()}}}}));
    std::optional<json::value> retained;
    for (int lines = 0; lines < 4 && !retained; ++lines) {
        auto line = late.read_json(std::chrono::seconds(5));
        ASSERT_TRUE(line.has_value());
        if (json::find(*line, "method")) retained = line;
    }
    ASSERT_TRUE(retained.has_value());
    EXPECT_EQ(retained->at("params").at("payload").at("workspaceId"), feature);
    EXPECT_EQ(retained->at("params").at("payload").at("operation"), "delete");

    EXPECT_EQ(error("tasks:create", json::object()), "unclassified workspace command: tasks:create");
    EXPECT_EQ(error("listWorkspaces", json::object{{"projectId", ""}}),
              "Missing required workspace mutation field: projectId");
    EXPECT_EQ(error("getWorkspaceById", json::object{{"projectId", project_id}, {"workspaceId", "nope"}}),
              R"(Workspace "nope" not found in project ")" + std::string(project_id.as_string()) + R"(")");
    EXPECT_EQ(error("approveFolderTrust", json::object{{"approvalId", "unknown"}, {"approvedFolderPaths", json::array()}}),
              "agent_folder_trust_scope_mismatch: The folder approval expired or its folders changed. Review the "
              "folders and try again.");
    auto candidates = result("findWorkspaceFallbackCandidates", json::object{{"limit", 0}});
    ASSERT_EQ(candidates.as_array().size(), 1u);
    EXPECT_EQ(candidates.at(0).at("workspaceId"), workspace_id);

    // The Core API's workspace reads are answered by this domain.
    auto refused = core("core.hello", json::object{{"protocolVersion", "0.1.0-dev.2"},
                                                   {"schemaHash", "x"},
                                                   {"clientApplicationVersion", "1.0.0"},
                                                   {"clientBuildVersion", "1"},
                                                   {"transportFeatures", json::array()}},
                        false);
    const auto hash = refused.at("error").at("data").at("details").at("expectedSchemaHash");
    ASSERT_TRUE(json::find(core("core.hello", json::object{{"protocolVersion", "0.1.0-dev.2"},
                                                           {"schemaHash", hash},
                                                           {"clientApplicationVersion", "1.0.0"},
                                                           {"clientBuildVersion", "1"},
                                                           {"transportFeatures", json::array()}},
                                       false),
                           "result"));
    auto got = core("core.invoke", {{"command", "workspaceMutationRuntime.getWorkspaceById"},
                                    {"input", json::object{{"projectId", project_id}, {"workspaceId", workspace_id}}}});
    ASSERT_TRUE(json::find(got, "result")) << json::write(got);
    EXPECT_EQ(got.at("result").at("value").at("board").at("workspaceId"), workspace_id);
    auto listed = core("core.invoke", {{"command", "workspaceMutationRuntime.listWorkspaces"},
                                       {"input", json::object{{"projectId", project_id}}}});
    ASSERT_TRUE(json::find(listed, "result")) << json::write(listed);
}

TEST_F(WorkspaceMutationRuntimeE2e, AWarmUpAnswersAtOnceAndStreamsItsRun) {
    auto project = db("projects:create", R"({"name":"App","path":")" + (dir_.path() / "work" / "app").string() + R"("})");
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "workspaceWarmup:event");

    auto started = invoke("system", "workspaceWarmup:start", json::array());
    ASSERT_TRUE(json::find(started, "result")) << json::write(started);
    EXPECT_EQ(started.at("result").at("started"), true);
    const auto run_id = started.at("result").at("runId");
    EXPECT_EQ(run_id.as_string().size(), 36u);

    std::vector<std::string> types;
    while (types.empty() || (types.back() != "completed" && types.back() != "failed")) {
        auto event = events.read_json(std::chrono::seconds(10));
        ASSERT_TRUE(event.has_value()) << "after " << types.size() << " events";
        const auto& payload = event->at("params").at("payload");
        EXPECT_EQ(payload.at("runId"), run_id);
        types.emplace_back(payload.at("type").as_string());
        if (types.back() == "project") {
            EXPECT_EQ(payload.at("project").at("id"), project.at("id"));
        }
        if (types.back() == "completed") {
            EXPECT_EQ(payload.at("projectCount"), 1);
        }
    }
    EXPECT_EQ(types.front(), "started");
    EXPECT_EQ(types.back(), "completed");

    auto refused = invoke("system", "workspaceWarmup:start", json::array{nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(refused.at("error").at("message"), "invalid length 4, expected struct WorkspaceWarmupStartInput with 3 elements");
}

}  // namespace
}  // namespace dovrel::e2e
