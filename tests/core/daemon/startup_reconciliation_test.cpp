// Start-up reconciliation: which tasks are restoration candidates, in which
// order, the repair of session-less tasks, and what the reconciliation
// registers and announces given the live terminals.

#include "core/daemon/startup_reconciliation.hpp"

#include "core/runtime/event_emitter.hpp"
#include "tests/core/daemon/state_test_support.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;
using testing::MigratedDatabase;
namespace db = services::db_lifecycle;

// Rows of a project tree. Every task gets the group of its workspace; every
// session belongs to its task.
struct Fixture {
    MigratedDatabase db;

    void project(std::string_view id, std::string_view last_accessed = "2026-01-01 00:00:00") {
        db.exec("INSERT INTO \"Project\" (id, name, path, last_accessed) VALUES ('" + std::string(id) + "', 'P', '/p/" +
                std::string(id) + "', '" + std::string(last_accessed) + "')");
    }
    void workspace(std::string_view id, std::string_view project, std::string_view last_accessed,
                   std::string_view created_at = "2026-01-01 00:00:00", std::string_view extra_columns = "",
                   std::string_view extra_values = "") {
        db.exec("INSERT INTO \"Workspace\" (id, project_id, path, last_accessed, created_at" + std::string(extra_columns) +
                ") VALUES ('" + std::string(id) + "', '" + std::string(project) + "', '/w/" + std::string(id) + "', '" +
                std::string(last_accessed) + "', '" + std::string(created_at) + "'" + std::string(extra_values) + ")");
        db.exec("INSERT INTO \"Board\" (id, workspace_id, board_type, title, updated_at) VALUES ('b-" + std::string(id) +
                "', '" + std::string(id) + "', 'task', 'B', CURRENT_TIMESTAMP)");
        db.exec("INSERT INTO \"TaskGroup\" (id, board_id, title, position) VALUES ('g-" + std::string(id) + "', 'b-" +
                std::string(id) + "', 'G', 0)");
    }
    // A task with a live session of its own phase and status.
    void task(std::string_view id, std::string_view workspace, std::string_view last_accessed,
              std::string_view status = "running", std::string_view phase = "execution",
              std::string_view session_phase = "", std::string_view conversation = "conv") {
        auto sp = session_phase.empty() ? phase : session_phase;
        db.exec("INSERT INTO \"Task\" (id, group_id, title, position, agent_status, task_phase, last_accessed, "
                "conversation_id) VALUES ('" +
                std::string(id) + "', 'g-" + std::string(workspace) + "', 'T " + std::string(id) + "', 0, '" +
                std::string(status) + "', '" + std::string(phase) + "', '" + std::string(last_accessed) + "', '" +
                std::string(conversation) + "')");
        db.exec("INSERT INTO \"TaskAgentSession\" (id, task_id, agent_id, conversation_id, agent_status, phase) VALUES "
                "('s-" +
                std::string(id) + "', '" + std::string(id) + "', 'claude', '" + std::string(conversation) + "', '" +
                std::string(status) + "', '" + std::string(sp) + "')");
        db.exec("UPDATE \"Task\" SET active_agent_session_id = 's-" + std::string(id) + "' WHERE id = '" +
                std::string(id) + "'");
    }

    std::vector<std::string> candidate_ids(const RestorationScope& scope = {}) {
        auto c = db.connection();
        auto rows = load_active_task_restorations(*c, scope);
        EXPECT_TRUE(rows.has_value()) << rows.error();
        std::vector<std::string> ids;
        if (rows) {
            for (const auto& r : *rows) ids.push_back(r.task_id);
        }
        return ids;
    }
};

TEST(RestorationCandidates, AreOrderedByWorkspaceThenTaskRecencyThenSessionStatus) {
    Fixture f;
    f.project("p1", "2026-01-01 00:00:00");
    f.workspace("w-old", "p1", "2026-01-01 00:00:00");
    f.workspace("w-new", "p1", "2026-03-01 00:00:00");
    f.task("t-old-ws", "w-old", "2026-05-01 00:00:00");
    f.task("t-recent", "w-new", "2026-04-01 00:00:00");
    f.task("t-needs-input", "w-new", "2026-02-01 00:00:00", "needs_input");
    f.task("t-running", "w-new", "2026-02-01 00:00:00", "running");
    f.task("t-idle", "w-new", "2026-02-01 00:00:00", "idle");
    EXPECT_EQ(f.candidate_ids(),
              (std::vector<std::string>{"t-recent", "t-running", "t-needs-input", "t-idle", "t-old-ws"}));

    RestorationScope one_workspace;
    one_workspace.project_id = "p1";
    one_workspace.workspace_id = "w-old";
    EXPECT_EQ(f.candidate_ids(one_workspace), (std::vector<std::string>{"t-old-ws"}));
    RestorationScope one_task;
    one_task.task_id = "t-idle";
    EXPECT_EQ(f.candidate_ids(one_task), (std::vector<std::string>{"t-idle"}));

    RestorationScope half;
    half.project_id = "p1";
    auto c = f.db.connection();
    auto refused = load_active_task_restorations(*c, half);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "active task restoration requires project and workspace ids");
}

TEST(RestorationCandidates, LeaveOutTasksThatMustNotBeRestored) {
    Fixture f;
    f.project("p1");
    f.db.exec("INSERT INTO \"Repository\" (id, git_root) VALUES ('r1', '/repo')");
    f.workspace("w", "p1", "2026-02-01 00:00:00");
    f.task("keep", "w", "2026-01-01 00:00:00");
    f.task("drafting", "w", "2026-01-01 00:00:00", "running", "drafting");
    f.task("stopped", "w", "2026-01-01 00:00:00", "completed");
    f.task("blank-conversation", "w", "2026-01-01 00:00:00", "running", "execution", "", "  ");
    f.task("deleted", "w", "2026-01-01 00:00:00");
    f.db.exec("UPDATE \"Task\" SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'deleted'");
    f.task("switching", "w", "2026-01-01 00:00:00");
    f.db.exec("INSERT INTO \"TaskAgentSwitchJob\" (id, submission_id, task_id, source_task_agent_session_id, "
              "source_provider, target_provider, source_snapshot_json, target_request_json, handoff_mode, state) "
              "VALUES ('j1', 'sub1', 'switching', 's-switching', 'claude', 'codex', '{}', '{}', 'safe', 'running')");
    f.task("settled-switch", "w", "2026-01-01 00:00:00");
    f.db.exec("INSERT INTO \"TaskAgentSwitchJob\" (id, submission_id, task_id, source_task_agent_session_id, "
              "source_provider, target_provider, source_snapshot_json, target_request_json, handoff_mode, state, "
              "settled_at) VALUES ('j2', 'sub2', 'settled-switch', 's-settled-switch', 'claude', 'codex', '{}', '{}', "
              "'safe', 'succeeded', CURRENT_TIMESTAMP)");

    // A group whose deletion failed keeps its tasks out; a finished one does not.
    f.workspace("w-failed-group", "p1", "2026-01-01 00:00:00");
    f.task("failed-group", "w-failed-group", "2026-01-01 00:00:00");
    f.db.exec("INSERT INTO \"ResourceDeletionJob\" (id, scope_type, scope_id, mode, state) VALUES "
              "('d1', 'task_group', 'g-w-failed-group', 'soft', 'failed')");
    f.workspace("w-done-group", "p1", "2026-01-01 00:00:00");
    f.task("done-group", "w-done-group", "2026-01-01 00:00:00");
    f.db.exec("INSERT INTO \"ResourceDeletionJob\" (id, scope_type, scope_id, mode, state) VALUES "
              "('d2', 'task_group', 'g-w-done-group', 'soft', 'completed')");
    f.workspace("w-deleting", "p1", "2026-01-01 00:00:00", "2026-01-01 00:00:00", ", deletion_state", ", 'queued'");
    f.task("deleting-workspace", "w-deleting", "2026-01-01 00:00:00");

    // Isolated worktrees count only with a ready worktree of their primary repository.
    f.workspace("w-iso-ready", "p1", "2026-01-01 00:00:00", "2026-01-02 00:00:00",
                ", workspace_mode, primary_repository_id", ", 'isolated_worktree', 'r1'");
    f.db.exec("INSERT INTO \"WorkspaceRepoBinding\" (id, workspace_id, repository_id, checkout_mode, checkout_state, "
              "worktree_path) VALUES ('rb1', 'w-iso-ready', 'r1', 'worktree', 'ready', '/wt/ready')");
    f.task("iso-ready", "w-iso-ready", "2026-01-01 00:00:00");
    f.workspace("w-iso-pending", "p1", "2026-01-01 00:00:00", "2026-01-03 00:00:00",
                ", workspace_mode, primary_repository_id", ", 'isolated_worktree', 'r1'");
    f.db.exec("INSERT INTO \"WorkspaceRepoBinding\" (id, workspace_id, repository_id, checkout_mode, checkout_state, "
              "worktree_path) VALUES ('rb2', 'w-iso-pending', 'r1', 'worktree', 'creating', '/wt/pending')");
    f.task("iso-pending", "w-iso-pending", "2026-01-01 00:00:00");

    EXPECT_EQ(f.candidate_ids(), (std::vector<std::string>{"keep", "settled-switch", "done-group", "iso-ready"}));
    auto c = f.db.connection();
    RestorationScope only;
    only.task_id = "iso-ready";
    auto rows = load_active_task_restorations(*c, only);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].workspace_path, "/wt/ready");
    EXPECT_EQ((*rows)[0].conversation_id, "conv");
}

TEST(RestorationCandidates, PhaseMismatchFailsTheWholeLoad) {
    Fixture f;
    f.project("p1");
    f.workspace("w", "p1", "2026-01-01 00:00:00");
    f.task("fine", "w", "2026-01-01 00:00:00");
    f.task("odd", "w", "2026-01-01 00:00:00", "running", "planning", "execution");
    auto c = f.db.connection();
    auto rows = load_active_task_restorations(*c, {});
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "task/session phase mismatch: task=odd task_phase=planning session_phase=execution");
}

TEST(RestorationCandidates, RepairGivesUserConversationsTheirSession) {
    Fixture f;
    f.project("p1");
    f.workspace("w", "p1", "2026-01-01 00:00:00");
    for (auto [id, conversation] : {std::pair{"user", "c-user"}, std::pair{"utility", "c-utility"},
                                    std::pair{"unknown", "c-unknown"}}) {
        f.db.exec(std::string("INSERT INTO \"Task\" (id, group_id, title, position, agent_status, conversation_id) ") +
                  "VALUES ('" + id + "', 'g-w', 'T', 0, 'running', '" + conversation + "')");
    }
    f.db.exec("INSERT INTO \"UtilityProviderConversation\" (provider_id, conversation_id, purpose, classification, "
              "source) VALUES ('claude', 'c-user', 'unknown', 'user_confirmed_session', 'runtime_observation'), "
              "('claude', 'c-utility', 'task_title', 'known_utility', 'runtime_observation')");
    auto c = f.db.connection();
    RestorationScope repair;
    repair.repair = true;
    auto rows = load_active_task_restorations(*c, repair);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].task_id, "user");
    EXPECT_EQ((*rows)[0].conversation_id, "c-user");
    EXPECT_EQ(f.db.count("SELECT count(*) FROM \"TaskAgentSession\""), 1);
    EXPECT_EQ(f.db.count("SELECT count(*) FROM \"Task\" WHERE active_agent_session_id IS NOT NULL"), 1);

    // A classifier that cannot tell ends the load with its error.
    auto failing = load_active_task_restorations(
        *c, repair, [](sqlite::Connection&, std::string_view, std::string_view, const std::vector<std::string>&)
                        -> std::expected<ProviderSessionClass, std::string> { return std::unexpected("scan failed"); });
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error(), "scan failed");
}

TEST(RestorationCandidates, OpenTaskIdsAreTrimmedAndDeduplicated) {
    struct Case {
        std::string_view name;
        std::string_view json;
        std::vector<std::string> expected;
    };
    for_each_case<Case>({{"order kept", R"([" b ", "a", "b", "", "  ", 3])", {"b", "a"}},
                         {"not a list", R"({"a":1})", {}},
                         {"not json", "nope", {}}},
                        [](const Case& c) { EXPECT_EQ(dedup_trimmed_string_list(c.json), c.expected); });
}

// ------------------------------------------------------------ the reconciliation

class RecordingManager final : public RuntimeLifecycleManager {
public:
    void register_runtime(const TaskRuntimeRegistration& r) override {
        std::lock_guard lock(mutex);
        registrations.push_back(r);
    }
    RuntimeLifecycleStatus status() const override { return {}; }
    std::vector<std::pair<std::string, int>> seen() {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, int>> out;
        for (const auto& r : registrations) out.emplace_back(r.task_id, r.kind_code);
        return out;
    }
    std::mutex mutex;
    std::vector<TaskRuntimeRegistration> registrations;
};

class FixedTerminals final : public LiveTaskTerminalSource {
public:
    explicit FixedTerminals(std::expected<std::vector<LiveTaskTerminal>, std::string> t) : terminals(std::move(t)) {}
    std::expected<std::vector<LiveTaskTerminal>, std::string> inspect() override { return terminals; }
    std::expected<std::vector<LiveTaskTerminal>, std::string> terminals;
};

struct Announcements {
    Announcements() {
        id = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (e.channel != task_terminal_lifecycle_channel) return;
            std::lock_guard lock(mutex);
            payloads.push_back(e.payload);
        });
    }
    ~Announcements() { runtime::event_emitter::emitter().remove_listener(id); }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return payloads;
    }
    std::uint64_t id;
    std::mutex mutex;
    std::vector<std::string> payloads;
};

TEST(StartupReconciliation, RegistersLiveTerminalsAndAnnouncesTheRest) {
    Fixture f;
    f.project("p1");
    f.workspace("w", "p1", "2026-01-01 00:00:00");
    f.task("same", "w", "2026-01-04 00:00:00");
    f.task("other-resume", "w", "2026-01-03 00:00:00");
    f.task("third-kind", "w", "2026-01-02 00:00:00");
    f.task("restored", "w", "2026-01-01 00:00:00");
    f.task("planning", "w", "2025-12-01 00:00:00", "running", "planning");
    ASSERT_TRUE(db::install_database(f.db.pool()).has_value());

    struct Case {
        std::string_view name;
        std::expected<std::vector<LiveTaskTerminal>, std::string> live;
        std::vector<std::pair<std::string, int>> registered;
        std::size_t mismatched;
        std::size_t announced;
    };
    const std::vector<LiveTaskTerminal> terminals = {
        {"same", "term-1", 0, "conv", "w"},
        {"other-resume", "term-2", 1, "older-conv", "w"},
        {"third-kind", "term-3", 2, "conv", "w"},
        {std::nullopt, "term-4", 0, "conv", "w"},
    };
    for_each_case<Case>(
        {
            {"with live terminals", terminals,
             {{"same", 0}, {"other-resume", 1}, {"third-kind", 3}, {"restored", 3}}, 1, 2},
            {"inspection failed", std::unexpected(std::string("terminal actor gone")),
             {{"same", 3}, {"other-resume", 3}, {"third-kind", 3}, {"restored", 3}}, 0, 4},
        },
        [&](const Case& c) {
            auto manager = std::make_shared<RecordingManager>();
            DaemonActorSet actors;
            actors.runtime_lifecycle = manager;
            actors.live_task_terminals = std::make_shared<FixedTerminals>(c.live);
            auto state = testing::make_state(std::move(actors));
            Announcements announcements;
            auto report = run_startup_reconciliation(state);
            EXPECT_TRUE(report.ran);
            EXPECT_EQ(report.candidates, 5u);
            EXPECT_EQ(manager->seen(), c.registered);
            EXPECT_EQ(report.mismatched, c.mismatched);
            auto announced = announcements.taken();
            ASSERT_EQ(announced.size(), c.announced);
            auto first = json::read(announced.back());
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(json::write(*first),
                      R"({"event":"session_dormant","taskId":"restored","workspaceId":null,"sessionId":"s-restored",)"
                      R"("previousSessionId":"s-restored","runtime":"agent","reason":"daemon_evicted",)"
                      R"("retryable":true,"resumable":true,"replacementSessionId":null,"errorCode":null,)"
                      R"("recoveryActions":[]})");
        });
    db::clear_database(f.db.pool());
}

TEST(StartupReconciliation, WithoutADatabaseNothingRuns) {
    auto state = testing::make_state();
    EXPECT_FALSE(run_startup_reconciliation(state).ran);
}

}  // namespace
}  // namespace dovrel::daemon
