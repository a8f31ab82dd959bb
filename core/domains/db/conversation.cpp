#include "core/domains/db/conversation.hpp"

#include "base/record.hpp"
#include "base/uuid.hpp"
#include "base/result.hpp"
#include "core/domains/db/arguments.hpp"
#include "core/domains/db/stored_replies.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/thread_artifacts.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace dovrel::domains::db {

// Input elements of a sources or artifacts save. An element may also be an
// array of its values in this order.
struct MessageSourceInput {
    std::string url;
    record::Omittable<std::string> title;
    record::Omittable<std::string> snippet;
    record::Omittable<std::int32_t> position;
};
DOVREL_RECORD(MessageSourceInput, (url, title, snippet, position), .closed = false, .positional = true)

struct MessageArtifactInput {
    std::string artifactType;
    record::Omittable<std::string> title;
    record::Omittable<std::string> content;
    record::Omittable<std::string> structuredJson;
    record::Omittable<std::int32_t> position;
};
DOVREL_RECORD(MessageArtifactInput, (artifactType, title, content, structuredJson, position), .closed = false,
              .positional = true)

namespace {

using Reply = DbResult;

constexpr std::string_view sidechat_columns =
    "SELECT id, workspace_id, last_thread_id, last_agent, last_model, agent_settings_json, created_at, updated_at "
    "FROM Sidechat WHERE workspace_id = ?1";
constexpr std::string_view pair_columns = "SELECT id, thread_id, position, created_at FROM MessagePair ";
constexpr std::string_view sources_list_sql =
    "SELECT id, assistant_message_id, url, title, snippet, position, created_at FROM MessageSource "
    "WHERE assistant_message_id = ?1 ORDER BY position ASC";
constexpr std::string_view artifacts_list_sql =
    "SELECT id, assistant_message_id, artifact_type, title, content, structured_json, position, created_at, "
    "updated_at FROM MessageArtifact WHERE assistant_message_id = ?1 ORDER BY position ASC";

template <class T>
Stored<std::vector<T>> decode_array(std::string_view text) {
    auto decoded = record::from_text<std::vector<T>>(text, {.duplicates = json::Duplicates::reject});
    if (!decoded) return std::unexpected(framed(decoded.error().message));
    return std::move(*decoded);
}

// ------------------------------------------------------------ sidechat

// The changeset of `sidechatUpdate`: per column absent (unchanged), null
// (cleared; the settings stay) or a text.
struct SidechatChange {
    std::string_view column;
    bool present = false;
    std::optional<std::string> value;
};

Stored<std::array<SidechatChange, 4>> decode_sidechat_update(std::string_view text) {
    auto parsed = json::read(text, {.duplicates = json::Duplicates::reject_top_level});
    if (!parsed) return std::unexpected(framed(parsed.error().message()));
    const auto* object = parsed->if_object();
    if (object == nullptr) {
        return std::unexpected(framed("invalid type: " + json::describe_unexpected(*parsed) +
                                      ", expected struct SidechatUpdate" + record::end_position_suffix(text)));
    }
    std::array<SidechatChange, 4> changes{{{"last_thread_id", false, std::nullopt},
                                           {"last_agent", false, std::nullopt},
                                           {"last_model", false, std::nullopt},
                                           {"agent_settings_json", false, std::nullopt}}};
    for (auto& change : changes) {
        const auto* v = json::find(*object, change.column);
        if (v == nullptr) continue;
        if (v->is_null()) {
            change.present = change.column != "agent_settings_json";
            continue;
        }
        if (!v->is_string()) {
            return std::unexpected(framed("invalid type: " + json::describe_unexpected(*v) + ", expected a string" +
                                          record::end_position_suffix(text)));
        }
        change.present = true;
        change.value = std::string(v->get_string());
    }
    return changes;
}

Reply sidechat_ensure(const json::value& args, const DatabasePool& pool) {
    const std::string workspace_id = DOVREL_TRY(required_text(args, "workspaceId"));
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    auto resolved = resolve_sidechat_workspace_id(**c, workspace_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto found = sidechat_find_by_workspace_id(**c, *resolved);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return json::value(std::move(**found));
    // A concurrent ensure of the same workspace loses the race quietly and
    // both read the one row.
    auto inserted = execute(**c,
                            "INSERT OR IGNORE INTO Sidechat (id, workspace_id, agent_settings_json, updated_at) "
                            "VALUES (?1, ?2, '{}', ?3)",
                            {uuid::v4(), *resolved, now_sql_datetime()});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return reply_of(select_existing_row(**c, sidechat_columns, {*resolved}));
}

Reply sidechat_get(const json::value& args, const DatabasePool& pool) {
    const std::string workspace_id = DOVREL_TRY(required_text(args, "workspaceId"));
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return reply_of(sidechat_get_by_workspace(**c, workspace_id));
}

Reply sidechat_update(const json::value& args, const DatabasePool& pool) {
    const std::string workspace_id = DOVREL_TRY(required_text(args, "workspaceId"));
    const std::string changeset = DOVREL_TRY(required_text(args, "changesetJson"));
    auto changes = decode_sidechat_update(changeset);
    if (!changes) return std::unexpected(std::move(changes.error()));
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    auto resolved = resolve_sidechat_workspace_id(**c, workspace_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));

    std::string sql = "UPDATE Sidechat SET ";
    int index = 0;
    for (const auto& change : *changes) {
        if (!change.present) continue;
        sql.append(change.column).append(" = ?").append(std::to_string(++index)).append(", ");
    }
    sql.append("updated_at = ?").append(std::to_string(index + 1));
    sql.append(" WHERE workspace_id = ?").append(std::to_string(index + 2));
    auto s = (*c)->prepare(sql);
    if (!s) return std::unexpected(framed(s.error()));
    int bind = 0;
    for (const auto& change : *changes) {
        if (!change.present) continue;
        if (auto b = s->bind_optional_text(++bind, change.value); !b) return std::unexpected(framed(b.error()));
    }
    if (auto b = s->bind_text(++bind, now_sql_datetime()); !b) return std::unexpected(framed(b.error()));
    if (auto b = s->bind_text(++bind, *resolved); !b) return std::unexpected(framed(b.error()));
    if (auto r = s->run(); !r) return std::unexpected(framed(r.error()));
    return reply_of(sidechat_get_by_workspace(**c, workspace_id));
}

// ------------------------------------------------------------ message pairs

Reply message_pairs_list(const json::value& args, const DatabasePool& pool) {
    static const std::string list = std::string(pair_columns) + "WHERE thread_id = ?1 ORDER BY position ASC";
    const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
    const std::string domain = DOVREL_TRY(required_text(args, "domain"));  // required, but pairs are found by thread alone
    (void)domain;
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return reply_of(select_rows(**c, list, {thread_id}));
}

Reply message_pairs_create(const json::value& args, const DatabasePool& pool) {
    const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    // The next position is the thread's highest plus one (0 for the first
    // pair), chosen in the insert itself.
    return reply_of(select_existing_row(
        **c,
        "INSERT INTO MessagePair (id, thread_id, position) "
        "SELECT ?1, ?2, COALESCE(MAX(position) + 1, 0) FROM MessagePair WHERE thread_id = ?2 "
        "RETURNING id, thread_id, position, created_at",
        {uuid::v4(), thread_id}));
}

Reply message_pairs_clear(const json::value& args, const DatabasePool& pool) {
    const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
    const std::string domain = DOVREL_TRY(required_text(args, "domain"));
    (void)domain;
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    auto deleted = execute(**c, "DELETE FROM MessagePair WHERE thread_id = ?1", {thread_id});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return json::value(nullptr);
}

Reply message_pairs_delete(const json::value& args, const DatabasePool& pool) {
    const std::string pair_id = DOVREL_TRY(required_text(args, "messagePairId"));
    return reply_of(message_pair_delete(pool, pair_id));
}

Reply user_message(const json::value& args, const DatabasePool& pool) {
    const std::string pair_id = DOVREL_TRY(required_text(args, "messagePairId"));
    const std::string content = DOVREL_TRY(required_text(args, "content"));
    return reply_of(user_message_save(pool, pair_id, content));
}

Reply assistant_message(const json::value& args, const DatabasePool& pool) {
    const std::string pair_id = DOVREL_TRY(required_text(args, "messagePairId"));
    const std::string content = DOVREL_TRY(required_text(args, "content"));
    return reply_of(assistant_message_save(pool, pair_id, content, optional_text(args, "toolCallsJson"),
                                           optional_text(args, "errorMessage")));
}

Reply sources_save(const json::value& args, const DatabasePool& pool) {
    const std::string message_id = DOVREL_TRY(required_text(args, "assistantMessageId"));
    return reply_of(message_sources_save(pool, message_id, member_text(args, "sources")));
}

Reply sources_list(const json::value& args, const DatabasePool& pool) {
    const std::string message_id = DOVREL_TRY(required_text(args, "assistantMessageId"));
    return reply_of(message_sources_list_json(pool, message_id));
}

Reply artifacts_save(const json::value& args, const DatabasePool& pool) {
    const std::string message_id = DOVREL_TRY(required_text(args, "assistantMessageId"));
    return reply_of(message_artifacts_save(pool, message_id, member_text(args, "artifacts")));
}

Reply artifacts_list(const json::value& args, const DatabasePool& pool) {
    const std::string message_id = DOVREL_TRY(required_text(args, "assistantMessageId"));
    return reply_of(message_artifacts_list_json(pool, message_id));
}

// `threads` thread-artifact methods: the set arrives as `artifactsJson` text.
Reply thread_artifacts(ThreadArtifactKind kind, std::string_view operation, const json::value& args,
                       const DatabasePool& pool) {
    const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
    if (operation == "List") return reply_of(thread_artifacts_list(pool, kind, thread_id));
    if (operation == "Clear") return reply_of(thread_artifacts_clear(pool, kind, thread_id));
    const std::string artifacts_json = DOVREL_TRY(required_text(args, "artifactsJson"));
    return reply_of(thread_artifacts_replace(pool, kind, thread_id, artifacts_json));
}

}  // namespace

// ------------------------------------------------------------ operations

Stored<std::string> resolve_sidechat_workspace_id(sqlite::Connection& c, std::string_view id) {
    for (std::string_view sql : {"SELECT id FROM Workspace WHERE id = ?1 LIMIT 1",
                                 "SELECT workspace_id FROM Board WHERE id = ?1 LIMIT 1"}) {
        auto s = c.prepare(sql);
        if (!s) return std::unexpected(framed(s.error()));
        if (auto b = s->bind_text(1, id); !b) return std::unexpected(framed(b.error()));
        auto row = s->step();
        if (!row) return std::unexpected(framed(row.error()));
        if (*row) return s->column_text(0);
    }
    return std::string(id);
}

Stored<json::array> list_workspace_sidechats(sqlite::Connection& c, std::string_view id) {
    auto resolved = resolve_sidechat_workspace_id(c, id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return select_rows(c, sidechat_columns, {*resolved});
}

Stored<std::optional<json::object>> sidechat_find_by_workspace_id(sqlite::Connection& c, std::string_view workspace_id) {
    return select_row(c, sidechat_columns, {workspace_id});
}

Stored<std::optional<json::object>> sidechat_get_by_workspace(sqlite::Connection& c, std::string_view id) {
    auto rows = list_workspace_sidechats(c, id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<json::object>();
    return std::optional<json::object>(std::move(rows->front().as_object()));
}

Stored<json::object> user_message_save(const DatabasePool& pool, std::string_view message_pair_id,
                                       std::string_view content) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    // The stored row comes back from the upsert itself: on a conflict it
    // keeps its first id and created_at.
    return select_existing_row(**c,
                               "INSERT INTO UserMessage (id, message_pair_id, content, created_at) "
                               "VALUES (?1, ?2, ?3, datetime('now')) "
                               "ON CONFLICT(message_pair_id) DO UPDATE SET content = excluded.content "
                               "RETURNING id, message_pair_id, content, created_at",
                               {uuid::v4(), message_pair_id, content});
}

Stored<json::object> assistant_message_save(const DatabasePool& pool, std::string_view message_pair_id,
                                            std::string_view content, const std::optional<std::string>& tool_calls_json,
                                            const std::optional<std::string>& error_message) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return select_existing_row(**c,
                               "INSERT INTO AssistantMessage (id, message_pair_id, content, tool_calls_json, "
                               "error_message, created_at, updated_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), datetime('now')) "
                               "ON CONFLICT(message_pair_id) DO UPDATE SET content = excluded.content, "
                               "tool_calls_json = excluded.tool_calls_json, error_message = excluded.error_message, "
                               "updated_at = datetime('now') "
                               "RETURNING id, message_pair_id, content, tool_calls_json, error_message, created_at, "
                               "updated_at",
                               {uuid::v4(), message_pair_id, content, optional_param(tool_calls_json),
                                optional_param(error_message)});
}

Stored<json::array> message_sources_save(const DatabasePool& pool, std::string_view assistant_message_id,
                                         std::string_view sources_json) {
    auto sources = decode_array<MessageSourceInput>(sources_json);
    if (!sources) return std::unexpected(std::move(sources.error()));
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    sqlite::Connection& connection = **c;
    return in_transaction(connection, [&]() -> Stored<json::array> {
        auto cleared = execute(connection, "DELETE FROM MessageSource WHERE assistant_message_id = ?1",
                               {assistant_message_id});
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        auto insert = connection.prepare(
            "INSERT INTO MessageSource (id, assistant_message_id, url, title, snippet, position) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!insert) return std::unexpected(framed(insert.error()));
        std::int64_t index = 0;
        for (const auto& s : *sources) {
            const std::string id = uuid::v4();
            auto bound = bind_params(*insert, {id, assistant_message_id, s.url, std::string_view(s.title ? *s.title : ""),
                                               std::string_view(s.snippet ? *s.snippet : ""),
                                               std::int64_t{s.position ? *s.position : index}});
            ++index;
            if (!bound) return std::unexpected(framed(bound.error()));
            if (auto ran = insert->run(); !ran) return std::unexpected(framed(ran.error()));
            if (auto reset = insert->reset(); !reset) return std::unexpected(framed(reset.error()));
        }
        return select_rows(connection, sources_list_sql, {assistant_message_id});
    });
}

Stored<json::array> message_artifacts_save(const DatabasePool& pool, std::string_view assistant_message_id,
                                           std::string_view artifacts_json) {
    auto artifacts = decode_array<MessageArtifactInput>(artifacts_json);
    if (!artifacts) return std::unexpected(std::move(artifacts.error()));
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    sqlite::Connection& connection = **c;
    return in_transaction(connection, [&]() -> Stored<json::array> {
        auto cleared = execute(connection, "DELETE FROM MessageArtifact WHERE assistant_message_id = ?1",
                               {assistant_message_id});
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        auto insert = connection.prepare(
            "INSERT INTO MessageArtifact (id, assistant_message_id, artifact_type, title, content, structured_json, "
            "position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!insert) return std::unexpected(framed(insert.error()));
        std::int64_t index = 0;
        for (const auto& a : *artifacts) {
            const std::string id = uuid::v4();
            auto bound = bind_params(
                *insert, {id, assistant_message_id, a.artifactType,
                          a.title ? SqlParam(std::string_view(*a.title)) : SqlParam(nullptr),
                          std::string_view(a.content ? *a.content : ""),
                          a.structuredJson ? SqlParam(std::string_view(*a.structuredJson)) : SqlParam(nullptr),
                          std::int64_t{a.position ? *a.position : index}});
            ++index;
            if (!bound) return std::unexpected(framed(bound.error()));
            if (auto ran = insert->run(); !ran) return std::unexpected(framed(ran.error()));
            if (auto reset = insert->reset(); !reset) return std::unexpected(framed(reset.error()));
        }
        return select_rows(connection, artifacts_list_sql, {assistant_message_id});
    });
}

Stored<json::array> message_sources_list_json(const DatabasePool& pool, std::string_view assistant_message_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return select_rows(**c, sources_list_sql, {assistant_message_id});
}

Stored<json::array> message_artifacts_list_json(const DatabasePool& pool, std::string_view assistant_message_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return select_rows(**c, artifacts_list_sql, {assistant_message_id});
}

Stored<void> message_pair_delete(const DatabasePool& pool, std::string_view message_pair_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    auto deleted = execute(**c, "DELETE FROM MessagePair WHERE id = ?1", {message_pair_id});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

// ------------------------------------------------------------ collections

DbResult handle_threads_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    if (method == "sidechatEnsure") return sidechat_ensure(args, database);
    if (method == "sidechatGet") return sidechat_get(args, database);
    if (method == "sidechatUpdate") return sidechat_update(args, database);
    if (method == "messagePairsList") return message_pairs_list(args, database);
    if (method == "messagePairsCreate") return message_pairs_create(args, database);
    if (method == "messagePairsClear") return message_pairs_clear(args, database);
    if (method == "messagePairsDelete") return message_pairs_delete(args, database);
    if (method == "userMessageSave") return user_message(args, database);
    if (method == "assistantMessageSave") return assistant_message(args, database);
    if (method == "messageSourcesSave") return sources_save(args, database);
    if (method == "messageSourcesList") return sources_list(args, database);
    if (method == "messageArtifactsSave") return artifacts_save(args, database);
    if (method == "messageArtifactsList") return artifacts_list(args, database);
    for (auto [prefix, kind] : {std::pair{std::string_view("explorationArtifacts"), ThreadArtifactKind::exploration},
                                std::pair{std::string_view("visualizerArtifacts"), ThreadArtifactKind::visualizer}}) {
        if (!method.starts_with(prefix)) continue;
        const auto operation = method.substr(prefix.size());
        if (operation == "List" || operation == "Replace" || operation == "Clear") {
            return thread_artifacts(kind, operation, args, database);
        }
    }
    return std::unexpected(unknown_method_error("threads", method));
}

DbResult handle_message_pairs_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    if (method == "delete") return message_pairs_delete(args, database);
    return std::unexpected(unknown_method_error("messagePairs", method));
}

DbResult handle_user_message_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    if (method == "save") return user_message(args, database);
    return std::unexpected(unknown_method_error("userMessage", method));
}

DbResult handle_assistant_message_command(std::string_view method, const json::value& args,
                                          const DatabasePool& database) {
    if (method == "save") return assistant_message(args, database);
    return std::unexpected(unknown_method_error("assistantMessage", method));
}

DbResult handle_message_sources_command(std::string_view method, const json::value& args,
                                        const DatabasePool& database) {
    if (method == "save") return sources_save(args, database);
    if (method == "list") return sources_list(args, database);
    return std::unexpected(unknown_method_error("messageSources", method));
}

DbResult handle_message_artifacts_command(std::string_view method, const json::value& args,
                                          const DatabasePool& database) {
    if (method == "save") return artifacts_save(args, database);
    if (method == "list") return artifacts_list(args, database);
    return std::unexpected(unknown_method_error("messageArtifacts", method));
}

}  // namespace dovrel::domains::db
