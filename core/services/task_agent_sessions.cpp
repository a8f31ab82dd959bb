#include "core/services/task_agent_sessions.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "core/runtime/domain_events.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/task_agent_switch_jobs.hpp"
#include "core/services/utility_transcript_classifier.hpp"
#include "core/services/task_inbox_rows.hpp"
#include "core/services/task_view.hpp"
#include "core/services/tasks.hpp"
#include "core/shared/db_time.hpp"
#include "core/sqlite/connection.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

namespace dovrel::services::task_agent_sessions {
namespace {

using shared::task_status::AgentStatus;

constexpr std::string_view needs_input_kind = "needsInput";

DbError statement_error(const sqlite::Error& error) { return DbError::from_statement(error); }

template <class T>
DbResult<T> checked(sqlite::Result<T> result) {
    if (!result) return std::unexpected(statement_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

DbError serialization_error(std::string message) {
    return DbError{.kind = db_lifecycle::DbErrorKind::serialization, .message = std::move(message)};
}

std::optional<time::SystemTime> parse_status_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (auto t = time::parse_rfc3339(*text)) return t;
    // "%Y-%m-%d %H:%M:%S%.f" read as UTC.
    std::string rewritten = *text;
    if (rewritten.size() < 19 || rewritten[10] != ' ') return std::nullopt;
    rewritten[10] = 'T';
    rewritten.push_back('Z');
    return time::parse_rfc3339(rewritten);
}

// Session columns by kind.
bool read_text(const sqlite::Statement& s, int i, std::string& out, DbError& error) {
    if (s.column_type(i) != sqlite::ColumnType::text) {
        error = serialization_error(fmt::format("Invalid column type at index: {}, name: {}", i, s.column_name(i)));
        return false;
    }
    out = s.column_text(i);
    return true;
}

}  // namespace

const std::string& session_columns_sql() {
    static const std::string sql =
        "id, task_id, phase, agent_id, agent_model, agent_reasoning_level, agent_settings_json, task_spec_json, "
        "conversation_id, agent_status, agent_status_updated_at, agent_last_error, agent_last_error_kind, "
        "agent_last_error_retryable, agent_last_error_context_json, queue_auto_send_enabled, handoff_id, "
        "launch_accepted_at, created_at, updated_at, ended_at";
    return sql;
}

DbResult<TaskAgentSession> read_task_agent_session_row(const sqlite::Statement& s) {
    TaskAgentSession session;
    DbError error;
    if (!read_text(s, 0, session.id, error) || !read_text(s, 1, session.task_id, error) ||
        !read_text(s, 2, session.phase, error) || !read_text(s, 3, session.agent_id, error) ||
        !read_text(s, 4, session.agent_model, error) || !read_text(s, 6, session.agent_settings_json, error) ||
        !read_text(s, 9, session.agent_status, error) || !read_text(s, 18, session.created_at, error) ||
        !read_text(s, 19, session.updated_at, error)) {
        return std::unexpected(std::move(error));
    }
    session.agent_reasoning_level = s.column_optional_text(5);
    session.task_spec_json = s.column_optional_text(7);
    session.conversation_id = s.column_optional_text(8);
    session.agent_status_updated_at = s.column_optional_text(10);
    session.agent_last_error = s.column_optional_text(11);
    session.agent_last_error_kind = s.column_optional_text(12);
    if (auto v = s.column_optional_int(13)) session.agent_last_error_retryable = static_cast<std::int32_t>(*v);
    session.agent_last_error_context_json = s.column_optional_text(14);
    session.queue_auto_send_enabled = static_cast<std::int32_t>(s.column_int(15));
    session.handoff_id = s.column_optional_text(16);
    session.launch_accepted_at = s.column_optional_text(17);
    session.ended_at = s.column_optional_text(20);
    return session;
}

DbResult<TaskAgentSession> first_task_agent_session(sqlite::Statement& statement) {
    const bool row = DOVREL_TRY(checked(statement.step()));
    if (!row) {
        return std::unexpected(
            DbError{.kind = db_lifecycle::DbErrorKind::not_found, .message = std::string(db_lifecycle::not_found_message)});
    }
    return read_task_agent_session_row(statement);
}

DbResult<TaskAgentSession> get_task_agent_session(sqlite::Connection& connection, std::string_view session_id) {
    auto statement = DOVREL_TRY(
        checked(connection.prepare("SELECT " + session_columns_sql() + " FROM TaskAgentSession WHERE id = ?1 LIMIT 1")));
    DOVREL_TRY(checked(statement.bind_text(1, session_id)));
    return first_task_agent_session(statement);
}

DbResult<std::optional<TaskAgentSession>> find_task_agent_session(sqlite::Connection& connection,
                                                                  std::string_view session_id) {
    auto session = get_task_agent_session(connection, session_id);
    if (!session) {
        if (session.error().kind == db_lifecycle::DbErrorKind::not_found) return std::optional<TaskAgentSession>();
        return std::unexpected(session.error());
    }
    return std::optional<TaskAgentSession>(std::move(*session));
}

DbResult<std::optional<TaskAgentSession>> find_active_session_for_task(sqlite::Connection& connection,
                                                                       std::string_view task_id) {
    auto statement =
        DOVREL_TRY(checked(connection.prepare("SELECT active_agent_session_id FROM Task WHERE Task.id = ?1 LIMIT 1")));
    DOVREL_TRY(checked(statement.bind_text(1, task_id)));
    if (!DOVREL_TRY(checked(statement.step()))) return std::optional<TaskAgentSession>();
    const auto active = statement.column_optional_text(0);
    if (!active) return std::optional<TaskAgentSession>();
    return find_task_agent_session(connection, *active);
}

DbResult<void> insert_task_agent_session(sqlite::Connection& connection, const TaskAgentSession& s) {
    // Absent optional values are left out so that the table's defaults apply.
    struct Value {
        std::string_view column;
        std::optional<std::string> text;
        std::optional<std::int64_t> integer;
    };
    std::vector<Value> values = {
        {"id", s.id, {}},
        {"task_id", s.task_id, {}},
        {"phase", s.phase, {}},
        {"agent_id", s.agent_id, {}},
        {"agent_model", s.agent_model, {}},
        {"agent_reasoning_level", s.agent_reasoning_level, {}},
        {"agent_settings_json", s.agent_settings_json, {}},
        {"task_spec_json", s.task_spec_json, {}},
        {"conversation_id", s.conversation_id, {}},
        {"agent_status", s.agent_status, {}},
        {"agent_status_updated_at", s.agent_status_updated_at, {}},
        {"agent_last_error", s.agent_last_error, {}},
        {"agent_last_error_kind", s.agent_last_error_kind, {}},
        {"agent_last_error_retryable", {}, s.agent_last_error_retryable},
        {"agent_last_error_context_json", s.agent_last_error_context_json, {}},
        {"queue_auto_send_enabled", {}, s.queue_auto_send_enabled},
        {"handoff_id", s.handoff_id, {}},
        {"launch_accepted_at", s.launch_accepted_at, {}},
        {"created_at", s.created_at.empty() ? std::nullopt : std::optional<std::string>(s.created_at), {}},
        {"updated_at", s.updated_at.empty() ? std::nullopt : std::optional<std::string>(s.updated_at), {}},
        {"ended_at", s.ended_at, {}},
    };
    std::string columns, params;
    int index = 0;
    for (const auto& v : values) {
        if (!v.text && !v.integer) continue;
        if (index > 0) {
            columns.append(", ");
            params.append(", ");
        }
        columns.append(v.column);
        params.append(fmt::format("?{}", ++index));
    }
    auto statement = DOVREL_TRY(
        checked(connection.prepare(fmt::format("INSERT INTO TaskAgentSession ({}) VALUES ({})", columns, params))));
    index = 0;
    for (const auto& v : values) {
        if (v.text) {
            DOVREL_TRY(checked(statement.bind_text(++index, *v.text)));
        } else if (v.integer) {
            DOVREL_TRY(checked(statement.bind_int(++index, *v.integer)));
        }
    }
    return checked(statement.run());
}

json::object session_to_json_value(const TaskAgentSession& s) {
    auto opt = [](const std::optional<std::string>& v) { return v ? json::text_value(*v) : json::value(nullptr); };
    json::object o;
    o["id"] = json::text_value(s.id);
    o["taskId"] = json::text_value(s.task_id);
    o["phase"] = json::text_value(s.phase);
    o["agentId"] = json::text_value(s.agent_id);
    o["agentModel"] = json::text_value(s.agent_model);
    o["agentReasoningLevel"] = opt(s.agent_reasoning_level);
    o["agentSettingsJson"] = json::text_value(s.agent_settings_json);
    o["taskSpecJson"] = opt(s.task_spec_json);
    o["conversationId"] = opt(s.conversation_id);
    o["agentStatus"] = json::text_value(s.agent_status);
    o["agentStatusUpdatedAt"] = opt(s.agent_status_updated_at);
    o["agentLastError"] = opt(s.agent_last_error);
    o["agentLastErrorKind"] = opt(s.agent_last_error_kind);
    o["agentLastErrorRetryable"] =
        s.agent_last_error_retryable ? json::value(*s.agent_last_error_retryable) : json::value(nullptr);
    o["agentLastErrorContextJson"] = opt(s.agent_last_error_context_json);
    o["queueAutoSendEnabled"] = s.queue_auto_send_enabled;
    o["handoffId"] = opt(s.handoff_id);
    o["launchAcceptedAt"] = opt(s.launch_accepted_at);
    o["createdAt"] = json::text_value(s.created_at);
    o["updatedAt"] = json::text_value(s.updated_at);
    o["endedAt"] = opt(s.ended_at);
    return o;
}

std::string monotonic_status_time(const std::optional<std::string>& candidate,
                                  const std::optional<std::string>& previous) {
    time::SystemTime result = parse_status_time(candidate).value_or(std::chrono::system_clock::now());
    if (const auto before = parse_status_time(previous); before && *before >= result) {
        result = *before + std::chrono::nanoseconds(1);
    }
    return time::rfc3339_utc(result, time::Precision::nanos);
}

DbResult<bool> update_agent_status(sqlite::Connection& connection, std::string_view session_id,
                                   const StatusWrite& write) {
    // 1. The session.
    const TaskAgentSession session = DOVREL_TRY(get_task_agent_session(connection, session_id));

    // 2. The task's time, while this session is its active one.
    std::optional<std::string> task_time;
    {
        auto statement = DOVREL_TRY(checked(connection.prepare(
            "SELECT Task.agent_status_updated_at FROM Task WHERE (Task.id = ?1) AND "
            "(Task.active_agent_session_id = ?2) LIMIT 1")));
        DOVREL_TRY(checked(statement.bind_text(1, session.task_id)));
        DOVREL_TRY(checked(statement.bind_text(2, session_id)));
        if (DOVREL_TRY(checked(statement.step()))) task_time = statement.column_optional_text(0);
    }

    // 3-4. The canonical word and a time later than both.
    const std::string word(shared::task_status::agent_status_word(shared::task_status::parse_agent_status(write.status)));
    std::string status_time = monotonic_status_time(write.status_updated_at, session.agent_status_updated_at);
    status_time = monotonic_status_time(status_time, task_time);

    // 5. The session row; absent error fields clear the stored ones.
    {
        auto statement = DOVREL_TRY(checked(connection.prepare(
            "UPDATE TaskAgentSession SET agent_status = ?1, agent_status_updated_at = ?2, agent_last_error = ?3, "
            "agent_last_error_kind = ?4, agent_last_error_retryable = ?5, agent_last_error_context_json = ?6, "
            "updated_at = ?7 WHERE id = ?8")));
        DOVREL_TRY(checked(statement.bind_text(1, word)));
        DOVREL_TRY(checked(statement.bind_text(2, status_time)));
        DOVREL_TRY(checked(statement.bind_optional_text(3, write.error)));
        DOVREL_TRY(checked(statement.bind_optional_text(4, write.error_kind)));
        DOVREL_TRY(checked(statement.bind_optional_int(
            5, write.error_retryable ? std::optional<std::int64_t>(*write.error_retryable ? 1 : 0) : std::nullopt)));
        DOVREL_TRY(checked(statement.bind_optional_text(6, write.error_context_json)));
        DOVREL_TRY(checked(statement.bind_text(7, shared::db_time::now_sql_datetime())));
        DOVREL_TRY(checked(statement.bind_text(8, session_id)));
        DOVREL_TRY(checked(statement.run()));
    }

    // 6. The task, while the session is its active one.
    StatusWrite canonical = write;
    canonical.status = word;
    const bool changed = DOVREL_TRY(
        tasks::apply_agent_status_to_task(connection, session.task_id, std::string(session_id), canonical, status_time));

    // 7. A terminated child drops its pending turn captures.
    if (changed && word == shared::task_status::agent_status_word(AgentStatus::terminated)) {
        auto statement = DOVREL_TRY(checked(connection.prepare(
            "UPDATE TaskDelegationTurnCapture SET state = 'discarded' WHERE task_delegation_id IN (SELECT id FROM "
            "TaskDelegation WHERE child_task_id = ?1) AND state = 'pending'")));
        DOVREL_TRY(checked(statement.bind_text(1, session.task_id)));
        DOVREL_TRY(checked(statement.run()));
    }
    return changed;
}

DbResult<TaskAgentSession> start_agent_session(sqlite::Connection& connection, std::string_view task_id) {
    const tasks::TaskRow task = DOVREL_TRY(tasks::find_task_row_by_id(connection, task_id));
    if (task.active_agent_session_id) return get_task_agent_session(connection, *task.active_agent_session_id);
    if (task.conversation_id) {
        if (auto refused = utility_transcript_classifier::classify_session_for_task(connection, task.agent_id, *task.conversation_id);
            !refused) {
            return std::unexpected(refused.error());
        }
    }
    TaskAgentSession session;
    session.id = uuid::v4();
    session.task_id = task.id;
    session.phase = task.task_phase;
    session.agent_id = task.agent_id;
    session.agent_model = task.agent_model;
    session.agent_reasoning_level = task.agent_reasoning_level;
    session.agent_settings_json = task.agent_settings_json;
    session.task_spec_json = task.core_task_spec_json;
    session.conversation_id = task.conversation_id;
    session.agent_status = task.agent_status;
    session.agent_status_updated_at = task.agent_status_updated_at;
    session.agent_last_error = task.agent_last_error;
    session.agent_last_error_kind = task.agent_last_error_kind;
    session.agent_last_error_retryable = task.agent_last_error_retryable;
    session.agent_last_error_context_json = task.agent_last_error_context_json;
    session.queue_auto_send_enabled = task.queue_auto_send_enabled;
    session.created_at = task.created_at;
    session.updated_at = task.updated_at;
    DOVREL_TRY(insert_task_agent_session(connection, session));
    auto statement =
        DOVREL_TRY(checked(connection.prepare("UPDATE Task SET active_agent_session_id = ?1 WHERE id = ?2")));
    DOVREL_TRY(checked(statement.bind_text(1, session.id)));
    DOVREL_TRY(checked(statement.bind_text(2, task_id)));
    DOVREL_TRY(checked(statement.run()));
    return get_task_agent_session(connection, session.id);
}

DbResult<void> record_agent_session_state(sqlite::Connection& connection, std::string_view task_id,
                                          const StatusWrite& write) {
    return db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> DbResult<void> {
        DOVREL_TRY(task_agent_switch_jobs::ensure_no_switch_in_progress(c, task_id));
        const TaskAgentSession session = DOVREL_TRY(start_agent_session(c, task_id));
        StatusWrite without_context = write;
        without_context.error_context_json.reset();
        DOVREL_TRY(update_agent_status(c, session.id, without_context));
        return {};
    });
}

DbResult<bool> apply_terminal_interrupt(sqlite::Connection& connection, std::string_view task_id,
                                        std::string_view session_id,
                                        const std::optional<std::string>& expected_status_time) {
    return db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> DbResult<bool> {
        const auto active = DOVREL_TRY(find_active_session_for_task(c, task_id));
        if (!active || active->id != session_id || active->task_id != task_id ||
            active->agent_status_updated_at != expected_status_time ||
            (active->agent_status != "running" && active->agent_status != "starting")) {
            return false;
        }
        DOVREL_TRY(task_agent_switch_jobs::ensure_no_switch_in_progress(c, task_id));
        DOVREL_TRY(update_agent_status(c, session_id, StatusWrite{.status = "needs_input"}));
        return true;
    });
}

}  // namespace dovrel::services::task_agent_sessions

namespace dovrel::services::tasks {

using task_agent_sessions::checked;

DbResult<std::optional<std::pair<std::string, std::optional<std::string>>>> read_agent_status_for_session(
    sqlite::Connection& connection, std::string_view task_id, std::string_view session_id) {
    using Out = std::optional<std::pair<std::string, std::optional<std::string>>>;
    auto statement = DOVREL_TRY(checked(connection.prepare(
        "SELECT agent_status, agent_status_updated_at FROM Task WHERE id = ?1 AND active_agent_session_id = ?2 LIMIT 1")));
    DOVREL_TRY(checked(statement.bind_text(1, task_id)));
    DOVREL_TRY(checked(statement.bind_text(2, session_id)));
    if (!DOVREL_TRY(checked(statement.step()))) return Out();
    return Out(std::pair(statement.column_text(0), statement.column_optional_text(1)));
}

DbResult<bool> apply_agent_status_to_task(sqlite::Connection& connection, std::string_view task_id,
                                          const std::optional<std::string>& expected_session_id,
                                          const task_agent_sessions::StatusWrite& write,
                                          const std::string& status_time) {
    using shared::task_status::AgentStatus;
    const AgentStatus status = shared::task_status::parse_agent_status(write.status);
    {
        auto statement = DOVREL_TRY(checked(connection.prepare(
            std::string("UPDATE Task SET agent_status = ?1, agent_status_updated_at = ?2, agent_last_error = ?3, "
                        "agent_last_error_kind = ?4, agent_last_error_retryable = ?5, "
                        "agent_last_error_context_json = ?6, updated_at = ?7 WHERE Task.id = ?8") +
            (expected_session_id ? " AND Task.active_agent_session_id = ?9" : ""))));
        DOVREL_TRY(checked(statement.bind_text(1, shared::task_status::agent_status_word(status))));
        DOVREL_TRY(checked(statement.bind_text(2, status_time)));
        DOVREL_TRY(checked(statement.bind_optional_text(3, write.error)));
        DOVREL_TRY(checked(statement.bind_optional_text(4, write.error_kind)));
        DOVREL_TRY(checked(statement.bind_optional_int(
            5, write.error_retryable ? std::optional<std::int64_t>(*write.error_retryable ? 1 : 0) : std::nullopt)));
        DOVREL_TRY(checked(statement.bind_optional_text(6, write.error_context_json)));
        DOVREL_TRY(checked(statement.bind_text(7, shared::db_time::now_sql_datetime())));
        DOVREL_TRY(checked(statement.bind_text(8, task_id)));
        if (expected_session_id) DOVREL_TRY(checked(statement.bind_text(9, *expected_session_id)));
        DOVREL_TRY(checked(statement.run()));
    }
    if (connection.changes() == 0) return false;

    DOVREL_TRY(task_inbox::clear_task_inbox_notifications(connection, task_id));
    if (status != AgentStatus::needs_input) return true;

    const std::string notification_time =
        text::is_blank(status_time) ? time::rfc3339_utc(std::chrono::system_clock::now(), time::Precision::millis)
                                    : status_time;
    // The task's live place and the open-task lists of its workspace and board.
    auto location = DOVREL_TRY(checked(connection.prepare(
        "SELECT w.project_id, w.id, w.open_task_ids, b.open_task_ids FROM Task t JOIN TaskGroup tg ON tg.id = "
        "t.group_id JOIN Board b ON b.id = tg.board_id JOIN Workspace w ON w.id = b.workspace_id WHERE t.id = ?1 "
        "AND t.deleted_at IS NULL AND t.deletion_state IS NULL AND tg.deleted_at IS NULL AND tg.deletion_state IS "
        "NULL AND b.deleted_at IS NULL AND w.deleted_at IS NULL AND w.deletion_state IS NULL LIMIT 1")));
    DOVREL_TRY(checked(location.bind_text(1, task_id)));
    bool viewed = false;
    if (DOVREL_TRY(checked(location.step()))) {
        const auto workspace_ids = location.column_optional_text(2);
        const auto board_ids = location.column_optional_text(3);
        viewed = is_task_already_viewed(task_id, location.column_text(1), location.column_text(0),
                                        workspace_ids ? std::optional<std::string_view>(*workspace_ids) : std::nullopt,
                                        board_ids ? std::optional<std::string_view>(*board_ids) : std::nullopt);
    }
    if (viewed) {
        DOVREL_TRY(task_inbox::mark_task_accessed(connection, task_id, notification_time));
        return true;
    }
    auto seen = DOVREL_TRY(checked(connection.prepare(
        "SELECT CASE WHEN last_accessed IS NOT NULL AND datetime(last_accessed) >= datetime(?2) THEN 1 ELSE 0 END "
        "FROM Task WHERE id = ?1 AND deleted_at IS NULL AND deletion_state IS NULL")));
    DOVREL_TRY(checked(seen.bind_text(1, task_id)));
    DOVREL_TRY(checked(seen.bind_text(2, notification_time)));
    const bool already_viewed = DOVREL_TRY(checked(seen.step())) && seen.column_int(0) == 1;
    if (!already_viewed) {
        DOVREL_TRY(task_inbox::insert_inbox_notification(connection, task_id, task_agent_sessions::needs_input_kind,
                                                              notification_time));
    }
    return true;
}

Result<shared::task_status::TaskPhase, std::string> parse_task_phase(std::string_view word) {
    if (auto phase = shared::task_status::task_phase_from_word(word)) return *phase;
    return std::unexpected(fmt::format("invalid task phase: {}", word));
}

}  // namespace dovrel::services::tasks

namespace dovrel::services::task_agent_sessions {
namespace {

struct ReporterSlot {
    std::mutex mutex;
    std::shared_ptr<const ActivityReporter> reporter;
};

ReporterSlot& reporter_slot() {
    static ReporterSlot slot;
    return slot;
}

}  // namespace

std::optional<AgentActivity> activity_for_status(shared::task_status::AgentStatus status) {
    using S = shared::task_status::AgentStatus;
    switch (status) {
        case S::starting:
        case S::running: return AgentActivity::active;
        case S::needs_input: return AgentActivity::waiting_for_input;
        case S::completed:
        case S::error:
        case S::terminated: return AgentActivity::finished;
        case S::idle:
        case S::draft: return std::nullopt;
    }
    return std::nullopt;
}

std::uint64_t status_time_ms(const std::optional<std::string>& text) {
    if (text) {
        if (auto parsed = time::parse_rfc3339(*text)) return time::unix_ms(*parsed);
        // The database forms: a blank for the "T" and no zone (UTC).
        std::string iso = *text;
        if (iso.size() >= 19 && iso[10] == ' ' && iso.find_first_of("Zz+", 19) == std::string::npos) {
            iso[10] = 'T';
            iso += 'Z';
            if (auto parsed = time::parse_rfc3339(iso)) return time::unix_ms(*parsed);
        }
    }
    return time::unix_ms(std::chrono::system_clock::now());
}

void set_activity_reporter(ActivityReporter reporter) {
    auto& slot = reporter_slot();
    std::lock_guard lock(slot.mutex);
    slot.reporter = reporter ? std::make_shared<const ActivityReporter>(std::move(reporter)) : nullptr;
}

std::expected<void, std::string> report_agent_activity(const runtime::DomainEvent& event) {
    const auto* changed = std::get_if<runtime::TaskTerminalInputStateChanged>(&event.payload.value);
    if (!changed) return {};
    const std::string_view task_id = text::trim(changed->task_id);
    if (task_id.empty()) return {};
    std::shared_ptr<const ActivityReporter> reporter;
    {
        auto& slot = reporter_slot();
        std::lock_guard lock(slot.mutex);
        reporter = slot.reporter;
    }
    if (!reporter) return {};
    // The event names the task; its status and time are the committed ones.
    auto pool = db_lifecycle::current_database();
    if (!pool) return std::unexpected(std::string(db_lifecycle::not_initialized_message));
    auto connection = pool->get();
    if (!connection) return std::unexpected(connection.error().message);
    auto statement = (*connection)->prepare("SELECT agent_status, agent_status_updated_at FROM Task WHERE id = ?1");
    if (!statement) return std::unexpected(statement.error().message);
    if (auto bound = statement->bind_text(1, task_id); !bound) return std::unexpected(bound.error().message);
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error().message);
    if (!*stepped) return {};
    const auto activity = activity_for_status(shared::task_status::parse_agent_status(statement->column_text(0)));
    if (!activity) return {};
    (*reporter)(task_id, status_time_ms(statement->column_optional_text(1)), *activity);
    return {};
}

void register_activity_subscriber() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime::DomainEventHub::global().subscribe(std::string(activity_subscriber_name),
                                                    runtime::DomainEventKind::task_terminal_input_state_changed,
                                                    &report_agent_activity);
    });
}

}  // namespace dovrel::services::task_agent_sessions
