#include "core/db_bridge/design/design_storage.hpp"

#include "base/uuid.hpp"
#include "core/shared/db_time.hpp"

namespace dovrel::domains::db {

namespace {

using shared::db_time::now_sql_datetime;

constexpr std::string_view thread_columns =
    "SELECT id, document_id, design_id, title, title_enriched, agent_id, agent_model, parent_thread_id, branch_meta, "
    "created_at, updated_at, deleted_at FROM DesignThread ";
constexpr std::string_view message_columns =
    "SELECT id, thread_id, role, content, tool_name, tool_input, conversation_id, tool_use_id, metadata, created_at "
    "FROM DesignThreadMessage ";
constexpr std::string_view artifact_columns =
    "SELECT id, thread_id, artifact_type, title, content, structured_json, event_index, block_index, created_at, "
    "updated_at FROM DesignThreadArtifact ";

std::string sql(std::string_view columns, std::string_view rest) {
    std::string out(columns);
    out.append(rest);
    return out;
}

Stored<void> unit(Stored<std::int64_t> changed) {
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
}

Stored<std::optional<json::object>> live_thread(sqlite::Connection& c, std::string_view thread_id) {
    static const std::string get = sql(thread_columns, "WHERE id = ?1 AND deleted_at IS NULL LIMIT 1");
    return select_row(c, get, {thread_id});
}

constexpr std::string_view design_columns = "SELECT id, workspace_id, project_id, created_at, updated_at FROM Design ";
constexpr std::string_view document_columns =
    "SELECT id, design_id, doc_id, label, center_tab, position, is_active, notes_html, canvas_snapshot, phase, "
    "created_at, updated_at, deleted_at FROM DesignDocument ";

// SQLite's extended codes of the refusals a racing or dangling ensure meets.
constexpr int constraint_primary_key = 1555;
constexpr int constraint_unique = 2067;
constexpr int constraint_foreign_key = 787;

}  // namespace

Stored<std::optional<json::object>> design_get(sqlite::Connection& c, std::string_view workspace_id) {
    static const std::string get = sql(design_columns, "WHERE workspace_id = ?1 LIMIT 1");
    return select_row(c, get, {workspace_id});
}

Stored<json::object> design_ensure(sqlite::Connection& c, std::string_view workspace_id, std::string_view project_id) {
    auto found = design_get(c, workspace_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
    auto insert = c.prepare("INSERT INTO Design (id, workspace_id, project_id, updated_at) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(framed(insert.error()));
    const std::string id = uuid::v4();
    const std::string now = now_sql_datetime();
    if (auto b = bind_params(*insert, {id, workspace_id, project_id, now}); !b) return std::unexpected(framed(b.error()));
    if (auto ran = insert->run(); !ran) {
        // A concurrent ensure that stored the row first, or a workspace or
        // project that does not exist: the read below answers. Any other
        // failure (a busy database among them) is the caller's.
        const int extended = ran.error().extended_code;
        if (extended != constraint_unique && extended != constraint_primary_key &&
            extended != constraint_foreign_key) {
            return std::unexpected(framed(ran.error()));
        }
    }
    auto stored = design_get(c, workspace_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) {
        return std::unexpected(framed(services::db_lifecycle::DbError{
            .kind = services::db_lifecycle::DbErrorKind::not_found,
            .message = std::string(services::db_lifecycle::not_found_message)}));
    }
    return std::move(**stored);
}

Stored<json::array> design_documents_by_activity(sqlite::Connection& c, std::string_view design_id, bool active) {
    static const std::string list =
        sql(document_columns, "WHERE design_id = ?1 AND is_active = ?2 AND deleted_at IS NULL ORDER BY position ASC");
    return select_rows(c, list, {design_id, std::int64_t{active ? 1 : 0}});
}

Stored<std::optional<std::string>> design_document_find_id(sqlite::Connection& c, std::string_view design_id,
                                                           std::string_view doc_id) {
    auto row = select_row(c, "SELECT id FROM DesignDocument WHERE design_id = ?1 AND doc_id = ?2 AND deleted_at IS NULL "
                             "LIMIT 1",
                          {design_id, doc_id});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    const auto* id = json::find(**row, "id");
    return std::optional<std::string>(id && id->is_string() ? std::string(id->get_string()) : std::string());
}

Stored<std::optional<json::object>> design_document_get(sqlite::Connection& c, std::string_view document_id) {
    static const std::string get = sql(document_columns, "WHERE id = ?1 AND deleted_at IS NULL LIMIT 1");
    return select_row(c, get, {document_id});
}

Stored<std::string> design_document_insert(sqlite::Connection& c, std::string_view design_id, std::string_view doc_id,
                                           std::string_view label, std::string_view now) {
    std::string id = uuid::v4();
    auto inserted = execute(c,
                            "INSERT INTO DesignDocument (id, design_id, doc_id, label, center_tab, position, is_active, "
                            "notes_html, canvas_snapshot, phase, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, 'sketch', 0, 0, '', '', 'explore', ?5)",
                            {id, design_id, doc_id, label, now});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return id;
}

Stored<void> design_documents_soft_delete_except(sqlite::Connection& c, std::string_view now,
                                                 std::string_view design_id, const std::vector<std::string>& keep) {
    // The kept ids travel as one JSON array, so the statement stays one
    // statement whatever their number.
    json::array ids;
    ids.reserve(keep.size());
    for (const auto& id : keep) ids.emplace_back(json::text_value(id));
    const std::string keep_json = json::write(json::value(std::move(ids)));
    return unit(execute(c,
                        "UPDATE DesignDocument SET deleted_at = ?1 WHERE design_id = ?2 AND deleted_at IS NULL "
                        "AND id NOT IN (SELECT value FROM json_each(?3))",
                        {now, design_id, keep_json}));
}

Stored<void> design_documents_set_active(sqlite::Connection& c, std::string_view design_id, bool active,
                                         std::optional<std::int64_t> position) {
    const std::int64_t flag = active ? 1 : 0;
    if (position) {
        return unit(execute(c, "UPDATE DesignDocument SET is_active = ?1, position = ?2 WHERE design_id = ?3",
                            {flag, *position, design_id}));
    }
    return unit(execute(c, "UPDATE DesignDocument SET is_active = ?1 WHERE design_id = ?2", {flag, design_id}));
}

Stored<void> design_thread_artifact_update(sqlite::Connection& c, std::string_view artifact_id,
                                           const DesignThreadArtifactUpdate& u, std::string_view now) {
    std::string statement = "UPDATE DesignThreadArtifact SET ";
    std::vector<SqlParam> values;
    auto assign = [&](std::string_view column, SqlParam value) {
        statement.append(column).append(" = ?").append(std::to_string(values.size() + 1)).append(", ");
        values.push_back(value);
    };
    if (u.artifact_type) assign("artifact_type", std::string_view(*u.artifact_type));
    if (u.title) assign("title", std::string_view(*u.title));
    if (u.content) assign("content", std::string_view(*u.content));
    if (u.structured_json) assign("structured_json", std::string_view(*u.structured_json));
    if (u.event_index) assign("event_index", std::int64_t{*u.event_index});
    if (u.block_index) assign("block_index", std::int64_t{*u.block_index});
    statement.append("updated_at = ?").append(std::to_string(values.size() + 1));
    values.push_back(now);
    statement.append(" WHERE id = ?").append(std::to_string(values.size() + 1));
    values.push_back(artifact_id);
    auto s = c.prepare(statement);
    if (!s) return std::unexpected(framed(s.error()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        sqlite::Result<void> bound;
        if (const auto* text = std::get_if<std::string_view>(&values[i])) {
            bound = s->bind_text(index, *text);
        } else {
            bound = s->bind_int(index, std::get<std::int64_t>(values[i]));
        }
        if (!bound) return std::unexpected(framed(bound.error()));
    }
    if (auto ran = s->run(); !ran) return std::unexpected(framed(ran.error()));
    return {};
}

Stored<std::optional<json::object>> design_thread_artifact_get(sqlite::Connection& c, std::string_view artifact_id) {
    static const std::string get = sql(artifact_columns, "WHERE id = ?1 LIMIT 1");
    return select_row(c, get, {artifact_id});
}

Stored<json::array> design_threads_list_by_document(const DatabasePool& pool, std::string_view document_id) {
    static const std::string list = sql(thread_columns, "WHERE document_id = ?1 AND deleted_at IS NULL ORDER BY updated_at DESC");
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return select_rows(**c, list, {document_id});
}

Stored<std::optional<json::object>> design_thread_get(const DatabasePool& pool, std::string_view thread_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return live_thread(**c, thread_id);
}

Stored<json::object> design_thread_create(const DatabasePool& pool, const DesignThreadCreate& t) {
    static const std::string by_id = sql(thread_columns, "WHERE id = ?1 LIMIT 1");
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    const std::string id = uuid::v4();
    const std::string now = now_sql_datetime();
    auto inserted = execute(**c,
                            "INSERT INTO DesignThread (id, document_id, design_id, title, title_enriched, agent_id, "
                            "agent_model, parent_thread_id, branch_meta, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?8, ?9)",
                            {id, t.document_id, t.design_id, optional_param(t.title), optional_param(t.agent_id),
                             optional_param(t.agent_model), optional_param(t.parent_thread_id),
                             optional_param(t.branch_meta), now});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return select_existing_row(**c, by_id, {id});
}

Stored<std::optional<json::object>> design_thread_update_title(const DatabasePool& pool, std::string_view thread_id,
                                                               std::string_view title, bool title_enriched) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    auto updated = execute(**c,
                           "UPDATE DesignThread SET title = ?1, title_enriched = ?2, updated_at = ?3 "
                           "WHERE id = ?4 AND deleted_at IS NULL",
                           {title, std::int64_t{title_enriched ? 1 : 0}, now_sql_datetime(), thread_id});
    if (!updated) return std::unexpected(std::move(updated.error()));
    return live_thread(**c, thread_id);
}

Stored<std::optional<json::object>> design_thread_update_agent(const DatabasePool& pool, std::string_view thread_id,
                                                               const std::optional<std::string>& agent_id,
                                                               const std::optional<std::string>& agent_model) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    auto updated = execute(**c,
                           "UPDATE DesignThread SET agent_id = ?1, agent_model = ?2, updated_at = ?3 "
                           "WHERE id = ?4 AND deleted_at IS NULL",
                           {optional_param(agent_id), optional_param(agent_model), now_sql_datetime(), thread_id});
    if (!updated) return std::unexpected(std::move(updated.error()));
    return live_thread(**c, thread_id);
}

Stored<void> design_thread_soft_delete(const DatabasePool& pool, std::string_view thread_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return unit(execute(**c, "UPDATE DesignThread SET deleted_at = ?1 WHERE id = ?2", {now_sql_datetime(), thread_id}));
}

Stored<json::array> design_thread_messages_list(const DatabasePool& pool, std::string_view thread_id) {
    static const std::string list = sql(message_columns, "WHERE thread_id = ?1 ORDER BY created_at ASC");
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return select_rows(**c, list, {thread_id});
}

Stored<json::object> design_thread_message_create(const DatabasePool& pool, const DesignThreadMessageCreate& m) {
    static const std::string by_id = sql(message_columns, "WHERE id = ?1 LIMIT 1");
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    const std::string id = uuid::v4();
    auto inserted = execute(**c,
                            "INSERT INTO DesignThreadMessage (id, thread_id, role, content, tool_name, tool_input, "
                            "conversation_id, tool_use_id, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                            {id, m.thread_id, m.role, m.content, optional_param(m.tool_name),
                             optional_param(m.tool_input), optional_param(m.conversation_id),
                             optional_param(m.tool_use_id), optional_param(m.metadata)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // The thread moves to the top of its document's list; the message is
    // stored whatever this update does.
    (void)execute(**c, "UPDATE DesignThread SET updated_at = ?1 WHERE id = ?2", {now_sql_datetime(), m.thread_id});
    return select_existing_row(**c, by_id, {id});
}

Stored<void> design_thread_message_delete(const DatabasePool& pool, std::string_view message_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return unit(execute(**c, "DELETE FROM DesignThreadMessage WHERE id = ?1", {message_id}));
}

Stored<void> design_thread_messages_clear(const DatabasePool& pool, std::string_view thread_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return unit(execute(**c, "DELETE FROM DesignThreadMessage WHERE thread_id = ?1", {thread_id}));
}

Stored<json::array> design_thread_artifacts_list(const DatabasePool& pool, std::string_view thread_id) {
    static const std::string list =
        sql(artifact_columns, "WHERE thread_id = ?1 ORDER BY event_index ASC, block_index ASC");
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return select_rows(**c, list, {thread_id});
}

Stored<json::object> design_thread_artifact_insert(sqlite::Connection& c, std::string_view thread_id,
                                                   const DesignThreadArtifactInput& a) {
    static const std::string by_id = sql(artifact_columns, "WHERE id = ?1 LIMIT 1");
    const std::string id = uuid::v4();
    auto inserted = execute(c,
                            "INSERT INTO DesignThreadArtifact (id, thread_id, artifact_type, title, content, "
                            "structured_json, event_index, block_index, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                            {id, thread_id, a.artifact_type, optional_param(a.title), a.content,
                             optional_param(a.structured_json), std::int64_t{a.event_index},
                             std::int64_t{a.block_index}, now_sql_datetime()});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return select_existing_row(c, by_id, {id});
}

Stored<json::array> design_thread_artifacts_replace(const DatabasePool& pool, std::string_view thread_id,
                                                    const std::vector<DesignThreadArtifactInput>& artifacts) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    sqlite::Connection& connection = **c;
    // One transaction: a failing insert keeps the thread's previous blocks.
    return in_transaction(connection, [&]() -> Stored<json::array> {
        if (auto cleared = execute(connection, "DELETE FROM DesignThreadArtifact WHERE thread_id = ?1", {thread_id});
            !cleared) {
            return std::unexpected(std::move(cleared.error()));
        }
        json::array inserted;
        inserted.reserve(artifacts.size());
        for (const auto& artifact : artifacts) {
            auto row = design_thread_artifact_insert(connection, thread_id, artifact);
            if (!row) return std::unexpected(std::move(row.error()));
            inserted.emplace_back(std::move(*row));
        }
        return inserted;
    });
}

Stored<void> design_thread_artifacts_clear(const DatabasePool& pool, std::string_view thread_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return unit(execute(**c, "DELETE FROM DesignThreadArtifact WHERE thread_id = ?1", {thread_id}));
}

Stored<void> design_document_update_snapshot(const DatabasePool& pool, std::string_view document_id,
                                             std::string_view snapshot) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return unit(execute(**c,
                        "UPDATE DesignDocument SET canvas_snapshot = ?1, updated_at = ?2 "
                        "WHERE id = ?3 AND deleted_at IS NULL",
                        {snapshot, now_sql_datetime(), document_id}));
}

Stored<void> design_document_update_phase(const DatabasePool& pool, std::string_view document_id,
                                          std::string_view phase) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return unit(execute(**c,
                        "UPDATE DesignDocument SET phase = ?1, updated_at = ?2 WHERE id = ?3 AND deleted_at IS NULL",
                        {phase, now_sql_datetime(), document_id}));
}

Stored<std::optional<DesignDocumentContent>> load_design_document_content_row(const DatabasePool& pool,
                                                                              std::string_view document_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    auto s = (*c)->prepare(
        "SELECT notes_html, canvas_snapshot, phase FROM DesignDocument WHERE id = ?1 AND deleted_at IS NULL LIMIT 1");
    if (!s) return std::unexpected(framed(s.error()));
    if (auto b = s->bind_text(1, document_id); !b) return std::unexpected(framed(b.error()));
    auto row = s->step();
    if (!row) return std::unexpected(framed(row.error()));
    if (!*row) return std::optional<DesignDocumentContent>();
    return std::optional<DesignDocumentContent>(
        DesignDocumentContent{s->column_text(0), s->column_text(1), s->column_text(2)});
}

}  // namespace dovrel::domains::db
