// Resident (project and workspace) terminals as the desktop reaches them on
// the terminal socket: scrollback snapshots kept in the application data
// directory with their metadata in the terminal's row, the working
// directory, the client-ready checks and the statuses.

#include "tests/e2e/db_daemon_fixture.hpp"

#include "base/json.hpp"
#include "core/sqlite/connection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace dovrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view key = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0";
constexpr std::string_view workspace_terminal = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view project_terminal = "aaaaaaaabbbbccccddddeeeeeeeeeeee";

constexpr std::string_view seed_sql = R"(
    INSERT INTO Project (id, name, path) VALUES ('P', 'One', '/p');
    INSERT INTO Project (id, name, path, archived) VALUES ('Q', 'Old', '/q', 1);
    INSERT INTO Workspace (id, project_id, title, path) VALUES ('W', 'P', 'Main', '/w');
    INSERT INTO TerminalGroup (id, name, kind, scope, workspace_id) VALUES ('GW', 'Main', 'resident', 'workspace', 'W');
    INSERT INTO TerminalGroup (id, name, kind, scope, project_id) VALUES ('GP', 'Proj', 'resident', 'project', 'P');
    INSERT INTO TerminalGroup (id, name, kind, scope, project_id) VALUES ('GQ', 'Old', 'resident', 'project', 'Q');
    INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, snapshot_version, snapshot_updated_at)
        VALUES ('11111111-2222-4333-8444-555555555555', 'GW', 1, 7, 'stale');
    INSERT INTO TerminalInstance (id, terminal_group_id, instance_number)
        VALUES ('aaaaaaaabbbbccccddddeeeeeeeeeeee', 'GP', 1);
    INSERT INTO TerminalInstance (id, terminal_group_id, instance_number)
        VALUES ('99999999999999999999999999999999', 'GQ', 1);
    INSERT INTO TerminalGroup (id, name, kind, scope, project_id) VALUES ('GE', 'Env', 'environment', 'project', 'P');
    INSERT INTO TerminalInstance (id, terminal_group_id, instance_number)
        VALUES ('eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee', 'GE', 1);
    INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind)
        VALUES ('eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee', 'P', 'shell');
)";

class ResidentTerminalsE2e : public DbDaemonTest {
protected:
    ResidentTerminalsE2e() : DbDaemonTest(key) {}

    DaemonOptions options() const {
        auto o = database_at_start();
        o.env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
        return o;
    }
    void SetUp() override {
        start_daemon(options());
        if (HasFatalFailure()) return;
        open_database();
        if (HasFatalFailure()) return;
        stop_daemon();
        seed(std::string(seed_sql) + extra_seed());
        if (HasFatalFailure()) return;
        start_daemon(options());
        if (HasFatalFailure()) return;
        ASSERT_TRUE(term_.connect(daemon_->socket("terminal")));
    }

    json::value call(std::string_view method, json::object params) {
        params["clientAuthToken"] = json::text_value(daemon_->client_token());
        json::object req{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", json::text_value(method)}, {"params", params}};
        auto reply = term_.call(req, 15s);
        return reply ? *reply : json::value("no reply");
    }
    static std::string error_of(const json::value& reply) {
        const auto* e = json::find(reply, "error");
        if (!e) return "no error: " + json::write(reply);
        return std::string(e->at("message").as_string());
    }
    static json::value result_of(const json::value& reply) {
        const auto* r = json::find(reply, "result");
        if (!r) {
            ADD_FAILURE() << json::write(reply);
            return nullptr;
        }
        return *r;
    }
    static json::value parsed(std::string_view text) { return json::read(text).value(); }
    static json::object workspace_scope() { return {{"kind", "workspace"}, {"projectId", "P"}, {"workspaceId", "W"}}; }
    static json::object snapshot(std::uint32_t generation, std::string serialized = "prompt$ ls\r\n") {
        return {{"version", 1},         {"checkpointId", "c" + std::to_string(generation)},
                {"serialized", json::text_value(serialized)},
                {"cols", 80},           {"rows", 24},
                {"sequence", "1"},      {"generation", generation},
                {"stateRevision", "1"}, {"reason", "page-hide"},
                {"priorityClass", "focused"}, {"retention", "best-effort"}};
    }
    fs::path snapshot_file(std::string_view id) const {
        return dir_.path() / "data" / "Dovrel" / "terminal-snapshots" / "resident" / (std::string(id) + ".v1.zst");
    }
    // The first column of the first row, as text ("" for none or NULL).
    std::string seed_query(const std::string& sql) {
        auto raw = sqlite::parse_key_hex(database_key());
        if (!raw) return "<key>";
        auto c = sqlite::Connection::open(db_path(), *raw);
        if (!c) return "<open>";
        auto select = c->prepare(sql);
        if (!select) return "<prepare>";
        auto row = select->step();
        if (!row || !*row) return "";
        return select->column_text(0);
    }

    virtual std::string extra_seed() const { return {}; }

    NdjsonClient term_;
};

TEST_F(ResidentTerminalsE2e, SnapshotsAreStoredLoadedAndKeptInStepWithTheirRow) {
    const json::object key_params{{"terminalInstanceId", json::text_value(workspace_terminal)}, {"scope", workspace_scope()}};

    // No file: null, and the stale metadata of the row is cleared.
    EXPECT_TRUE(result_of(call("terminal.loadResidentTerminalSnapshot", key_params)).is_null());
    auto cleared = seed_query("SELECT COUNT(*) FROM TerminalInstance WHERE id = '" + std::string(workspace_terminal) +
                              "' AND snapshot_version IS NULL AND snapshot_updated_at IS NULL");
    EXPECT_EQ(cleared, "1");

    auto store = key_params;
    store["snapshot"] = snapshot(2);
    auto stored = result_of(call("terminal.storeResidentTerminalSnapshot", store));
    EXPECT_EQ(stored, parsed(R"({"committed":true,"checkpointId":"c2","generation":2,"sequence":"1","stateRevision":"1","retention":"best-effort"})"));
    struct ::stat st {};
    ASSERT_EQ(::stat(snapshot_file(workspace_terminal).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(seed_query("SELECT snapshot_version FROM TerminalInstance WHERE id = '" + std::string(workspace_terminal) +
                         "' AND snapshot_updated_at IS NOT NULL"),
              "1");

    // Older snapshots and refused ones do not replace it.
    store["snapshot"] = snapshot(1);
    EXPECT_EQ(result_of(call("terminal.storeResidentTerminalSnapshot", store)).at("code"), "stale");
    store["snapshot"] = snapshot(3, std::string(2'097'153, 'x'));
    EXPECT_EQ(result_of(call("terminal.storeResidentTerminalSnapshot", store)),
              parsed(R"({"committed":false,"checkpointId":"c3","code":"payload-too-large"})"));
    auto loaded = result_of(call("terminal.loadResidentTerminalSnapshot", key_params));
    EXPECT_EQ(loaded, json::value(snapshot(2)));

    // The metadata disagrees: the load answers the file and mends the row.
    seed("UPDATE TerminalInstance SET snapshot_version = 9 WHERE id = '" + std::string(workspace_terminal) + "'");
    EXPECT_EQ(result_of(call("terminal.loadResidentTerminalSnapshot", key_params)), json::value(snapshot(2)));
    EXPECT_EQ(seed_query("SELECT snapshot_version FROM TerminalInstance WHERE id = '" + std::string(workspace_terminal) + "'"),
              "1");

    // A damaged file: null, the file removed and the metadata cleared.
    std::ofstream(snapshot_file(workspace_terminal), std::ios::binary | std::ios::trunc) << "not a snapshot";
    EXPECT_TRUE(result_of(call("terminal.loadResidentTerminalSnapshot", key_params)).is_null());
    EXPECT_FALSE(fs::exists(snapshot_file(workspace_terminal)));
    EXPECT_EQ(seed_query("SELECT COUNT(*) FROM TerminalInstance WHERE id = '" + std::string(workspace_terminal) +
                         "' AND snapshot_version IS NULL"),
              "1");
}

TEST_F(ResidentTerminalsE2e, EnvironmentTerminalSnapshotsAreKeptApartAndCheckedAgainstTheirProject) {
    const std::string env_id = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
    json::object store{{"terminalInstanceId", json::text_value(env_id)}, {"projectId", "P"}, {"snapshot", snapshot(1)}, {"extra", 1}};
    EXPECT_EQ(result_of(call("terminal.storeEnvironmentTerminalSnapshot", store)).at("committed"), true);
    const auto file = dir_.path() / "data" / "Dovrel" / "terminal-snapshots" / "environment" / (env_id + ".v1.zst");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(seed_query("SELECT snapshot_version FROM EnvironmentTerminal WHERE terminal_instance_id = '" + env_id + "'"), "1");
    EXPECT_EQ(result_of(call("terminal.loadEnvironmentTerminalSnapshot", {{"terminalInstanceId", json::text_value(env_id)},
                                                                           {"projectId", "P"}})),
              json::value(snapshot(1)));
    EXPECT_EQ(error_of(call("terminal.loadEnvironmentTerminalSnapshot",
                            {{"terminalInstanceId", json::text_value(env_id)}, {"projectId", "Q"}})),
              "environment terminal snapshot project mismatch");
    // A resident terminal is no environment terminal.
    EXPECT_EQ(error_of(call("terminal.loadEnvironmentTerminalSnapshot",
                            {{"terminalInstanceId", json::text_value(project_terminal)}, {"projectId", "P"}})),
              "environment terminal snapshot project mismatch");
    store["snapshot"] = snapshot(2, std::string(2'097'153, 'x'));
    EXPECT_EQ(error_of(call("terminal.storeEnvironmentTerminalSnapshot", store)), "payload-too-large");
    auto bad = snapshot(2);
    bad["reason"] = "other";
    store["snapshot"] = bad;
    EXPECT_EQ(error_of(call("terminal.storeEnvironmentTerminalSnapshot", store)), "invalid");
}

TEST_F(ResidentTerminalsE2e, RefusesTheWrongOwnerBadIdsAndBadParams) {
    struct Case {
        json::object params;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"terminalInstanceId", json::text_value(workspace_terminal)}, {"scope", {{"kind", "project"}, {"projectId", "P"}}}},
         "resident terminal scope mismatch"},
        {{{"terminalInstanceId", json::text_value(workspace_terminal)},
          {"scope", {{"kind", "workspace"}, {"projectId", "Q"}, {"workspaceId", "W"}}}},
         "resident terminal scope mismatch"},
        {{{"terminalInstanceId", "99999999999999999999999999999999"}, {"scope", {{"kind", "project"}, {"projectId", "Q"}}}},
         "resident terminal scope mismatch"},
        {{{"terminalInstanceId", "NOT-AN-ID"}, {"scope", workspace_scope()}}, "invalid terminal instance id"},
        {{{"terminalInstanceId", json::text_value(project_terminal)}, {"scope", {{"kind", "project"}, {"projectId", " "}}}},
         "projectId must not be empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(call("terminal.loadResidentTerminalSnapshot", c.params)), c.message) << json::write(c.params);
    }
    auto extra = call("terminal.loadResidentTerminalSnapshot",
                      {{"terminalInstanceId", json::text_value(project_terminal)},
                       {"scope", {{"kind", "project"}, {"projectId", "P"}}},
                       {"other", 1}});
    EXPECT_NE(error_of(extra).find("unknown field `other`"), std::string::npos) << json::write(extra);
    auto bad_kind = call("terminal.loadResidentTerminalSnapshot",
                         {{"terminalInstanceId", json::text_value(project_terminal)}, {"scope", {{"kind", "team"}}}});
    EXPECT_NE(error_of(bad_kind).find("unknown variant"), std::string::npos) << json::write(bad_kind);
}

TEST_F(ResidentTerminalsE2e, StoresTheWorkingDirectoryWithinItsBounds) {
    const json::object scope{{"kind", "project"}, {"projectId", "P"}};
    auto update = [&](std::string cwd) {
        return call("terminal.updateResidentTerminalCwd",
                    {{"terminalInstanceId", json::text_value(project_terminal)}, {"scope", scope}, {"cwd", json::text_value(cwd)}});
    };
    EXPECT_TRUE(result_of(update("  /srv/app  ")).is_null());
    EXPECT_EQ(seed_query("SELECT last_working_directory FROM TerminalInstance WHERE id = '" + std::string(project_terminal) + "'"),
              "/srv/app");
    const std::string longest = "/" + std::string(8191, 'd');
    EXPECT_TRUE(result_of(update(longest)).is_null());
    EXPECT_EQ(error_of(update(longest + "d")), "invalid resident terminal cwd");
    EXPECT_EQ(error_of(update(std::string("/a\0b", 4))), "invalid resident terminal cwd");
    EXPECT_EQ(error_of(update("   ")), "cwd must not be empty");
}

TEST_F(ResidentTerminalsE2e, ClientReadyWithoutAPrepareIsRefusedAndStatusesStartEmpty) {
    auto statuses = result_of(call("terminal.resolveResidentTerminalStatuses", {}));
    ASSERT_TRUE(statuses.is_array()) << json::write(statuses);
    EXPECT_TRUE(statuses.as_array().empty());
    json::object ready{{"terminalInstanceId", json::text_value(project_terminal)},
                       {"scope", {{"kind", "project"}, {"projectId", "P"}}},
                       {"daemonInstanceId", "d"},
                       {"recoveryGeneration", 0},
                       {"restorationRunId", "r"},
                       {"activeContextGeneration", 0},
                       {"reservedSessionId", json::text_value(workspace_terminal)},
                       {"cols", 80},
                       {"rows", 24}};
    EXPECT_EQ(error_of(call("terminal.residentTerminalClientReady", ready)), "no pending resident terminal prepare");
    ready["cols"] = 65536;
    auto wide = error_of(call("terminal.residentTerminalClientReady", ready));
    EXPECT_NE(wide.find("65536"), std::string::npos) << wide;
    ready["cols"] = 80;
    ready["activeContextGeneration"] = -1;
    auto negative = error_of(call("terminal.residentTerminalClientReady", ready));
    EXPECT_NE(negative.find("-1"), std::string::npos) << negative;
}

TEST_F(ResidentTerminalsE2e, ALiveSessionOfASlotKeepsItsDirectoryAndCommands) {
    // A session bound to slot 1 of the project group: its shell reports a
    // burst of directories, then the user types commands.
    const fs::path last = dir_.path() / "work";
    fs::create_directories(last);
    std::string script = "sleep 0.2; ";
    for (int i = 0; i < 5; ++i) script += "printf '\\033]7;file://host/tmp/d" + std::to_string(i) + "\\007'; ";
    script += "printf '\\033]7;file://host" + last.string() + "\\007'; exec cat > /dev/null";
    auto started = call("terminal.start",
                        {{"cols", 80},
                         {"rows", 24},
                         {"meta", {{"projectId", "P"}, {"groupId", "GP"}, {"instanceId", 1}}},
                         {"directExec", {{"command", "/bin/sh"}, {"args", json::array{"-c", json::text_value(script)}}}}});
    const auto session = result_of(started);
    ASSERT_TRUE(session.is_string()) << json::write(started);
    const std::string row = "SELECT last_working_directory FROM TerminalInstance WHERE id = '" + std::string(project_terminal) + "'";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seed_query(row) != last.string() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seed_query(row), last.string());

    call("terminal.write", {{"sessionId", session}, {"data", "make test\r"}});
    call("terminal.write", {{"sessionId", session}, {"data", "   \r"}});
    call("terminal.write", {{"sessionId", session}, {"data", "git status\r"}});
    const std::string log = "SELECT group_concat(sequence_number || ':' || command_text, ',') FROM (SELECT * FROM "
                            "TerminalCommandLog WHERE terminal_instance_id = '" + std::string(project_terminal) +
                            "' ORDER BY sequence_number)";
    while (seed_query(log) != "1:make test,2:git status" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seed_query(log), "1:make test,2:git status");
    call("terminal.kill", {{"sessionId", session}});
}

TEST_F(ResidentTerminalsE2e, DeletingAnInstanceStopsItsSessionAndRemovesItsSnapshot) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "resident-terminal:deleted");
    const json::object scope{{"kind", "project"}, {"projectId", "P"}};
    auto stored = call("terminal.storeResidentTerminalSnapshot",
                       {{"terminalInstanceId", json::text_value(project_terminal)}, {"scope", scope}, {"snapshot", snapshot(1)}});
    ASSERT_EQ(result_of(stored).at("committed"), true);
    ASSERT_TRUE(fs::exists(snapshot_file(project_terminal)));
    auto started = call("terminal.start",
                        {{"cols", 80},
                         {"rows", 24},
                         {"meta", {{"projectId", "P"}, {"groupId", "GP"}, {"instanceId", 1}}},
                         {"directExec", {{"command", "/bin/sh"}, {"args", json::array{"-c", "exec cat > /dev/null"}}}}});
    const auto session = result_of(started);
    ASSERT_TRUE(session.is_string()) << json::write(started);

    // The layout drops the pane: the database deletes its instance.
    db("terminals:syncGroupInstances", R"({"groupId":"GP","instances":[{"id":"keep","instanceId":2}]})");
    auto event = events.read_json(20s);
    ASSERT_TRUE(event.has_value());
    const auto& payload = event->at("params").at("payload");
    EXPECT_EQ(payload.at("terminalInstanceId"), json::text_value(project_terminal));
    EXPECT_EQ(payload.at("terminalGroupId"), "GP");
    EXPECT_EQ(payload.at("instanceId"), 1);
    EXPECT_EQ(payload.at("scope"), json::value(scope));
    EXPECT_FALSE(fs::exists(snapshot_file(project_terminal)));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string status;
    while (std::chrono::steady_clock::now() < deadline) {
        status = "gone";
        const auto listed = result_of(call("terminal.listSessions", {}));
        for (const auto& s : listed.as_array()) {
            if (s.at("id") == session) status = std::string(s.at("status").as_string());
        }
        if (status == "gone" || status == "exited") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(status == "gone" || status == "exited") << status;
}

TEST_F(ResidentTerminalsE2e, RestoredPanesArePreparedThenStartedWhenTheirClientIsReady) {
    const fs::path work = dir_.path() / "work";
    fs::create_directories(work);
    seed("UPDATE TerminalInstance SET last_working_directory = '" + work.string() + "' WHERE id = '" +
         std::string(project_terminal) + "'");
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "resident-terminal:prepare");

    auto restored = result_of(call("terminal.restoreStartupSessions", {{"cols", 40}, {"rows", 500}}));
    EXPECT_EQ(restored, parsed(R"({"attempted":2,"restored":2,"failed":0})"));
    json::value prepare = nullptr;
    for (int i = 0; i < 2 && prepare.is_null(); ++i) {
        auto event = events.read_json(20s);
        ASSERT_TRUE(event.has_value());
        const auto& payload = event->at("params").at("payload");
        if (payload.at("terminal").at("terminalInstanceId") == json::text_value(project_terminal)) prepare = payload;
    }
    ASSERT_TRUE(prepare.is_object());
    EXPECT_EQ(prepare.at("continuity"), "fresh-session");
    EXPECT_EQ(prepare.at("recoveryOutcome"), "idle-shell");
    EXPECT_EQ(prepare.at("recoveryGeneration"), 0);

    auto statuses = result_of(call("terminal.resolveResidentTerminalStatuses", {}));
    ASSERT_EQ(statuses.as_array().size(), 2u) << json::write(statuses);
    for (const auto& s : statuses.as_array()) {
        EXPECT_EQ(s.at("state"), "preparing");
        EXPECT_TRUE(s.at("sessionId").is_null());
    }

    json::object ready{{"terminalInstanceId", json::text_value(project_terminal)},
                       {"scope", {{"kind", "project"}, {"projectId", "P"}}},
                       {"daemonInstanceId", prepare.at("daemonInstanceId")},
                       {"recoveryGeneration", 1},
                       {"restorationRunId", prepare.at("restorationRunId")},
                       {"activeContextGeneration", prepare.at("activeContextGeneration")},
                       {"reservedSessionId", prepare.at("reservedSessionId")},
                       {"cols", 100},
                       {"rows", 30}};
    EXPECT_EQ(error_of(call("terminal.residentTerminalClientReady", ready)),
              "resident terminal client ready generation mismatch");
    ready["recoveryGeneration"] = 0;
    ready["rows"] = 0;
    EXPECT_EQ(error_of(call("terminal.residentTerminalClientReady", ready)),
              "resident terminal client ready dimensions are invalid");
    ready["rows"] = 30;
    auto status = result_of(call("terminal.residentTerminalClientReady", ready));
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.at("state"), "running");
    const auto session = status.at("sessionId");
    EXPECT_EQ(session, prepare.at("reservedSessionId"));

    // The shell knows its pane: its environment names the session, the
    // group and the slot, and it runs in the stored directory.
    const std::string marker = "DOVREL_TERMINAL_SESSION_ID=" + std::string(session.as_string());
    std::string environ_text;
    fs::path shell_cwd;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         environ_text.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find(marker + '\0') == std::string::npos) continue;
            environ_text = text;
            std::error_code ec;
            shell_cwd = fs::read_symlink(entry.path() / "cwd", ec);
            break;
        }
    }
    ASSERT_FALSE(environ_text.empty());
    for (std::string variable : {"DOVREL_TERMINAL_GROUP_ID=GP", "DOVREL_TERMINAL_INSTANCE_ID=1", "DOVREL_PROJECT_ID=P"}) {
        EXPECT_NE(environ_text.find(variable + '\0'), std::string::npos) << variable;
    }
    EXPECT_EQ(shell_cwd, work);

    // A second run adopts the live session with the next generation.
    EXPECT_EQ(result_of(call("terminal.restoreStartupSessions", {})), parsed(R"({"attempted":2,"restored":2,"failed":0})"));
    const auto again = result_of(call("terminal.resolveResidentTerminalStatuses", {}));
    for (const auto& s : again.as_array()) {
        if (s.at("terminalInstanceId") != json::text_value(project_terminal)) continue;
        EXPECT_EQ(s.at("state"), "running");
        EXPECT_EQ(s.at("sessionId"), session);
        EXPECT_EQ(s.at("recoveryGeneration"), 1);
    }
    call("terminal.kill", {{"sessionId", session}});
}

}  // namespace
}  // namespace dovrel::e2e

namespace dovrel::e2e {
namespace {

// Three environment terminals of project P (two shells around a process)
// and one of a workspace owner of the same project.
constexpr std::string_view environment_seed = R"(
    INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, label) VALUES ('e2', 'GE', 2, 'dev');
    INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind, command, desired_runtime_state)
        VALUES ('e2', 'P', 'process', 'npm run dev', 'stopped');
    INSERT INTO TerminalInstance (id, terminal_group_id, instance_number) VALUES ('e3', 'GE', 3);
    INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind) VALUES ('e3', 'P', 'shell');
    INSERT INTO Repository (id, git_root) VALUES ('R', '/r');
    INSERT INTO WorkspaceRepoBinding (id, workspace_id, repository_id) VALUES ('B', 'W', 'R');
    INSERT INTO TerminalGroup (id, name, kind, scope, workspace_id, workspace_repo_binding_id, repository_id)
        VALUES ('GX', 'WsEnv', 'environment', 'workspace', 'W', 'B', 'R');
    INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, label) VALUES ('x1', 'GX', 1, 'ws');
    INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind) VALUES ('x1', 'P', 'shell');
)";
constexpr std::string_view e1 = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

class EnvironmentTerminalsE2e : public ResidentTerminalsE2e {
protected:
    std::string extra_seed() const override { return std::string(environment_seed); }
    static json::object project_scope() { return {{"projectId", "P"}, {"owner", {{"kind", "project"}, {"projectId", "P"}}}}; }
    static json::object workspace_owner_scope(std::string binding = "B") {
        return {{"projectId", "P"},
                {"owner", {{"kind", "workspace"}, {"workspaceId", "W"}, {"workspaceRepoBindingId", json::text_value(binding)},
                           {"repositoryId", "R"}}}};
    }
    std::string column(std::string_view table_column, std::string_view id) {
        const auto dot = table_column.find('.');
        const auto table = table_column.substr(0, dot);
        const std::string key = table == "TerminalInstance" ? "id" : "terminal_instance_id";
        return seed_query("SELECT " + std::string(table_column.substr(dot + 1)) + " FROM " + std::string(table) + " WHERE " +
                          key + " = '" + std::string(id) + "'");
    }
    static std::vector<std::string> ids_of(const json::value& list) {
        std::vector<std::string> out;
        if (!list.is_array()) return out;
        for (const auto& t : list.as_array()) out.emplace_back(t.at("terminalInstanceId").as_string());
        return out;
    }
};

TEST_F(EnvironmentTerminalsE2e, RenameAndReorderChangeOnlyTheScopesRows) {
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("events")));
    subscribe(events, "terminal:groupMutated");

    auto renamed = result_of(call("terminal.renameEnvironmentTerminal",
                                  {{"scope", project_scope()}, {"terminalInstanceId", json::text_value(e1)},
                                   {"label", "  Dev shell  "}, {"ignored", true}}));
    EXPECT_EQ(renamed.at("label"), "Dev shell");
    EXPECT_EQ(renamed.at("kind"), "shell");
    EXPECT_EQ(column("TerminalInstance.label", e1), "Dev shell");
    auto event = events.read_json(20s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("params").at("payload").at("groupId"), "GE");

    struct Refusal {
        json::object params;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {{{"scope", project_scope()}, {"terminalInstanceId", "e2"}, {"label", "   "}}, "label is required"},
        {{{"scope", project_scope()}, {"terminalInstanceId", " "}, {"label", "x"}}, "terminalInstanceId is required"},
        {{{"scope", project_scope()}, {"terminalInstanceId", "x1"}, {"label", "mine"}}, "environment terminal owner mismatch"},
        {{{"scope", project_scope()}, {"terminalInstanceId", "nope"}, {"label", "x"}}, "environment terminal not found"},
        {{{"scope", workspace_owner_scope("Z")}, {"terminalInstanceId", "x1"}, {"label", "x"}},
         "workspace repository binding not found: Z"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(error_of(call("terminal.renameEnvironmentTerminal", r.params)), r.message) << json::write(r.params);
    }
    EXPECT_EQ(column("TerminalInstance.label", "x1"), "ws");
    EXPECT_EQ(column("TerminalInstance.label", "e2"), "dev");
    // The workspace owner reaches its own terminal.
    EXPECT_EQ(result_of(call("terminal.renameEnvironmentTerminal",
                             {{"scope", workspace_owner_scope()}, {"terminalInstanceId", "x1"}, {"label", "api"}}))
                  .at("label"),
              "api");

    auto reorder = [&](json::array ids) {
        return call("terminal.reorderEnvironmentTerminals", {{"scope", project_scope()}, {"terminalInstanceIds", ids}});
    };
    const std::string every = "terminalInstanceIds must contain every environment terminal exactly once";
    EXPECT_EQ(error_of(reorder({"e3", json::text_value(e1)})), every);
    EXPECT_EQ(error_of(reorder({"e3", "e3", json::text_value(e1)})), every);
    EXPECT_EQ(error_of(reorder({"e3", "e2", json::text_value(e1), "x1"})), every);
    EXPECT_EQ(error_of(reorder({"e3", "e2", "other"})), every);
    EXPECT_EQ(column("TerminalInstance.instance_number", "e3"), "3");

    auto list = result_of(reorder({"e3", json::text_value(e1), "e2"}));
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"e3", std::string(e1), "e2"}));
    EXPECT_EQ(column("TerminalInstance.instance_number", "e3"), "1");
    EXPECT_EQ(column("TerminalInstance.instance_number", e1), "2");
    EXPECT_EQ(column("TerminalInstance.instance_number", "e2"), "3");
    EXPECT_EQ(column("TerminalInstance.instance_number", "x1"), "1");
}

TEST_F(EnvironmentTerminalsE2e, StoresTheWorkingDirectoryOfItsOwnTerminal) {
    auto update = [&](json::object scope, std::string id, std::string cwd) {
        return call("terminal.updateEnvironmentTerminalCwd",
                    {{"scope", scope}, {"terminalInstanceId", json::text_value(id)}, {"cwd", json::text_value(cwd)}});
    };
    EXPECT_TRUE(result_of(update(project_scope(), "e2", "  /srv/app  ")).is_null());
    EXPECT_EQ(column("EnvironmentTerminal.last_working_directory", "e2"), "/srv/app");
    EXPECT_EQ(error_of(update(project_scope(), "x1", "/srv")), "environment terminal owner mismatch");
    EXPECT_EQ(error_of(update(project_scope(), "e2", "  ")), "cwd is required");
    EXPECT_EQ(error_of(update(project_scope(), "e2", std::string("/a\0b", 4))), "invalid environment terminal cwd");
    EXPECT_EQ(error_of(update(project_scope(), "e2", "/" + std::string(8192, 'd'))), "invalid environment terminal cwd");
    auto other_project = project_scope();
    other_project["owner"] = json::object{{"kind", "project"}, {"projectId", "Q"}};
    EXPECT_EQ(error_of(update(other_project, "e2", "/srv")), "environment terminal owner mismatch");
    EXPECT_EQ(column("EnvironmentTerminal.last_working_directory", "e2"), "/srv/app");
    EXPECT_TRUE(column("EnvironmentTerminal.last_working_directory", "x1").empty());
}

TEST_F(EnvironmentTerminalsE2e, SnapshotFailuresCarryTheirRecoveryCode) {
    auto reply = call("terminal.loadEnvironmentTerminalSnapshot", {{"terminalInstanceId", json::text_value(e1)}, {"projectId", "Q"}});
    const auto* error = json::find(reply, "error");
    ASSERT_NE(error, nullptr) << json::write(reply);
    EXPECT_EQ(error->at("code"), -32001);
    EXPECT_EQ(error->at("data"), json::value(json::object{{"terminalErrorCode", "environment_terminal_snapshot_owner_mismatch"},
                                                           {"retryable", true}}));
    // A refusal the desktop cannot recover from carries none.
    json::object store{{"terminalInstanceId", json::text_value(e1)}, {"projectId", "P"}, {"snapshot", snapshot(1)}};
    store["snapshot"].as_object()["reason"] = "other";
    reply = call("terminal.storeEnvironmentTerminalSnapshot", store);
    error = json::find(reply, "error");
    ASSERT_NE(error, nullptr) << json::write(reply);
    EXPECT_EQ(error->at("message"), "invalid");
    EXPECT_EQ(json::find(*error, "data"), nullptr);
}

TEST_F(EnvironmentTerminalsE2e, ALiveShellIsSentAQuotedCdOnlyWhenIdle) {
    const fs::path target = dir_.path() / "it's here";
    fs::create_directories(target);
    const fs::path typed = dir_.path() / "typed.txt";
    auto change = [&](std::string id, std::string cwd) {
        return call("terminal.changeEnvironmentShellDirectory",
                    {{"scope", project_scope()}, {"terminalInstanceId", json::text_value(id)}, {"cwd", json::text_value(cwd)}});
    };
    EXPECT_EQ(error_of(change("e2", target.string())), "only shell terminals can change live working directory");
    EXPECT_EQ(error_of(change("x1", target.string())), "environment shell owner mismatch");
    EXPECT_EQ(error_of(change(std::string(e1), target.string())), "environment shell session is not running");
    EXPECT_EQ(error_of(change(std::string(e1), target.string() + "\nrm -rf ~")), "shell working directory is invalid");
    EXPECT_EQ(error_of(change(std::string(e1), target.string() + "\x15")), "shell working directory is invalid");
    EXPECT_EQ(error_of(change(std::string(e1), (dir_.path() / "missing").string())),
              "shell working directory does not exist: " + (dir_.path() / "missing").string());

    // Slot 1 of the group runs a reader that records what it is sent.
    auto started = call("terminal.start",
                        {{"cols", 80},
                         {"rows", 24},
                         {"meta", {{"projectId", "P"}, {"groupId", "GE"}, {"instanceId", 1}}},
                         {"directExec", {{"command", "/bin/sh"},
                                         {"args", json::array{"-c", json::text_value("exec cat > '" + typed.string() + "'")}}}}});
    const auto session = result_of(started);
    ASSERT_TRUE(session.is_string()) << json::write(started);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    json::value answer;
    do {
        answer = change(std::string(e1), "  " + target.string() + "  ");
        if (json::find(answer, "result")) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(result_of(answer).is_null());
    const std::string expected = "cd '" + (dir_.path() / "it'\\''s here").string() + "'";
    std::string content;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(typed);
        content.assign(std::istreambuf_iterator<char>(in), {});
        if (content.find('\n') != std::string::npos || content.find('\r') != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(content.substr(0, content.find_first_of("\r\n")), expected);

    // Slot 3 runs a job in its own foreground process group.
    auto busy = call("terminal.start",
                     {{"cols", 80},
                      {"rows", 24},
                      {"meta", {{"projectId", "P"}, {"groupId", "GE"}, {"instanceId", 3}}},
                      {"directExec", {{"command", "/bin/sh"}, {"args", json::array{"-c", "set -m; sleep 60"}}}}});
    const auto busy_session = result_of(busy);
    ASSERT_TRUE(busy_session.is_string()) << json::write(busy);
    std::string refused;
    deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        refused = error_of(change("e3", target.string()));
        if (refused == "Stop the running process before changing directory.") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(refused, "Stop the running process before changing directory.");
    call("terminal.kill", {{"sessionId", session}});
    call("terminal.kill", {{"sessionId", busy_session}});
}

}  // namespace
}  // namespace dovrel::e2e
