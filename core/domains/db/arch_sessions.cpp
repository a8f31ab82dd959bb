#include "core/domains/db/arch_sessions.hpp"

#include "base/uuid.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/sql_rows.hpp"

#include <array>

namespace dovrel::domains::db {
namespace {

namespace args_ = settings_args;
using K = ColumnKind;
using services::db_lifecycle::DatabasePool;

constexpr std::array<RowColumn, 9> session_columns{{
    {"id", K::text},
    {"project_id", K::text},
    {"conversation_id", K::nullable_text},
    {"title", K::text},
    {"status", K::text},
    {"events_json", K::text},
    {"event_count", K::integer},
    {"created_at", K::text},
    {"updated_at", K::text},
}};
constexpr std::string_view session_by_id =
    "SELECT id, project_id, conversation_id, title, status, events_json, event_count, created_at, updated_at "
    "FROM ArchSession WHERE id = ?1 LIMIT 1";

ArchSessionReply row_or_null(sqlite::Connection& c, std::string_view id) {
    auto row = select_json_row(c, session_by_id, {id}, session_columns);
    if (!row) return args_::fail(row.error());
    return *row ? json::value(std::move(**row)) : json::value(nullptr);
}

}  // namespace

ArchSessionReply arch_sessions_list(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto limit = args_::required_integer(args, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    // A negative limit returns every session.
    auto rows = select_json_rows(
        **c,
        "SELECT id, project_id, conversation_id, title, status, events_json, event_count, created_at, updated_at "
        "FROM ArchSession WHERE project_id = ?1 ORDER BY updated_at DESC, rowid DESC LIMIT ?2",
        {*project_id, *limit}, session_columns);
    if (!rows) return args_::fail(rows.error());
    return std::move(*rows);
}

ArchSessionReply arch_sessions_get(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "sessionId");
    if (!id) return std::unexpected(std::move(id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    return row_or_null(**c, *id);
}

ArchSessionReply arch_sessions_create(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    const auto conversation_id = args_::optional_text(args, "conversationId");
    const auto title = args_::optional_text(args, "title").value_or("");
    const auto status = args_::optional_text(args, "status").value_or("completed");
    const auto events = args_::optional_text(args, "eventsJson").value_or("[]");
    // Its low 32 bits.
    const std::int32_t event_count = static_cast<std::int32_t>(args_::optional_integer(args, "eventCount").value_or(0));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    const auto id = uuid::v4();
    const auto now = now_sql_datetime();
    const SqlValue conversation = conversation_id ? SqlValue(std::string_view(*conversation_id)) : SqlValue(nullptr);
    auto inserted = execute(**c,
                            "INSERT INTO ArchSession (id, project_id, conversation_id, title, status, events_json, "
                            "event_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            {id, *project_id, conversation, title, status, events, event_count});
    if (!inserted) return args_::fail(inserted.error());
    auto stamped = execute(**c, "UPDATE ArchSession SET created_at = ?1, updated_at = ?1 WHERE id = ?2", {now, id});
    if (!stamped) return args_::fail(stamped.error());
    // Keep the new session and the most recently updated others up to the
    // bound; ties of the one-second times go by insertion order.
    auto pruned = execute(**c,
                          "DELETE FROM ArchSession WHERE project_id = ?1 AND id <> ?2 AND id NOT IN ("
                          "SELECT id FROM ArchSession WHERE project_id = ?1 AND id <> ?2 "
                          "ORDER BY updated_at DESC, rowid DESC LIMIT ?3)",
                          {*project_id, id, arch_sessions_per_project - 1});
    if (!pruned) return args_::fail(pruned.error());
    auto row = load_json_row(**c, session_by_id, {id}, session_columns);
    if (!row) return args_::fail(row.error());
    return std::move(*row);
}

ArchSessionReply arch_sessions_update(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "sessionId");
    if (!id) return std::unexpected(std::move(id.error()));
    auto text = args_::required_text(args, "changesetJson");
    if (!text) return std::unexpected(std::move(text.error()));
    auto update = decode_changeset<ArchSessionUpdate>(*text);
    if (!update) return args_::fail(update.error());
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto applied = apply_changeset(**c, "ArchSession", "id", *id, *update, now_sql_datetime());
    if (!applied) return args_::fail(applied.error());
    return row_or_null(**c, *id);
}

ArchSessionReply arch_sessions_delete(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "sessionId");
    if (!id) return std::unexpected(std::move(id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    if (auto removed = execute(**c, "DELETE FROM ArchSession WHERE id = ?1", {*id}); !removed) {
        return args_::fail(removed.error());
    }
    return nullptr;
}

ArchSessionReply arch_sessions_delete_all(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    if (auto removed = execute(**c, "DELETE FROM ArchSession WHERE project_id = ?1", {*project_id}); !removed) {
        return args_::fail(removed.error());
    }
    return nullptr;
}

}  // namespace dovrel::domains::db
