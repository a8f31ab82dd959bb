#include "core/domains/db/design.hpp"

#include "base/record.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/db_bridge/design/design_storage.hpp"
#include "base/result.hpp"
#include "core/domains/db/arguments.hpp"
#include "core/domains/db/stored_replies.hpp"
#include "core/domains/db/changeset.hpp"
#include "core/shared/db_time.hpp"

#include <limits>
#include <vector>

namespace dovrel::domains::db {

DOVREL_RECORD(DesignThreadArtifactUpdate,
              (artifact_type, title, content, structured_json, event_index, block_index), .closed = false,
              .positional = true)

namespace {

using Reply = DbResult;
using shared::db_time::now_sql_datetime;

#define DOVREL_TRY_STORED(name, expression)                          \
    auto name = (expression);                                        \
    if (!name) return std::unexpected(std::move(name.error()))

// null once the write succeeded.
Reply written(Stored<std::int64_t> changed) {
    if (!changed) return std::unexpected(std::move(changed.error()));
    return json::value(nullptr);
}

std::string text_member(const json::object& row, std::string_view key) {
    const auto* v = json::find(row, key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// `limit`: a JSON integer (negative means no limit), else 50.
std::int64_t list_limit(const json::value& args) {
    const auto* v = json::find(args, "limit");
    return v && v->is_int64() ? v->get_int64() : design_documents_list_default_limit;
}

// A signed 32-bit index; anything else reads as missing.
std::expected<std::int32_t, std::string> index_arg(const json::value& args, std::string_view key) {
    auto value = required_integer(args, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(missing_field_error(key));
    }
    return static_cast<std::int32_t>(*value);
}

Stored<std::string> ensured_design_id(sqlite::Connection& c, const std::string& workspace_id,
                                      const std::string& project_id) {
    auto design = design_ensure(c, workspace_id, project_id);
    if (!design) return std::unexpected(std::move(design.error()));
    return text_member(*design, "id");
}

Reply open_documents(sqlite::Connection& c, const std::string& design_id) {
    return reply_of(design_documents_by_activity(c, design_id, true));
}

// ------------------------------------------------------------ documents

Reply documents_list(sqlite::Connection& c, const std::string& design_id, std::int64_t limit) {
    return reply_of(select_rows(c,
                                "SELECT id, design_id, doc_id, label, center_tab, position, is_active, notes_html, "
                                "canvas_snapshot, phase, created_at, updated_at, deleted_at FROM DesignDocument "
                                "WHERE design_id = ?1 AND deleted_at IS NULL ORDER BY updated_at DESC LIMIT ?2",
                                {design_id, limit}));
}

Reply documents_create(sqlite::Connection& c, const std::string& design_id, const std::string& doc_id,
                       const std::string& label) {
    const std::string now = now_sql_datetime();
    DOVREL_TRY_STORED(id, design_document_insert(c, design_id, doc_id, label, now));
    // Retention: the newest live documents stay, every older one is deleted.
    DOVREL_TRY_STORED(newest, select_rows(c,
                                          "SELECT id FROM DesignDocument WHERE design_id = ?1 AND deleted_at IS NULL "
                                          "ORDER BY updated_at DESC LIMIT ?2",
                                          {design_id, design_live_documents_kept}));
    std::vector<std::string> keep;
    keep.reserve(newest->size());
    for (const auto& row : *newest) keep.push_back(text_member(row.as_object(), "id"));
    DOVREL_TRY_STORED(trimmed, design_documents_soft_delete_except(c, now, design_id, keep));
    return reply_of(select_existing_row(c,
                                        "SELECT id, design_id, doc_id, label, center_tab, position, is_active, "
                                        "notes_html, canvas_snapshot, phase, created_at, updated_at, deleted_at "
                                        "FROM DesignDocument WHERE id = ?1 LIMIT 1",
                                        {*id}));
}

Reply documents_open(sqlite::Connection& c, const std::string& design_id, const std::string& doc_id,
                     const std::string& label) {
    const std::string now = now_sql_datetime();
    DOVREL_TRY_STORED(found, design_document_find_id(c, design_id, doc_id));
    std::string id;
    if (*found) {
        id = **found;
    } else {
        DOVREL_TRY_STORED(created, design_document_insert(c, design_id, doc_id, label, now));
        id = std::move(*created);
    }
    DOVREL_TRY_STORED(state, select_row(c, "SELECT is_active FROM DesignDocument WHERE id = ?1 LIMIT 1", {id}));
    const auto* active = *state ? json::find(**state, "is_active") : nullptr;
    if (active && active->is_bool() && active->get_bool()) {
        DOVREL_TRY_STORED(stamped, execute(c, "UPDATE DesignDocument SET updated_at = ?1 WHERE id = ?2", {now, id}));
    } else {
        // The opened document goes to the end of the tab strip.
        DOVREL_TRY_STORED(last, select_row(c,
                                           "SELECT max(position) AS last FROM DesignDocument WHERE design_id = ?1 "
                                           "AND is_active = 1 AND deleted_at IS NULL",
                                           {design_id}));
        const auto* max = *last ? json::find(**last, "last") : nullptr;
        const std::int64_t position = max && max->is_int64() ? max->get_int64() + 1 : 0;
        DOVREL_TRY_STORED(opened, execute(c,
                                          "UPDATE DesignDocument SET is_active = 1, position = ?1, updated_at = ?2 "
                                          "WHERE id = ?3",
                                          {position, now, id}));
    }
    return open_documents(c, design_id);
}

Reply documents_close(sqlite::Connection& c, const std::string& design_id, const std::string& document_id) {
    DOVREL_TRY_STORED(state, select_row(c,
                                        "SELECT is_active FROM DesignDocument WHERE id = ?1 AND design_id = ?2 LIMIT 1",
                                        {document_id, design_id}));
    const auto* active = *state ? json::find(**state, "is_active") : nullptr;
    const bool was_open = active && active->is_bool() && active->get_bool();
    DOVREL_TRY_STORED(closed, execute(c,
                                      "UPDATE DesignDocument SET is_active = 0, position = 0 WHERE id = ?1 "
                                      "AND design_id = ?2",
                                      {document_id, design_id}));
    if (was_open) {
        // The remaining open documents keep their order at 0..n-1.
        DOVREL_TRY_STORED(open, select_rows(c,
                                            "SELECT id FROM DesignDocument WHERE design_id = ?1 AND is_active = 1 "
                                            "AND deleted_at IS NULL ORDER BY position ASC",
                                            {design_id}));
        std::int64_t position = 0;
        for (const auto& row : *open) {
            const std::string id = text_member(row.as_object(), "id");
            DOVREL_TRY_STORED(moved,
                              execute(c, "UPDATE DesignDocument SET position = ?1 WHERE id = ?2", {position, id}));
            ++position;
        }
    }
    return open_documents(c, design_id);
}

Reply documents_update(sqlite::Connection& c, const std::string& document_id, const std::optional<std::string>& label,
                       const std::optional<std::string>& center_tab) {
    if (label || center_tab) {
        // A deleted document stays as it is (the reply is null).
        const std::string now = now_sql_datetime();
        Stored<std::int64_t> updated;
        if (label && center_tab) {
            updated = execute(c,
                              "UPDATE DesignDocument SET label = ?1, center_tab = ?2, updated_at = ?3 "
                              "WHERE id = ?4 AND deleted_at IS NULL",
                              {*label, *center_tab, now, document_id});
        } else {
            const std::string statement = std::string("UPDATE DesignDocument SET ") + (label ? "label" : "center_tab") +
                                          " = ?1, updated_at = ?2 WHERE id = ?3 AND deleted_at IS NULL";
            updated = execute(c, statement, {label ? *label : *center_tab, now, document_id});
        }
        if (!updated) return std::unexpected(std::move(updated.error()));
    }
    return row_text_reply(design_document_get(c, document_id));
}

Reply artifacts_create(sqlite::Connection& c, const json::value& args, const std::string& thread_id,
                       std::string artifact_type, std::string content, std::int32_t event_index,
                       std::int32_t block_index) {
    return reply_of(design_thread_artifact_insert(
        c, thread_id,
        DesignThreadArtifactInput{std::move(artifact_type), optional_text(args, "title"), std::move(content),
                                  optional_text(args, "structuredJson"), event_index, block_index}));
}

// ------------------------------------------------------------ methods

Reply design_method(std::string_view method, const json::value& args, const DatabasePool& pool) {
    // Methods that ensure the workspace's design first.
    const bool on_design = method == "ensureDesign" || method == "documentsList" || method == "documentsListActive" ||
                           method == "documentsCreate" || method == "documentsOpen" || method == "documentsClose" ||
                           method == "documentsSetActive" || method == "documentsClear";
    if (on_design) {
        const std::string workspace_id = DOVREL_TRY(required_text(args, "workspaceId"));
        const std::string project_id = DOVREL_TRY(required_text(args, "projectId"));
        std::string doc_id, label, document_id;
        if (method == "documentsCreate" || method == "documentsOpen") {
            const std::string doc = DOVREL_TRY(required_text(args, "docId"));
            const std::string text = DOVREL_TRY(required_text(args, "label"));
            doc_id = doc;
            label = text;
        } else if (method == "documentsClose" || method == "documentsSetActive") {
            const std::string document = DOVREL_TRY(required_text(args, "documentId"));
            document_id = document;
        }
        DOVREL_TRY_STORED(c, checkout(pool));
        sqlite::Connection& connection = **c;
        if (method == "ensureDesign") return reply_of(design_ensure(connection, workspace_id, project_id));
        DOVREL_TRY_STORED(design_id, ensured_design_id(connection, workspace_id, project_id));
        if (method == "documentsList") return documents_list(connection, *design_id, list_limit(args));
        if (method == "documentsListActive") return open_documents(connection, *design_id);
        if (method == "documentsCreate") return documents_create(connection, *design_id, doc_id, label);
        if (method == "documentsOpen") return documents_open(connection, *design_id, doc_id, label);
        if (method == "documentsClose") return documents_close(connection, *design_id, document_id);
        if (method == "documentsSetActive") {
            return written(execute(connection, "UPDATE DesignDocument SET updated_at = ?1 WHERE id = ?2",
                                    {now_sql_datetime(), document_id}));
        }
        return reply_of(design_documents_set_active(connection, *design_id, false, 0));
    }
    if (method == "getDesign") {
        const std::string workspace_id = DOVREL_TRY(required_text(args, "workspaceId"));
        DOVREL_TRY_STORED(c, checkout(pool));
        return row_text_reply(design_get(**c, workspace_id));
    }
    if (method == "documentsGet") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        DOVREL_TRY_STORED(c, checkout(pool));
        return row_text_reply(design_document_get(**c, document_id));
    }
    if (method == "documentsUpdate") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        const auto label = optional_text(args, "label");
        const auto center_tab = optional_text(args, "centerTab");
        DOVREL_TRY_STORED(c, checkout(pool));
        return documents_update(**c, document_id, label, center_tab);
    }
    if (method == "documentsDelete") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        DOVREL_TRY_STORED(c, checkout(pool));
        return written(execute(**c, "UPDATE DesignDocument SET deleted_at = ?1, is_active = 0 WHERE id = ?2",
                                {now_sql_datetime(), document_id}));
    }
    if (method == "documentsUpdateNotes") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        const std::string html = DOVREL_TRY(required_text(args, "html"));
        DOVREL_TRY_STORED(c, checkout(pool));
        return written(execute(**c,
                                "UPDATE DesignDocument SET notes_html = ?1, updated_at = ?2 WHERE id = ?3 "
                                "AND deleted_at IS NULL",
                                {html, now_sql_datetime(), document_id}));
    }
    if (method == "documentsUpdateSnapshot") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        const std::string snapshot = DOVREL_TRY(required_text(args, "snapshot"));
        return reply_of(design_document_update_snapshot(pool, document_id, snapshot));
    }
    if (method == "documentsUpdatePhase") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        const std::string phase = DOVREL_TRY(required_text(args, "phase"));
        return reply_of(design_document_update_phase(pool, document_id, phase));
    }
    if (method == "threadsList") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        return reply_of(design_threads_list_by_document(pool, document_id));
    }
    if (method == "threadsGet") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return row_text_reply(design_thread_get(pool, thread_id));
    }
    if (method == "threadsCreate") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        const std::string design_id = DOVREL_TRY(required_text(args, "designId"));
        return reply_of(design_thread_create(
            pool, DesignThreadCreate{document_id, design_id, optional_text(args, "title"), optional_text(args, "agentId"),
                                     optional_text(args, "agentModel"), optional_text(args, "parentThreadId"),
                                     optional_text(args, "branchMeta")}));
    }
    if (method == "threadsUpdateTitle") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        const std::string title = DOVREL_TRY(required_text(args, "title"));
        const auto* enriched = json::find(args, "titleEnriched");
        if (enriched == nullptr || !enriched->is_bool()) return std::unexpected(missing_field_error("titleEnriched"));
        return row_text_reply(design_thread_update_title(pool, thread_id, title, enriched->get_bool()));
    }
    if (method == "threadsUpdateAgent") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return row_text_reply(
            design_thread_update_agent(pool, thread_id, optional_text(args, "agentId"), optional_text(args, "agentModel")));
    }
    if (method == "threadsDelete") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_soft_delete(pool, thread_id));
    }
    if (method == "messagesList") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_messages_list(pool, thread_id));
    }
    if (method == "messagesCreate") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        const std::string role = DOVREL_TRY(required_text(args, "role"));
        const std::string content = DOVREL_TRY(required_text(args, "content"));
        return reply_of(design_thread_message_create(
            pool, DesignThreadMessageCreate{thread_id, role, content, optional_text(args, "toolName"),
                                            optional_text(args, "toolInput"), optional_text(args, "conversationId"),
                                            optional_text(args, "toolUseId"), optional_text(args, "metadata")}));
    }
    if (method == "messagesDelete") {
        const std::string message_id = DOVREL_TRY(required_text(args, "messageId"));
        return reply_of(design_thread_message_delete(pool, message_id));
    }
    if (method == "messagesClear") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_messages_clear(pool, thread_id));
    }
    if (method == "artifactsList") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_artifacts_list(pool, thread_id));
    }
    if (method == "artifactsCreate") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        const std::string artifact_type = DOVREL_TRY(required_text(args, "artifactType"));
        const std::string content = DOVREL_TRY(required_text(args, "content"));
        auto event_index = index_arg(args, "eventIndex");
        if (!event_index) return std::unexpected(std::move(event_index.error()));
        auto block_index = index_arg(args, "blockIndex");
        if (!block_index) return std::unexpected(std::move(block_index.error()));
        DOVREL_TRY_STORED(c, checkout(pool));
        return artifacts_create(**c, args, thread_id, artifact_type, content, *event_index, *block_index);
    }
    if (method == "artifactsUpdate") {
        const std::string artifact_id = DOVREL_TRY(required_text(args, "artifactId"));
        const std::string changeset_json = DOVREL_TRY(required_text(args, "changesetJson"));
        auto changes = decode_changeset<DesignThreadArtifactUpdate>(changeset_json);
        if (!changes) return std::unexpected(db_bridge::classify_error_message(changes.error().message));
        DOVREL_TRY_STORED(c, checkout(pool));
        DOVREL_TRY_STORED(updated, design_thread_artifact_update(**c, artifact_id, *changes, now_sql_datetime()));
        return row_text_reply(design_thread_artifact_get(**c, artifact_id));
    }
    if (method == "artifactsDelete") {
        const std::string artifact_id = DOVREL_TRY(required_text(args, "artifactId"));
        DOVREL_TRY_STORED(c, checkout(pool));
        return written(
            execute(**c, "DELETE FROM DesignThreadArtifact WHERE id = ?1", {artifact_id}));
    }
    if (method == "artifactsClear") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_artifacts_clear(pool, thread_id));
    }
    return std::unexpected("unknown design method: " + std::string(method));
}

#undef DOVREL_TRY_STORED

}  // namespace

DbResult handle_design_collection(std::string_view method, std::string_view args_text, const DatabasePool& database) {
    // A malformed argument text fails the same way whatever the method.
    auto args = daemon::domains::decode_command_args_details(args_text);
    if (!args) return std::unexpected(std::move(args.error()));
    return design_method(method, *args, database);
}

}  // namespace dovrel::domains::db
