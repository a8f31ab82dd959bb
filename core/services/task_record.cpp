#include "core/services/task_record.hpp"

#include "base/text.hpp"
#include "core/sqlite/connection.hpp"

#include <fmt/format.h>

#include <boost/json/value_stack.hpp>

#include <array>

namespace dovrel::services::tasks {
namespace {

using sqlite::ColumnType;

constexpr std::array<std::string_view, task_row_column_count> column_names = {
#define DOVREL_TASK_ROW_NAME(name, kind) #name,
    DOVREL_TASK_ROW_COLUMNS(DOVREL_TASK_ROW_NAME)
#undef DOVREL_TASK_ROW_NAME
};

std::string_view type_name(ColumnType type) {
    switch (type) {
        case ColumnType::integer: return "Integer";
        case ColumnType::real: return "Real";
        case ColumnType::text: return "Text";
        case ColumnType::blob: return "Blob";
        case ColumnType::null: return "Null";
    }
    return "Null";
}

DbError column_error(const sqlite::Statement& statement, int index, ColumnType type) {
    return DbError{.kind = db_lifecycle::DbErrorKind::serialization,
                   .message = fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                                          statement.column_name(index))};
}

DbError missing_column(std::string_view name) {
    return DbError{.kind = db_lifecycle::DbErrorKind::serialization,
                   .message = fmt::format("Invalid column name: {}", name)};
}

// Column readers by kind. Text columns take text only; integer columns take
// integers only; optional ones also take NULL.
bool read_column(const sqlite::Statement& s, int i, std::string& out, DbError& error) {
    const ColumnType type = s.column_type(i);
    if (type != ColumnType::text) {
        error = column_error(s, i, type);
        return false;
    }
    out = s.column_text(i);
    return true;
}

bool read_column(const sqlite::Statement& s, int i, std::optional<std::string>& out, DbError& error) {
    const ColumnType type = s.column_type(i);
    if (type == ColumnType::null) {
        out.reset();
        return true;
    }
    if (type != ColumnType::text) {
        error = column_error(s, i, type);
        return false;
    }
    out = s.column_text(i);
    return true;
}

bool read_column(const sqlite::Statement& s, int i, std::int32_t& out, DbError& error) {
    const ColumnType type = s.column_type(i);
    if (type != ColumnType::integer) {
        error = column_error(s, i, type);
        return false;
    }
    const std::int64_t value = s.column_int(i);
    if (value < INT32_MIN || value > INT32_MAX) {
        error = DbError{.kind = db_lifecycle::DbErrorKind::serialization,
                        .message = fmt::format("Integer {} out of range at index {}", value, i)};
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

bool read_column(const sqlite::Statement& s, int i, std::optional<std::int32_t>& out, DbError& error) {
    if (s.column_type(i) == ColumnType::null) {
        out.reset();
        return true;
    }
    std::int32_t value = 0;
    if (!read_column(s, i, value, error)) return false;
    out = value;
    return true;
}

// Column index by name for the statement's current result columns.
class ColumnIndex {
public:
    explicit ColumnIndex(const sqlite::Statement& statement) {
        const int count = statement.column_count();
        names_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) names_.push_back(statement.column_name(i));
    }
    int find(std::string_view name) const {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) return static_cast<int>(i);
        }
        return -1;
    }

private:
    std::vector<std::string> names_;
};

template <class T>
bool read_named(const sqlite::Statement& s, const ColumnIndex& index, std::string_view name, T& out, DbError& error) {
    const int i = index.find(name);
    if (i < 0) {
        error = missing_column(name);
        return false;
    }
    return read_column(s, i, out, error);
}

// ------------------------------------------------------------ JSON writing

void put_key(std::string& out, std::string_view key) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

void put(std::string& out, std::string_view v) { json::write_string(out, v); }
void put(std::string& out, const std::string& v) { json::write_string(out, v); }
void put(std::string& out, const std::optional<std::string>& v) {
    if (v) {
        json::write_string(out, *v);
    } else {
        out.append("null");
    }
}
void put(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void put(std::string& out, const std::optional<bool>& v) {
    if (v) {
        put(out, *v);
    } else {
        out.append("null");
    }
}
void put_bytes(std::string& out, const std::optional<std::string>& v) {
    if (!v) {
        out.append("null");
    } else if (text::is_valid_utf8(*v)) {
        json::write_string(out, *v);
    } else {
        json::write_string(out, text::decode_lossy_utf8(*v));
    }
}
void put(std::string& out, const std::optional<TaskExternalSource>& v) {
    if (!v) {
        out.append("null");
        return;
    }
    out.append("{\"kind\":");
    put(out, v->kind);
    out.append(",\"externalId\":");
    put(out, v->external_id);
    out.append(",\"label\":");
    put(out, v->label);
    out.append(",\"url\":");
    put(out, v->url);
    out.append(",\"metadata\":");
    json::write(out, json::value(v->metadata));
    out.push_back('}');
}

// The record's fields in order: X(member, camelKey, writer)
#define DOVREL_TASK_FIELDS(X)                                                   \
    X(id, "id", put)                                                            \
    X(group_id, "groupId", put)                                                 \
    X(title, "title", put)                                                      \
    X(description, "description", put)                                          \
    X(position, "position", put_int)                                            \
    X(agent_id, "agentId", put)                                                 \
    X(agent_model, "agentModel", put)                                           \
    X(agent_reasoning_level, "agentReasoningLevel", put)                        \
    X(agent_settings_json, "agentSettingsJson", put)                            \
    X(agent_launch_mode, "agentLaunchMode", put)                                \
    X(title_pending, "titlePending", put)                                       \
    X(task_phase, "taskPhase", put)                                             \
    X(active_agent_session_id, "activeAgentSessionId", put)                     \
    X(prompt_queue_count, "promptQueueCount", put)                              \
    X(child_task_count, "childTaskCount", put)                                  \
    X(approved_plan_artifact_id, "approvedPlanArtifactId", put)                 \
    X(conversation_id, "conversationId", put)                                   \
    X(agent_status, "agentStatus", put_word)                                    \
    X(agent_status_updated_at, "agentStatusUpdatedAt", put)                     \
    X(agent_last_error, "agentLastError", put)                                  \
    X(agent_last_error_kind, "agentLastErrorKind", put)                         \
    X(agent_last_error_retryable, "agentLastErrorRetryable", put)               \
    X(agent_last_error_context_json, "agentLastErrorContextJson", put)          \
    X(worktree_branch, "worktreeBranch", put)                                   \
    X(base_branch, "baseBranch", put)                                           \
    X(base_commit, "baseCommit", put)                                           \
    X(worktree_state, "worktreeState", put_word)                                \
    X(worktree_state_updated_at, "worktreeStateUpdatedAt", put)                 \
    X(worktree_path, "worktreePath", put_bytes)                                 \
    X(worktree_last_verified_at, "worktreeLastVerifiedAt", put)                 \
    X(worktree_last_error, "worktreeLastError", put)                            \
    X(worktree_last_error_code, "worktreeLastErrorCode", put)                   \
    X(integration_state, "integrationState", put_word)                          \
    X(integration_state_updated_at, "integrationStateUpdatedAt", put)           \
    X(integration_last_error, "integrationLastError", put)                      \
    X(integration_last_error_code, "integrationLastErrorCode", put)             \
    X(checkpoint_commit, "checkpointCommit", put)                               \
    X(source_task_id, "sourceTaskId", put)                                      \
    X(source_checkpoint_id, "sourceCheckpointId", put)                          \
    X(pipeline_decisions, "pipelineDecisions", put)                             \
    X(linear_issue_id, "linearIssueId", put)                                    \
    X(linear_issue_identifier, "linearIssueIdentifier", put)                    \
    X(linear_issue_url, "linearIssueUrl", put)                                  \
    X(external_source, "externalSource", put)                                   \
    X(last_accessed, "lastAccessed", put)                                       \
    X(ui_state_json, "uiStateJson", put)                                        \
    X(deletion_state, "deletionState", put)                                     \
    X(deletion_job_id, "deletionJobId", put)                                    \
    X(deletion_error, "deletionError", put)                                     \
    X(deletion_requested_at, "deletionRequestedAt", put)                        \
    X(deleted_at, "deletedAt", put)                                             \
    X(created_at, "createdAt", put)                                             \
    X(updated_at, "updatedAt", put)

void put_int(std::string& out, std::int32_t v) { put(out, static_cast<std::int64_t>(v)); }
void put_word(std::string& out, AgentStatus v) { put(out, shared::task_status::agent_status_word(v)); }
void put_word(std::string& out, WorktreeState v) { put(out, shared::task_lifecycle_state::worktree_state_word(v)); }
void put_word(std::string& out, IntegrationState v) { put(out, shared::task_lifecycle_state::integration_state_word(v)); }

void write_fields(std::string& out, const Task& task, TaskKeys keys) {
    const bool camel = keys == TaskKeys::camel_case;
    bool first = true;
#define DOVREL_TASK_WRITE(member, camel_key, writer) \
    if (!first) out.push_back(',');                  \
    first = false;                                   \
    put_key(out, camel ? std::string_view(camel_key) : std::string_view(#member)); \
    writer(out, task.member);
    DOVREL_TASK_FIELDS(DOVREL_TASK_WRITE)
#undef DOVREL_TASK_WRITE
}

// In place: a text holding "T" stays; otherwise its first space becomes "T"
// and "Z" is appended.
std::string iso(std::string text) {
    if (text.find('T') != std::string::npos) return text;
    if (const auto space = text.find(' '); space != std::string::npos) text[space] = 'T';
    text.push_back('Z');
    return text;
}
std::optional<std::string> iso(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return iso(std::move(*text));
}

}  // namespace

// ------------------------------------------------------------------ the row

const std::string& task_columns_sql(std::string_view prefix) {
    static const std::string plain = [] {
        std::string s;
        for (std::string_view name : column_names) {
            if (!s.empty()) s.append(", ");
            s.append(name);
        }
        return s;
    }();
    static const std::string with_t = [] {
        std::string s;
        for (std::string_view name : column_names) {
            if (!s.empty()) s.append(", ");
            s.append("t.").append(name);
        }
        return s;
    }();
    if (prefix.empty()) return plain;
    if (prefix == "t.") return with_t;
    thread_local std::string other;
    other.clear();
    for (std::string_view name : column_names) {
        if (!other.empty()) other.append(", ");
        other.append(prefix).append(name);
    }
    return other;
}

namespace {

// Reads the current row's 58 columns into `row`.
DbResult<void> read_task_columns(const sqlite::Statement& statement, TaskRow& row) {
    DbError error;
    int index = 0;
#define DOVREL_TASK_ROW_READ(name, kind) \
    if (!read_column(statement, index++, row.name, error)) return std::unexpected(std::move(error));
    DOVREL_TASK_ROW_COLUMNS(DOVREL_TASK_ROW_READ)
#undef DOVREL_TASK_ROW_READ
    return {};
}

}  // namespace

DbResult<std::optional<TaskRow>> read_task_row(sqlite::Statement& statement) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
    if (!*stepped) return std::optional<TaskRow>();
    std::optional<TaskRow> row(std::in_place);
    DOVREL_TRY(read_task_columns(statement, *row));
    return row;
}

DbResult<std::vector<TaskRow>> load_task_rows(sqlite::Statement& statement) {
    std::vector<TaskRow> rows;
    rows.reserve(64);
    while (true) {
        auto stepped = statement.step();
        if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
        if (!*stepped) break;
        DOVREL_TRY(read_task_columns(statement, rows.emplace_back()));
    }
    return rows;
}

DbResult<TaskRow> read_task_row_by_name(const sqlite::Statement& statement) {
    const ColumnIndex index(statement);
    TaskRow row;
    DbError error;
#define DOVREL_TASK_ROW_READ_NAMED(name, kind) \
    if (!read_named(statement, index, #name, row.name, error)) return std::unexpected(std::move(error));
    DOVREL_TASK_ROW_COLUMNS(DOVREL_TASK_ROW_READ_NAMED)
#undef DOVREL_TASK_ROW_READ_NAMED
    return row;
}

// ------------------------------------------------------------- conversions

std::string_view normalize_agent_launch_mode_view(std::string_view value) {
    return text::trim(value) == "manual" ? "manual" : "auto";
}

std::string normalize_agent_launch_mode(const std::optional<std::string>& value) {
    if (!value) return "auto";
    return std::string(normalize_agent_launch_mode_view(*value));
}

std::optional<std::string> trim_to_option(std::string_view value) {
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> trim_to_option(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return trim_to_option(std::string_view(*value));
}

std::string agent_status_name(AgentStatus status) { return std::string(shared::task_status::agent_status_word(status)); }

Task task_from_row(TaskRow&& row) {
    Task t;
    t.id = std::move(row.id);
    t.group_id = std::move(row.group_id);
    t.title = std::move(row.title);
    t.description = std::move(row.description);
    t.position = std::move(row.position);
    t.agent_id = std::move(row.agent_id);
    t.agent_model = std::move(row.agent_model);
    t.agent_reasoning_level = std::move(row.agent_reasoning_level);
    t.agent_settings_json = std::move(row.agent_settings_json);
    t.agent_launch_mode = std::string(normalize_agent_launch_mode_view(row.agent_launch_mode));
    t.title_pending = row.title_pending != 0;
    t.task_phase = std::move(row.task_phase);
    t.active_agent_session_id = std::move(row.active_agent_session_id);
    t.approved_plan_artifact_id = std::move(row.approved_plan_artifact_id);
    t.conversation_id = std::move(row.conversation_id);
    t.agent_status = shared::task_status::parse_agent_status(row.agent_status);
    t.agent_status_updated_at = iso(std::move(row.agent_status_updated_at));
    t.agent_last_error = std::move(row.agent_last_error);
    t.agent_last_error_kind = std::move(row.agent_last_error_kind);
    if (row.agent_last_error_retryable) t.agent_last_error_retryable = *row.agent_last_error_retryable != 0;
    t.agent_last_error_context_json = std::move(row.agent_last_error_context_json);
    t.worktree_branch = std::move(row.worktree_branch);
    t.base_branch = std::move(row.base_branch);
    t.base_commit = std::move(row.base_commit);
    t.worktree_state = shared::task_lifecycle_state::parse_worktree_state(row.worktree_state);
    t.worktree_state_updated_at = iso(std::move(row.worktree_state_updated_at));
    t.worktree_path = std::move(row.worktree_path);
    t.worktree_last_verified_at = iso(std::move(row.worktree_last_verified_at));
    t.worktree_last_error = std::move(row.worktree_last_error);
    t.worktree_last_error_code = std::move(row.worktree_last_error_code);
    t.integration_state = shared::task_lifecycle_state::parse_integration_state(row.integration_state);
    t.integration_state_updated_at = iso(std::move(row.integration_state_updated_at));
    t.integration_last_error = std::move(row.integration_last_error);
    t.integration_last_error_code = std::move(row.integration_last_error_code);
    t.checkpoint_commit = std::move(row.checkpoint_commit);
    t.source_task_id = std::move(row.source_task_id);
    t.source_checkpoint_id = std::move(row.source_checkpoint_id);
    t.pipeline_decisions = std::move(row.pipeline_decisions);
    t.linear_issue_id = std::move(row.linear_issue_id);
    t.linear_issue_identifier = std::move(row.linear_issue_identifier);
    t.linear_issue_url = std::move(row.linear_issue_url);
    t.last_accessed = iso(std::move(row.last_accessed));
    t.ui_state_json = std::move(row.ui_state_json);
    t.deletion_state = std::move(row.deletion_state);
    t.deletion_job_id = std::move(row.deletion_job_id);
    t.deletion_error = std::move(row.deletion_error);
    t.deletion_requested_at = iso(std::move(row.deletion_requested_at));
    t.deleted_at = iso(std::move(row.deleted_at));
    t.created_at = iso(std::move(row.created_at));
    t.updated_at = iso(std::move(row.updated_at));
    return t;
}

// ------------------------------------------------------------- JSON forms

json::value external_source_to_json_value(const TaskExternalSource& source) {
    json::object o;
    o["kind"] = json::text_value(source.kind);
    o["externalId"] = json::text_value(source.external_id);
    o["label"] = json::text_value(source.label);
    o["url"] = source.url ? json::text_value(*source.url) : json::value(nullptr);
    o["metadata"] = source.metadata;
    return o;
}

void write_task_json(std::string& out, const Task& task, TaskKeys keys) {
    out.push_back('{');
    write_fields(out, task, keys);
    out.push_back('}');
}

std::string task_to_json_text(const Task& task, TaskKeys keys) {
    std::string out;
    out.reserve(2048);
    write_task_json(out, task, keys);
    return out;
}

json::object task_to_json_value(const Task& task, TaskKeys keys, boost::json::storage_ptr storage) {
    const bool camel = keys == TaskKeys::camel_case;
    json::object o(storage);
    o.reserve(task_record_field_count);
    auto str = [&](std::string_view v) { return json::value(boost::json::string_view(v.data(), v.size()), storage); };
    auto val = [&](const auto& v) -> json::value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
            return str(v);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            return v ? str(*v) : json::value(nullptr, storage);
        } else if constexpr (std::is_same_v<T, bool>) {
            return json::value(v, storage);
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            return v ? json::value(*v, storage) : json::value(nullptr, storage);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            return json::value(static_cast<std::int64_t>(v), storage);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            return json::value(v, storage);
        } else if constexpr (std::is_same_v<T, AgentStatus>) {
            return str(shared::task_status::agent_status_word(v));
        } else if constexpr (std::is_same_v<T, WorktreeState>) {
            return str(shared::task_lifecycle_state::worktree_state_word(v));
        } else if constexpr (std::is_same_v<T, IntegrationState>) {
            return str(shared::task_lifecycle_state::integration_state_word(v));
        } else {
            static_assert(std::is_same_v<T, std::optional<TaskExternalSource>>);
            if (!v) return json::value(nullptr, storage);
            return json::value(external_source_to_json_value(*v), storage);
        }
    };
#define DOVREL_TASK_VALUE(member, camel_key, writer) \
    o.emplace(camel ? std::string_view(camel_key) : std::string_view(#member), val(task.member));
    DOVREL_TASK_FIELDS(DOVREL_TASK_VALUE)
#undef DOVREL_TASK_VALUE
    // A worktree path is bytes: written as UTF-8 with invalid sequences replaced.
    if (task.worktree_path && !text::is_valid_utf8(*task.worktree_path)) {
        o[camel ? "worktreePath" : "worktree_path"] = str(text::decode_lossy_utf8(*task.worktree_path));
    }
    return o;
}

namespace {

// Pushes a value onto a value stack (nested members included).
void push_value(boost::json::value_stack& st, const json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: st.push_null(); break;
        case boost::json::kind::bool_: st.push_bool(v.get_bool()); break;
        case boost::json::kind::int64: st.push_int64(v.get_int64()); break;
        case boost::json::kind::uint64: st.push_uint64(v.get_uint64()); break;
        case boost::json::kind::double_: st.push_double(v.get_double()); break;
        case boost::json::kind::string: st.push_string(v.get_string()); break;
        case boost::json::kind::array:
            for (const auto& element : v.get_array()) push_value(st, element);
            st.push_array(v.get_array().size());
            break;
        case boost::json::kind::object:
            for (const auto& m : v.get_object()) {
                st.push_key(m.key());
                push_value(st, m.value());
            }
            st.push_object(v.get_object().size());
            break;
    }
}

void push(boost::json::value_stack& st, std::string_view v) { st.push_string(boost::json::string_view(v.data(), v.size())); }
void push(boost::json::value_stack& st, const std::string& v) { push(st, std::string_view(v)); }
void push(boost::json::value_stack& st, const std::optional<std::string>& v) {
    if (v) {
        push(st, std::string_view(*v));
    } else {
        st.push_null();
    }
}
void push(boost::json::value_stack& st, bool v) { st.push_bool(v); }
void push(boost::json::value_stack& st, const std::optional<bool>& v) {
    if (v) {
        st.push_bool(*v);
    } else {
        st.push_null();
    }
}
void push(boost::json::value_stack& st, std::int32_t v) { st.push_int64(v); }
void push(boost::json::value_stack& st, std::uint64_t v) { st.push_uint64(v); }
void push(boost::json::value_stack& st, AgentStatus v) { push(st, shared::task_status::agent_status_word(v)); }
void push(boost::json::value_stack& st, WorktreeState v) { push(st, shared::task_lifecycle_state::worktree_state_word(v)); }
void push(boost::json::value_stack& st, IntegrationState v) {
    push(st, shared::task_lifecycle_state::integration_state_word(v));
}
void push(boost::json::value_stack& st, const std::optional<TaskExternalSource>& v) {
    if (!v) {
        st.push_null();
        return;
    }
    st.push_key("kind");
    push(st, v->kind);
    st.push_key("externalId");
    push(st, v->external_id);
    st.push_key("label");
    push(st, v->label);
    st.push_key("url");
    push(st, v->url);
    st.push_key("metadata");
    push_value(st, json::value(v->metadata));
    st.push_object(5);
}
void push_path(boost::json::value_stack& st, const std::optional<std::string>& v) {
    if (v && !text::is_valid_utf8(*v)) {
        push(st, text::decode_lossy_utf8(*v));
    } else {
        push(st, v);
    }
}

void push_task(boost::json::value_stack& st, const Task& task, TaskKeys keys) {
    const bool camel = keys == TaskKeys::camel_case;
#define DOVREL_TASK_PUSH(member, camel_key, writer)                                  \
    st.push_key(camel ? boost::json::string_view(camel_key) : boost::json::string_view(#member)); \
    DOVREL_TASK_PUSH_##writer(member)
#define DOVREL_TASK_PUSH_put(member) push(st, task.member);
#define DOVREL_TASK_PUSH_put_int(member) push(st, task.member);
#define DOVREL_TASK_PUSH_put_word(member) push(st, task.member);
#define DOVREL_TASK_PUSH_put_bytes(member) push_path(st, task.member);
    DOVREL_TASK_FIELDS(DOVREL_TASK_PUSH)
#undef DOVREL_TASK_PUSH_put_bytes
#undef DOVREL_TASK_PUSH_put_word
#undef DOVREL_TASK_PUSH_put_int
#undef DOVREL_TASK_PUSH_put
#undef DOVREL_TASK_PUSH
    st.push_object(task_record_field_count);
}

}  // namespace

json::array task_list_to_json_value(const std::vector<Task>& tasks, TaskKeys keys, boost::json::storage_ptr storage) {
    // Built on a value stack: members are laid out once, without a lookup
    // per insertion.
    boost::json::value_stack st;
    st.reset(storage);
    for (const Task& task : tasks) push_task(st, task, keys);
    st.push_array(tasks.size());
    return std::move(st.release().as_array());
}

void write_task_with_environment(std::string& out, const TaskWithEnvironment& task) {
    out.push_back('{');
    write_fields(out, task.task, TaskKeys::camel_case);
    if (task.environment_id) {
        out.append(",\"environmentId\":");
        put(out, *task.environment_id);
    }
    if (task.origin_environment_id) {
        out.append(",\"originEnvironmentId\":");
        put(out, *task.origin_environment_id);
    }
    if (task.environment_ids) {
        out.append(",\"environmentIds\":[");
        bool first = true;
        for (const auto& id : *task.environment_ids) {
            if (!first) out.push_back(',');
            first = false;
            put(out, id);
        }
        out.push_back(']');
    }
    out.push_back('}');
}

void write_task_list_camel(std::string& out, const std::vector<Task>& tasks) {
    out.push_back('[');
    bool first = true;
    for (const Task& task : tasks) {
        if (!first) out.push_back(',');
        first = false;
        write_task_json(out, task, TaskKeys::camel_case);
    }
    out.push_back(']');
}

void write_optional_task_camel(std::string& out, const std::optional<Task>& task) {
    if (!task) {
        out.append("null");
        return;
    }
    write_task_json(out, *task, TaskKeys::camel_case);
}

const std::vector<std::pair<std::string_view, std::string_view>>& task_json_keys() {
    static const std::vector<std::pair<std::string_view, std::string_view>> keys = {
#define DOVREL_TASK_KEY(member, camel_key, writer) {#member, camel_key},
        DOVREL_TASK_FIELDS(DOVREL_TASK_KEY)
#undef DOVREL_TASK_KEY
    };
    return keys;
}

// -------------------------------------------------------- interrupted tasks

DbResult<InterruptedTaskRow> read_interrupted_task_row(const sqlite::Statement& statement) {
    const ColumnIndex index(statement);
    InterruptedTaskRow row;
    DbError error;
#define DOVREL_READ(name) \
    if (!read_named(statement, index, #name, row.name, error)) return std::unexpected(std::move(error));
    DOVREL_READ(id)
    DOVREL_READ(group_id)
    DOVREL_READ(title)
    DOVREL_READ(description)
    DOVREL_READ(position)
    DOVREL_READ(agent_id)
    DOVREL_READ(agent_model)
    DOVREL_READ(conversation_id)
    DOVREL_READ(agent_status)
    DOVREL_READ(agent_status_updated_at)
    DOVREL_READ(agent_last_error)
    DOVREL_READ(agent_last_error_kind)
    DOVREL_READ(agent_last_error_retryable)
    DOVREL_READ(agent_last_error_context_json)
    DOVREL_READ(worktree_branch)
    DOVREL_READ(base_branch)
    DOVREL_READ(base_commit)
    DOVREL_READ(worktree_state)
    DOVREL_READ(worktree_state_updated_at)
    DOVREL_READ(worktree_path)
    DOVREL_READ(worktree_last_verified_at)
    DOVREL_READ(worktree_last_error)
    DOVREL_READ(worktree_last_error_code)
    DOVREL_READ(integration_state)
    DOVREL_READ(integration_state_updated_at)
    DOVREL_READ(integration_last_error)
    DOVREL_READ(integration_last_error_code)
    DOVREL_READ(checkpoint_commit)
    DOVREL_READ(pipeline_decisions)
    DOVREL_READ(linear_issue_id)
    DOVREL_READ(linear_issue_identifier)
    DOVREL_READ(linear_issue_url)
    DOVREL_READ(last_accessed)
    DOVREL_READ(deleted_at)
    DOVREL_READ(created_at)
    DOVREL_READ(updated_at)
    DOVREL_READ(workspace_id)
#undef DOVREL_READ
    return row;
}

DbResult<std::vector<InterruptedTaskRow>> load_interrupted_task_rows(sqlite::Statement& statement) {
    std::vector<InterruptedTaskRow> rows;
    while (true) {
        auto stepped = statement.step();
        if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
        if (!*stepped) break;
        rows.push_back(DOVREL_TRY(read_interrupted_task_row(statement)));
    }
    return rows;
}

void write_interrupted_tasks(std::string& out, const std::vector<InterruptedTaskRow>& rows) {
    out.push_back('[');
    bool first_row = true;
    for (const InterruptedTaskRow& r : rows) {
        if (!first_row) out.push_back(',');
        first_row = false;
        std::optional<bool> retryable;
        if (r.agent_last_error_retryable) retryable = *r.agent_last_error_retryable != 0;
        bool first = true;
        auto key = [&](std::string_view k) {
            out.append(first ? "{\"" : ",\"");
            first = false;
            out.append(k);
            out.append("\":");
        };
        key("id"); put(out, r.id);
        key("groupId"); put(out, r.group_id);
        key("title"); put(out, r.title);
        key("description"); put(out, r.description);
        key("position"); put_int(out, r.position);
        key("agentId"); put(out, r.agent_id);
        key("agentModel"); put(out, r.agent_model);
        key("conversationId"); put(out, r.conversation_id);
        key("agentStatus"); put_word(out, shared::task_status::parse_agent_status(r.agent_status));
        key("agentStatusUpdatedAt"); put(out, iso(r.agent_status_updated_at));
        key("agentLastError"); put(out, r.agent_last_error);
        key("agentLastErrorKind"); put(out, r.agent_last_error_kind);
        key("agentLastErrorRetryable"); put(out, retryable);
        key("agentLastErrorContextJson"); put(out, r.agent_last_error_context_json);
        key("worktreeBranch"); put(out, r.worktree_branch);
        key("worktreeState"); put_word(out, shared::task_lifecycle_state::parse_worktree_state(r.worktree_state));
        key("worktreeStateUpdatedAt"); put(out, iso(r.worktree_state_updated_at));
        key("worktreePath"); put_bytes(out, r.worktree_path);
        key("worktreeLastVerifiedAt"); put(out, iso(r.worktree_last_verified_at));
        key("worktreeLastError"); put(out, r.worktree_last_error);
        key("worktreeLastErrorCode"); put(out, r.worktree_last_error_code);
        key("integrationState"); put_word(out, shared::task_lifecycle_state::parse_integration_state(r.integration_state));
        key("integrationStateUpdatedAt"); put(out, iso(r.integration_state_updated_at));
        key("integrationLastError"); put(out, r.integration_last_error);
        key("integrationLastErrorCode"); put(out, r.integration_last_error_code);
        key("checkpointCommit"); put(out, r.checkpoint_commit);
        key("pipelineDecisions"); put(out, r.pipeline_decisions);
        key("lastAccessed"); put(out, iso(r.last_accessed));
        key("deletedAt"); put(out, iso(r.deleted_at));
        key("createdAt"); put(out, iso(r.created_at));
        key("updatedAt"); put(out, iso(r.updated_at));
        key("workspaceId"); put(out, r.workspace_id);
        out.push_back('}');
    }
    out.push_back(']');
}

}  // namespace dovrel::services::tasks
