#include "core/core_api/registry.hpp"
#include "core/core_api/workspaces.hpp"
#include "core/services/db_migrations.hpp"

#include "tests/core/sqlite/test_files.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace dovrel::core_api {
namespace {

namespace db = services::db_lifecycle;
using dovrel::testing::for_each_case;
using protocol::CoreErrorCode;
using protocol::CoreFailurePhase;
using namespace std::chrono_literals;

json::value parse(std::string_view text) { return *json::read(text); }

json::object task(std::string id, std::string group) {
    json::object t = parse(R"({"title":"Fix parser","description":"d","position":0,"agentId":"claude",)"
                           R"("agentModel":"","agentSettingsJson":"{}","agentLaunchMode":"pty","titlePending":false,)"
                           R"("taskPhase":"execution","promptQueueCount":0,"childTaskCount":0,"agentStatus":"running",)"
                           R"("worktreeState":"ready","integrationState":"pending","createdAt":"c","updatedAt":"u"})")
                         .as_object();
    t["id"] = json::value(id);
    t["groupId"] = json::value(group);
    return t;
}

json::object group(std::string id, std::string board, json::array tasks) {
    json::object g = parse(R"({"title":"Group","position":1,"taskGroupContext":"","sequential":true,)"
                           R"("pipelineStatus":"idle","autoDecideTimeout":30,"createdAt":"c","updatedAt":"u"})")
                         .as_object();
    g["id"] = json::value(id);
    g["boardId"] = json::value(board);
    g["tasks"] = std::move(tasks);
    return g;
}

json::object metadata(std::string id, std::string project) {
    json::object m = parse(R"({"title":"Main","description":"","path":"/src/app","workspaceContext":"","sshHost":"",)"
                           R"("sshUser":"","sshPort":22,"sshKeyPath":"","sshRemotePath":"","environmentKind":"local",)"
                           R"("environmentDisplayName":"Local","environmentConfigJson":"{}","systemContext":"",)"
                           R"("activeView":"board","createPrDialogOpen":false,"lastAccessed":"a","createdAt":"c",)"
                           R"("updatedAt":"u","workspaceMode":"shared","worktreeLevel":"task","setupState":"ready",)"
                           R"("envStateJson":"{}"})")
                         .as_object();
    m["id"] = json::value(id);
    m["projectId"] = json::value(project);
    return m;
}

json::object summary(std::string id, std::string project) {
    json::object s = metadata(std::move(id), std::move(project));
    s["_count"] = parse(R"({"groups":1,"tasks":2,"running":1,"needsInput":0})");
    return s;
}

json::object detail() {
    json::object r = metadata("w1", "p1");
    r["environmentId"] = "local-native";
    r["board"] = parse(R"({"id":"b1","workspaceId":"w1","openTaskIds":null})");
    r["groups"] = json::array{group("g1", "b1", {task("t1", "g1")}), group("g2", "b1", {task("t2", "g2")})};
    return r;
}

CoreInvocationContext context(std::chrono::milliseconds budget = 5s) {
    return CoreInvocationContext{.session = {},
                                 .deadline = std::chrono::steady_clock::now() + budget,
                                 .cancellation = CancellationSignal().child()};
}

// A database with the daemon's schema, holding project p1 (workspaces w1,
// a deleted w-gone and w-routed of environment "remote") and project p2.
class WorkspaceDatabase {
public:
    WorkspaceDatabase() {
        auto opened = db::open_database_pool(dir_ / "db.sqlite", std::nullopt);
        EXPECT_TRUE(opened) << opened.error().message;
        pool_ = *opened;
        auto migrated = services::db_migrations::run_migrations_and_checks(pool_);
        EXPECT_TRUE(migrated) << migrated.error().message;
        auto c = pool_.get();
        auto ran = (*c)->exec(
            R"(INSERT INTO "Project" ("id", "name", "path") VALUES ('p1', 'One', '/p1'), ('p2', 'Two', '/p2');)"
            R"(INSERT INTO "Workspace" ("id", "project_id") VALUES ('w1', 'p1'), ('w-p2', 'p2');)"
            R"(INSERT INTO "Workspace" ("id", "project_id", "deleted_at") VALUES ('w-gone', 'p1', CURRENT_TIMESTAMP);)"
            R"(INSERT INTO "Workspace" ("id", "project_id", "deletion_state") VALUES ('w-deleting', 'p1', 'pending');)"
            R"(INSERT INTO "DaemonEnvironment" ("id", "kind", "display_name") VALUES ('remote', 'ssh', 'Remote');)"
            R"(INSERT INTO "WorkspaceEnvironmentRoute" ("workspace_id", "project_id", "environment_id", "state"))"
            R"( VALUES ('w-routed', 'p1', 'remote', 'ready'), ('w-elsewhere', 'p2', 'remote', 'ready');)");
        EXPECT_TRUE(ran) << ran.error().message;
    }
    const db::DatabasePool& pool() const { return pool_; }

private:
    dovrel::testing::TempDir dir_;
    db::DatabasePool pool_;
};

// The daemon side of the service: the domain's answers, the requests it got.
struct FakeDaemon {
    bool present = true;
    bool secondary = false;
    std::function<std::expected<json::value, std::string>(std::string_view, json::value)> answer =
        [](std::string_view command, json::value) -> std::expected<json::value, std::string> {
        if (command == "listWorkspaces") return json::value(json::array{summary("w1", "p1")});
        return json::value(detail());
    };
    std::mutex mutex;
    std::vector<std::string> requests;

    std::function<std::optional<WorkspaceDaemonAccess>()> access() {
        return [this]() -> std::optional<WorkspaceDaemonAccess> {
            if (!present) return std::nullopt;
            WorkspaceDaemonAccess a;
            a.secondary = secondary;
            a.environment_id = "env-secondary";
            a.run_gated_request = [this](std::string_view domain, std::string_view command, json::value args) {
                {
                    std::lock_guard lock(mutex);
                    requests.push_back(std::string(domain) + " " + std::string(command) + " " + json::write(args));
                }
                return answer(command, std::move(args));
            };
            return a;
        };
    }
};

WorkspaceReadRequest list(std::string project) {
    return WorkspaceReadRequest{WorkspaceReadRequest::Kind::list, std::move(project), {}};
}
WorkspaceReadRequest get(std::string project, std::string workspace) {
    return WorkspaceReadRequest{WorkspaceReadRequest::Kind::get, std::move(project), std::move(workspace)};
}

void expect_failure(const std::expected<json::value, protocol::CoreFailure>& out, std::string_view message,
                    CoreErrorCode code, CoreFailurePhase phase, bool retryable) {
    ASSERT_FALSE(out) << json::write(*out);
    EXPECT_EQ(out.error().message, message);
    EXPECT_EQ(out.error().code, code);
    EXPECT_EQ(out.error().failurePhase, phase);
    EXPECT_EQ(out.error().retryable, retryable);
    EXPECT_EQ(out.error().outcome, protocol::CoreOutcome::known_failed);
    EXPECT_EQ(out.error().details, json::object());
}

TEST(WorkspaceReadService, ChecksTheDatabaseBeforeAskingTheDomain) {
    WorkspaceDatabase database;
    FakeDaemon daemon;
    WorkspaceReadService service(
        {.daemon = daemon.access(), .database = [&] { return std::optional(database.pool()); }});

    auto listed = service.read_workspaces(context(), list("p1"));
    ASSERT_TRUE(listed) << listed.error().message;
    auto got = service.read_workspaces(context(), get("p1", "w1"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->at("environmentId"), "local-native");
    // A routed workspace is checked against its route, not the workspace rows.
    EXPECT_TRUE(service.read_workspaces(context(), get("p1", "w-routed")));
    EXPECT_EQ(daemon.requests,
              (std::vector<std::string>{
                  R"(workspaceMutationRuntime listWorkspaces {"projectId":"p1"})",
                  R"(workspaceMutationRuntime getWorkspaceById {"projectId":"p1","workspaceId":"w1"})",
                  R"(workspaceMutationRuntime getWorkspaceById {"projectId":"p1","workspaceId":"w-routed"})",
              }));

    struct Case {
        std::string_view name;
        WorkspaceReadRequest request;
    };
    for_each_case<Case>(
        {
            {"missing project (list)", list("p9")},
            {"missing project (get)", get("p9", "w1")},
            {"missing workspace", get("p1", "w9")},
            {"workspace of another project", get("p1", "w-p2")},
            {"deleted workspace", get("p1", "w-gone")},
            {"workspace being deleted", get("p1", "w-deleting")},
            {"route of another project", get("p1", "w-elsewhere")},
        },
        [&](const Case& c) {
            expect_failure(service.read_workspaces(context(), c.request), "project or workspace not found",
                           CoreErrorCode::not_found, CoreFailurePhase::authorization, false);
        });
    EXPECT_EQ(daemon.requests.size(), 3u);  // none of those reached the domain

    // On a secondary daemon a detail carries the daemon's environment.
    daemon.secondary = true;
    auto secondary = service.read_workspaces(context(), get("p1", "w1"));
    ASSERT_TRUE(secondary);
    EXPECT_EQ(secondary->at("environmentId"), "env-secondary");
}

TEST(WorkspaceReadService, IsUnavailableWithoutItsDependencies) {
    WorkspaceDatabase database;
    auto with_database = [&] { return std::optional(database.pool()); };
    auto unavailable = [](const std::expected<json::value, protocol::CoreFailure>& out) {
        expect_failure(out, "workspace service unavailable", CoreErrorCode::unavailable, CoreFailurePhase::dependency,
                       true);
    };
    {
        FakeDaemon daemon;
        WorkspaceReadService service(
            {.daemon = daemon.access(), .database = [] { return std::optional<db::DatabasePool>(); }});
        unavailable(service.read_workspaces(context(), list("p1")));
        unavailable(service.read_workspaces(context(), get("p1", "w1")));
    }
    {
        FakeDaemon daemon;
        daemon.present = false;
        WorkspaceReadService service({.daemon = daemon.access(), .database = with_database});
        unavailable(service.read_workspaces(context(), list("p1")));
    }
    {
        FakeDaemon daemon;
        daemon.answer = [](std::string_view, json::value) -> std::expected<json::value, std::string> {
            return std::unexpected(std::string("backend domain is not registered: workspaceMutationRuntime"));
        };
        WorkspaceReadService service({.daemon = daemon.access(), .database = with_database});
        unavailable(service.read_workspaces(context(), list("p1")));
    }
    {
        FakeDaemon daemon;
        daemon.answer = [](std::string_view, json::value) -> std::expected<json::value, std::string> {
            throw std::runtime_error("boom");
        };
        WorkspaceReadService service({.daemon = daemon.access(), .database = with_database});
        unavailable(service.read_workspaces(context(), get("p1", "w1")));
    }
    {
        FakeDaemon daemon;
        WorkspaceReadService service({.daemon = daemon.access(), .database = with_database});
        service.close();
        unavailable(service.read_workspaces(context(), list("p1")));
    }
}

TEST(WorkspaceReadService, GivesUpOnCancellationAndDeadline) {
    WorkspaceDatabase database;
    FakeDaemon daemon;
    WorkspaceReadService service(
        {.daemon = daemon.access(), .database = [&] { return std::optional(database.pool()); }});
    auto cancelled = context();
    cancelled.cancellation.cancel();
    auto out = service.read_workspaces(cancelled, list("p1"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "request cancelled");
    EXPECT_EQ(out.error().code, CoreErrorCode::cancelled);
    out = service.read_workspaces(context(0ms), list("p1"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "request deadline exceeded");
    EXPECT_EQ(out.error().code, CoreErrorCode::timeout);
    EXPECT_TRUE(daemon.requests.empty());
}

// Domain answers held until the test lets them go, counting how many are
// in flight at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    int peak = 0;
    int started = 0;

    std::expected<json::value, std::string> pass(json::value answer) {
        std::unique_lock lock(mutex);
        ++running;
        ++started;
        peak = std::max(peak, running);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --running;
        return answer;
    }
    void wait_started(int n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 5s, [&] { return started >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

TEST(WorkspaceReadService, RunsOneListAndEightGetReadsAtATime) {
    WorkspaceDatabase database;
    FakeDaemon daemon;
    Gate gate;
    daemon.answer = [&](std::string_view command, json::value) {
        return gate.pass(command == "listWorkspaces" ? json::value(json::array()) : json::value(detail()));
    };
    WorkspaceReadService service(
        {.daemon = daemon.access(), .database = [&] { return std::optional(database.pool()); }});

    std::vector<std::future<bool>> reads;
    for (int i = 0; i < 9; ++i) {
        reads.push_back(std::async(std::launch::async,
                                   [&] { return service.read_workspaces(context(), get("p1", "w1")).has_value(); }));
    }
    reads.push_back(
        std::async(std::launch::async, [&] { return service.read_workspaces(context(), list("p1")).has_value(); }));
    gate.wait_started(9);  // eight gets and the list
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_EQ(gate.running, 9);
    }
    // A second list waits for the first; its deadline still applies.
    auto waiting = service.read_workspaces(context(30ms), list("p1"));
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message, "request deadline exceeded");

    gate.release();
    for (auto& r : reads) EXPECT_TRUE(r.get());
    EXPECT_EQ(gate.peak, 9);
    EXPECT_EQ(gate.started, 10);
}

TEST(WorkspaceAnswers, ListAnswersMustStayInTheRequestedProject) {
    struct Case {
        std::string_view name;
        json::value answer;
        bool ok;
    };
    auto blank_id = summary(" ", "p1");
    for_each_case<Case>(
        {
            {"two summaries", json::array{summary("w1", "p1"), summary("w2", "p1")}, true},
            {"empty", json::array{}, true},
            {"second of another project", json::array{summary("w1", "p1"), summary("w2", "p2")}, false},
            {"repeated id", json::array{summary("w1", "p1"), summary("w1", "p1")}, false},
            {"blank id", json::array{blank_id}, false},
            {"not an array", json::value(summary("w1", "p1")), false},
            {"element that does not decode", json::array{json::object{{"id", "w1"}}}, false},
        },
        [](const Case& c) {
            auto out = check_workspace_list_answer(c.answer, "p1");
            EXPECT_EQ(out.has_value(), c.ok);
            if (!out) {
                EXPECT_EQ(out.error().message, "workspace response failed scope or schema validation");
                EXPECT_EQ(out.error().code, CoreErrorCode::internal);
                EXPECT_EQ(out.error().failurePhase, CoreFailurePhase::response);
            }
        });
}

TEST(WorkspaceAnswers, DetailAnswersMustStayInTheRequestedWorkspace) {
    auto with = [](std::function<void(json::object&)> change) {
        json::object d = detail();
        change(d);
        return d;
    };
    auto first_group = [](json::object& d) -> json::object& { return d["groups"].as_array()[0].as_object(); };
    struct Case {
        std::string_view name;
        json::object answer;
        bool ok;
    };
    for_each_case<Case>(
        {
            {"valid", detail(), true},
            {"group without workspaceId", with([&](json::object& d) { first_group(d).erase("workspaceId"); }), true},
            {"group naming its own workspace", with([&](json::object& d) { first_group(d)["workspaceId"] = "w1"; }),
             true},
            {"group of another workspace", with([&](json::object& d) { first_group(d)["workspaceId"] = "w2"; }), false},
            {"task of another workspace",
             with([&](json::object& d) { first_group(d)["tasks"].as_array()[0].as_object()["workspaceId"] = "w2"; }),
             false},
            {"another project", with([](json::object& d) { d["projectId"] = "p2"; }), false},
            {"another workspace", with([](json::object& d) { d["id"] = "w2"; }), false},
            {"board of another workspace", with([](json::object& d) { d["board"].as_object()["workspaceId"] = "w2"; }),
             false},
            {"blank board id", with([](json::object& d) { d["board"].as_object()["id"] = " "; }), false},
            {"group on another board", with([&](json::object& d) { first_group(d)["boardId"] = "b2"; }), false},
            {"repeated group id", with([&](json::object& d) {
                 d["groups"].as_array()[1].as_object()["id"] = "g1";
                 d["groups"].as_array()[1].as_object()["tasks"] = json::array{};
             }),
             false},
            {"task of another group",
             with([&](json::object& d) { first_group(d)["tasks"].as_array()[0].as_object()["groupId"] = "g2"; }),
             false},
            {"same task id in two groups", with([](json::object& d) {
                 d["groups"].as_array()[1].as_object()["tasks"].as_array()[0].as_object()["id"] = "t1";
             }),
             false},
            {"missing board", with([](json::object& d) { d.erase("board"); }), false},
        },
        [](const Case& c) {
            auto out = check_workspace_get_answer(c.answer, "p1", "w1");
            EXPECT_EQ(out.has_value(), c.ok);
            if (!out) {
                EXPECT_EQ(out.error().message, "workspace response failed scope or schema validation");
            }
        });
    EXPECT_FALSE(check_workspace_get_answer(json::array{}, "p1", "w1"));
}

TEST(WorkspaceCommands, RunThroughTheRegistryWithTheirChecks) {
    WorkspaceDatabase database;
    FakeDaemon daemon;
    daemon.answer = [](std::string_view command, json::value) -> std::expected<json::value, std::string> {
        if (command == "listWorkspaces") return json::value(json::array{summary("w1", "p1"), summary("w2", "p2")});
        return json::value(detail());
    };
    auto service = std::make_shared<WorkspaceReadService>(WorkspaceReadServiceOptions{
        .daemon = daemon.access(), .database = [&] { return std::optional(database.pool()); }});
    auto registry = build_core_registry(make_workspace_read_commands(service));
    ASSERT_TRUE(registry);
    auto run = [&](std::string_view id, std::string_view input) -> CoreCommandOutcome {
        const auto* command = registry->command(id);
        auto box = command->decoder(parse(input));
        if (!box) return std::unexpected(box.error());
        return command->handler(context(), std::move(*box)).drive();
    };
    auto got = run("workspaceMutationRuntime.getWorkspaceById", R"(["p1","w1"])");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->at("board").at("id"), "b1");
    auto listed = run("workspaceMutationRuntime.listWorkspaces", R"({"projectId":"p1"})");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "workspace response failed scope or schema validation");
    auto missing = run("workspaceMutationRuntime.getWorkspaceById", R"({"projectId":"p1","workspaceId":"nope"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, CoreErrorCode::not_found);
    // Input rules: an extra member, a blank id, an array of the wrong length.
    for (auto [id, input] : {std::pair{"workspaceMutationRuntime.listWorkspaces", R"({"projectId":"p1","x":1})"},
                             std::pair{"workspaceMutationRuntime.listWorkspaces", R"({"projectId":"  "})"},
                             std::pair{"workspaceMutationRuntime.listWorkspaces", R"(["p1","w1"])"}}) {
        auto out = run(id, input);
        ASSERT_FALSE(out) << input;
        EXPECT_EQ(out.error().code, CoreErrorCode::invalid_request) << input;
        EXPECT_TRUE(out.error().details.at("message").is_string()) << input;
    }
}

}  // namespace
}  // namespace dovrel::core_api
