#include "core/services/task_writes.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/runtime/domain_events.hpp"
#include "core/services/task_agent_sessions.hpp"
#include "core/services/task_agent_switch_jobs.hpp"
#include "core/services/task_external_source.hpp"
#include "core/services/task_lifecycle.hpp"
#include "core/services/task_title_enrichment.hpp"
#include "core/services/tasks.hpp"
#include "core/services/utility_transcript_classifier.hpp"
#include "core/shared/db_time.hpp"
#include "core/sqlite/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace dovrel::services::tasks {
namespace {

using shared::task_status::AgentStatus;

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

// A bound value: NULL, an integer or a text.
using Bind = std::variant<std::monostate, std::int64_t, std::string>;

DbResult<void> bind_all(sqlite::Statement& statement, const std::vector<Bind>& binds) {
    int index = 0;
    for (const Bind& b : binds) {
        ++index;
        if (std::holds_alternative<std::monostate>(b)) {
            DOVREL_TRY(checked(statement.bind_null(index)));
        } else if (const auto* i = std::get_if<std::int64_t>(&b)) {
            DOVREL_TRY(checked(statement.bind_int(index, *i)));
        } else {
            DOVREL_TRY(checked(statement.bind_text(index, std::get<std::string>(b))));
        }
    }
    return {};
}

DbResult<void> run_sql(sqlite::Connection& connection, std::string_view sql, const std::vector<Bind>& binds) {
    auto statement = DOVREL_TRY(checked(connection.prepare(sql)));
    DOVREL_TRY(bind_all(statement, binds));
    return checked(statement.run());
}

Bind to_bind(const std::string& v) { return v; }
Bind to_bind(std::int32_t v) { return std::int64_t{v}; }
Bind to_bind(bool v) { return std::int64_t{v ? 1 : 0}; }
template <class T>
Bind to_bind(const std::optional<T>& v) {
    if (!v) return std::monostate{};
    return to_bind(*v);
}

template <class T>
bool present(const std::optional<T>& v) {
    return v.has_value();
}

// Agent id: "claude" and "codex" as given; otherwise the registry's default
// agent, else "claude".
std::string resolve_agent_id(sqlite::Connection& connection, const std::optional<std::string>& requested) {
    if (requested && (*requested == "claude" || *requested == "codex")) return *requested;
    auto statement = connection.prepare(
        "SELECT a.provider_key FROM Agent a JOIN AgentRegistry r ON r.id = a.registry_id "
        "WHERE r.environment_id = 'local-native' AND a.is_active ORDER BY a.id LIMIT 1");
    if (statement) {
        auto stepped = statement->step();
        if (stepped && *stepped) {
            std::string id = statement->column_text(0);
            if (!id.empty()) return id;
        }
    }
    return "claude";
}

AgentStatus initial_status(const std::optional<std::string>& intent) {
    if (!intent) return AgentStatus::idle;
    const std::string_view word = text::trim(*intent);
    if (word == "send" || word == "plan") return AgentStatus::starting;
    if (word == "draft") return AgentStatus::draft;
    return AgentStatus::idle;
}

DbResult<Task> insert_in_transaction(sqlite::Connection& c, const NewTaskInput& input) {
    // 2. Live group.
    DOVREL_TRY(require_live_task_group(c, input.group_id));
    // 3-5. Agent, model, initial status.
    const std::string agent_id = resolve_agent_id(c, input.agent_id);
    const std::string agent_model = input.agent_model.value_or("");
    const std::string status = agent_status_name(initial_status(input.creation_intent));
    // 6. Source task.
    if (input.source_task_id && !DOVREL_TRY(find_task_by_id(c, *input.source_task_id))) {
        return std::unexpected(
            DbError{.kind = db_lifecycle::DbErrorKind::not_found, .message = std::string(db_lifecycle::not_found_message)});
    }
    // 7. Source checkpoint.
    std::optional<std::string> source_task_id = input.source_task_id;
    std::optional<std::string> source_checkpoint_id;
    if (input.source_checkpoint_id) {
        auto statement =
            DOVREL_TRY(checked(c.prepare("SELECT TaskCheckpoint.task_id FROM TaskCheckpoint WHERE TaskCheckpoint.id = ?1")));
        DOVREL_TRY(checked(statement.bind_text(1, *input.source_checkpoint_id)));
        if (!DOVREL_TRY(checked(statement.step()))) {
            return std::unexpected(DbError{.kind = db_lifecycle::DbErrorKind::not_found,
                                           .message = std::string(db_lifecycle::not_found_message)});
        }
        const std::string owner = statement.column_text(0);
        if (input.source_task_id && *input.source_task_id != owner) {
            return std::unexpected(db_lifecycle::transaction_abort_error(std::string(checkpoint_mismatch_message)));
        }
        source_task_id = owner;
        source_checkpoint_id = input.source_checkpoint_id;
    }
    // 8. Position: the end of the group's live tasks. A failing statement
    // fails the insert rather than writing position 0.
    std::int64_t position = 0;
    {
        auto statement = DOVREL_TRY(checked(c.prepare(
            "SELECT COALESCE(MAX(position), -1) + 1 AS next_pos FROM Task WHERE group_id = ?1 AND deleted_at IS NULL "
            "AND deletion_state IS NULL")));
        DOVREL_TRY(checked(statement.bind_text(1, input.group_id)));
        if (DOVREL_TRY(checked(statement.step()))) position = statement.column_int(0);
    }
    // 9-10. The row; absent optionals are left to their defaults.
    std::vector<std::pair<std::string_view, Bind>> columns = {
        {"id", input.id},
        {"group_id", input.group_id},
        {"title", input.title},
        {"description", input.description},
        {"position", position},
        {"agent_id", agent_id},
        {"agent_model", agent_model},
        {"agent_settings_json", std::string("{}")},
        {"agent_launch_mode", input.agent_launch_mode},
        {"title_pending", std::int64_t{input.title_pending}},
        {"agent_status", status},
    };
    auto optional = [&](std::string_view column, const std::optional<std::string>& v) {
        if (v) columns.emplace_back(column, *v);
    };
    optional("core_task_spec_json", input.core_task_spec_json);
    columns.emplace_back("worktree_state", std::string("unmanaged"));
    columns.emplace_back("integration_state", std::string("not_ready"));
    optional("source_task_id", source_task_id);
    optional("source_checkpoint_id", source_checkpoint_id);
    optional("linear_issue_id", input.linear_issue_id);
    optional("linear_issue_identifier", input.linear_issue_identifier);
    optional("linear_issue_url", input.linear_issue_url);
    optional("external_source_kind", input.external_source_kind);
    optional("external_source_id", input.external_source_id);
    optional("external_source_label", input.external_source_label);
    optional("external_source_url", input.external_source_url);
    columns.emplace_back("external_source_metadata_json", input.external_source_metadata_json);
    columns.emplace_back("last_accessed", input.now);
    columns.emplace_back("created_at", input.now);
    columns.emplace_back("updated_at", input.now);
    std::string names, params;
    std::vector<Bind> binds;
    for (auto& [name, value] : columns) {
        if (!binds.empty()) {
            names.append(", ");
            params.append(", ");
        }
        names.append(name);
        binds.push_back(std::move(value));
        params.append(fmt::format("?{}", binds.size()));
    }
    DOVREL_TRY(run_sql(c, fmt::format("INSERT INTO Task ({}) VALUES ({})", names, params), binds));
    // 11. Drafting phase.
    if (input.enter_drafting_phase) {
        DOVREL_TRY(run_sql(c, "UPDATE Task SET task_phase = 'drafting' WHERE Task.id = ?1", {input.id}));
    }
    // 12. Title job.
    if (input.enqueue_title_job) {
        auto context = DOVREL_TRY(find_task_workspace_context(c, input.id));
        if (!context) {
            return std::unexpected(db_lifecycle::transaction_abort_error(
                fmt::format("workspace context not found for task {}", input.id)));
        }
        DOVREL_TRY(task_title_enrichment::enqueue_title_enrichment_job(c, input.id, context->workspace_id, input.title));
    }
    // 13. Read back, hydrated.
    const TaskRow row = DOVREL_TRY(get_task_row(c, input.id));
    return task_external_source::hydrate_task_external_source(c, row);
}

// ------------------------------------------------------------------ update

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return out;
}

// Merges the Linear columns of an update with the task's current source.
Result<void, std::string> merge_legacy_linear(const TaskRow& current, TaskUpdateFields& f) {
    if (f.external_source_kind) return {};  // the caller normalised a whole source
    if (!f.linear_issue_id && !f.linear_issue_identifier && !f.linear_issue_url) return {};
    auto merged = [](const ThreeState<std::string>& given, const std::optional<std::string>& stored) {
        return given ? *given : stored;
    };
    const auto id = merged(f.linear_issue_id, current.linear_issue_id);
    const auto identifier = merged(f.linear_issue_identifier, current.linear_issue_identifier);
    const auto url = merged(f.linear_issue_url, current.linear_issue_url);
    auto normalized = task_lifecycle::merge_task_update_external_source(current, id, identifier, url);
    if (!normalized) return std::unexpected(normalized.error());
    if (!*normalized) return {};  // the current source stays; the Linear columns are written as given
    const auto& columns = **normalized;
    f.external_source_kind = columns.kind;
    f.external_source_id = columns.id;
    f.external_source_label = columns.label;
    f.external_source_url = columns.url;
    f.external_source_metadata_json = columns.metadata_json;
    f.linear_issue_id = columns.linear_issue_id;
    f.linear_issue_identifier = columns.linear_issue_identifier;
    f.linear_issue_url = columns.linear_issue_url;
    return {};
}

}  // namespace

DbResult<Task> insert_task(sqlite::Connection& connection, const NewTaskInput& input) {
    return db_lifecycle::with_transaction(connection,
                                          [&](sqlite::Connection& c) { return insert_in_transaction(c, input); });
}

bool TaskUpdateFields::is_agent_update() const {
    return agent_id || agent_model || agent_reasoning_level || agent_settings_json || agent_launch_mode ||
           conversation_id || agent_status || agent_status_updated_at || agent_last_error || agent_last_error_kind ||
           agent_last_error_retryable || agent_last_error_context_json || core_task_spec_json ||
           queue_auto_send_enabled || task_phase || active_agent_session_id;
}

std::optional<std::string> derive_draft_title(const TaskRow& current, const TaskUpdateFields& fields) {
    if (current.task_phase != "drafting" || !fields.description) return std::nullopt;
    const bool placeholder =
        current.title_pending != 0 || lower_ascii(text::trim(current.title)) == lower_ascii("Draft task");
    if (!placeholder) return std::nullopt;
    return task_title_enrichment::derive_title_from_description(*fields.description);
}

DbResult<std::optional<AppliedTaskUpdate>> apply_task_update(sqlite::Connection& connection, std::string_view task_id,
                                                             TaskUpdateFields f) {
    // 1. The current row, whatever its state; a missing task is none.
    auto current_row = find_task_row_by_id(connection, task_id);
    if (!current_row) {
        if (current_row.error().kind == db_lifecycle::DbErrorKind::not_found) {
            return std::optional<AppliedTaskUpdate>();
        }
        return std::unexpected(current_row.error());
    }
    const TaskRow& current = *current_row;

    // 2. The core task spec, parsed and written back.
    if (f.core_task_spec_json && *f.core_task_spec_json) {
        auto normalized = task_lifecycle::normalize_core_task_spec_json(**f.core_task_spec_json);
        if (!normalized) return std::unexpected(db_lifecycle::transaction_abort_error(normalized.error()));
        *f.core_task_spec_json = std::move(*normalized);
    }
    // 3. Linear fields against the current external source.
    if (auto merged = merge_legacy_linear(current, f); !merged) {
        return std::unexpected(db_lifecycle::transaction_abort_error(merged.error()));
    }
    // 4. A draft's title follows its description.
    if (auto derived = derive_draft_title(current, f)) {
        f.title = std::move(*derived);
        f.title_pending = 1;
    }
    // 5. An explicit title is final.
    if (f.title && !f.title_pending) f.title_pending = 0;
    // 6. Launch mode.
    if (f.agent_launch_mode) f.agent_launch_mode = normalize_agent_launch_mode(f.agent_launch_mode);

    const std::string now = shared::db_time::now_sql_datetime();
    // 7. Agent choice mirrored into the active session.
    const bool agent_choice =
        f.agent_id || f.agent_model || f.agent_settings_json || f.agent_reasoning_level || f.conversation_id;
    bool synced = false;
    if (agent_choice && !f.active_agent_session_id && current.active_agent_session_id) {
        const auto session =
            DOVREL_TRY(task_agent_sessions::get_task_agent_session(connection, *current.active_agent_session_id));
        const std::string agent_id = f.agent_id.value_or(session.agent_id);
        const std::string agent_model = f.agent_model.value_or(session.agent_model);
        const std::optional<std::string> reasoning =
            f.agent_reasoning_level ? *f.agent_reasoning_level : session.agent_reasoning_level;
        const std::string settings = f.agent_settings_json.value_or(session.agent_settings_json);
        const std::optional<std::string> conversation = f.conversation_id ? *f.conversation_id : session.conversation_id;
        if (conversation) {
            DOVREL_TRY(utility_transcript_classifier::classify_session_for_task(connection, agent_id, *conversation));
        }
        const std::vector<Bind> binds = {agent_id,           agent_model, to_bind(reasoning), settings,
                                         to_bind(conversation), now,         session.id,         std::string(task_id)};
        DOVREL_TRY(run_sql(connection,
                           "UPDATE TaskAgentSession SET agent_id = ?1, agent_model = ?2, agent_reasoning_level = ?3, "
                           "agent_settings_json = ?4, conversation_id = ?5, updated_at = ?6 WHERE id = ?7",
                           {binds.begin(), binds.begin() + 7}));
        DOVREL_TRY(run_sql(connection,
                           "UPDATE Task SET agent_id = ?1, agent_model = ?2, agent_reasoning_level = ?3, "
                           "agent_settings_json = ?4, conversation_id = ?5, updated_at = ?6 WHERE Task.id = ?8 AND "
                           "Task.active_agent_session_id = ?7",
                           binds));
        f.agent_id.reset();
        f.agent_model.reset();
        f.agent_reasoning_level.reset();
        f.agent_settings_json.reset();
        f.conversation_id.reset();
        synced = true;
    }
    // 8. Otherwise a new agent or conversation is checked.
    if (!synced && (f.agent_id || f.conversation_id)) {
        const std::string agent_id = f.agent_id.value_or(current.agent_id);
        const std::optional<std::string> conversation = f.conversation_id ? *f.conversation_id : current.conversation_id;
        if (conversation) {
            DOVREL_TRY(utility_transcript_classifier::classify_session_for_task(connection, agent_id, *conversation));
        }
    }
    const bool content_changed = f.title.has_value() || f.description.has_value();
    const bool visibility_changed = f.deleted_at.has_value();

    // 9. One UPDATE of every present entry, in table order, and updated_at.
    std::string sets;
    std::vector<Bind> binds;
    auto add = [&](std::string_view column, Bind value) {
        binds.push_back(std::move(value));
        sets.append(fmt::format("{} = ?{}, ", column, binds.size()));
    };
#define DOVREL_TASK_UPDATE_SET(name, kind) \
    if (present(f.name)) add(#name, to_bind(*f.name));
    DOVREL_TASK_UPDATE_COLUMNS(DOVREL_TASK_UPDATE_SET)
#undef DOVREL_TASK_UPDATE_SET
    add("updated_at", now);
    sets.resize(sets.size() - 2);
    binds.emplace_back(std::string(task_id));
    DOVREL_TRY(run_sql(connection, fmt::format("UPDATE Task SET {} WHERE Task.id = ?{}", sets, binds.size()), binds));

    // 10. Read back.
    auto row = find_task_row_by_id(connection, task_id);
    if (!row) {
        if (row.error().kind == db_lifecycle::DbErrorKind::not_found) return std::optional<AppliedTaskUpdate>();
        return std::unexpected(row.error());
    }
    auto task = DOVREL_TRY(task_external_source::hydrate_task_external_source(connection, *row));
    return std::optional<AppliedTaskUpdate>(AppliedTaskUpdate{
        .task = std::move(task), .content_changed = content_changed, .visibility_changed = visibility_changed});
}

DbResult<std::optional<Task>> update_task(sqlite::Connection& connection, std::string_view task_id,
                                          TaskUpdateFields fields) {
    std::optional<AppliedTaskUpdate> applied;
    if (!fields.is_agent_update()) {
        applied = DOVREL_TRY(apply_task_update(connection, task_id, std::move(fields)));
    } else {
        applied = DOVREL_TRY(db_lifecycle::with_transaction(
            connection, [&](sqlite::Connection& c) -> DbResult<std::optional<AppliedTaskUpdate>> {
                DOVREL_TRY(task_agent_switch_jobs::ensure_no_switch_in_progress(c, task_id));
                return apply_task_update(c, task_id, std::move(fields));
            }));
    }
    if (!applied) return std::optional<Task>();
    if (applied->content_changed || applied->visibility_changed) {
        const auto roots = task_git_roots(connection, task_id);
        if (applied->content_changed) {
            publish_task_mutation_committed(
                {.source = "task_update", .task_ids = {std::string(task_id)}, .mutation = "content_changed", .git_roots = roots});
        }
        if (applied->visibility_changed) {
            publish_task_mutation_committed({.source = "task_update",
                                             .task_ids = {std::string(task_id)},
                                             .mutation = "visibility_changed",
                                             .git_roots = roots});
        }
    }
    return std::optional<Task>(std::move(applied->task));
}

// --------------------------------------------------------- mutation events

std::vector<std::string> publish_task_mutation_committed(TaskMutationCommit commit) {
    auto normalize = [](std::vector<std::string>& list) {
        std::vector<std::string> out;
        for (const auto& entry : list) {
            const std::string_view trimmed = text::trim(entry);
            if (!trimmed.empty()) out.emplace_back(trimmed);
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        list = std::move(out);
    };
    normalize(commit.task_ids);
    normalize(commit.git_roots);
    std::optional<std::string> correlation;
    if (commit.task_ids.size() == 1) correlation = commit.task_ids.front();
    runtime::DomainEventPayload payload{runtime::TaskMutationCommitted{
        .task_ids = std::move(commit.task_ids), .mutation = std::move(commit.mutation), .git_roots = std::move(commit.git_roots)}};
    auto delivery = runtime::DomainEventHub::global().publish(
        runtime::make_domain_event(std::move(commit.source), std::move(correlation), std::move(payload)));
    std::vector<std::string> failed;
    for (const auto& failure : delivery.failures) failed.push_back(failure.subscriber);
    return failed;
}

std::vector<std::string> task_git_roots(sqlite::Connection& connection, std::string_view task_id) {
    auto context = find_task_workspace_context(connection, task_id);
    if (!context || !*context) return {};
    // The workspace's primary repository checkout, when it is a ready worktree.
    auto statement = connection.prepare(
        "SELECT b.checkout_mode, b.checkout_state, b.worktree_path FROM Workspace w JOIN WorkspaceRepoBinding b ON "
        "b.workspace_id = w.id AND b.repository_id = w.primary_repository_id WHERE w.id = ?1 LIMIT 1");
    if (!statement || !statement->bind_text(1, (*context)->workspace_id)) return {};
    auto stepped = statement->step();
    if (!stepped || !*stepped) return {};
    const std::string mode = statement->column_text(0);
    const std::string state = statement->column_text(1);
    const auto path = statement->column_optional_text(2);
    if (mode != "worktree" || text::trim(state) != "ready" || !path || path->empty()) return {};
    return {*path};
}

}  // namespace dovrel::services::tasks
