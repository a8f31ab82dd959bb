#include "core/domains/db/tasks.hpp"

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/task_events.hpp"
#include "core/domains/db/task_requests.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/task_agent_sessions.hpp"
#include "core/services/task_agent_switch_jobs.hpp"
#include "core/services/task_external_source.hpp"
#include "core/services/task_inbox.hpp"
#include "core/services/task_lifecycle.hpp"
#include "core/services/task_title_enrichment.hpp"
#include "core/services/task_writes.hpp"
#include "core/services/tasks.hpp"
#include "core/services/utility_transcript_classifier.hpp"
#include "core/shared/db_time.hpp"
#include "core/sqlite/connection.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <unordered_map>

namespace dovrel::domains::db {
namespace {

namespace tasks = services::tasks;
namespace sessions = services::task_agent_sessions;
using services::db_lifecycle::DbError;
using services::db_lifecycle::PooledConnection;
using tasks::TaskKeys;

constexpr std::string_view log_target = "dovrel_core::domains::db::tasks";

// --------------------------------------------------------------- failures

std::unexpected<std::string> classified(const DbError& error) { return std::unexpected(settings_args::failure(error)); }
std::unexpected<std::string> classified(std::string_view message) {
    return std::unexpected(db_bridge::classify_error_message(message));
}
std::unexpected<std::string> plain(std::string message) { return std::unexpected(std::move(message)); }

std::string ancestors_unavailable(std::string_view task_id) {
    return fmt::format("task {} or one of its ancestors is deleted or being deleted", task_id);
}

// --------------------------------------------------------------- arguments

const json::value& member(const json::value& args, std::string_view key) {
    static const json::value null;
    const json::value* v = json::find(args, key);
    return v ? *v : null;
}

using settings_args::optional_bool;
using settings_args::optional_text;
using settings_args::required_text;

// A JSON integer within the signed 64-bit range, read as its low 32 bits.
std::optional<std::int32_t> integer_arg(const json::value& args, std::string_view key) {
    const auto v = settings_args::optional_integer(args, key);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
}

json::value optional_json(const std::optional<std::string>& v) {
    return v ? json::text_value(*v) : json::value(nullptr);
}

// ------------------------------------------------- typed record arguments

// One field of a record argument: its snake_case name and camelCase alias.
struct RecordField {
    std::string_view snake;
    std::string_view camel;
};

// The members a record argument gives, by field index (null pointer:
// absent). An object is read by name (either form; unknown keys ignored; a
// field given twice fails); an array holds the fields in declaration order.
std::expected<std::vector<const json::value*>, std::string> record_members(const json::value& value,
                                                                           std::span<const RecordField> fields,
                                                                           std::string_view record_name) {
    std::vector<const json::value*> found(fields.size(), nullptr);
    if (value.is_array()) {
        const json::array& a = value.get_array();
        if (a.size() != fields.size()) {
            return plain(fmt::format("invalid length {}, expected struct {} with {} elements", a.size(), record_name,
                                     fields.size()));
        }
        for (std::size_t i = 0; i < a.size(); ++i) found[i] = &a[i];
        return found;
    }
    if (!value.is_object()) {
        return plain(fmt::format("invalid type: {}, expected struct {}", json::describe_unexpected(value), record_name));
    }
    for (const auto& m : value.get_object()) {
        const std::string_view key(m.key().data(), m.key().size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (key != fields[i].snake && key != fields[i].camel) continue;
            if (found[i] != nullptr) return plain(fmt::format("duplicate field `{}`", fields[i].snake));
            found[i] = &m.value();
            break;
        }
    }
    return found;
}

std::string type_error(const json::value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe_unexpected(v), expected);
}

// Present and not null.
bool given(const json::value* v) { return v != nullptr && !v->is_null(); }

std::expected<std::optional<std::string>, std::string> record_text(const json::value* v) {
    if (!given(v)) return std::optional<std::string>();
    if (!v->is_string()) return plain(type_error(*v, "a string"));
    return std::optional<std::string>(std::string(v->get_string()));
}

std::expected<std::optional<bool>, std::string> record_bool(const json::value* v) {
    if (!given(v)) return std::optional<bool>();
    if (!v->is_bool()) return plain(type_error(*v, "a boolean"));
    return std::optional<bool>(v->get_bool());
}

// Absent: none; null: a present none; a text: the text.
std::expected<tasks::ThreeState<std::string>, std::string> record_three_state(const json::value* v) {
    if (v == nullptr) return tasks::ThreeState<std::string>();
    if (v->is_null()) return tasks::ThreeState<std::string>(std::optional<std::string>());
    if (!v->is_string()) return plain(type_error(*v, "a string"));
    return tasks::ThreeState<std::string>(std::string(v->get_string()));
}

std::expected<std::string, std::string> record_required_text(const json::value* v, std::string_view name) {
    if (!given(v)) return plain(fmt::format("missing field `{}`", name));
    if (!v->is_string()) return plain(type_error(*v, "a string"));
    return std::string(v->get_string());
}

#define DOVREL_DECODE(target, expr)                                 \
    do {                                                            \
        auto decoded_ = (expr);                                     \
        if (!decoded_) return std::unexpected(decoded_.error());    \
        target = std::move(*decoded_);                              \
    } while (false)

constexpr std::array<RecordField, 17> create_fields = {{
    {"workspace_id", "workspaceId"},
    {"group_id", "groupId"},
    {"title", "title"},
    {"description", "description"},
    {"agent_id", "agentId"},
    {"agent_model", "agentModel"},
    {"external_source", "externalSource"},
    {"linear_issue_id", "linearIssueId"},
    {"linear_issue_identifier", "linearIssueIdentifier"},
    {"linear_issue_url", "linearIssueUrl"},
    {"creation_intent", "creationIntent"},
    {"launch_immediately", "launchImmediately"},
    {"source_task_id", "sourceTaskId"},
    {"source_checkpoint_id", "sourceCheckpointId"},
    {"core_task_spec_json", "coreTaskSpecJson"},
    {"agent_launch_mode", "agentLaunchMode"},
    {"title_pending", "titlePending"},
}};

std::expected<services::task_lifecycle::CreateTaskInput, std::string> decode_create(const json::value& args) {
    std::vector<const json::value*> m;
    DOVREL_DECODE(m, record_members(args, create_fields, "TaskCreateDispatchInput"));
    services::task_lifecycle::CreateTaskInput in;
    DOVREL_DECODE(in.workspace_id, record_required_text(m[0], "workspace_id"));
    DOVREL_DECODE(in.group_id, record_required_text(m[1], "group_id"));
    DOVREL_DECODE(in.title, record_required_text(m[2], "title"));
    DOVREL_DECODE(in.description, record_text(m[3]));
    DOVREL_DECODE(in.agent_id, record_text(m[4]));
    DOVREL_DECODE(in.agent_model, record_text(m[5]));
    if (given(m[6])) {
        auto source = services::task_external_source::decode_external_source(*m[6]);
        if (!source) return plain(source.error());
        in.external_source = std::move(*source);
    }
    DOVREL_DECODE(in.linear_issue_id, record_text(m[7]));
    DOVREL_DECODE(in.linear_issue_identifier, record_text(m[8]));
    DOVREL_DECODE(in.linear_issue_url, record_text(m[9]));
    DOVREL_DECODE(in.creation_intent, record_text(m[10]));
    DOVREL_DECODE(in.launch_immediately, record_bool(m[11]));
    DOVREL_DECODE(in.source_task_id, record_text(m[12]));
    DOVREL_DECODE(in.source_checkpoint_id, record_text(m[13]));
    DOVREL_DECODE(in.core_task_spec_json, record_text(m[14]));
    DOVREL_DECODE(in.agent_launch_mode, record_text(m[15]));
    std::optional<bool> pending;
    DOVREL_DECODE(pending, record_bool(m[16]));
    in.title_pending = pending.value_or(false);
    return in;
}

constexpr std::array<RecordField, 22> update_fields = {{
    {"workspace_id", "workspaceId"},
    {"task_id", "taskId"},
    {"title", "title"},
    {"description", "description"},
    {"agent_id", "agentId"},
    {"agent_model", "agentModel"},
    {"agent_settings_json", "agentSettingsJson"},
    {"conversation_id", "conversationId"},
    {"agent_status", "agentStatus"},
    {"agent_status_updated_at", "agentStatusUpdatedAt"},
    {"agent_last_error", "agentLastError"},
    {"core_task_spec_json", "coreTaskSpecJson"},
    {"checkpoint_commit", "checkpointCommit"},
    {"pipeline_decisions", "pipelineDecisions"},
    {"linear_issue_id", "linearIssueId"},
    {"linear_issue_identifier", "linearIssueIdentifier"},
    {"linear_issue_url", "linearIssueUrl"},
    {"external_source", "externalSource"},
    {"last_accessed", "lastAccessed"},
    {"ui_state_json", "uiStateJson"},
    {"agent_launch_mode", "agentLaunchMode"},
    {"title_pending", "titlePending"},
}};

struct UpdateRequest {
    std::optional<std::string> workspace_id;
    std::string task_id;
    tasks::TaskUpdateFields fields;
    // Present: null (clear) or a source.
    std::optional<std::optional<services::task_external_source::TaskExternalSource>> external_source;
    bool agent_settings_given = false;
    std::optional<std::string> agent_settings;
};

std::expected<UpdateRequest, std::string> decode_update(const json::value& args) {
    std::vector<const json::value*> m;
    DOVREL_DECODE(m, record_members(args, update_fields, "TaskUpdateDispatchInput"));
    UpdateRequest r;
    auto& f = r.fields;
    DOVREL_DECODE(r.workspace_id, record_text(m[0]));
    DOVREL_DECODE(r.task_id, record_required_text(m[1], "task_id"));
    DOVREL_DECODE(f.title, record_text(m[2]));
    DOVREL_DECODE(f.description, record_text(m[3]));
    DOVREL_DECODE(f.agent_id, record_text(m[4]));
    DOVREL_DECODE(f.agent_model, record_text(m[5]));
    if (m[6] != nullptr) {
        r.agent_settings_given = true;
        DOVREL_DECODE(r.agent_settings, record_text(m[6]));
    }
    DOVREL_DECODE(f.conversation_id, record_three_state(m[7]));
    DOVREL_DECODE(f.agent_status, record_text(m[8]));
    DOVREL_DECODE(f.agent_status_updated_at, record_three_state(m[9]));
    DOVREL_DECODE(f.agent_last_error, record_three_state(m[10]));
    std::optional<std::string> spec;
    DOVREL_DECODE(spec, record_text(m[11]));
    if (spec) f.core_task_spec_json = std::move(spec);
    DOVREL_DECODE(f.checkpoint_commit, record_three_state(m[12]));
    DOVREL_DECODE(f.pipeline_decisions, record_three_state(m[13]));
    DOVREL_DECODE(f.linear_issue_id, record_three_state(m[14]));
    DOVREL_DECODE(f.linear_issue_identifier, record_three_state(m[15]));
    DOVREL_DECODE(f.linear_issue_url, record_three_state(m[16]));
    if (m[17] != nullptr) {
        if (m[17]->is_null()) {
            r.external_source.emplace();
        } else {
            auto source = services::task_external_source::decode_external_source(*m[17]);
            if (!source) return plain(source.error());
            r.external_source.emplace(std::move(*source));
        }
    }
    DOVREL_DECODE(f.last_accessed, record_three_state(m[18]));
    DOVREL_DECODE(f.ui_state_json, record_three_state(m[19]));
    DOVREL_DECODE(f.agent_launch_mode, record_text(m[20]));
    std::optional<bool> pending;
    DOVREL_DECODE(pending, record_bool(m[21]));
    if (pending) f.title_pending = *pending ? 1 : 0;
    return r;
}

// One status report of `batchUpdateStatus`: exact camelCase keys, other keys
// skipped, or the values in order; the status one of the eight words exactly.
struct StatusItem {
    std::string task_id;
    std::string status;
    std::optional<std::string> status_updated_at;
    std::optional<std::string> error;
    std::optional<std::string> error_kind;
    std::optional<bool> error_retryable;
    std::optional<std::string> error_context_json;
};

constexpr std::array<std::string_view, 7> status_item_keys = {
    "taskId", "status", "statusUpdatedAt", "error", "errorKind", "errorRetryable", "errorContextJson"};

std::expected<StatusItem, std::string> decode_status_item(const json::value& value) {
    std::array<const json::value*, 7> m{};
    if (value.is_array()) {
        const json::array& a = value.get_array();
        if (a.size() < 2 || a.size() > m.size()) {
            return plain(fmt::format("invalid length {}, expected struct TaskStatusUpdateInput with 7 elements",
                                     a.size()));
        }
        for (std::size_t i = 0; i < a.size(); ++i) m[i] = &a[i];
    } else if (value.is_object()) {
        for (const auto& e : value.get_object()) {
            const std::string_view key(e.key().data(), e.key().size());
            for (std::size_t i = 0; i < m.size(); ++i) {
                if (key != status_item_keys[i]) continue;
                if (m[i] != nullptr) return plain(fmt::format("duplicate field `{}`", key));
                m[i] = &e.value();
            }
        }
    } else {
        return plain(type_error(value, "struct TaskStatusUpdateInput"));
    }
    StatusItem item;
    DOVREL_DECODE(item.task_id, record_required_text(m[0], "taskId"));
    std::string status;
    DOVREL_DECODE(status, record_required_text(m[1], "status"));
    if (!shared::task_status::agent_status_from_canonical_word(status)) {
        return plain(fmt::format("unknown variant `{}`, expected one of `idle`, `starting`, `running`, `needs_input`, "
                                 "`completed`, `error`, `terminated`, `draft`",
                                 status));
    }
    item.status = std::move(status);
    DOVREL_DECODE(item.status_updated_at, record_text(m[2]));
    DOVREL_DECODE(item.error, record_text(m[3]));
    DOVREL_DECODE(item.error_kind, record_text(m[4]));
    DOVREL_DECODE(item.error_retryable, record_bool(m[5]));
    DOVREL_DECODE(item.error_context_json, record_text(m[6]));
    return item;
}

#undef DOVREL_DECODE

// ------------------------------------------------------------ the methods

using Method = std::function<DbResult(const json::value& args, const DatabasePool& database)>;

std::expected<PooledConnection, std::string> take_connection(const DatabasePool& database) {
    auto connection = database.get();
    if (!connection) return classified(connection.error());
    return std::move(*connection);
}

DbResult reply_task(const std::optional<tasks::Task>& task, TaskKeys keys) {
    if (!task) return json::value(nullptr);
    return json::value(tasks::task_to_json_value(*task, keys));
}

DbResult find_one(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto c = DOVREL_TRY(take_connection(database));
    auto task = tasks::find_task_record_any_state(*c, task_id);
    if (!task) return classified(task.error());
    return reply_task(*task, TaskKeys::camel_case);
}

DbResult find_one_active(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto c = DOVREL_TRY(take_connection(database));
    auto task = tasks::find_task_by_id(*c, task_id);
    if (!task) return classified(task.error());
    return reply_task(*task, TaskKeys::camel_case);
}

DbResult list_by_group(const json::value& args, const DatabasePool& database) {
    auto group_id = DOVREL_TRY(required_text(args, "groupId"));
    auto c = DOVREL_TRY(take_connection(database));
    auto listed = tasks::list_group_tasks(*c, group_id);
    if (!listed) return classified(listed.error());
    // One arena for the whole reply.
    auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
    return json::value(tasks::task_list_to_json_value(*listed, TaskKeys::camel_case, arena));
}

DbResult interrupted(const json::value& args, const DatabasePool& database, bool resumable) {
    auto project_id = DOVREL_TRY(required_text(args, "projectId"));
    auto c = DOVREL_TRY(take_connection(database));
    static constexpr std::string_view from =
        "SELECT t.*, b.workspace_id AS workspace_id FROM Task t JOIN TaskGroup tg ON tg.id = t.group_id JOIN Board b "
        "ON b.id = tg.board_id JOIN Workspace w ON w.id = b.workspace_id WHERE w.project_id = ?1 AND ";
    static constexpr std::string_view live =
        " AND t.deleted_at IS NULL AND t.deletion_state IS NULL AND tg.deleted_at IS NULL AND tg.deletion_state IS NULL";
    const std::string sql =
        resumable ? fmt::format("{}t.agent_status = 'terminated' AND t.conversation_id IS NOT NULL{} ORDER BY "
                                "t.updated_at DESC",
                                from, live)
                  : fmt::format("{}t.agent_status IN ('running', 'starting', 'idle', 'needs_input'){} ORDER BY CASE "
                                "t.agent_status WHEN 'needs_input' THEN 0 WHEN 'running' THEN 1 WHEN 'starting' THEN 1 "
                                "WHEN 'idle' THEN 2 ELSE 3 END, t.updated_at DESC",
                                from, live);
    auto statement = c->prepare(sql);
    if (!statement) return classified(statement.error().message);
    if (auto bound = statement->bind_text(1, project_id); !bound) return classified(bound.error().message);
    auto rows = tasks::load_interrupted_task_rows(*statement);
    if (!rows) return classified(rows.error());
    std::string text;
    tasks::write_interrupted_tasks(text, *rows);
    auto value = json::read(text);
    if (!value) return classified(value.error().message());
    return std::move(*value);
}

DbResult find_workspace_context(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto c = DOVREL_TRY(take_connection(database));
    auto context = tasks::find_task_workspace_context(*c, task_id);
    if (!context) return classified(context.error());
    if (!*context) return json::value(nullptr);
    return json::object{{"taskId", json::text_value((*context)->task_id)},
                        {"workspaceId", json::text_value((*context)->workspace_id)},
                        {"projectId", json::text_value((*context)->project_id)}};
}

DbResult all_brief(const json::value& args, const DatabasePool& database) {
    auto project_id = DOVREL_TRY(required_text(args, "projectId"));
    std::int32_t limit = 200;
    if (auto given_limit = integer_arg(args, "limit")) limit = std::max<std::int32_t>(*given_limit, 1);
    auto c = DOVREL_TRY(take_connection(database));
    auto statement = c->prepare(
        "SELECT si.resource_id AS task_id, si.title AS title, si.description AS description, si.workspace_id AS "
        "workspace_id, si.last_modified_at AS updated_at, si.last_accessed AS last_accessed FROM \"SearchItem\" si "
        "WHERE si.project_id = ?1 AND si.resource_type = 'task' AND EXISTS (SELECT 1 FROM Task t JOIN TaskGroup tg ON "
        "tg.id = t.group_id WHERE t.id = si.resource_id AND t.deleted_at IS NULL AND t.deletion_state IS NULL AND "
        "tg.deleted_at IS NULL AND tg.deletion_state IS NULL) ORDER BY si.last_modified_at DESC LIMIT ?2");
    if (!statement) return classified(statement.error().message);
    if (auto bound = statement->bind_text(1, project_id); !bound) return classified(bound.error().message);
    if (auto bound = statement->bind_int(2, limit); !bound) return classified(bound.error().message);
    json::array out;
    while (true) {
        auto stepped = statement->step();
        if (!stepped) return classified(stepped.error().message);
        if (!*stepped) break;
        // Six texts, none optional: a NULL fails the whole request.
        for (int i = 0; i < 6; ++i) {
            if (statement->column_type(i) != sqlite::ColumnType::text) {
                return classified(fmt::format("Invalid column type at index: {}, name: {}", i,
                                              statement->column_name(i)));
            }
        }
        const std::string last_accessed = statement->column_text(5);
        out.push_back(json::object{
            {"taskId", json::text_value(statement->column_text(0))},
            {"title", json::text_value(statement->column_text(1))},
            {"description", json::text_value(statement->column_text(2))},
            {"workspaceId", json::text_value(statement->column_text(3))},
            {"updatedAt", statement->column_text(4).empty()
                              ? json::value("")
                              : json::text_value(shared::db_time::sqlite_datetime_to_iso(statement->column_text(4)))},
            {"lastAccessed", last_accessed.empty()
                                 ? json::value(nullptr)
                                 : json::text_value(shared::db_time::sqlite_datetime_to_iso(last_accessed))},
        });
    }
    return json::value(std::move(out));
}

DbResult get_original_title(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto c = DOVREL_TRY(take_connection(database));
    auto statement = c->prepare(
        "SELECT TaskTitleEnrichmentJob.raw_title FROM TaskTitleEnrichmentJob WHERE TaskTitleEnrichmentJob.task_id = "
        "?1 LIMIT 1");
    if (!statement) return classified(statement.error().message);
    if (auto bound = statement->bind_text(1, task_id); !bound) return classified(bound.error().message);
    auto stepped = statement->step();
    if (!stepped) return classified(stepped.error().message);
    if (!*stepped) return json::value(nullptr);
    return optional_json(statement->column_optional_text(0));
}

DbResult create(const json::value& args, const DatabasePool& database) {
    auto input = decode_create(args);
    if (!input) return classified(input.error());
    const bool task_only = input->creation_intent && text::trim(*input->creation_intent) == "task_only";
    auto c = DOVREL_TRY(take_connection(database));
    auto task = services::task_lifecycle::create_task(*c, *input, task_only);
    if (!task) return classified(task.error());
    json::value created = tasks::task_to_json_value(*task, TaskKeys::snake_case);
    publish_task_created(created);
    if (task_only) services::task_title_enrichment::wake_title_hook_worker();
    return created;
}

DbResult update(const json::value& args, const DatabasePool& database) {
    auto request = decode_update(args);
    if (!request) return classified(request.error());
    auto& f = request->fields;
    // Agent settings: null or blank store "{}".
    if (request->agent_settings_given) {
        auto settings = services::task_delegation::normalize_agent_settings_json(request->agent_settings);
        if (!settings) return plain(settings.error());
        f.agent_settings_json = std::move(*settings);
    }
    if (f.agent_launch_mode) f.agent_launch_mode = tasks::normalize_agent_launch_mode(f.agent_launch_mode);
    // External source and the legacy Linear fields.
    if (request->external_source) {
        using services::task_external_source::TaskExternalSourceColumns;
        std::optional<TaskExternalSourceColumns> columns;
        if (!*request->external_source) {
            const bool linear_value = (f.linear_issue_id && *f.linear_issue_id) ||
                                      (f.linear_issue_identifier && *f.linear_issue_identifier) ||
                                      (f.linear_issue_url && *f.linear_issue_url);
            if (linear_value) return plain("an explicit null external task source conflicts with legacy Linear identity");
            columns = services::task_external_source::default_external_source_columns();
        } else {
            auto flat = [](const tasks::ThreeState<std::string>& v) { return v ? *v : std::optional<std::string>(); };
            auto normalized = services::task_external_source::normalize_external_source(
                *request->external_source, flat(f.linear_issue_id), flat(f.linear_issue_identifier),
                flat(f.linear_issue_url));
            if (!normalized) return plain(normalized.error());
            if (!*normalized) return plain("external task source did not produce persisted columns");
            columns = (*normalized)->columns;
        }
        f.external_source_kind = columns->kind;
        f.external_source_id = columns->id;
        f.external_source_label = columns->label;
        f.external_source_url = columns->url;
        f.external_source_metadata_json = columns->metadata_json;
        f.linear_issue_id = columns->linear_issue_id;
        f.linear_issue_identifier = columns->linear_issue_identifier;
        f.linear_issue_url = columns->linear_issue_url;
    }
    auto c = DOVREL_TRY(take_connection(database));
    auto updated = tasks::update_task(*c, request->task_id, std::move(f));
    if (!updated) return classified(updated.error());
    if (!*updated) return json::value(nullptr);

    json::value snake = tasks::task_to_json_value(**updated, TaskKeys::snake_case);
    // The committed change is answered even when its events cannot name a
    // workspace; the gap is logged instead.
    std::optional<std::string> workspace_id;
    auto context = tasks::find_task_workspace_context(*c, request->task_id);
    if (!context) {
        log::event(log::Level::warn, log_target, "task updated; its workspace context could not be read",
                   {{"task_id", json::text_value(request->task_id)}, {"error", json::text_value(context.error().message)}});
        return snake;
    }
    workspace_id = *context ? std::optional<std::string>((*context)->workspace_id) : request->workspace_id;
    if (!workspace_id) {
        log::event(log::Level::warn, log_target,
                   fmt::format("workspace context not found for task {}", request->task_id),
                   {{"task_id", json::text_value(request->task_id)}});
        return snake;
    }
    json::object payload;
    payload["taskId"] = json::text_value(request->task_id);
    payload["workspaceId"] = json::text_value(*workspace_id);
    payload["updates"] = snake;
    runtime::event_emitter::emit(std::string(task_updated_channel), json::write(payload));
    services::task_inbox::publish_inbox_updated({.task_id = request->task_id,
                                                 .project_id = std::nullopt,
                                                 .workspace_id = workspace_id,
                                                 .reason = services::task_inbox::reason_task_updated});
    return snake;
}

// Appends in one BEGIN IMMEDIATE transaction, so concurrent appends keep
// every entry.
DbResult append_pipeline_decision(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto decision = DOVREL_TRY(required_text(args, "decision"));
    auto c = DOVREL_TRY(take_connection(database));
    auto appended = services::db_lifecycle::with_transaction(*c, [&](sqlite::Connection& conn) -> tasks::DbResult<void> {
        auto read = conn.prepare("SELECT Task.pipeline_decisions FROM Task WHERE Task.id = ?1 LIMIT 1");
        if (!read) return std::unexpected(DbError::from_statement(read.error()));
        if (auto bound = read->bind_text(1, task_id); !bound) return std::unexpected(DbError::from_statement(bound.error()));
        auto stepped = read->step();
        if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
        if (!*stepped) {
            return std::unexpected(DbError{.kind = services::db_lifecycle::DbErrorKind::not_found,
                                           .message = std::string(services::db_lifecycle::not_found_message)});
        }
        json::array entries;
        if (const auto stored = read->column_optional_text(0)) {
            if (auto parsed = json::read(*stored); parsed && parsed->is_array()) entries = std::move(parsed->get_array());
        }
        std::string timestamp = time::rfc3339_utc(std::chrono::system_clock::now(), time::Precision::nanos);
        timestamp.pop_back();
        timestamp.append("+00:00");
        entries.push_back(json::object{{"timestamp", json::text_value(timestamp)}, {"decision", json::text_value(decision)}});
        auto write = conn.prepare("UPDATE Task SET pipeline_decisions = ?1, updated_at = ?2 WHERE id = ?3");
        if (!write) return std::unexpected(DbError::from_statement(write.error()));
        for (auto bound : {write->bind_text(1, json::write(json::value(std::move(entries)))),
                           write->bind_text(2, shared::db_time::now_sql_datetime()), write->bind_text(3, task_id)}) {
            if (!bound) return std::unexpected(DbError::from_statement(bound.error()));
        }
        if (auto ran = write->run(); !ran) return std::unexpected(DbError::from_statement(ran.error()));
        return {};
    });
    if (!appended) return classified(appended.error());
    return json::value(nullptr);
}

// The renumbering of a move: close the gap in the old group, open the slot
// in the target, place the task.
tasks::DbResult<void> renumber_and_place(sqlite::Connection& c, std::string_view task_id, std::string_view group_id,
                                         std::int32_t position) {
    auto place = c.prepare("SELECT Task.group_id, Task.position FROM Task WHERE Task.id = ?1 LIMIT 1");
    if (!place) return std::unexpected(DbError::from_statement(place.error()));
    if (auto bound = place->bind_text(1, task_id); !bound) return std::unexpected(DbError::from_statement(bound.error()));
    auto stepped = place->step();
    if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
    if (!*stepped) {
        return std::unexpected(DbError{.kind = services::db_lifecycle::DbErrorKind::not_found,
                                       .message = std::string(services::db_lifecycle::not_found_message)});
    }
    const std::string old_group = place->column_text(0);
    const std::int64_t old_position = place->column_int(1);
    struct Step {
        std::string_view sql;
        std::string_view text;
        std::int64_t number;
        std::string_view extra;
    };
    const std::string now = shared::db_time::now_sql_datetime();
    const Step steps[] = {
        {"UPDATE Task SET position = position - 1 WHERE group_id = ?1 AND position > ?2 AND deleted_at IS NULL AND "
         "deletion_state IS NULL",
         old_group, old_position, {}},
        {"UPDATE Task SET position = position + 1 WHERE group_id = ?1 AND position >= ?2 AND deleted_at IS NULL AND "
         "deletion_state IS NULL",
         group_id, position, {}},
        {"UPDATE Task SET group_id = ?1, position = ?2, updated_at = ?3 WHERE Task.id = ?4", group_id, position, now},
    };
    for (const Step& step : steps) {
        auto statement = c.prepare(step.sql);
        if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
        auto b1 = statement->bind_text(1, step.text);
        auto b2 = statement->bind_int(2, step.number);
        if (!b1 || !b2) return std::unexpected(DbError::from_statement(!b1 ? b1.error() : b2.error()));
        if (!step.extra.empty()) {
            auto b3 = statement->bind_text(3, step.extra);
            auto b4 = statement->bind_text(4, task_id);
            if (!b3 || !b4) return std::unexpected(DbError::from_statement(!b3 ? b3.error() : b4.error()));
        }
        if (auto ran = statement->run(); !ran) return std::unexpected(DbError::from_statement(ran.error()));
    }
    return {};
}

tasks::DbResult<std::optional<tasks::Task>> read_back(sqlite::Connection& c, std::string_view task_id) {
    auto row = tasks::find_task_row_by_id(c, task_id);
    if (!row) {
        if (row.error().kind == services::db_lifecycle::DbErrorKind::not_found) return std::optional<tasks::Task>();
        return std::unexpected(row.error());
    }
    return std::optional<tasks::Task>(DOVREL_TRY(services::task_external_source::hydrate_task_external_source(c, *row)));
}

DbResult move_task(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto group_id = DOVREL_TRY(required_text(args, "groupId"));
    const auto position = integer_arg(args, "position");
    if (!position) return plain(missing_field_error("position"));
    auto c = DOVREL_TRY(take_connection(database));
    // The placement reads before it writes: the write lock is taken up front.
    auto moved = services::db_lifecycle::with_transaction(
        *c, [&](sqlite::Connection& conn) -> tasks::DbResult<std::optional<tasks::Task>> {
            if (!DOVREL_TRY(tasks::find_live_task_scope(conn, task_id))) {
                return std::unexpected(services::db_lifecycle::transaction_abort_error(ancestors_unavailable(task_id)));
            }
            DOVREL_TRY(tasks::require_live_task_group(conn, group_id));
            DOVREL_TRY(renumber_and_place(conn, task_id, group_id, *position));
            return read_back(conn, task_id);
        });
    if (!moved) return classified(moved.error());
    return reply_task(*moved, TaskKeys::camel_case);
}

DbResult move_to_workspace(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto workspace_id = DOVREL_TRY(required_text(args, "targetWorkspaceId"));
    auto group_id = DOVREL_TRY(required_text(args, "targetGroupId"));
    const auto position = integer_arg(args, "position");
    if (!position) return plain(missing_field_error("position"));
    auto c = DOVREL_TRY(take_connection(database));
    auto moved = services::db_lifecycle::with_transaction(
        *c, [&](sqlite::Connection& conn) -> tasks::DbResult<std::optional<tasks::Task>> {
            if (!DOVREL_TRY(tasks::find_live_task_scope(conn, task_id))) {
                return std::unexpected(services::db_lifecycle::transaction_abort_error(ancestors_unavailable(task_id)));
            }
            DOVREL_TRY(tasks::require_live_task_group(conn, group_id));
            DOVREL_TRY(services::task_agent_switch_jobs::ensure_no_switch_in_progress(conn, task_id));
            auto board = conn.prepare(
                "SELECT Board.id FROM Board WHERE Board.workspace_id = ?1 AND Board.board_type = 'task' AND "
                "Board.deleted_at IS NULL LIMIT 1");
            if (!board) return std::unexpected(DbError::from_statement(board.error()));
            if (auto b = board->bind_text(1, workspace_id); !b) return std::unexpected(DbError::from_statement(b.error()));
            auto board_id = DOVREL_TRY(tasks::first_id_row(*board));
            if (!board_id) return std::optional<tasks::Task>();
            auto member = conn.prepare(
                "SELECT COUNT(*) FROM TaskGroup WHERE TaskGroup.board_id = ?1 AND TaskGroup.id = ?2");
            if (!member) return std::unexpected(DbError::from_statement(member.error()));
            auto b1 = member->bind_text(1, *board_id);
            auto b2 = member->bind_text(2, group_id);
            if (!b1 || !b2) return std::unexpected(DbError::from_statement(!b1 ? b1.error() : b2.error()));
            auto counted = member->step();
            if (!counted) return std::unexpected(DbError::from_statement(counted.error()));
            if (!*counted || member->column_int(0) == 0) return std::optional<tasks::Task>();
            DOVREL_TRY(renumber_and_place(conn, task_id, group_id, *position));
            return read_back(conn, task_id);
        });
    if (!moved) return classified(moved.error());
    return reply_task(*moved, TaskKeys::camel_case);
}

DbResult update_status(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto status = DOVREL_TRY(required_text(args, "status"));
    sessions::StatusWrite write{.status = status,
                                .status_updated_at = optional_text(args, "statusUpdatedAt"),
                                .error = optional_text(args, "error"),
                                .error_kind = optional_text(args, "errorKind"),
                                .error_context_json = std::nullopt,
                                .error_retryable = optional_bool(args, "errorRetryable")};
    auto c = DOVREL_TRY(take_connection(database));
    if (auto recorded = sessions::record_agent_session_state(*c, task_id, write); !recorded) {
        return classified(recorded.error());
    }
    return json::value(nullptr);
}

DbResult batch_update_status(const json::value& args, const DatabasePool& database) {
    const json::value& updates = member(args, "updates");
    if (!updates.is_array()) return classified(type_error(updates, "a sequence"));
    std::vector<StatusItem> items;
    items.reserve(updates.get_array().size());
    for (const json::value& element : updates.get_array()) {
        auto item = decode_status_item(element);
        if (!item) return classified(item.error());
        items.push_back(std::move(*item));
    }
    auto c = DOVREL_TRY(take_connection(database));
    auto applied = services::db_lifecycle::with_transaction(*c, [&](sqlite::Connection& conn) -> tasks::DbResult<void> {
        for (const StatusItem& item : items) {
            DOVREL_TRY(services::task_agent_switch_jobs::ensure_no_switch_in_progress(conn, item.task_id));
        }
        for (const StatusItem& item : items) {
            // The task's status time never moves backwards.
            std::optional<std::string> previous;
            auto read = conn.prepare("SELECT agent_status_updated_at FROM Task WHERE id = ?1");
            if (!read) return std::unexpected(DbError::from_statement(read.error()));
            if (auto b = read->bind_text(1, item.task_id); !b) return std::unexpected(DbError::from_statement(b.error()));
            auto found = read->step();
            if (!found) return std::unexpected(DbError::from_statement(found.error()));
            if (!*found) continue;  // an unknown task changes nothing
            previous = read->column_optional_text(0);
            const std::string status_time = sessions::monotonic_status_time(item.status_updated_at, previous);
            const sessions::StatusWrite write{.status = item.status,
                                              .status_updated_at = item.status_updated_at,
                                              .error = item.error,
                                              .error_kind = item.error_kind,
                                              .error_context_json = item.error_context_json,
                                              .error_retryable = item.error_retryable};
            DOVREL_TRY(tasks::apply_agent_status_to_task(conn, item.task_id, std::nullopt, write, status_time));
        }
        return {};
    });
    if (!applied) return classified(applied.error());
    return json::value(nullptr);
}

DbResult update_session(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto session_id = DOVREL_TRY(required_text(args, "sessionId"));
    auto c = DOVREL_TRY(take_connection(database));
    auto bound = services::db_lifecycle::with_transaction(*c, [&](sqlite::Connection& conn) -> tasks::DbResult<void> {
        auto agent = conn.prepare("SELECT Task.agent_id FROM Task WHERE Task.id = ?1 LIMIT 1");
        if (!agent) return std::unexpected(DbError::from_statement(agent.error()));
        if (auto b = agent->bind_text(1, task_id); !b) return std::unexpected(DbError::from_statement(b.error()));
        auto found = agent->step();
        if (!found) return std::unexpected(DbError::from_statement(found.error()));
        if (!*found) {
            return std::unexpected(DbError{.kind = services::db_lifecycle::DbErrorKind::not_found,
                                           .message = std::string(services::db_lifecycle::not_found_message)});
        }
        const std::string agent_id = agent->column_text(0);
        using services::utility_transcript_classifier::classify_session_for_task;
        DOVREL_TRY(classify_session_for_task(conn, agent_id, session_id));
        const auto session = DOVREL_TRY(sessions::start_agent_session(conn, task_id));
        DOVREL_TRY(classify_session_for_task(conn, session.agent_id, session_id));
        const std::string now = shared::db_time::now_sql_datetime();
        for (std::string_view sql :
             {std::string_view("UPDATE TaskAgentSession SET conversation_id = ?1, updated_at = ?2 WHERE "
                               "TaskAgentSession.id = ?3"),
              std::string_view("UPDATE Task SET conversation_id = ?1, updated_at = ?2 WHERE (Task.id = ?4 AND "
                               "Task.active_agent_session_id = ?3)")}) {
            auto statement = conn.prepare(sql);
            if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
            for (auto b : {statement->bind_text(1, session_id), statement->bind_text(2, now),
                           statement->bind_text(3, session.id)}) {
                if (!b) return std::unexpected(DbError::from_statement(b.error()));
            }
            if (sql.find("?4") != std::string_view::npos) {
                if (auto b = statement->bind_text(4, task_id); !b) return std::unexpected(DbError::from_statement(b.error()));
            }
            if (auto ran = statement->run(); !ran) return std::unexpected(DbError::from_statement(ran.error()));
        }
        return {};
    });
    if (!bound) return classified(bound.error());
    return json::value(nullptr);
}

DbResult reconcile_stale_statuses(const json::value&, const DatabasePool& database) {
    auto c = DOVREL_TRY(take_connection(database));
    (void)c;
    return json::value(json::array());
}


const std::unordered_map<std::string_view, Method>& methods() {
    static const std::unordered_map<std::string_view, Method> table = {
        {"create", create},
        {"findOne", find_one},
        {"findOneActive", find_one_active},
        {"listByGroup", list_by_group},
        {"update", update},
        {"appendPipelineDecision", append_pipeline_decision},
        {"moveTask", move_task},
        {"moveToWorkspace", move_to_workspace},
        {"updateStatus", update_status},
        {"updateSession", update_session},
        {"batchUpdateStatus", batch_update_status},
        {"reconcileStaleStatuses", reconcile_stale_statuses},
        {"findInterrupted", [](const json::value& a, const DatabasePool& d) { return interrupted(a, d, false); }},
        {"findResumableInterrupted", [](const json::value& a, const DatabasePool& d) { return interrupted(a, d, true); }},
        {"findWorkspaceContext", find_workspace_context},
        {"allBrief", all_brief},
        {"getOriginalTitle", get_original_title},
    };
    return table;
}

}  // namespace

DbResult dispatch_tasks(std::string_view method, std::string_view args_text, const DatabasePool& database) {
    // 1. The arguments, before the method is looked up.
    auto args = daemon::domains::decode_command_args_details(args_text);
    if (!args) return std::unexpected(std::move(args.error()));
    // 2. The method, exactly.
    const auto& table = methods();
    if (auto it = table.find(method); it != table.end()) return it->second(*args, database);
    if (TaskRequest request = find_task_request(method)) return request(*args, database);
    return plain(unknown_method_error("tasks", method));
}

}  // namespace dovrel::domains::db
