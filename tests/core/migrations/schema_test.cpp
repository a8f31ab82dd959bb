// The schema the embedded migrations build: its size, its seed rows, and what
// the database itself enforces (constraints, cascades and triggers).

#include "core/migrations/migrations.hpp"
#include "core/services/db_migrations.hpp"
#include "core/sqlite/connection.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using testing::for_each_case;

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "dovrel-schema-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// A project with one workspace, board, group and task.
constexpr std::string_view task_tree = R"sql(
INSERT INTO Project (id, name, path, updated_at) VALUES ('p1', 'Älpha Café', '/src/alpha', '2026-01-01 10:00:00');
INSERT INTO Workspace (id, project_id, title, path, last_accessed)
    VALUES ('w1', 'p1', 'Main', '/src/alpha', datetime('now', '-1 day'));
INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('b1', 'w1', 'task', 'Tasks', CURRENT_TIMESTAMP);
INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('g1', 'b1', 'Group One', 0);
INSERT INTO Task (id, group_id, title, position) VALUES ('t1', 'g1', 'Fix login', 0);
)sql";

class Schema : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        db_ = open_migrated(dir_ / "schema.db");
        ASSERT_TRUE(db_);
    }

    void TearDown() override {
        db_ = sqlite::Connection{};
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static sqlite::Connection open_migrated(const fs::path& path) {
        auto db = sqlite::Connection::open(path);
        if (!db) {
            ADD_FAILURE() << db.error().message;
            return {};
        }
        auto migrated = services::db_migrations::run_migrations_and_checks(*db);
        if (!migrated) {
            ADD_FAILURE() << migrated.error().message;
            return {};
        }
        return std::move(*db);
    }

    void exec(std::string_view sql) {
        auto ran = db_.exec(sql);
        ASSERT_TRUE(ran) << ran.error().message << "\n" << sql;
    }

    // Empty when the SQL runs, otherwise the engine's message.
    std::string failure(std::string_view sql) {
        auto ran = db_.exec(sql);
        return ran ? std::string{} : ran.error().message;
    }

    // The first column of the first row as text ("<no row>" when there is none).
    std::string text(std::string_view sql) {
        auto value = db_.query_text(sql);
        if (value) return *value;
        return value.error().message == "query returned no rows" ? "<no row>" : "<error: " + value.error().message + ">";
    }

    std::int64_t integer(std::string_view sql) {
        auto value = db_.query_int(sql);
        EXPECT_TRUE(value) << value.error().message << "\n" << sql;
        return value.value_or(-1);
    }

    std::vector<std::string> column(std::string_view sql) {
        std::vector<std::string> out;
        auto select = db_.prepare(sql);
        EXPECT_TRUE(select) << select.error().message;
        if (!select) return out;
        while (true) {
            auto row = select->step();
            EXPECT_TRUE(row) << row.error().message;
            if (!row || !*row) break;
            out.push_back(select->column_text(0));
        }
        return out;
    }

    // Every table the application owns (the full-text index's own storage,
    // SQLite's tables and the migration bookkeeping left out).
    std::vector<std::string> application_tables() {
        return column(
            "SELECT name FROM sqlite_schema WHERE type = 'table'"
            " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
            " AND name NOT LIKE '\\_\\_%' ESCAPE '\\'"
            " AND name NOT LIKE 'search\\_index\\_%' ESCAPE '\\'"
            " ORDER BY name");
    }

    // Rows in all application tables together.
    std::int64_t total_rows() {
        std::int64_t total = 0;
        for (const auto& table : application_tables()) total += integer("SELECT count(*) FROM \"" + table + "\"");
        return total;
    }

    // Both search tables hold the same rows (SearchItem's own columns aside).
    void expect_search_twins_agree() {
        constexpr std::string_view columns =
            "title, description, keywords, resource_type, resource_id, project_id, workspace_id, parent_id, "
            "last_selected_at, last_modified_at, extra_json";
        std::string idx = "SELECT " + std::string(columns) + " FROM search_index";
        std::string item = "SELECT " + std::string(columns) + " FROM SearchItem";
        EXPECT_EQ(integer("SELECT count(*) FROM search_index"), integer("SELECT count(*) FROM SearchItem"));
        EXPECT_EQ(integer("SELECT count(*) FROM (" + idx + " EXCEPT " + item + ")"), 0);
        EXPECT_EQ(integer("SELECT count(*) FROM (" + item + " EXCEPT " + idx + ")"), 0);
    }

    fs::path dir_;
    sqlite::Connection db_;
};

TEST_F(Schema, FreshDatabaseHasTheWholeSchemaAndOnlyTheSeedRows) {
    EXPECT_EQ(application_tables().size(), 161u);
    EXPECT_EQ(text("SELECT sql FROM sqlite_schema WHERE name = 'search_index'").rfind("CREATE VIRTUAL TABLE", 0), 0u);
    EXPECT_EQ(integer("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL"), 262);
    EXPECT_EQ(integer("SELECT count(*) FROM sqlite_schema t, pragma_index_list(t.name) i"
                      " WHERE t.type = 'table' AND i.origin = 'c' AND i.\"unique\""),
              71);
    EXPECT_EQ(integer("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), 52);

    EXPECT_EQ(total_rows(), 4);
    EXPECT_EQ(text("SELECT scope_key || ':' || revision FROM NavigatorScopeRevision"), "projects:0");
    EXPECT_EQ(text("SELECT id || ':' || length(database_id) FROM DatabaseMetadata WHERE database_id NOT GLOB '*[^0-9a-f]*'"),
              "1:32");
    EXPECT_EQ(text("SELECT id || ':' || elapsed_seconds || ':' || length(clock_id) FROM RestorationAppClock"
                   " WHERE clock_id NOT GLOB '*[^0-9a-f]*'"),
              "1:0:32");
    EXPECT_EQ(text("SELECT id || ':' || environment_id FROM AgentRegistry"), "singleton:local-native");

    auto versions = services::db_migrations::applied_versions(db_);
    ASSERT_TRUE(versions);
    EXPECT_EQ(*versions, (std::vector<std::string>{"00000000000000", "20260930000000", "20261013000000"}));
    EXPECT_EQ(integer("SELECT count(*) FROM pragma_foreign_key_check"), 0);
    EXPECT_EQ(text("PRAGMA quick_check"), "ok");

    // The identities are drawn per database.
    auto other = open_migrated(dir_ / "other.db");
    ASSERT_TRUE(other);
    EXPECT_NE(other.query_text("SELECT database_id FROM DatabaseMetadata").value_or(""),
              text("SELECT database_id FROM DatabaseMetadata"));
}

TEST_F(Schema, EmbeddedMigrationsAreTheThreeInVersionOrder) {
    auto all = migrations::all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "00000000000000_v1_baseline");
    EXPECT_EQ(all[1].name, "20260930000000_delegated_prompt_receipts");
    EXPECT_EQ(all[2].name, "20261013000000_project_navigator_width");
    for (const auto& m : all) EXPECT_EQ(m.version, m.name.substr(0, 14));
    EXPECT_EQ(all[0].up.rfind("-- Dovrel schema epoch v1. Generated from the final pre-alpha catalog.\n", 0), 0u);
    EXPECT_EQ(all[0].down.rfind("-- Revert Dovrel schema epoch v1.\n", 0), 0u);
}

TEST_F(Schema, DownScriptsRevertEverythingInReverseOrder) {
    exec(task_tree);
    auto all = migrations::all();
    exec("PRAGMA foreign_keys = OFF;");
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        auto ran = db_.exec(it->down);
        EXPECT_TRUE(ran) << it->name << ": " << ran.error().message;
    }
    EXPECT_EQ(column("SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"),
              std::vector<std::string>{std::string(services::db_migrations::bookkeeping_table)});
}

TEST_F(Schema, AppSettingsRowTakesItsDefaults) {
    exec("INSERT INTO AppSettings DEFAULT VALUES");
    EXPECT_EQ(text("SELECT id || ',' || mobile_gateway_port || ',' || file_viewer_width || ',' ||"
                   " git_repository_scan_max_depth || ',' || git_repository_scan_max_directories || ',' ||"
                   " project_navigator_width || ',' || project_navigator_tab FROM AppSettings"),
              "singleton,9876,520,3,10000,0,projects");
    exec("INSERT INTO TaskSettings DEFAULT VALUES");
    EXPECT_EQ(text("SELECT json_array_length(quick_action_order) || ',' || json_extract(quick_action_order, '$[6]')"
                   " FROM TaskSettings WHERE id = 'singleton'"),
              "7,visualize");
}

// ---------------------------------------------------------------------------
// Constraints

TEST_F(Schema, ConstraintsRefuseWhatTheyShould) {
    exec(task_tree);
    exec(R"sql(
INSERT INTO Project (id, name, path) VALUES ('p2', 'Beta', '/src/beta');
INSERT INTO Repository (id, git_root) VALUES ('r1', '/src/alpha');
INSERT INTO RepositoryWorkstreamConfig (id, repository_id, base_branch) VALUES ('wc1', 'r1', 'main');
INSERT INTO WorkspaceRepository (id, workspace_id, repository_id) VALUES ('wr1', 'w1', 'r1');
INSERT INTO WorkspaceRepoBinding (id, workspace_id, repository_id) VALUES ('wb1', 'w1', 'r1');
INSERT INTO Workspace (id, project_id) VALUES ('w2', 'p1');
INSERT INTO Attachment (id, database_id, path, file_name, root, created_at) VALUES ('att1', 'db', '/a', 'a', 'r', 0);
INSERT INTO AgentRegistry (id, environment_id) VALUES ('reg2', 'wsl-1');
INSERT INTO Agent (id, registry_id, provider_key, is_active) VALUES ('ag1', 'singleton', 'claude', true);
INSERT INTO AgentModel (id, agent_id, value, is_active) VALUES ('m1', 'ag1', 'opus', true);
INSERT INTO AgentModelReasoningLevel (id, agent_model_id, value, is_active) VALUES ('rl1', 'm1', 'high', true);
INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id)
    VALUES ('d1', 't1', 't1', 'codex', 's');
INSERT INTO SkillBuilderResource (id, environment_id, project_path, scope, target_root)
    VALUES ('sb1', 'local', '/src', 'project', '/src/.skills');
INSERT INTO SystemExploration (id, workspace_id) VALUES ('se1', 'w1');
INSERT INTO ExplorationThread (id, exploration_id) VALUES ('et1', 'se1');
INSERT INTO CiCdConfig (id, project_id) VALUES ('cc1', 'p1');
INSERT INTO TerminalGroup (id, name, kind, scope, project_id) VALUES ('tgE', 'E', 'environment', 'project', 'p1');
INSERT INTO TerminalInstance (id, terminal_group_id, instance_number) VALUES ('tiE', 'tgE', 1);
INSERT INTO ResourceDeletionJob (id, scope_type, scope_id, mode) VALUES ('rj1', 'task', 't1', 'hard');
)sql");

    struct Case {
        std::string_view name;
        std::string accepted;  // runs first and must succeed (may be empty)
        std::string refused;   // must fail
        std::string_view error;  // a part of the engine's message
    };
    for_each_case<Case>(
        {
            {"second default environment",
             "INSERT INTO DaemonEnvironment (id, kind, display_name, locator_json, is_default)"
             " VALUES ('e1', 'wsl', 'A', '{\"d\":1}', true), ('e2', 'wsl', 'B', '{\"d\":2}', false),"
             " ('e3', 'ssh', 'C', '{\"h\":3}', false)",
             "INSERT INTO DaemonEnvironment (id, kind, display_name, locator_json, is_default)"
             " VALUES ('e4', 'ssh', 'D', '{\"h\":4}', true)",
             "UNIQUE constraint failed: DaemonEnvironment.is_default"},
            {"blank environment locator", "",
             "INSERT INTO DaemonEnvironment (id, kind, display_name, locator_json) VALUES ('e5', 'ssh', 'E', '  ')",
             "DaemonEnvironment_locator_json_not_empty_check"},
            {"environment kind outside its values", "",
             "INSERT INTO DaemonEnvironment (id, kind, display_name, locator_json) VALUES ('e6', 'vm', 'F', '{}')",
             "DaemonEnvironment_kind_check"},
            {"equal navigator positions",
             "INSERT INTO NavigatorProjectOrder (project_id, position) VALUES ('p1', 0), ('p2', 1)",
             "INSERT INTO NavigatorProjectOrder (project_id, position) VALUES ('p3', 1)", "UNIQUE constraint failed"},
            {"negative navigator position", "",
             "INSERT INTO NavigatorProjectOrder (project_id, position) VALUES ('p4', -1)", "CHECK constraint failed"},
            {"second metadata row", "", "INSERT INTO DatabaseMetadata (id, database_id) VALUES (2, 'x')",
             "CHECK constraint failed"},
            {"second clock row", "", "INSERT INTO RestorationAppClock (id) VALUES (2)", "CHECK constraint failed"},
            {"second open drafting session",
             "INSERT INTO TaskAgentSession (id, task_id, agent_id, phase) VALUES ('ds1', 't1', 'claude', 'drafting');"
             "INSERT INTO TaskAgentSession (id, task_id, agent_id, phase, ended_at)"
             " VALUES ('ds2', 't1', 'claude', 'drafting', CURRENT_TIMESTAMP)",
             "INSERT INTO TaskAgentSession (id, task_id, agent_id, phase) VALUES ('ds3', 't1', 'claude', 'drafting')",
             "UNIQUE constraint failed: TaskAgentSession.task_id"},
            {"title job past three attempts", "",
             "INSERT INTO TaskTitleEnrichmentJob (id, task_id, workspace_id, raw_title, state, attempt_count)"
             " VALUES ('tj1', 't1', 'w1', 'x', 'queued', 4)",
             "CHECK constraint failed"},
            {"enhanced title before success", "",
             "INSERT INTO TaskTitleEnrichmentJob (id, task_id, workspace_id, raw_title, state, enhanced_title)"
             " VALUES ('tj2', 't1', 'w1', 'x', 'running', 'Better')",
             "CHECK constraint failed"},
            {"resident workspace group with a project", "",
             "INSERT INTO TerminalGroup (id, name, scope, workspace_id, project_id) VALUES ('tg1', 'A', 'workspace', 'w1', 'p1')",
             "TerminalGroup_scope_owner_check"},
            {"resident integrated-preview group",
             "INSERT INTO TerminalGroup (id, name, scope, workspace_id) VALUES ('tg2', 'A', 'workspace', 'w1')",
             "INSERT INTO TerminalGroup (id, name, kind, scope, repository_id, workstream_config_id)"
             " VALUES ('tg3', 'A', 'resident', 'integrated-preview', 'r1', 'wc1')",
             "CHECK constraint failed"},
            {"general quick command with a context", "",
             "INSERT INTO TerminalQuickCommand (id, context_kind, context_id, scope_label, label, command)"
             " VALUES ('qc1', 'general', 'w1', 'All', 'Build', 'make')",
             "TerminalQuickCommand_context_owner_check"},
            {"workspace quick command without a context", "",
             "INSERT INTO TerminalQuickCommand (id, context_kind, scope_label, label, command)"
             " VALUES ('qc2', 'workspace', 'W', 'Build', 'make')",
             "TerminalQuickCommand_context_owner_check"},
            {"quick command with a blank label", "",
             "INSERT INTO TerminalQuickCommand (id, context_kind, scope_label, label, command)"
             " VALUES ('qc3', 'general', 'All', '   ', 'make')",
             "TerminalQuickCommand_label_check"},
            {"view state stack that is an object",
             "INSERT INTO WorkspaceViewState (workspace_id, right_panel_stack_json) VALUES ('w1', '[]')",
             "INSERT INTO WorkspaceViewState (workspace_id, right_panel_stack_json) VALUES ('w2', '{}')",
             "CHECK constraint failed"},
            {"view state stack that is not JSON", "",
             "INSERT INTO WorkspaceViewState (workspace_id, right_panel_stack_json) VALUES ('w2', '[')",
             "CHECK constraint failed"},
            {"second project-level file tab for one path",
             "INSERT INTO OpenFileTab (id, project_id, workspace_id, file_path) VALUES"
             " ('f1', 'p1', NULL, 'a.txt'), ('f2', 'p1', 'w1', 'a.txt'), ('f3', 'p1', 'w2', 'a.txt')",
             "INSERT INTO OpenFileTab (id, project_id, workspace_id, file_path) VALUES ('f4', 'p1', NULL, 'a.txt')",
             "UNIQUE constraint failed"},
            {"dialog of zero width", "",
             "INSERT INTO WorkspaceDialogGeometry (workspace_id, dialog_kind, width, height)"
             " VALUES ('w1', 'task-view', 0, 10)",
             "CHECK constraint failed"},
            {"simulator device id too short",
             "INSERT INTO IosSimulatorSession (workspace_id, device_udid) VALUES ('w1', '12345678')",
             "INSERT INTO IosSimulatorSession (workspace_id, device_udid) VALUES ('w2', '1234567')",
             "CHECK constraint failed"},
            {"simulator device id too long", "",
             "INSERT INTO IosSimulatorSharedSession (id, device_udid) VALUES (1, printf('%065d', 1))",
             "CHECK constraint failed"},
            {"second open exploration run",
             "INSERT INTO ExplorationRun (id, thread_id, objective, started_turn_id, last_turn_id, status)"
             " VALUES ('run1', 'et1', 'o', 'a', 'a', 'open'), ('run2', 'et1', 'o', 'a', 'a', 'completed'),"
             " ('run3', 'et1', 'o', 'a', 'a', 'abandoned')",
             "INSERT INTO ExplorationRun (id, thread_id, objective, started_turn_id, last_turn_id)"
             " VALUES ('run4', 'et1', 'o', 'a', 'a')",
             "UNIQUE constraint failed: ExplorationRun.thread_id"},
            {"second selected conversation of a surface",
             "INSERT INTO AgentConversationSurface (id, surface_kind, surface_id, provider, conversation_id, selected)"
             " VALUES ('cs1', 'sidechat', 's1', 'claude', 'c1', 1), ('cs2', 'sidechat', 's1', 'codex', 'c2', 0)",
             "INSERT INTO AgentConversationSurface (id, surface_kind, surface_id, provider, conversation_id, selected)"
             " VALUES ('cs3', 'sidechat', 's1', 'codex', 'c3', 1)",
             "UNIQUE constraint failed"},
            {"second active skill draft",
             "INSERT INTO SkillBuilderDraft (id, resource_id, state) VALUES ('sd1', 'sb1', 'committed'),"
             " ('sd2', 'sb1', 'draft')",
             "INSERT INTO SkillBuilderDraft (id, resource_id, state) VALUES ('sd3', 'sb1', 'draft')",
             "UNIQUE constraint failed: SkillBuilderDraft.resource_id"},
            {"second CI/CD configuration of a project", "",
             "INSERT INTO CiCdConfig (id, project_id) VALUES ('cc2', 'p1')", "UNIQUE constraint failed"},
            {"integration from base without a strategy",
             "INSERT INTO WorkspaceIntegrationOperation (id, project_id, kind, strategy, phase, preview_fingerprint)"
             " VALUES ('io1', 'p1', 'from_base', 'merge', 'x', 'f'), ('io2', 'p1', 'to_base', NULL, 'x', 'f')",
             "INSERT INTO WorkspaceIntegrationOperation (id, project_id, kind, phase, preview_fingerprint)"
             " VALUES ('io3', 'p1', 'from_base', 'x', 'f')",
             "CHECK constraint failed"},
            {"integration into a workspace with a strategy", "",
             "INSERT INTO WorkspaceIntegrationOperation (id, project_id, kind, strategy, phase, preview_fingerprint)"
             " VALUES ('io4', 'p1', 'into_workspace', 'rebase', 'x', 'f')",
             "CHECK constraint failed"},
            {"integration step with one target column", "",
             "INSERT INTO WorkspaceIntegrationRepositoryStep (id, operation_id, repository_id,"
             " target_workspace_repository_id, target_branch, expected_target_sha, rollback_sha)"
             " VALUES ('st1', 'io1', 'r1', 'wr1', 'main', 'a', 'b')",
             "CHECK constraint failed"},
            {"second pending preview event with one key",
             "INSERT INTO PreviewEvent (id, repository_id, seq, event_type, payload_json, status, created_at, dedupe_key)"
             " VALUES ('pe1', 'r1', 1, 't', '{}', 'processed', 0, 'k'), ('pe2', 'r1', 2, 't', '{}', 'pending', 0, 'k')",
             "INSERT INTO PreviewEvent (id, repository_id, seq, event_type, payload_json, status, created_at, dedupe_key)"
             " VALUES ('pe3', 'r1', 3, 't', '{}', 'waiting_sources', 0, 'k')",
             "UNIQUE constraint failed: PreviewEvent.dedupe_key"},
            {"second preview branch of a repository without workstream",
             "INSERT INTO PreviewBranchState (id, repository_id) VALUES ('pb1', 'r1');"
             "INSERT INTO PreviewBranchState (id, repository_id, workstream_config_id) VALUES ('pb2', 'r1', 'wc1')",
             "INSERT INTO PreviewBranchState (id, repository_id) VALUES ('pb3', 'r1')", "UNIQUE constraint failed"},
            {"second active pull-request draft of a membership",
             "INSERT INTO WorkspacePrDraft (id, workspace_id, workspace_repository_id, status, source_branch, base_branch)"
             " VALUES ('pd1', 'w1', 'wr1', 'published', 'f', 'main'), ('pd2', 'w1', 'wr1', 'active', 'f', 'main')",
             "INSERT INTO WorkspacePrDraft (id, workspace_id, workspace_repository_id, status, source_branch, base_branch)"
             " VALUES ('pd3', 'w1', 'wr1', 'blocked', 'f', 'main')",
             "UNIQUE constraint failed"},
            {"environment runtime of a binding in another workspace",
             "INSERT INTO WorkspaceEnvironmentRuntime (id, workspace_id, repository_id, workspace_repo_binding_id)"
             " VALUES ('rt1', 'w1', 'r1', 'wb1');"
             "DELETE FROM WorkspaceEnvironmentRuntime",
             "INSERT INTO WorkspaceEnvironmentRuntime (id, workspace_id, repository_id, workspace_repo_binding_id)"
             " VALUES ('rt2', 'w2', 'r1', 'wb1')",
             "FOREIGN KEY constraint failed"},
            {"second repository default without workstream",
             "INSERT INTO WorkspaceEnvironmentDefaults (id, project_id) VALUES ('ed1', 'p1');"
             "INSERT INTO WorkspaceEnvironmentRepoDefaults (id, defaults_id, repository_id, workstream_config_id)"
             " VALUES ('rd1', 'ed1', 'r1', NULL), ('rd2', 'ed1', 'r1', 'wc1')",
             "INSERT INTO WorkspaceEnvironmentRepoDefaults (id, defaults_id, repository_id) VALUES ('rd3', 'ed1', 'r1')",
             "UNIQUE constraint failed"},
            {"follow-up job of an unknown kind", "",
             "INSERT INTO TaskWorktreeFollowupJob (id, kind, task_id, project_root) VALUES ('fj1', 'rebuild', 't1', '/')",
             "CHECK constraint failed"},
            {"second deletion target with one key",
             "INSERT INTO ResourceDeletionTarget (id, job_id, resource_type, resource_key, payload_json)"
             " VALUES ('dt1', 'rj1', 'worktree', '/a', '{}')",
             "INSERT INTO ResourceDeletionTarget (id, job_id, resource_type, resource_key, payload_json)"
             " VALUES ('dt2', 'rj1', 'worktree', '/a', '{}')",
             "UNIQUE constraint failed"},
            {"second active agent of a registry",
             "INSERT INTO Agent (id, registry_id, provider_key, is_active) VALUES ('ag2', 'singleton', 'codex', false)",
             "INSERT INTO Agent (id, registry_id, provider_key, is_active) VALUES ('ag3', 'singleton', 'gemini', true)",
             "UNIQUE constraint failed: Agent.registry_id"},
            {"second active model of an agent",
             "INSERT INTO AgentModel (id, agent_id, value, is_active) VALUES ('m2', 'ag1', 'sonnet', false)",
             "INSERT INTO AgentModel (id, agent_id, value, is_active) VALUES ('m3', 'ag1', 'haiku', true)",
             "UNIQUE constraint failed: AgentModel.agent_id"},
            {"second active reasoning level of a model",
             "INSERT INTO AgentModelReasoningLevel (id, agent_model_id, value) VALUES ('rl2', 'm1', 'low')",
             "INSERT INTO AgentModelReasoningLevel (id, agent_model_id, value, is_active) VALUES ('rl3', 'm1', 'max', true)",
             "UNIQUE constraint failed: AgentModelReasoningLevel.agent_model_id"},
            {"second registry of an environment", "",
             "INSERT INTO AgentRegistry (id, environment_id) VALUES ('reg3', 'wsl-1')", "UNIQUE constraint failed"},
            {"repeated delegated prompt receipt",
             "INSERT INTO TaskDelegationPromptReceipt (task_delegation_id, idempotency_key, queue_item_id)"
             " VALUES ('d1', 'k1', 'q1')",
             "INSERT INTO TaskDelegationPromptReceipt (task_delegation_id, idempotency_key, queue_item_id)"
             " VALUES ('d1', 'k1', 'q2')",
             "UNIQUE constraint failed"},
            {"environment terminal shell with a command", "",
             "INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind, command)"
             " VALUES ('tiE', 'p1', 'shell', 'ls')",
             "CHECK constraint failed"},
            {"environment terminal process with a blank command", "",
             "INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind, command, desired_runtime_state)"
             " VALUES ('tiE', 'p1', 'process', '  ', 'running')",
             "CHECK constraint failed"},
            {"environment terminal process without a desired state", "",
             "INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind, command)"
             " VALUES ('tiE', 'p1', 'process', 'npm start')",
             "CHECK constraint failed"},
        },
        [&](const Case& c) {
            if (!c.accepted.empty()) {
                EXPECT_EQ(failure(c.accepted), "");
            }
            EXPECT_NE(failure(c.refused).find(c.error), std::string::npos) << failure(c.refused);
        });
}

// ---------------------------------------------------------------------------
// Cascades

// Everything that hangs off a project, including a plan hand-off whose keys
// restrict the deletion of its artifact and sessions on their own.
constexpr std::string_view project_contents = R"sql(
INSERT INTO Task (id, group_id, title, position, source_task_id) VALUES ('t2', 'g1', 'Child', 1, 't1');
INSERT INTO TaskCheckpoint (id, task_id, branch_name, commit_sha, ref_name, source) VALUES ('cp1', 't1', 'b', 'c', 'refs/cp1', 'manual');
UPDATE Task SET source_checkpoint_id = 'cp1' WHERE id = 't2';
INSERT INTO TaskAgentSession (id, task_id, agent_id, phase) VALUES ('s-plan', 't1', 'claude', 'planning');
INSERT INTO TaskAgentSession (id, task_id, agent_id) VALUES ('s-exec', 't1', 'codex');
INSERT INTO TaskPlanFinalizationAttempt (id, task_id, planning_session_id, state, expires_at)
    VALUES ('fa1', 't1', 's-plan', 'submitted', CURRENT_TIMESTAMP);
INSERT INTO TaskPlanArtifact (id, task_id, planning_session_id, finalization_attempt_id, version, title, summary,
    content_markdown, content_digest, planning_agent_id, workspace_state_digest)
    VALUES ('a1', 't1', 's-plan', 'fa1', 1, 'Plan', 'S', '# Plan', 'd', 'claude', 'wd');
INSERT INTO TaskPlanHandoff (id, task_id, plan_artifact_id, planning_session_id, execution_session_id,
    executor_agent_id, state, expected_workspace_state_digest)
    VALUES ('h1', 't1', 'a1', 's-plan', 's-exec', 'codex', 'accepted', 'wd');
INSERT INTO TaskPromptQueueItem (id, task_id, text, task_agent_session_id) VALUES ('q1', 't1', 'next', 's-exec');
INSERT INTO TaskTerminalLaunchJob (id, submission_id, task_id, task_agent_session_id, launch_kind, state)
    VALUES ('lj1', 'sub1', 't1', 's-exec', 'task', 'started');
INSERT INTO TaskAgentSwitchJob (id, submission_id, task_id, source_task_agent_session_id, target_task_agent_session_id,
    source_provider, target_provider, source_snapshot_json, target_request_json, handoff_mode, state)
    VALUES ('sj1', 'sub2', 't1', 's-exec', 's-plan', 'codex', 'claude', '{}', '{}', 'safe', 'done');
INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id)
    VALUES ('d1', 't1', 't2', 'codex', 's-exec');
INSERT INTO TaskDelegationEvent (id, task_delegation_id, child_task_agent_session_id, child_turn_id, sequence,
    event_kind, assistant_messages_json, source_cursor, output_cursor, delivered_parent_task_agent_session_id)
    VALUES ('ev1', 'd1', 'cs', 'turn1', 1, 'completed', '[]', 'c0', 'o0', 's-exec');
INSERT INTO TaskDelegationTurnCapture (task_delegation_id, child_task_agent_session_id, boundary_key, output_event_id)
    VALUES ('d1', 'cs', 'b1', 'ev1');
INSERT INTO TaskDelegationPromptReceipt (task_delegation_id, idempotency_key, queue_item_id) VALUES ('d1', 'k1', 'q1');
INSERT INTO TaskInboxReceipt (task_id, inbox_kind, status_updated_at, handled_at, handled_reason)
    VALUES ('t1', 'k', 'x', 'y', 'z');
INSERT INTO TaskEmbedding (task_id, embedding, text_hash) VALUES ('t1', x'00', 'h');
INSERT INTO TerminalGroup (id, name, kind, scope, project_id) VALUES ('tg1', 'Env', 'environment', 'project', 'p1');
INSERT INTO TerminalInstance (id, terminal_group_id, instance_number) VALUES ('ti1', 'tg1', 1);
INSERT INTO TerminalCommandLog (id, terminal_instance_id, sequence_number, command_text) VALUES ('cl1', 'ti1', 1, 'ls');
INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind) VALUES ('ti1', 'p1', 'shell');
INSERT INTO TerminalGroup (id, name, scope, workspace_id) VALUES ('tg2', 'Dev', 'workspace', 'w1');
INSERT INTO TerminalInstance (id, terminal_group_id, instance_number) VALUES ('ti2', 'tg2', 1);
INSERT INTO PinnedTaskTerminal (task_id, workspace_id, project_id, title) VALUES ('t1', 'w1', 'p1', 'Pinned');
INSERT INTO CiCdConfig (id, project_id) VALUES ('cc1', 'p1');
INSERT INTO CiCdNotificationRule (id, config_id) VALUES ('nr1', 'cc1');
INSERT INTO CiCdDispatchPreset (id, config_id, name, workflow_name) VALUES ('dp1', 'cc1', 'n', 'ci');
INSERT INTO CiCdWorkflowWatch (id, config_id, workflow_name) VALUES ('ww1', 'cc1', 'ci');
INSERT INTO CiCdDebugThread (id, config_id, run_id) VALUES ('dt1', 'cc1', 42);
INSERT INTO CiCdThreadMessage (id, debug_thread_id) VALUES ('dm1', 'dt1');
INSERT INTO AppLayout (project_id) VALUES ('p1');
INSERT INTO Browser (id, project_id) VALUES ('br1', 'p1');
INSERT INTO BrowserTab (id, browser_id, workspace_id) VALUES ('bt1', 'br1', 'w1');
INSERT INTO BrowserHistory (id, browser_id, url) VALUES ('bh1', 'br1', 'http://x');
INSERT INTO OpenFileTab (id, project_id, workspace_id, file_path) VALUES ('of1', 'p1', 'w1', 'a.txt');
INSERT INTO PanelTab (id, project_id, workspace_id, panel_id, tab_key, tab_json) VALUES ('pt1', 'p1', 'w1', 'p', 'k', '{}');
INSERT INTO WorkspaceViewState (workspace_id) VALUES ('w1');
INSERT INTO TaskDialogGeometry (task_id, workspace_id) VALUES ('t1', 'w1');
INSERT INTO TaskGroupPlacementCursor (workspace_id, last_group_id) VALUES ('w1', 'g1');
INSERT INTO Design (id, workspace_id, project_id) VALUES ('ds1', 'w1', 'p1');
INSERT INTO DesignDocument (id, design_id, doc_id) VALUES ('dd1', 'ds1', 'doc');
INSERT INTO DesignThread (id, document_id, design_id) VALUES ('dth1', 'dd1', 'ds1');
INSERT INTO DesignThreadMessage (id, thread_id) VALUES ('dtm1', 'dth1');
INSERT INTO SystemExploration (id, workspace_id) VALUES ('se1', 'w1');
INSERT INTO ExplorationThread (id, exploration_id) VALUES ('et1', 'se1');
INSERT INTO ExplorationRun (id, thread_id, objective, started_turn_id, last_turn_id) VALUES ('er1', 'et1', 'o', 'a', 'b');
INSERT INTO ExplorationThreadSection (id, thread_id, turn_id, turn_index, section_index, kind, run_id)
    VALUES ('es1', 'et1', 'a', 0, 0, 'k', 'er1');
INSERT INTO ExplorationRunPlanItem (run_id, item_id, position, topic, artifact_type, goal, artifact_id)
    VALUES ('er1', 'i1', 0, 't', 'a', 'g', 'es1');
INSERT INTO Sidechat (id, workspace_id) VALUES ('sc1', 'w1');
INSERT INTO SidechatThread (id, project_id, workspace_id, sidechat_id) VALUES ('sct1', 'p1', 'w1', 'sc1');
INSERT INTO ArchSession (id, project_id) VALUES ('as1', 'p1');
INSERT INTO ConflictWorktree (id, project_id, pr_number, worktree_path, head_ref, base_ref)
    VALUES ('cw1', 'p1', 7, '/tmp/cw', 'h', 'b');
INSERT INTO AgentConversationSurface (id, surface_kind, surface_id, provider, conversation_id, conflict_worktree_id)
    VALUES ('acs1', 'conflict', 'cw1', 'claude', 'c1', 'cw1');
INSERT INTO AgentConversationTurnDisplayProjection (id, surface_mapping_id, conversation_id, turn_index,
    provider_message_sha256, occurrence_index) VALUES ('tdp1', 'acs1', 'c1', 0, 'sha', 0);
INSERT INTO AgentConversationTurnDisplayProjectionOutbox (id, runtime_session_id, reservation_index, surface_kind,
    surface_id, provider, provider_message_sha256, state) VALUES ('ob1', 'rs', 0, 'conflict', 'cw1', 'claude', 'sha', 'reserved');
INSERT INTO PrWorkflow (id, project_id, repo_path, pr_number) VALUES ('pw1', 'p1', '/src/alpha', 7);
INSERT INTO PrWorkflowSnapshot (pr_workflow_id) VALUES ('pw1');
INSERT INTO PrWorkflowConflictState (pr_workflow_id, conflict_worktree_id) VALUES ('pw1', 'cw1');
INSERT INTO WorkspaceEnvironmentDefaults (id, project_id) VALUES ('ed1', 'p1');
INSERT INTO WorkspaceCheckoutContainer (workspace_id, root_path, state) VALUES ('w1', '/c', 'ready');
INSERT INTO IosSimulatorPreferences (workspace_id) VALUES ('w1');
INSERT INTO TaskWorktreeSetupRun (id, task_id, worktree_path, trigger_kind, status) VALUES ('su1', 't1', '/w', 'initial', 'queued');
)sql";

TEST_F(Schema, DeletingAProjectLeavesOnlyTheSeedRows) {
    exec(task_tree);
    exec(project_contents);
    ASSERT_GT(integer("SELECT count(*) FROM search_index"), 0);
    ASSERT_GT(integer("SELECT count(*) FROM RestorationAccess"), 0);

    EXPECT_EQ(failure("DELETE FROM Project WHERE id = 'p1'"), "");
    EXPECT_EQ(total_rows(), 4);
}

TEST_F(Schema, PlanHandOffRestrictsItsPartsButNotItsTask) {
    exec(task_tree);
    exec(project_contents);
    struct Case {
        std::string_view name;
        std::string statement;
    };
    for_each_case<Case>(
        {
            {"artifact of a hand-off", "DELETE FROM TaskPlanArtifact WHERE id = 'a1'"},
            {"attempt of an artifact", "DELETE FROM TaskPlanFinalizationAttempt WHERE id = 'fa1'"},
            {"planning session of a hand-off", "DELETE FROM TaskAgentSession WHERE id = 's-plan'"},
            {"execution session of a hand-off", "DELETE FROM TaskAgentSession WHERE id = 's-exec'"},
        },
        [&](const Case& c) { EXPECT_EQ(failure(c.statement), "FOREIGN KEY constraint failed"); });

    EXPECT_EQ(failure("DELETE FROM Task WHERE id = 't1'"), "");
    for (std::string_view table : {"TaskAgentSession", "TaskPlanFinalizationAttempt", "TaskPlanArtifact",
                                   "TaskPlanHandoff", "TaskDelegation", "TaskTerminalLaunchJob"}) {
        EXPECT_EQ(integer("SELECT count(*) FROM " + std::string(table)), 0) << table;
    }
    // The other task only loses its links.
    EXPECT_EQ(text("SELECT quote(source_task_id) || quote(source_checkpoint_id) FROM Task WHERE id = 't2'"), "NULLNULL");
}

TEST_F(Schema, DeletingARepositoryRemovesItsMembershipsAndKeepsTaskRuns) {
    exec(task_tree);
    exec(R"sql(
INSERT INTO Repository (id, git_root) VALUES ('r1', '/src/alpha');
INSERT INTO RepositoryWorkstreamConfig (id, repository_id, base_branch) VALUES ('wc1', 'r1', 'main');
INSERT INTO WorkspaceRepository (id, workspace_id, repository_id, active_workstream_config_id) VALUES ('wr1', 'w1', 'r1', 'wc1');
INSERT INTO WorkspaceRepoBinding (id, workspace_id, repository_id, workstream_config_id) VALUES ('wb1', 'w1', 'r1', 'wc1');
INSERT INTO ProjectRepository (id, project_id, repository_id) VALUES ('pr1', 'p1', 'r1');
INSERT INTO GitEnvironmentConfig (id, repository_id) VALUES ('gc1', 'r1');
INSERT INTO WorkspaceEnvironmentOverride (id, workspace_id, repository_id) VALUES ('eo1', 'w1', 'r1');
INSERT INTO WorkspaceEnvironmentRuntime (id, workspace_id, repository_id, workspace_repo_binding_id) VALUES ('rt1', 'w1', 'r1', 'wb1');
INSERT INTO TaskWorktreeDependencyRun (id, task_id, repository_id, workstream_config_id, worktree_path, strategy, status)
    VALUES ('dr1', 't1', 'r1', 'wc1', '/w', 'none', 'planned');
INSERT INTO TaskWorktreeFollowupJob (id, kind, task_id, project_root) VALUES ('fj1', 'reconcile', 't1', '/');
)sql");
    EXPECT_EQ(failure("DELETE FROM Repository WHERE id = 'r1'"), "");
    for (std::string_view table : {"RepositoryWorkstreamConfig", "WorkspaceRepository", "WorkspaceRepoBinding",
                                   "ProjectRepository", "GitEnvironmentConfig", "WorkspaceEnvironmentOverride",
                                   "WorkspaceEnvironmentRuntime"}) {
        EXPECT_EQ(integer("SELECT count(*) FROM " + std::string(table)), 0) << table;
    }
    EXPECT_EQ(text("SELECT quote(repository_id) || quote(workstream_config_id) FROM TaskWorktreeDependencyRun"),
              "NULLNULL");

    // Follow-up jobs have no key to their task and outlive it.
    EXPECT_EQ(failure("DELETE FROM Task WHERE id = 't1'"), "");
    EXPECT_EQ(integer("SELECT count(*) FROM TaskWorktreeFollowupJob"), 1);
}

TEST_F(Schema, DeletingAWorkspaceKeepsItsManagedSimulatorDevices) {
    exec(task_tree);
    exec(R"sql(
INSERT INTO IosSimulatorSession (workspace_id, device_udid) VALUES ('w1', 'AAAAAAAA');
INSERT INTO IosSimulatorDeviceAssignment (workspace_id, source_udid, device_udid) VALUES ('w1', 'BBBBBBBB', 'CCCCCCCC');
INSERT INTO IosSimulatorManagedDevice (device_udid, source_udid, workspace_id) VALUES ('CCCCCCCC', 'BBBBBBBB', 'w1');
INSERT INTO WorkspaceDialogGeometry (workspace_id, dialog_kind, width, height) VALUES ('w1', 'draft-task', 10, 10);
)sql");
    EXPECT_EQ(failure("DELETE FROM Workspace WHERE id = 'w1'"), "");
    EXPECT_EQ(integer("SELECT count(*) FROM IosSimulatorSession") + integer("SELECT count(*) FROM IosSimulatorDeviceAssignment") +
                  integer("SELECT count(*) FROM WorkspaceDialogGeometry") + integer("SELECT count(*) FROM Board"),
              0);
    EXPECT_EQ(text("SELECT device_udid || ':' || quote(workspace_id) FROM IosSimulatorManagedDevice"), "CCCCCCCC:NULL");
}

TEST_F(Schema, KeysWithoutCascadeHoldOrLetGo) {
    exec(R"sql(
INSERT INTO UtilityProviderConversation (provider_id, conversation_id, purpose, classification, source)
    VALUES ('claude', 'c1', 'task_title', 'known_utility', 'runtime_observation');
INSERT INTO UtilityAgentConversationCleanupJob (id, provider_id, conversation_id, state) VALUES ('j1', 'claude', 'c1', 'queued');
INSERT INTO Repository (id, git_root) VALUES ('r1', '/r');
INSERT INTO RepositoryWorkstreamConfig (id, repository_id, base_branch) VALUES ('wc1', 'r1', 'main');
INSERT INTO VerificationRun (id, repository_id, workstream_config_id, generation, composed_sha, input_fingerprint, status)
    VALUES ('v1', 'r1', 'wc1', 1, 'a', 'f', 'failed');
INSERT INTO VerificationRun (id, repository_id, workstream_config_id, generation, composed_sha, input_fingerprint, status,
    superseded_by_run_id) VALUES ('v0', 'r1', 'wc1', 0, 'a', 'f', 'superseded', 'v1');
)sql");
    EXPECT_EQ(failure("DELETE FROM UtilityProviderConversation"), "FOREIGN KEY constraint failed");
    EXPECT_EQ(failure("DELETE FROM VerificationRun WHERE id = 'v1'"), "");
    EXPECT_EQ(text("SELECT quote(superseded_by_run_id) FROM VerificationRun WHERE id = 'v0'"), "NULL");
}

// ---------------------------------------------------------------------------
// Search triggers

TEST_F(Schema, ProjectAndWorkspaceRowsFollowArchiveAndTrash) {
    exec(task_tree);
    EXPECT_EQ(text("SELECT title || '|' || project_id || '|' || parent_id || '|' || last_selected_at || '|' || extra_json"
                   " FROM search_index WHERE resource_type = 'project'"),
              "Älpha Café|p1||2026-01-01 10:00:00|{\"path\":\"/src/alpha\"}");
    // Diacritics are folded for matching.
    EXPECT_EQ(column("SELECT resource_id FROM search_index WHERE search_index MATCH 'cafe'"),
              std::vector<std::string>{"p1"});
    EXPECT_EQ(text("SELECT parent_id || '|' || json_extract(extra_json, '$.path') FROM search_index"
                   " WHERE resource_type = 'workspace'"),
              "p1|/src/alpha");

    exec("UPDATE Project SET archived = 1 WHERE id = 'p1'");
    EXPECT_EQ(integer("SELECT count(*) FROM search_index WHERE resource_type = 'project'"), 0);
    exec("UPDATE Project SET archived = 0, name = 'Alpha', updated_at = '2026-02-02 10:00:00' WHERE id = 'p1'");
    EXPECT_EQ(text("SELECT title || '|' || last_selected_at FROM search_index WHERE resource_type = 'project'"),
              "Alpha|2026-02-02 10:00:00");
    exec("UPDATE Project SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'p1'");
    EXPECT_EQ(integer("SELECT count(*) FROM search_index WHERE resource_type = 'project'"), 0);

    exec("UPDATE Workspace SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'w1'");
    EXPECT_EQ(integer("SELECT count(*) FROM search_index WHERE resource_type = 'workspace'"), 0);
    exec("UPDATE Workspace SET deleted_at = NULL, ssh_host = 'build-box' WHERE id = 'w1'");
    EXPECT_EQ(text("SELECT keywords || '|' || json_extract(extra_json, '$.sshHost') FROM search_index"
                   " WHERE resource_type = 'workspace'"),
              "build-box|build-box");
    expect_search_twins_agree();
}

TEST_F(Schema, TaskRowTurnsToTrashAndBack) {
    exec(task_tree);
    exec("UPDATE Task SET agent_status = 'running', worktree_branch = 'fix/login', last_accessed = '2026-03-03 00:00:00'"
         " WHERE id = 't1'");
    EXPECT_EQ(text("SELECT resource_type || '|' || keywords || '|' || project_id || '|' || workspace_id || '|' || parent_id"
                   " FROM search_index WHERE resource_id = 't1'"),
              "task|running fix/login Group One|p1|w1|b1");
    EXPECT_EQ(text("SELECT last_accessed FROM SearchItem WHERE resource_id = 't1'"), "2026-03-03 00:00:00");

    exec("UPDATE Task SET deleted_at = CURRENT_TIMESTAMP WHERE id = 't1'");
    EXPECT_EQ(text("SELECT group_concat(resource_type) || '|' || json_extract(extra_json, '$.isDeleted')"
                   " FROM search_index WHERE resource_id = 't1'"),
              "trash|1");
    exec("UPDATE Task SET deleted_at = NULL WHERE id = 't1'");
    EXPECT_EQ(text("SELECT group_concat(resource_type) FROM search_index WHERE resource_id = 't1'"), "task");
    expect_search_twins_agree();

    exec("DELETE FROM Task WHERE id = 't1'");
    EXPECT_EQ(integer("SELECT count(*) FROM SearchItem WHERE resource_id = 't1'"), 0);
    expect_search_twins_agree();
}

TEST_F(Schema, RenamingATaskGroupRewritesOnlyItsTasks) {
    exec(task_tree);
    exec(R"sql(
INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('g2', 'b1', 'Group Two', 1);
INSERT INTO Task (id, group_id, title, position) VALUES ('t2', 'g2', 'Other', 0);
INSERT INTO Task (id, group_id, title, position, deleted_at) VALUES ('t3', 'g1', 'Old', 1, CURRENT_TIMESTAMP);
UPDATE TaskGroup SET title = 'Renamed' WHERE id = 'g1';
)sql");
    EXPECT_EQ(column("SELECT resource_id || ':' || keywords || ':' || json_extract(extra_json, '$.groupTitle')"
                     " FROM search_index WHERE resource_type IN ('task', 'trash') ORDER BY resource_id"),
              (std::vector<std::string>{"t1:idle  Renamed:Renamed", "t2:idle  Group Two:Group Two",
                                        "t3:idle  Renamed:Renamed"}));
    expect_search_twins_agree();
}

TEST_F(Schema, TerminalRowsFollowInstancesGroupsAndEnvironmentTerminals) {
    exec(task_tree);
    exec(R"sql(
INSERT INTO TerminalGroup (id, name, scope, workspace_id) VALUES ('tg1', 'Dev', 'workspace', 'w1');
INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, label) VALUES ('ti1', 'tg1', 2, '   ');
INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, label, launch_action, conversation_id)
    VALUES ('ti2', 'tg1', 3, ' Build ', 'claude', 'conv-9');
INSERT INTO TerminalGroup (id, name, kind, scope, project_id) VALUES ('tg2', 'Env', 'environment', 'project', 'p1');
INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, startup_command) VALUES ('ti3', 'tg2', 1, 'npm start');
)sql");
    struct Case {
        std::string_view name;
        std::string id;
        std::string row;  // title|description|keywords|project_id|workspace_id|parent_id
    };
    constexpr std::string_view row_sql =
        "SELECT title || '|' || description || '|' || keywords || '|' || project_id || '|' || workspace_id || '|' ||"
        " parent_id FROM search_index WHERE resource_type = 'terminal' AND resource_id = ";
    for_each_case<Case>(
        {
            {"blank label", "ti1", "Terminal 2|Dev workspace terminal|Dev workspace terminal terminal|p1|w1|tg1"},
            {"label and agent", "ti2", "Build|Dev workspace terminal|Dev workspace terminal claude   conv-9|p1|w1|tg1"},
            {"project group", "ti3", "Terminal 1|Env project terminal|Env project terminal terminal npm start|p1||tg2"},
        },
        [&](const Case& c) { EXPECT_EQ(text(std::string(row_sql) + "'" + c.id + "'"), c.row); });

    exec("UPDATE TerminalGroup SET name = 'Ops', updated_at = '2026-03-03 00:00:00' WHERE id = 'tg1'");
    EXPECT_EQ(column("SELECT title || '|' || description || '|' || last_modified_at FROM search_index"
                     " WHERE parent_id = 'tg1' ORDER BY resource_id"),
              (std::vector<std::string>{"Terminal 2|Ops workspace terminal|2026-03-03 00:00:00",
                                        "Build|Ops workspace terminal|2026-03-03 00:00:00"}));

    exec("INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind, command,"
         " command_working_directory, desired_runtime_state, updated_at)"
         " VALUES ('ti3', 'p1', 'process', 'npm run dev', 'web', 'running', '2026-04-04 00:00:00')");
    EXPECT_EQ(text("SELECT keywords || '|' || last_modified_at || '|' || json_extract(extra_json, '$.startupCommand')"
                   " || '|' || json_extract(extra_json, '$.terminalKind') || '|'"
                   " || json_extract(extra_json, '$.environmentProjectId') FROM search_index WHERE resource_id = 'ti3'"),
              "Env project terminal terminal npm run dev web|2026-04-04 00:00:00|npm run dev|process|p1");
    expect_search_twins_agree();

    exec("DELETE FROM TerminalGroup WHERE id = 'tg1'");
    EXPECT_EQ(column("SELECT resource_id FROM search_index WHERE resource_type = 'terminal'"),
              std::vector<std::string>{"ti3"});
    expect_search_twins_agree();
}

// ---------------------------------------------------------------------------
// Restoration clock and access

TEST_F(Schema, CodingTimeOnlyMovesTheClockForward) {
    exec("INSERT INTO CodingTime (id, date, seconds) VALUES ('c1', '2026-01-01', 30)");
    EXPECT_EQ(integer("SELECT elapsed_seconds FROM RestorationAppClock"), 30);
    exec("UPDATE CodingTime SET seconds = 50 WHERE id = 'c1'");
    EXPECT_EQ(integer("SELECT elapsed_seconds FROM RestorationAppClock"), 50);
    exec("UPDATE CodingTime SET seconds = 40 WHERE id = 'c1'");
    exec("INSERT INTO CodingTime (id, date, seconds) VALUES ('c2', '2026-01-02', -5)");
    EXPECT_EQ(integer("SELECT elapsed_seconds FROM RestorationAppClock"), 50);
}

TEST_F(Schema, AccessOfTasksWorkspacesAndRoutesRecordsTheClock) {
    exec(task_tree);
    exec("INSERT INTO DaemonEnvironment (id, kind, display_name, locator_json) VALUES ('env1', 'wsl', 'WSL', '{\"d\":1}')");
    struct Case {
        std::string_view name;
        std::string scope;
        std::string id;
        std::string insert;
        std::string touch;  // changes the access column
        std::string other;  // changes another column, or writes the same access time
        std::string remove;
    };
    for_each_case<Case>(
        {
            {"task", "task", "t9", "INSERT INTO Task (id, group_id, title, position) VALUES ('t9', 'g1', 'T', 1)",
             "UPDATE Task SET last_accessed = '2026-05-05 00:00:00' WHERE id = 't9'",
             "UPDATE Task SET title = 'U', last_accessed = '2026-05-05 00:00:00' WHERE id = 't9'",
             "DELETE FROM Task WHERE id = 't9'"},
            {"workspace", "workspace", "w9", "INSERT INTO Workspace (id, project_id) VALUES ('w9', 'p1')",
             "UPDATE Workspace SET last_accessed = '2026-05-05 00:00:00' WHERE id = 'w9'",
             "UPDATE Workspace SET title = 'U', last_accessed = '2026-05-05 00:00:00' WHERE id = 'w9'",
             "DELETE FROM Workspace WHERE id = 'w9'"},
            {"route", "route", "w1",
             "INSERT INTO WorkspaceEnvironmentRoute (workspace_id, project_id, environment_id, state)"
             " VALUES ('w1', 'p1', 'env1', 'ready')",
             "UPDATE WorkspaceEnvironmentRoute SET last_seen_at = '2026-05-05 00:00:00'",
             "UPDATE WorkspaceEnvironmentRoute SET state = 'deleted', last_seen_at = '2026-05-05 00:00:00'",
             "DELETE FROM WorkspaceEnvironmentRoute"},
        },
        [&](const Case& c) {
            const std::string reading =
                "SELECT app_seconds FROM RestorationAccess WHERE scope = '" + c.scope + "' AND resource_id = '" + c.id + "'";
            exec("UPDATE RestorationAppClock SET elapsed_seconds = 100");
            exec(c.insert);
            EXPECT_EQ(text(reading), "100");
            exec("UPDATE RestorationAppClock SET elapsed_seconds = 200");
            exec(c.touch);
            EXPECT_EQ(text(reading), "200");
            exec("UPDATE RestorationAppClock SET elapsed_seconds = 300");
            exec(c.other);
            EXPECT_EQ(text(reading), "200");
            exec(c.remove);
            EXPECT_EQ(text(reading), "<no row>");
        });
}

TEST_F(Schema, NavigatorAccessCountsOnlyForAPlausibleNewerVisit) {
    exec(task_tree);
    exec(R"sql(
INSERT INTO Project (id, name, path) VALUES ('p2', 'Beta', '/src/beta');
INSERT INTO Workspace (id, project_id, last_accessed, deleted_at)
    VALUES ('w2', 'p1', datetime('now', '-1 day'), CURRENT_TIMESTAMP);
UPDATE RestorationAppClock SET elapsed_seconds = 500;
)sql");
    struct Case {
        std::string_view name;
        std::string workspace;
        std::string project;
        std::string when;  // SQL expression
        std::int64_t stored_before;
        std::int64_t stored_after;
    };
    for_each_case<Case>(
        {
            {"newer visit", "w1", "p1", "datetime('now', '-1 hour')", 0, 500},
            {"RFC 3339 time", "w1", "p1", "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour')", 0, 500},
            {"stored reading is larger", "w1", "p1", "datetime('now', '-1 hour')", 900, 900},
            {"future", "w1", "p1", "datetime('now', '+1 hour')", 0, 0},
            {"not a time", "w1", "p1", "'yesterday'", 0, 0},
            {"not newer than the workspace's", "w1", "p1", "(SELECT last_accessed FROM Workspace WHERE id = 'w1')", 0, 0},
            {"workspace of another project", "w1", "p2", "datetime('now', '-1 hour')", 0, 0},
            {"deleted workspace", "w2", "p1", "datetime('now', '-1 hour')", 0, 0},
        },
        [&](const Case& c) {
            exec("DELETE FROM NavigatorWorkspaceAccess");
            exec("INSERT OR REPLACE INTO RestorationAccess (scope, resource_id, app_seconds) VALUES ('workspace', '" +
                 c.workspace + "', " + std::to_string(c.stored_before) + ")");
            exec("INSERT INTO NavigatorWorkspaceAccess (workspace_id, project_id, last_accessed) VALUES ('" + c.workspace +
                 "', '" + c.project + "', " + c.when + ")");
            EXPECT_EQ(integer("SELECT app_seconds FROM RestorationAccess WHERE scope = 'workspace' AND resource_id = '" +
                              c.workspace + "'"),
                      c.stored_after);
        });

    // An update counts only when it moves the visit forward.
    exec("DELETE FROM NavigatorWorkspaceAccess");
    exec("INSERT INTO NavigatorWorkspaceAccess (workspace_id, project_id, last_accessed)"
         " VALUES ('w1', 'p1', datetime('now', '-3 hours'))");
    exec("UPDATE RestorationAccess SET app_seconds = 0 WHERE resource_id = 'w1'");
    exec("UPDATE NavigatorWorkspaceAccess SET last_accessed = datetime('now', '-4 hours') WHERE workspace_id = 'w1'");
    EXPECT_EQ(integer("SELECT app_seconds FROM RestorationAccess WHERE resource_id = 'w1'"), 0);
    exec("UPDATE NavigatorWorkspaceAccess SET last_accessed = datetime('now', '-1 minute') WHERE workspace_id = 'w1'");
    EXPECT_EQ(integer("SELECT app_seconds FROM RestorationAccess WHERE resource_id = 'w1'"), 500);
}

// ---------------------------------------------------------------------------
// Guards

TEST_F(Schema, EnvironmentTerminalMustBelongToItsGroupsProject) {
    exec(task_tree);
    exec(R"sql(
INSERT INTO Project (id, name, path) VALUES ('p2', 'Beta', '/src/beta');
INSERT INTO Repository (id, git_root) VALUES ('r1', '/src/alpha');
INSERT INTO RepositoryWorkstreamConfig (id, repository_id, base_branch) VALUES ('wc1', 'r1', 'main');
INSERT INTO WorkspaceRepoBinding (id, workspace_id, repository_id) VALUES ('wb1', 'w1', 'r1');
INSERT INTO ProjectRepository (id, project_id, repository_id, status) VALUES ('pr1', 'p1', 'r1', 'active');
INSERT INTO ProjectRepository (id, project_id, repository_id, status) VALUES ('pr2', 'p2', 'r1', 'active');
INSERT INTO TerminalGroup (id, name, scope, workspace_id) VALUES ('resident', 'R', 'workspace', 'w1');
INSERT INTO TerminalGroup (id, name, kind, scope, project_id) VALUES ('project', 'P', 'environment', 'project', 'p1');
INSERT INTO TerminalGroup (id, name, kind, scope, workspace_id, workspace_repo_binding_id, repository_id)
    VALUES ('workspace', 'W', 'environment', 'workspace', 'w1', 'wb1', 'r1');
INSERT INTO TerminalGroup (id, name, kind, scope, repository_id, workstream_config_id)
    VALUES ('preview', 'I', 'environment', 'integrated-preview', 'r1', 'wc1');
INSERT INTO TerminalInstance (id, terminal_group_id, instance_number) VALUES
    ('resident-1', 'resident', 1), ('project-1', 'project', 1), ('project-2', 'project', 2),
    ('workspace-1', 'workspace', 1), ('workspace-2', 'workspace', 2), ('preview-1', 'preview', 1), ('preview-2', 'preview', 2);
)sql");
    struct Case {
        std::string_view name;
        std::string instance;
        std::string project;
        bool accepted;
    };
    for_each_case<Case>(
        {
            {"resident group", "resident-1", "p1", false},
            {"project group of the project", "project-1", "p1", true},
            {"project group of another project", "project-2", "p2", false},
            {"workspace group of the project", "workspace-1", "p1", true},
            {"workspace group of another project", "workspace-2", "p2", false},
            {"preview of an active repository", "preview-1", "p1", true},
            {"second project in one preview group", "preview-2", "p2", false},
        },
        [&](const Case& c) {
            auto error = failure("INSERT INTO EnvironmentTerminal (terminal_instance_id, project_id, terminal_kind) VALUES ('" +
                                 c.instance + "', '" + c.project + "', 'shell')");
            EXPECT_EQ(error, c.accepted ? "" : "environment terminal owner mismatch");
        });

    // An update is held to the same rule but does not count the row itself.
    EXPECT_EQ(failure("UPDATE EnvironmentTerminal SET project_id = 'p2' WHERE terminal_instance_id = 'project-1'"),
              "environment terminal owner mismatch");
    EXPECT_EQ(failure("UPDATE EnvironmentTerminal SET project_id = 'p2' WHERE terminal_instance_id = 'preview-1'"), "");
    exec("UPDATE ProjectRepository SET status = 'removed' WHERE id = 'pr2'");
    EXPECT_EQ(failure("UPDATE EnvironmentTerminal SET auto_start = false WHERE terminal_instance_id = 'preview-1'"),
              "environment terminal owner mismatch");
}

TEST_F(Schema, AttachmentBeingDeletedTakesNoClaims) {
    exec(R"sql(
INSERT INTO Attachment (id, database_id, path, file_name, root, created_at, state) VALUES
    ('live', 'db', '/a', 'a', 'r', 0, 'ready'), ('going', 'db', '/b', 'b', 'r', 0, 'deleting');
INSERT INTO AttachmentOwner VALUES ('live', 'task', 't1', 'prompt');
INSERT INTO AttachmentDraftReference VALUES ('live', 'taskGroup', 'g1', 'draft');
)sql");
    EXPECT_EQ(failure("INSERT INTO AttachmentOwner VALUES ('going', 'task', 't1', 'prompt')"),
              "attachment deletion in progress; retry submission");
    EXPECT_EQ(failure("INSERT INTO AttachmentDraftReference VALUES ('going', 'task', 't1', 'draft')"),
              "attachment deletion in progress; retry draft save");
}

TEST_F(Schema, ConflictConversationTakesItsOutboxRowsAlong) {
    exec(R"sql(
INSERT INTO Project (id, name, path) VALUES ('p1', 'Alpha', '/src/alpha');
INSERT INTO ConflictWorktree (id, project_id, pr_number, worktree_path, head_ref, base_ref)
    VALUES ('cw1', 'p1', 7, '/tmp/cw', 'h', 'b');
INSERT INTO AgentConversationSurface (id, surface_kind, surface_id, provider, conversation_id, conflict_worktree_id)
    VALUES ('bound', 'conflict', 'cw1', 'claude', 'c1', 'cw1');
INSERT INTO AgentConversationSurface (id, surface_kind, surface_id, provider, conversation_id)
    VALUES ('free', 'sidechat', 's1', 'claude', 'c2');
INSERT INTO AgentConversationTurnDisplayProjectionOutbox (id, runtime_session_id, reservation_index, surface_kind,
    surface_id, provider, provider_message_sha256, state) VALUES
    ('o1', 'rs', 0, 'conflict', 'cw1', 'claude', 'sha', 'reserved'),
    ('o2', 'rs', 1, 'sidechat', 's1', 'claude', 'sha', 'reserved');
DELETE FROM AgentConversationSurface;
)sql");
    EXPECT_EQ(column("SELECT id FROM AgentConversationTurnDisplayProjectionOutbox"), std::vector<std::string>{"o2"});
}

}  // namespace
}  // namespace dovrel
