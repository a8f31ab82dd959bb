#pragma once
// Agent runs of a task and the one road by which an agent status is
// written. Each run is a `TaskAgentSession` row; the Task row points at its
// active run (`active_agent_session_id`) and mirrors that run's status.
//
// A status goes into the session row first and then, only while that
// session is still the task's active one, into the Task row, where it also
// clears the task's inbox notifications and raises a "needsInput" one when
// the agent waits for a user who is not looking at the task. Status times
// are RFC 3339 UTC with nine fraction digits and never move backwards: a
// time that is not later than the stored one becomes the stored one plus
// one nanosecond.
//
// All operations run on the connection they are given and open no
// transaction, except `record_agent_session_state`, which is one
// BEGIN IMMEDIATE transaction.

#include "core/services/task_record.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::sqlite {
class Connection;
class Statement;
}  // namespace dovrel::sqlite

namespace dovrel::services::task_agent_sessions {

using tasks::DbError;
using tasks::DbResult;

struct TaskAgentSession {
    std::string id;
    std::string task_id;
    std::string phase;
    std::string agent_id;
    std::string agent_model;
    std::optional<std::string> agent_reasoning_level;
    std::string agent_settings_json;
    std::optional<std::string> task_spec_json;
    std::optional<std::string> conversation_id;
    std::string agent_status;
    std::optional<std::string> agent_status_updated_at;
    std::optional<std::string> agent_last_error;
    std::optional<std::string> agent_last_error_kind;
    std::optional<std::int32_t> agent_last_error_retryable;
    std::optional<std::string> agent_last_error_context_json;
    std::int32_t queue_auto_send_enabled = 0;
    std::optional<std::string> handoff_id;
    std::optional<std::string> launch_accepted_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> ended_at;
    friend bool operator==(const TaskAgentSession&, const TaskAgentSession&) = default;
};

// "id, task_id, phase, ..." in the record's order.
const std::string& session_columns_sql();

// The current row of a statement over `session_columns_sql`.
DbResult<TaskAgentSession> read_task_agent_session_row(const sqlite::Statement& statement);
// The first session of a statement over the columns; not-found when none.
DbResult<TaskAgentSession> first_task_agent_session(sqlite::Statement& statement);
DbResult<TaskAgentSession> get_task_agent_session(sqlite::Connection& connection, std::string_view session_id);
DbResult<std::optional<TaskAgentSession>> find_task_agent_session(sqlite::Connection& connection,
                                                                  std::string_view session_id);
// The session the Task points at; none when the task or the pointer is missing.
DbResult<std::optional<TaskAgentSession>> find_active_session_for_task(sqlite::Connection& connection,
                                                                       std::string_view task_id);
// Inserts the session; absent optional fields take the table's defaults.
DbResult<void> insert_task_agent_session(sqlite::Connection& connection, const TaskAgentSession& session);

// The session's JSON form (camelCase keys in column order).
json::object session_to_json_value(const TaskAgentSession& session);

// ------------------------------------------------------------ status times

// `candidate` (RFC 3339, or "%Y-%m-%d %H:%M:%S[.f]" as UTC; none or
// unreadable: now) kept after `previous`; previous + 1 ns when it is not
// earlier than the candidate. Nine fraction digits and "Z".
std::string monotonic_status_time(const std::optional<std::string>& candidate,
                                  const std::optional<std::string>& previous);

// ----------------------------------------------------------- status writes

struct StatusWrite {
    std::string_view status{};  // any word; parsed to its canonical word
    std::optional<std::string> status_updated_at{};
    std::optional<std::string> error{};
    std::optional<std::string> error_kind{};
    std::optional<std::string> error_context_json{};
    std::optional<bool> error_retryable{};
};

// Writes the status to the session and, while it is the task's active
// session, to the task. True when the Task row took it. A missing session
// is not-found.
DbResult<bool> update_agent_status(sqlite::Connection& connection, std::string_view session_id,
                                   const StatusWrite& write);

// Creates the task's session when it has none (from the Task's columns) and
// points the Task at it; otherwise answers the active one. A Task whose
// conversation id the classifier refuses gets none.
DbResult<TaskAgentSession> start_agent_session(sqlite::Connection& connection, std::string_view task_id);

// BEGIN IMMEDIATE; no unsettled agent switch; start_agent_session;
// update_agent_status (no error context); COMMIT.
DbResult<void> record_agent_session_state(sqlite::Connection& connection, std::string_view task_id,
                                          const StatusWrite& write);

// The road of a confirmed interrupt of the agent in the task terminal, in one
// BEGIN IMMEDIATE transaction: when the task's active session is
// `session_id`, its status time equals `expected_status_time` (both absent
// counts as equal) and it is running or starting, the session (and with it
// the task) moves to needs_input. False when nothing applied.
DbResult<bool> apply_terminal_interrupt(sqlite::Connection& connection, std::string_view task_id,
                                        std::string_view session_id,
                                        const std::optional<std::string>& expected_status_time);

}  // namespace dovrel::services::task_agent_sessions

namespace dovrel::services::tasks {

// The status of the task whose active session is `session_id`; none when the
// task is missing or another session is active.
DbResult<std::optional<std::pair<std::string, std::optional<std::string>>>> read_agent_status_for_session(
    sqlite::Connection& connection, std::string_view task_id, std::string_view session_id);

// Writes the status (time as given) to the Task row — only while
// `expected_session_id`, when given, is its active session. When the row
// changed: the task's inbox notifications are removed, and for needs_input
// the task is marked accessed when the user is looking at it, else one
// "needsInput" notification is raised unless the user saw it since.
DbResult<bool> apply_agent_status_to_task(sqlite::Connection& connection, std::string_view task_id,
                                          const std::optional<std::string>& expected_session_id,
                                          const task_agent_sessions::StatusWrite& write,
                                          const std::string& status_time);

// "invalid task phase: <word>" for anything but the three words.
Result<shared::task_status::TaskPhase, std::string> parse_task_phase(std::string_view word);

}  // namespace dovrel::services::tasks

namespace dovrel::runtime {
struct DomainEvent;
}  // namespace dovrel::runtime

namespace dovrel::services::task_agent_sessions {

// ------------------------------------------------------------ runtime activity

// What the runtime lifecycle manager is told of an agent, to tell busy
// agents from idle ones (the numbers are the manager's).
enum class AgentActivity : std::uint8_t { waiting_for_input = 0, active = 1, finished = 5 };

// starting and running: active; needs_input: waiting; completed, error and
// terminated: finished; idle and draft: nothing to report.
std::optional<AgentActivity> activity_for_status(shared::task_status::AgentStatus status);

// Milliseconds since the epoch of a status time in RFC 3339 or the database
// forms "YYYY-MM-DD HH:MM:SS[.fff]" (UTC); absent or unreadable: now.
std::uint64_t status_time_ms(const std::optional<std::string>& text);

using ActivityReporter = std::function<void(std::string_view task_id, std::uint64_t at_ms, AgentActivity activity)>;
// Installed by the runtime lifecycle manager; none: activity is not reported.
void set_activity_reporter(ActivityReporter reporter);

inline constexpr std::string_view activity_subscriber_name = "runtime_lifecycle_task_status";

// The subscriber body: for a task terminal input state change of a task
// (id not blank), reads the task's committed agent status and status time
// and reports the activity. Other events pass.
std::expected<void, std::string> report_agent_activity(const runtime::DomainEvent& event);
void register_activity_subscriber();

}  // namespace dovrel::services::task_agent_sessions
