#include "core/domains/db/resource_deletion_jobs.hpp"

#include "core/domains/db/deletion_jobs.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/sql.hpp"
#include "core/services/resource_deletion.hpp"

namespace dovrel::domains::db {

namespace {

namespace rd = services::resource_deletion;
namespace ws = db_bridge::workspaces;
using settings_args::failure;
using settings_args::required_text;

DbResult fail(const DbError& error) { return std::unexpected(failure(error)); }

DbResult get_job(sqlite::Connection& c, const std::string& job_id) {
    auto job = rd::load_job_with_progress(c, job_id);
    if (!job) return fail(statement_error(job.error()));
    if (!*job) return nullptr;
    return ws::encode_deletion_job(**job);
}

DbResult list_for_scope(sqlite::Connection& c, const std::string& scope_type, const std::string& scope_id) {
    auto ids = all_texts(c,
                         "SELECT id FROM ResourceDeletionJob WHERE scope_type = ?1 AND scope_id = ?2 ORDER BY "
                         "updated_at DESC",
                         {scope_type, scope_id});
    if (!ids) return fail(ids.error());
    json::array jobs;
    for (const std::string& id : *ids) {
        auto job = rd::load_job_row(c, id);
        if (!job) return fail(job.error());
        jobs.emplace_back(ws::encode_deletion_job(*job));
    }
    return jobs;
}

// The deletion runner first brings the job's scope up to date (its reconcile,
// once a runner is installed); an open database is all the readiness the
// retry needs until then, and the dispatcher has checked that.
DbResult retry_job(sqlite::Connection& c, const std::string& job_id) {
    if (auto reconciled = rd::reconcile_job_in_transaction(c, job_id); !reconciled) {
        return fail(query_error(std::move(reconciled.error())));
    }
    auto job = services::db_lifecycle::with_transaction(
        c, [&](sqlite::Connection& tx) { return rd::requeue_if_failed(tx, job_id); });
    if (!job) return fail(job.error());
    rd::start_recovery_sweep_thread();
    return ws::encode_deletion_job(*job);
}

}  // namespace

DbResult handle_resource_deletion_command(std::string_view method, const json::value& args,
                                          const services::db_lifecycle::DatabasePool& database) {
    if (method != "getJob" && method != "listForScope" && method != "retryJob") {
        return std::unexpected(unknown_method_error(resource_deletion_collection, method));
    }
    std::string first, second;
    if (method == "listForScope") {
        auto scope_type = required_text(args, "scopeType");
        if (!scope_type) return std::unexpected(scope_type.error());
        auto scope_id = required_text(args, "scopeId");
        if (!scope_id) return std::unexpected(scope_id.error());
        first = std::move(*scope_type);
        second = std::move(*scope_id);
    } else {
        auto job_id = required_text(args, "jobId");
        if (!job_id) return std::unexpected(job_id.error());
        first = std::move(*job_id);
    }
    auto connection = database.get();
    if (!connection) return fail(connection.error());
    sqlite::Connection& c = **connection;
    if (method == "getJob") return get_job(c, first);
    if (method == "listForScope") return list_for_scope(c, first, second);
    return retry_job(c, first);
}

}  // namespace dovrel::domains::db
