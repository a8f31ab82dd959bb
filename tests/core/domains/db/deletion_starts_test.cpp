// Durable deletion starts through the `db` dispatcher on a real encrypted
// database: the jobs, targets and marks of a project, task group and task
// start, the reuse and requeue of a scope's job, the announcements after
// commit, the `resourceDeletion` and `taskEvents` collections, and many
// concurrent starts of one scope.

#include "core/domains/db/deletion_jobs.hpp"
#include "core/domains/db/deletion_starts.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/palette_runtime.hpp"
#include "core/services/resource_deletion.hpp"
#include "core/services/task_open_events.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/db_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrel {
namespace {

namespace ddb = domains::db;
namespace emitter = runtime::event_emitter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects "resource:deletion-started" payloads while it lives.
class Announcements {
public:
    Announcements() {
        id_ = emitter::emitter().add_listener([this](const emitter::EmittedEvent& e) {
            if (e.channel != ddb::resource_deletion_started_channel) return;
            std::lock_guard lock(mutex_);
            payloads_.push_back(e.payload);
        });
    }
    ~Announcements() { emitter::emitter().remove_listener(id_); }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(payloads_, {});
    }

private:
    std::uint64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> payloads_;
};

class DeletionStarts : public testing::DbCommandFixture {
protected:
    void SetUp() override {
        exec("INSERT INTO Project (id, name, path) VALUES ('P', 'App', '/srv/app')");
        workspace("w1");
        workspace("w2", ", deleted_at", ", CURRENT_TIMESTAMP");
    }
    // The sweeps and palette refreshes the writes started finish before the
    // database goes.
    void TearDown() override {
        services::resource_deletion::wait_for_sweeps_idle();
        services::palette_runtime::wait_for_refresh_idle();
    }

    // A workspace of P with task board b-<id> and group g-<id>.
    void workspace(const std::string& id, const std::string& columns = "", const std::string& values = "") {
        exec("INSERT INTO Workspace (id, project_id, title" + columns + ") VALUES ('" + id + "', 'P', 'W'" + values +
             ")");
        exec("INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('b-" + id + "', '" + id +
             "', 'task', 'B', CURRENT_TIMESTAMP)");
        group("g-" + id, "b-" + id);
    }
    void group(const std::string& id, const std::string& board) {
        exec("INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('" + id + "', '" + board + "', 'G', 0)");
    }
    void task(const std::string& id, const std::string& group, int position = 0, bool deleted = false) {
        exec("INSERT INTO Task (id, group_id, title, position, deleted_at) VALUES ('" + id + "', '" + group +
             "', 'T', " + std::to_string(position) + ", " + (deleted ? "CURRENT_TIMESTAMP" : "NULL") + ")");
    }
    void delegate(const std::string& parent, const std::string& child, const std::string& at) {
        exec("INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id, "
             "created_at) VALUES ('d-" + child + "', '" + parent + "', '" + child + "', 'claude', 's', '" + at + "')");
    }
    // Marks the job failed with one failed target.
    void fail_job(const std::string& job_id) {
        exec("UPDATE ResourceDeletionJob SET state = 'failed', error = 'boom', finished_at = CURRENT_TIMESTAMP WHERE id "
             "= '" + job_id + "'");
        exec("UPDATE ResourceDeletionTarget SET state = 'failed', last_error = 'boom', attempts = 2, started_at = "
             "CURRENT_TIMESTAMP, finished_at = CURRENT_TIMESTAMP WHERE job_id = '" + job_id +
             "' AND rowid = (SELECT MIN(rowid) FROM ResourceDeletionTarget WHERE job_id = '" + job_id + "')");
    }
    std::string targets(const std::string& job_id) {
        return text("SELECT group_concat(resource_type || '=' || resource_key, ' ') FROM (SELECT * FROM "
                    "ResourceDeletionTarget WHERE job_id = '" + job_id + "' ORDER BY rowid)");
    }
    static std::string id_of(const json::value& job) { return std::string(job.at("id").as_string()); }

    Announcements announced_;
};

TEST_F(DeletionStarts, ProjectJobTargetsEveryTaskAndEveryWorkspaceOnce) {
    task("t2", "g-w1", 1);
    task("t1", "g-w1", 0);
    task("t3", "g-w2", 0, true);
    auto job = ok("projects:remove", {{"id", "P"}});
    EXPECT_EQ(job.at("scopeType"), "project");
    EXPECT_EQ(job.at("projectId"), "P");
    EXPECT_TRUE(job.at("workspaceId").is_null());
    EXPECT_EQ(job.at("mode"), "soft_delete");
    EXPECT_EQ(job.at("state"), "queued");
    EXPECT_EQ(job.at("phase"), "snapshot");
    EXPECT_EQ(job.at("totalTargets"), 6);
    EXPECT_EQ(targets(id_of(job)),
              "task_runtime=task:t1:runtime task_runtime=task:t2:runtime task_runtime=task:t3:runtime "
              "scope_sessions=project:P:sessions scope_sessions=workspace:w1:sessions "
              "scope_sessions=workspace:w2:sessions");
    EXPECT_EQ(text("SELECT requested_by FROM ResourceDeletionJob"), "user");
    EXPECT_EQ(text("SELECT deletion_state || '|' || deletion_job_id || '|' || (deletion_error IS NULL) FROM Project"),
              "deleting|" + id_of(job) + "|1");
    EXPECT_THAT(announced_.take(), ElementsAre(R"({"scopeType":"project","scopeId":"P","taskIds":["t1","t2","t3"]})"));

    // Asking again, even for good, answers the same job unchanged.
    exec("UPDATE Project SET deletion_requested_at = '2020-01-01 00:00:00'");
    auto again = ok("projects:permanentDelete", {{"id", "P"}});
    EXPECT_EQ(id_of(again), id_of(job));
    EXPECT_EQ(again.at("mode"), "soft_delete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionTarget"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionJob"), 1);
    EXPECT_EQ(text("SELECT deletion_requested_at FROM Project"), "2020-01-01 00:00:00");
    EXPECT_EQ(announced_.take().size(), 1u);

    // A missing project writes and announces nothing.
    EXPECT_THAT(fail("projects:remove", {{"id", "nope"}}), HasSubstr("Record not found"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionJob"), 1);
    EXPECT_TRUE(announced_.take().empty());
}

TEST_F(DeletionStarts, EmptyTrashDeletesEveryTrashedProjectForGood) {
    exec("INSERT INTO Project (id, name, path, deleted_at) VALUES ('old', 'O', '/o', datetime('now', '-40 days')), "
         "('new', 'N', '/n', CURRENT_TIMESTAMP)");
    auto jobs = ok("projects:emptyTrash", json::object{}).as_array();
    ASSERT_EQ(jobs.size(), 2u);
    for (const auto& job : jobs) {
        EXPECT_EQ(job.at("mode"), "permanent_delete");
        EXPECT_EQ(job.at("totalTargets"), 1);  // the project's sessions only
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionJob WHERE requested_by = 'empty_trash'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Project WHERE deletion_state = 'deleting'"), 2);
    auto payloads = announced_.take();
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_THAT(payloads[0], HasSubstr(R"("taskIds":[])"));
}

TEST_F(DeletionStarts, AFailedJobIsRequeuedByScope) {
    // A job of each scope fails; a new start of the scope, or `retryJob`,
    // puts it back into the queue.
    task("t1", "g-w1");
    group("g-x", "b-w1");
    task("tx", "g-x");
    exec("INSERT INTO Workspace (id, project_id, title) VALUES ('w3', 'P', 'W')");
    exec("INSERT INTO ResourceDeletionJob (id, scope_type, scope_id, project_id, workspace_id, mode, state, phase, "
         "requested_by) VALUES ('job-w3', 'workspace', 'w3', 'P', 'w3', 'published_pr_retirement', 'running', "
         "'cleanup', 'user')");
    exec("INSERT INTO ResourceDeletionTarget (id, job_id, resource_type, resource_key, payload_json) VALUES "
         "('tw3', 'job-w3', 'scope_sessions', 'workspace:w3:sessions', '{}')");
    const std::string group_job =
        id_of(ok("taskGroups:deleteTaskGroup", {{"boardId", "b-w1"}, {"groupId", "g-x"}}).at("deletionJob"));
    auto task_start = ddb::run_task_deletion_on_queue(db_.pool(), "t1");
    ASSERT_TRUE(task_start && task_start->job);
    const std::string task_job = task_start->job->id;
    const std::string project_job = id_of(ok("projects:remove", {{"id", "P"}}));

    struct Case {
        std::string_view name;
        std::string command;
        json::object args;
        std::string job_id;
        std::string scope_sql;  // the scope row after the requeue
        std::string want_scope;
    };
    testing::for_each_case<Case>(
        {
            {"project by a new request", "projects:remove", {{"id", "P"}}, project_job,
             "SELECT deletion_state || (deletion_error IS NULL) FROM Project", "deleting1"},
            {"group by a new request", "taskGroups:deleteTaskGroup", {{"boardId", "b-w1"}, {"groupId", "g-x"}},
             group_job, "SELECT deletion_state || (deletion_error IS NULL) FROM TaskGroup WHERE id = 'g-x'",
             "deleting1"},
            {"task by retryJob", "resourceDeletion:retryJob", {{"jobId", task_job}}, task_job,
             "SELECT deletion_state || (deletion_error IS NULL) FROM Task WHERE id = 't1'", "deleting1"},
            {"retiring workspace by retryJob", "resourceDeletion:retryJob", {{"jobId", "job-w3"}}, "job-w3",
             "SELECT deletion_state || (deletion_error IS NULL) FROM Workspace WHERE id = 'w3'", "retiring1"},
        },
        [&](const Case& c) {
            fail_job(c.job_id);
            for (std::string_view table : {"Project", "TaskGroup", "Task", "Workspace"}) {
                exec("UPDATE " + std::string(table) +
                     " SET deletion_state = 'delete_failed', deletion_error = 'x' WHERE deletion_job_id IS NOT NULL");
            }
            exec("UPDATE Workspace SET deletion_state = 'retirement_failed', deletion_error = 'x' WHERE id = 'w3'");
            auto reply = ok(c.command, c.args);
            const json::value& job = c.command == "taskGroups:deleteTaskGroup" ? reply.at("deletionJob") : reply;
            EXPECT_EQ(id_of(job), c.job_id);
            EXPECT_EQ(job.at("state"), "queued");
            EXPECT_EQ(job.at("phase"), "cleanup");
            EXPECT_TRUE(job.at("error").is_null());
            EXPECT_TRUE(job.at("finishedAt").is_null());
            EXPECT_EQ(job.at("failedTargets"), 0);
            EXPECT_EQ(text("SELECT state || '|' || (last_error IS NULL) || '|' || attempts || '|' || (started_at IS "
                           "NULL) FROM ResourceDeletionTarget WHERE job_id = '" + c.job_id + "' AND attempts = 2"),
                      "pending|1|2|1");
            EXPECT_EQ(text(c.scope_sql), c.want_scope);
        });
    // A job in any other state is answered unchanged.
    exec("UPDATE ResourceDeletionJob SET updated_at = '2020-01-01 00:00:00' WHERE id = 'job-w3'");
    EXPECT_EQ(ok("resourceDeletion:retryJob", {{"jobId", "job-w3"}}).at("updatedAt"), "2020-01-01 00:00:00");
}

TEST_F(DeletionStarts, ResourceDeletionReadsAndRetriesJobs) {
    EXPECT_TRUE(ok("resourceDeletion:getJob", {{"jobId", "nope"}}).is_null());
    EXPECT_THAT(fail("resourceDeletion:retryJob", {{"jobId", "nope"}}), HasSubstr("Record not found"));
    EXPECT_EQ(fail("resourceDeletion:listForScope", {{"scopeType", "project"}}), "missing required field: scopeId");
    for (auto [id, at] : {std::pair{"a", "2025-01-01 00:00:02"}, {"b", "2025-01-01 00:00:03"}, {"c", "2025-01-01 00:00:01"}}) {
        exec(std::string("INSERT INTO ResourceDeletionJob (id, scope_type, scope_id, mode, updated_at) VALUES ('") + id +
             "', 'task', 'T', 'soft_delete', '" + at + "')");
    }
    exec("INSERT INTO ResourceDeletionTarget (id, job_id, resource_type, resource_key, payload_json, state) VALUES "
         "('x1', 'a', 'r', 'k1', '{}', 'succeeded'), ('x2', 'a', 'r', 'k2', '{}', 'skipped'), "
         "('x3', 'a', 'r', 'k3', '{}', 'failed'), ('x4', 'a', 'r', 'k4', '{}', 'pending')");
    auto jobs = ok("resourceDeletion:listForScope", {{"scopeType", "task"}, {"scopeId", "T"}}).as_array();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].at("id"), "b");
    EXPECT_EQ(jobs[1].at("id"), "a");
    EXPECT_EQ(jobs[2].at("id"), "c");
    EXPECT_EQ(jobs[1].at("totalTargets"), 4);
    EXPECT_EQ(jobs[1].at("completedTargets"), 2);
    EXPECT_EQ(jobs[1].at("failedTargets"), 1);
    EXPECT_TRUE(ok("resourceDeletion:listForScope", {{"scopeType", "other"}, {"scopeId", "T"}}).as_array().empty());

    // The runner's reconcile runs first, under its own transaction; its
    // failure fails the retry before the requeue.
    namespace rd = services::resource_deletion;
    exec("UPDATE ResourceDeletionJob SET state = 'failed' WHERE id = 'a'");
    std::vector<std::string> reconciled;
    rd::set_job_reconcile([&](sqlite::Connection& c, std::string_view id) -> std::expected<void, std::string> {
        reconciled.emplace_back(id);
        if (!c.exec("UPDATE ResourceDeletionJob SET error = 'reconciled' WHERE id = 'a'")) return std::unexpected("x");
        return std::unexpected("runner busy");
    });
    EXPECT_THAT(fail("resourceDeletion:retryJob", {{"jobId", "a"}}), HasSubstr("runner busy"));
    EXPECT_EQ(text("SELECT state || '|' || COALESCE(error, '-') FROM ResourceDeletionJob WHERE id = 'a'"), "failed|-");
    rd::set_job_reconcile([&](sqlite::Connection&, std::string_view id) -> std::expected<void, std::string> {
        reconciled.emplace_back(id);
        return {};
    });
    EXPECT_EQ(ok("resourceDeletion:retryJob", {{"jobId", "a"}}).at("state"), "queued");
    EXPECT_THAT(fail("resourceDeletion:retryJob", {{"jobId", "zz"}}), HasSubstr("Record not found"));
    rd::set_job_reconcile(nullptr);
    EXPECT_THAT(reconciled, ElementsAre("a", "a"));
}

TEST_F(DeletionStarts, TaskGroupJobTargetsItsLiveTasks) {
    task("t2", "g-w1", 2);
    task("t1", "g-w1", 1);
    task("gone", "g-w1", 0, true);
    auto reply = ok("taskGroups:deleteTaskGroup", {{"boardId", "b-w1"}, {"groupId", "g-w1"}});
    EXPECT_EQ(reply.at("deletedTaskIds"), json::read(R"(["t1","t2"])").value());
    const auto& job = reply.at("deletionJob");
    EXPECT_EQ(job.at("scopeType"), "task_group");
    EXPECT_EQ(job.at("workspaceId"), "w1");
    EXPECT_EQ(job.at("projectId"), "P");
    EXPECT_EQ(targets(id_of(job)), "task_runtime=task:t1:runtime task_runtime=task:t2:runtime");
    EXPECT_EQ(text("SELECT requested_by FROM ResourceDeletionJob"), "task_group_delete");
    EXPECT_EQ(text("SELECT deletion_state || '|' || deletion_job_id FROM TaskGroup WHERE id = 'g-w1'"),
              "deleting|" + id_of(job));
    EXPECT_THAT(announced_.take(),
                ElementsAre(R"({"scopeType":"task_group","scopeId":"g-w1","taskIds":["gone","t1","t2"]})"));

    exec("UPDATE TaskGroup SET deletion_requested_at = '2020-01-01 00:00:00'");
    auto again = ok("taskGroups:deleteTaskGroup", {{"boardId", "b-w1"}, {"groupId", "g-w1"}});
    EXPECT_EQ(again.at("deletionJob").at("id"), job.at("id"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionTarget"), 2);
    EXPECT_EQ(text("SELECT deletion_requested_at FROM TaskGroup WHERE id = 'g-w1'"), "2020-01-01 00:00:00");
    EXPECT_EQ(announced_.take().size(), 1u);
}

TEST_F(DeletionStarts, TaskGroupRefusalsWriteNothing) {
    group("g-2", "b-w1");
    task("busy", "g-2");
    exec("UPDATE Task SET deletion_state = 'deleting' WHERE id = 'busy'");
    group("g-3", "b-w1");
    task("queued", "g-3");
    exec("INSERT INTO ResourceDeletionJob (id, scope_type, scope_id, mode, state) VALUES ('tj', 'task', 'queued', "
         "'soft_delete', 'queued')");
    struct Case {
        std::string_view name;
        std::string board, group, setup, want;
    };
    testing::for_each_case<Case>(
        {
            {"a task being deleted", "b-w1", "g-2", "", std::string(ddb::task_deletion_in_group_message)},
            {"a task with an open job", "b-w1", "g-3", "", std::string(ddb::task_deletion_in_group_message)},
            {"group of another board", "b-w2", "g-w1", "", "Record not found"},
            {"project being deleted", "b-w1", "g-w1", "UPDATE Project SET deletion_state = 'deleting'",
             "Record not found"},
            {"workspace being deleted", "b-w1", "g-w1", "UPDATE Workspace SET deletion_state = 'deleting'",
             "workspace is being deleted"},
            {"workspace deletion failed", "b-w1", "g-w1", "UPDATE Workspace SET deletion_state = 'delete_failed'",
             "workspace deletion failed and must be retried or restored"},
        },
        [&](const Case& c) {
            if (!c.setup.empty()) exec(c.setup);
            EXPECT_THAT(fail("taskGroups:deleteTaskGroup", {{"boardId", c.board}, {"groupId", c.group}}),
                        HasSubstr(c.want));
            exec("UPDATE Project SET deletion_state = NULL");
            exec("UPDATE Workspace SET deletion_state = NULL");
        });
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionJob"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TaskGroup WHERE deletion_state IS NOT NULL"), 0);
    EXPECT_TRUE(announced_.take().empty());
}

TEST_F(DeletionStarts, TaskDeletionWalksDelegationsDeepestFirst) {
    task("root", "g-w1");
    task("c1", "g-w1", 1);
    task("c2", "g-w1", 2, true);
    task("gc", "g-w1", 3);
    delegate("root", "c2", "2025-01-01 00:00:02");
    delegate("root", "c1", "2025-01-01 00:00:01");
    delegate("c1", "gc", "2025-01-01 00:00:03");

    auto start = ddb::run_task_deletion_on_queue(db_.pool(), "root");
    ASSERT_TRUE(start) << start.error().message;
    EXPECT_THAT(start->task_ids, ElementsAre("root", "c1", "c2", "gc"));
    ASSERT_TRUE(start->job);
    EXPECT_EQ(start->job->scope_id, "root");
    EXPECT_EQ(start->job->requested_by, "task_delete");
    EXPECT_EQ(start->job->total_targets, 1);
    // c2 was already deleted: no job; the others one each, announced
    // deepest first and the root last.
    EXPECT_EQ(text("SELECT group_concat(scope_id) FROM (SELECT scope_id FROM ResourceDeletionJob ORDER BY scope_id)"),
              "c1,gc,root");
    EXPECT_THAT(announced_.take(), ElementsAre(R"({"scopeType":"task","scopeId":"gc","taskIds":["gc"]})",
                                               R"({"scopeType":"task","scopeId":"c1","taskIds":["c1"]})",
                                               R"({"scopeType":"task","scopeId":"root","taskIds":["root"]})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM Task WHERE deletion_state = 'deleting' AND deletion_job_id IS NOT NULL"), 3);

    // Again: the same jobs.
    auto again = ddb::run_task_deletion_on_queue(db_.pool(), "root");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->job->id, start->job->id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionJob"), 3);

    // A root already deleted gets no job; its live delegated task gets one.
    task("r2", "g-w1", 4, true);
    task("k2", "g-w1", 5);
    delegate("r2", "k2", "2025-01-01 00:00:04");
    auto orphan = ddb::run_task_deletion_on_queue(db_.pool(), "r2");
    ASSERT_TRUE(orphan);
    EXPECT_THAT(orphan->task_ids, ElementsAre("r2", "k2"));
    EXPECT_FALSE(orphan->job);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionJob WHERE scope_id = 'k2'"), 1);
}

TEST_F(DeletionStarts, ADelegationCycleWritesNothing) {
    task("a", "g-w1");
    task("b", "g-w1", 1);
    delegate("a", "b", "2025-01-01 00:00:01");
    delegate("b", "a", "2025-01-01 00:00:02");
    auto start = ddb::run_task_deletion_on_queue(db_.pool(), "a");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message, std::string(ddb::delegation_cycle_prefix) + "a");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionJob"), 0);
    EXPECT_TRUE(announced_.take().empty());
}

TEST_F(DeletionStarts, TaskEventsDecodeTheirRecordAndKeepTheOpenList) {
    EXPECT_THAT(fail("taskEvents:taskOpened", {{"taskId", "t"}}), StartsWith("__IPC_ERR__"));
    EXPECT_THAT(fail("taskEvents:taskClosed", {{"taskId", 1}, {"source", "x"}}), StartsWith("__IPC_ERR__"));
    EXPECT_EQ(json::write(ok("taskEvents:taskOpened", {{"taskId", "nope"}, {"source", "tab"}, {"extra", 1}})),
              R"({"ok":false})");
    task("t", "g-w1");
    EXPECT_EQ(json::write(ok("taskEvents:taskOpened", {{"taskId", "t"}, {"source", "tab"}})), R"({"ok":true})");
    EXPECT_EQ(json::write(ok("taskEvents:taskOpened", {{"taskId", "t"}, {"source", "tab"}})), R"({"ok":false})");
    EXPECT_EQ(json::write(ok("taskEvents:taskClosed", {{"taskId", "t"}, {"source", "tab"}})), R"({"ok":true})");
}

TEST_F(DeletionStarts, ConcurrentStartsOfOneScopeMakeOneJob) {
    for (int i = 0; i < 5; ++i) task("t" + std::to_string(i), "g-w1", i);
    struct Case {
        std::string_view name;
        std::string command;
        json::object args;
        std::string scope;
    };
    testing::for_each_case<Case>(
        {
            {"group", "taskGroups:deleteTaskGroup", {{"boardId", "b-w1"}, {"groupId", "g-w1"}}, "g-w1"},
            {"project", "projects:remove", {{"id", "P"}}, "P"},
        },
        [&](const Case& c) {
            std::atomic<int> failures{0};
            std::vector<std::string> errors;
            std::mutex errors_mutex;
            {
                std::vector<std::jthread> threads;
                for (int i = 0; i < 16; ++i) {
                    threads.emplace_back([&, i] {
                        auto reply = i % 4 == 3 ? domains::db::handle_db_command("projects:findAll", "{}")
                                                : domains::db::handle_db_command(c.command, json::write(c.args));
                        if (!reply) {
                            ++failures;
                            std::lock_guard lock(errors_mutex);
                            errors.push_back(reply.error());
                        }
                    });
                }
            }
            EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
            EXPECT_EQ(count("SELECT COUNT(*) FROM ResourceDeletionJob WHERE scope_id = '" + c.scope + "'"), 1);
        });
}

}  // namespace
}  // namespace dovrel
