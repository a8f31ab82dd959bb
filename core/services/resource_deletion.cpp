#include "core/services/resource_deletion.hpp"

#include "base/uuid.hpp"
#include "core/shared/db_time.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace dovrel::services::resource_deletion {

namespace {

struct SweepThread {
    thread::Thread thread;
    bool done = false;  // set under the mutex as the thread's last act
};

struct State {
    std::mutex mutex;
    std::condition_variable idle;
    RecoverySweep sweep;
    JobReconcile reconcile;
    std::list<SweepThread> threads;
    std::size_t live = 0;
    bool rerun = false;
    bool stopped = false;
    SweepCounters counters;
};

State& state() {
    static State s;
    return s;
}

// Takes the finished threads out of the list, to be joined outside the lock.
std::list<SweepThread> take_finished(State& s) {
    std::list<SweepThread> finished;
    for (auto it = s.threads.begin(); it != s.threads.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), s.threads, it);
        it = next;
    }
    return finished;
}

void sweep_loop(SweepThread* self) {
    auto& s = state();
    for (;;) {
        run_recovery_sweep();
        std::lock_guard lock(s.mutex);
        ++s.counters.passes_run;
        if (s.rerun && !s.stopped) {
            s.rerun = false;
            continue;
        }
        self->done = true;
        --s.live;
        s.idle.notify_all();
        return;
    }
}

}  // namespace

void set_recovery_sweep(RecoverySweep sweep) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sweep = std::move(sweep);
}

void run_recovery_sweep() {
    RecoverySweep sweep;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        sweep = s.sweep;
    }
    if (!sweep) {
        log::debug("resource deletion recovery sweep skipped: no deletion runner is installed");
        return;
    }
    if (auto done = sweep(); !done) log::error(sweep_failed_message, {{"error", json::value(done.error())}});
}

void start_recovery_sweep_thread() {
    auto& s = state();
    std::list<SweepThread> finished;
    {
        std::lock_guard lock(s.mutex);
        ++s.counters.requested;
        if (s.stopped) return;
        finished = take_finished(s);
        if (s.live >= max_sweep_threads) {
            // A running thread checks this flag under the lock before it ends.
            s.rerun = true;
        } else {
            auto& slot = s.threads.emplace_back();
            SweepThread* self = &slot;
            auto spawned = thread::spawn(std::string(sweep_thread_name), [self](std::stop_token) { sweep_loop(self); });
            if (!spawned) {
                s.threads.pop_back();
                log::warn("failed to start the resource deletion sweep thread",
                          {{"error", json::value(spawned.error().message())}});
            } else {
                slot.thread = std::move(*spawned);
                ++s.live;
                ++s.counters.threads_started;
            }
        }
    }
    // Dropping a finished thread joins it; it has returned already.
}

void stop_recovery_sweep_threads() {
    auto& s = state();
    std::list<SweepThread> all;
    {
        std::lock_guard lock(s.mutex);
        s.stopped = true;
        s.rerun = false;
        all.swap(s.threads);
    }
    for (auto& t : all) {
        if (t.thread.joinable()) t.thread.join();
    }
}

SweepCounters sweep_counters() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.counters;
}

void wait_for_sweeps_idle() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.idle.wait(lock, [&] { return s.live == 0; });
}

void set_job_reconcile(JobReconcile reconcile) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.reconcile = std::move(reconcile);
}

std::expected<void, std::string> reconcile_job_in_transaction(sqlite::Connection& connection,
                                                              std::string_view job_id) {
    JobReconcile reconcile;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        reconcile = s.reconcile;
    }
    auto transaction = connection.transaction(sqlite::TransactionKind::immediate);
    if (!transaction) return std::unexpected(transaction.error().message);
    auto job = load_job_with_progress(connection, job_id);
    if (!job) return std::unexpected(job.error().message);
    if (*job && reconcile) {
        if (auto done = reconcile(connection, job_id); !done) {
            (void)transaction->rollback();
            return done;
        }
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error().message);
    return {};
}

sqlite::Result<std::optional<db_bridge::workspaces::DeletionJobWithProgress>> load_job_with_progress(
    sqlite::Connection& connection, std::string_view job_id) {
    static const std::string sql =
        "SELECT " + std::string(job_columns) +
        ", (SELECT COUNT(*) FROM ResourceDeletionTarget t WHERE t.job_id = j.id), (SELECT COUNT(*) FROM "
        "ResourceDeletionTarget t WHERE t.job_id = j.id AND t.state IN ('succeeded', 'skipped')), (SELECT COUNT(*) FROM "
        "ResourceDeletionTarget t WHERE t.job_id = j.id AND t.state = 'failed') FROM ResourceDeletionJob j WHERE j.id "
        "= ?1 LIMIT 1";
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, job_id); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    const sqlite::Statement& s = *statement;
    db_bridge::workspaces::DeletionJobWithProgress job;
    int c = 0;
    job.id = s.column_text(c++);
    job.scope_type = s.column_text(c++);
    job.scope_id = s.column_text(c++);
    job.project_id = s.column_optional_text(c++);
    job.workspace_id = s.column_optional_text(c++);
    job.mode = s.column_text(c++);
    job.state = s.column_text(c++);
    job.phase = s.column_text(c++);
    job.requested_by = s.column_text(c++);
    job.error = s.column_optional_text(c++);
    job.created_at = s.column_text(c++);
    job.updated_at = s.column_text(c++);
    job.started_at = s.column_optional_text(c++);
    job.finished_at = s.column_optional_text(c++);
    job.total_targets = s.column_int(c++);
    job.completed_targets = s.column_int(c++);
    job.failed_targets = s.column_int(c++);
    return job;
}

std::expected<std::vector<std::string>, std::string> list_scope_task_ids(sqlite::Connection& connection,
                                                                         std::string_view scope_type,
                                                                         std::string_view scope_id) {
    std::string_view sql;
    if (scope_type == "task") {
        sql = "SELECT id FROM Task WHERE id = ?1 ORDER BY id";
    } else if (scope_type == "task_group") {
        sql = "SELECT id FROM Task WHERE group_id = ?1 ORDER BY id";
    } else if (scope_type == "board") {
        sql = "SELECT t.id FROM Task t JOIN TaskGroup g ON g.id = t.group_id WHERE g.board_id = ?1 ORDER BY t.id";
    } else if (scope_type == "workspace") {
        sql = "SELECT t.id FROM Task t JOIN TaskGroup g ON g.id = t.group_id JOIN Board b ON b.id = g.board_id WHERE "
              "b.workspace_id = ?1 ORDER BY t.id";
    } else if (scope_type == "project") {
        sql = "SELECT t.id FROM Task t JOIN TaskGroup g ON g.id = t.group_id JOIN Board b ON b.id = g.board_id JOIN "
              "Workspace w ON w.id = b.workspace_id WHERE w.project_id = ?1 ORDER BY t.id";
    } else {
        return std::unexpected("unsupported deletion cancellation scope: " + std::string(scope_type));
    }
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error().message);
    if (auto bound = statement->bind_text(1, scope_id); !bound) return std::unexpected(bound.error().message);
    std::vector<std::string> ids;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        ids.push_back(statement->column_text(0));
    }
    return ids;
}

namespace {

sqlite::Result<void> insert_target(sqlite::Connection& connection, std::string_view job_id,
                                   std::string_view resource_type, std::string_view resource_key,
                                   const std::string& payload) {
    auto statement = connection.prepare(
        "INSERT OR IGNORE INTO ResourceDeletionTarget (id, job_id, resource_type, resource_key, payload_json, "
        "required, state, attempts, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 'pending', 0, ?6, ?6)");
    if (!statement) return std::unexpected(statement.error());
    const std::string id = uuid::v4();
    const std::string now = shared::db_time::now_sql_datetime();
    for (auto bound : {statement->bind_text(1, id), statement->bind_text(2, job_id),
                       statement->bind_text(3, resource_type), statement->bind_text(4, resource_key),
                       statement->bind_text(5, payload), statement->bind_text(6, now)}) {
        if (!bound) return std::unexpected(bound.error());
    }
    return statement->run();
}

}  // namespace

sqlite::Result<void> ensure_task_runtime_targets(sqlite::Connection& connection, std::string_view job_id,
                                                 const std::vector<std::string>& task_ids) {
    for (const std::string& task_id : task_ids) {
        json::object payload{{"taskId", json::text_value(task_id)}, {"jobId", json::text_value(job_id)}};
        if (auto inserted = insert_target(connection, job_id, "task_runtime", "task:" + task_id + ":runtime",
                                          json::write(payload));
            !inserted) {
            return inserted;
        }
    }
    return {};
}

sqlite::Result<void> add_scope_sessions_target(sqlite::Connection& connection, std::string_view job_id,
                                               std::string_view scope_type, std::string_view scope_id) {
    json::object payload{{"scopeType", json::text_value(scope_type)}, {"scopeId", json::text_value(scope_id)}};
    std::string key = std::string(scope_type) + ":" + std::string(scope_id) + ":sessions";
    return insert_target(connection, job_id, "scope_sessions", key, json::write(payload));
}

}  // namespace dovrel::services::resource_deletion
