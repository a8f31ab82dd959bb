#include "core/domains/db/cicd_debug_threads.hpp"

#include "base/uuid.hpp"
#include "core/domains/db/changeset.hpp"
#include "core/domains/db/cicd_assistant.hpp"
#include "core/domains/db/cicd_config.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/settings_args.hpp"

namespace dovrel::domains::db {
namespace {

using services::db_lifecycle::DbError;
namespace args_ = settings_args;
using Reply = std::expected<json::value, std::string>;

constexpr std::string_view select_threads =
    "SELECT id, config_id, run_id, run_number, workflow_name, branch, head_sha, conclusion, agent_id, agent_model, "
    "message_count, resolved, title, error_context, created_at, updated_at FROM CiCdDebugThread ";

CiCdDebugThreadRow thread_from(const sqlite::Statement& s) {
    CiCdDebugThreadRow row;
    row.id = s.column_text(0);
    row.config_id = s.column_text(1);
    row.run_id = s.column_int(2);
    if (auto n = s.column_optional_int(3)) row.run_number = static_cast<std::int32_t>(*n);
    row.workflow_name = s.column_text(4);
    row.branch = s.column_text(5);
    row.head_sha = s.column_text(6);
    row.conclusion = s.column_text(7);
    row.agent_id = s.column_text(8);
    row.agent_model = s.column_text(9);
    row.message_count = static_cast<std::int32_t>(s.column_int(10));
    row.resolved = s.column_int(11) != 0;
    row.title = s.column_text(12);
    row.error_context = s.column_text(13);
    row.created_at = s.column_text(14);
    row.updated_at = s.column_text(15);
    return row;
}

// The rows of `select_threads` followed by `tail`; at most `limit` of them.
DbResultOf<std::vector<CiCdDebugThreadRow>> select_rows(sqlite::Connection& connection, std::string_view tail,
                                                        std::initializer_list<SqlValue> params,
                                                        std::size_t limit = SIZE_MAX) {
    std::string sql(select_threads);
    sql.append(tail);
    auto statement = prepare_bound(connection, sql, params);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<CiCdDebugThreadRow> rows;
    while (rows.size() < limit) {
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
        if (!*stepped) break;
        rows.push_back(thread_from(*statement));
    }
    return rows;
}

DbResultOf<std::optional<CiCdDebugThreadRow>> select_one(sqlite::Connection& connection, std::string_view tail,
                                                         std::initializer_list<SqlValue> params) {
    auto rows = select_rows(connection, tail, params, 1);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<CiCdDebugThreadRow>();
    return std::optional<CiCdDebugThreadRow>(std::move(rows->front()));
}

constexpr std::string_view missing_run_id = "missing runId";

// `runId`: a JSON integer within the signed 64-bit range.
std::expected<std::int64_t, std::string> run_id_arg(const json::value& args) {
    if (auto run_id = args_::optional_integer(args, "runId")) return *run_id;
    return std::unexpected(std::string(missing_run_id));
}

// The thread, or the not-found error.
Reply thread_reply(const DbResultOf<std::optional<CiCdDebugThreadRow>>& row) {
    if (!row) return args_::fail(row.error());
    if (!*row) return args_::fail(not_found_error());
    return record::to_json(**row);
}

Reply list(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto config_id = find_cicd_config_id(**c, *project_id);
    if (!config_id) return args_::fail(config_id.error());
    if (!*config_id) return json::array();
    // Times have whole seconds: threads of one second keep their insertion
    // order, newest first.
    auto rows = select_rows(**c, "WHERE config_id = ?1 ORDER BY created_at DESC, rowid DESC", {**config_id});
    if (!rows) return args_::fail(rows.error());
    return record::to_json(*rows);
}

Reply get(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "debugThreadId");
    if (!id) return std::unexpected(std::move(id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    return thread_reply(get_cicd_debug_thread(**c, *id));
}

Reply get_by_run(const json::value& args, const DatabasePool& database) {
    auto run_id = run_id_arg(args);
    if (!run_id) return std::unexpected(std::move(run_id.error()));
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto row = services::cicd_assistant::find_debug_thread_by_run(**c, *project_id, *run_id);
    if (!row) return args_::fail(row.error());
    return *row ? record::to_json(**row) : json::value(nullptr);
}

Reply create(const json::value& args, const DatabasePool& database) {
    auto run_id = run_id_arg(args);
    if (!run_id) return std::unexpected(std::move(run_id.error()));
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    services::cicd_assistant::NewDebugThread thread;
    thread.project_id = std::move(*project_id);
    thread.run_id = *run_id;
    // Low 32 bits of a 64-bit integer; anything else counts as absent.
    if (auto n = args_::optional_integer(args, "runNumber")) thread.run_number = static_cast<std::int32_t>(*n);
    thread.workflow_name = args_::optional_text(args, "workflowName");
    thread.branch = args_::optional_text(args, "branch");
    thread.head_sha = args_::optional_text(args, "headSha");
    thread.conclusion = args_::optional_text(args, "conclusion");
    thread.agent_id = args_::optional_text(args, "agentId");
    thread.agent_model = args_::optional_text(args, "agentModel");
    thread.title = args_::optional_text(args, "title");
    thread.error_context = args_::optional_text(args, "errorContext");
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto row = services::cicd_assistant::create_debug_thread(**c, thread);
    if (!row) return args_::fail(row.error());
    return record::to_json(*row);
}

Reply update(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "debugThreadId");
    if (!id) return std::unexpected(std::move(id.error()));
    auto patch = decode_changeset_value<CiCdDebugThreadUpdate>(args);
    if (!patch) return args_::fail(patch.error());
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto applied = apply_changeset(**c, "CiCdDebugThread", "id", *id, *patch, now_sql_datetime());
    if (!applied) return args_::fail(applied.error());
    return thread_reply(get_cicd_debug_thread(**c, *id));
}

Reply remove(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "debugThreadId");
    if (!id) return std::unexpected(std::move(id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    if (auto removed = delete_cicd_debug_thread(**c, *id); !removed) return args_::fail(removed.error());
    return nullptr;
}

}  // namespace

DbResultOf<std::optional<CiCdDebugThreadRow>> get_cicd_debug_thread(sqlite::Connection& connection,
                                                                    std::string_view id) {
    return select_one(connection, "WHERE id = ?1 LIMIT 1", {id});
}

DbResultOf<std::int64_t> delete_cicd_debug_thread(sqlite::Connection& connection, std::string_view id) {
    return execute(connection, "DELETE FROM CiCdDebugThread WHERE id = ?1", {id});
}

std::expected<json::value, std::string> handle_cicd_config_command(std::string_view method, const json::value& args,
                                                                  const DatabasePool& database) {
    if (method == "debugThreads:list") return list(args, database);
    if (method == "debugThreads:get") return get(args, database);
    if (method == "debugThreads:getByRun") return get_by_run(args, database);
    if (method == "debugThreads:create") return create(args, database);
    if (method == "debugThreads:update") return update(args, database);
    if (method == "debugThreads:delete") return remove(args, database);
    return std::unexpected(unknown_method_error("cicdConfig", method));
}

}  // namespace dovrel::domains::db

namespace dovrel::services::cicd_assistant {

DbResultOf<CiCdDebugThreadRow> create_debug_thread(sqlite::Connection& connection, const NewDebugThread& thread) {
    using domains::db::SqlValue;
    auto config_id = domains::db::ensure_cicd_config(connection, thread.project_id);
    if (!config_id) return std::unexpected(std::move(config_id.error()));
    const auto id = uuid::v4();
    const auto now = domains::db::now_sql_datetime();
    auto text = [](const std::optional<std::string>& v) -> SqlValue {
        return v ? std::string_view(*v) : std::string_view("");
    };
    const SqlValue run_number =
        thread.run_number ? SqlValue(static_cast<std::int64_t>(*thread.run_number)) : SqlValue(nullptr);
    auto inserted = domains::db::execute(
        connection,
        "INSERT INTO CiCdDebugThread (id, config_id, run_id, run_number, workflow_name, branch, head_sha, conclusion, "
        "agent_id, agent_model, message_count, resolved, title, error_context) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, 0, ?11, ?12)",
        {id, *config_id, thread.run_id, run_number, text(thread.workflow_name), text(thread.branch),
         text(thread.head_sha), text(thread.conclusion), text(thread.agent_id), text(thread.agent_model),
         text(thread.title), text(thread.error_context)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    auto stamped = domains::db::execute(
        connection, "UPDATE CiCdDebugThread SET updated_at = ?1, created_at = ?1 WHERE id = ?2", {now, id});
    if (!stamped) return std::unexpected(std::move(stamped.error()));
    auto row = domains::db::get_cicd_debug_thread(connection, id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(domains::db::not_found_error());
    return std::move(**row);
}

DbResultOf<std::optional<CiCdDebugThreadRow>> find_debug_thread_by_run(sqlite::Connection& connection,
                                                                       std::string_view project_id,
                                                                       std::int64_t run_id) {
    auto config_id = domains::db::find_cicd_config_id(connection, project_id);
    if (!config_id) return std::unexpected(std::move(config_id.error()));
    if (!*config_id) return std::optional<CiCdDebugThreadRow>();
    return domains::db::select_one(connection, "WHERE config_id = ?1 AND run_id = ?2 LIMIT 1",
                                   {**config_id, run_id});
}

}  // namespace dovrel::services::cicd_assistant
