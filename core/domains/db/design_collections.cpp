#include "core/domains/db/design_collections.hpp"

#include "core/db_bridge/design/design_storage.hpp"
#include "base/result.hpp"
#include "core/domains/db/arguments.hpp"
#include "core/domains/db/stored_replies.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace dovrel::domains::db {

namespace {

using Reply = DbResult;

std::int32_t index_of(const json::object& element, std::string_view key) {
    const auto* v = json::find(element, key);
    if (v == nullptr || !v->is_int64()) return 0;
    // Stored as a 32-bit integer.
    return static_cast<std::int32_t>(v->get_int64());
}

std::string text_or_empty(const json::object& element, std::string_view key) {
    const auto* v = json::find(element, key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<std::string> text_or_none(const json::object& element, std::string_view key) {
    const auto* v = json::find(element, key);
    return v && v->is_string() ? std::optional<std::string>(std::string(v->get_string())) : std::nullopt;
}

// ------------------------------------------------------------ threads

Reply threads(std::string_view method, const json::value& args, const DatabasePool& pool) {
    if (method == "list" || method == "listByDocumentId") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        return reply_of(design_threads_list_by_document(pool, document_id));
    }
    if (method == "get") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return row_text_reply(design_thread_get(pool, thread_id));
    }
    if (method == "create") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        const std::string design_id = DOVREL_TRY(required_text(args, "designId"));
        return reply_of(design_thread_create(
            pool, DesignThreadCreate{document_id, design_id, optional_text(args, "title"), optional_text(args, "agentId"),
                                     optional_text(args, "agentModel"), optional_text(args, "parentThreadId"),
                                     optional_text(args, "branchMeta")}));
    }
    if (method == "update") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        if (const auto title = optional_text(args, "title")) {
            return row_text_reply(design_thread_update_title(pool, thread_id, *title, flag_arg(args, "titleEnriched")));
        }
        return row_text_reply(design_thread_update_agent(pool, thread_id, optional_text(args, "agentId"),
                                                        optional_text(args, "agentModel")));
    }
    if (method == "delete") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_soft_delete(pool, thread_id));
    }
    if (method == "listBranches") return std::unexpected(std::string(design_list_branches_not_served));
    return std::unexpected(unknown_method_error("designThreads", method));
}

// ------------------------------------------------------------ messages

Reply messages(std::string_view method, const json::value& args, const DatabasePool& pool) {
    if (method == "list") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_messages_list(pool, thread_id));
    }
    if (method == "create") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        const std::string role = DOVREL_TRY(required_text(args, "role"));
        const std::string content = DOVREL_TRY(required_text(args, "content"));
        return reply_of(design_thread_message_create(
            pool, DesignThreadMessageCreate{thread_id, role, content, optional_text(args, "toolName"),
                                            optional_text(args, "toolInput"), optional_text(args, "conversationId"),
                                            optional_text(args, "toolUseId"), optional_text(args, "metadata")}));
    }
    if (method == "delete") {
        const std::string message_id = DOVREL_TRY(required_text(args, "messageId"));
        return reply_of(design_thread_message_delete(pool, message_id));
    }
    if (method == "clear") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_messages_clear(pool, thread_id));
    }
    if (method == "createBatch") return std::unexpected(std::string(design_create_batch_not_served));
    return std::unexpected(unknown_method_error("designThreadMessages", method));
}

// ------------------------------------------------------------ artifacts

Reply artifacts(std::string_view method, const json::value& args, const DatabasePool& pool) {
    if (method == "list") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_artifacts_list(pool, thread_id));
    }
    if (method == "replace") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        const auto* list = json::find(args, "artifacts");
        if (list == nullptr || !list->is_array()) return std::unexpected(std::string(design_missing_artifacts));
        std::vector<DesignThreadArtifactInput> inputs;
        inputs.reserve(list->as_array().size());
        static const json::object no_members;
        for (const auto& element : list->as_array()) {
            const auto& e = element.is_object() ? element.as_object() : no_members;
            inputs.push_back({text_or_empty(e, "artifactType"), text_or_none(e, "title"), text_or_empty(e, "content"),
                              text_or_none(e, "structuredJson"), index_of(e, "eventIndex"), index_of(e, "blockIndex")});
        }
        return reply_of(design_thread_artifacts_replace(pool, thread_id, inputs));
    }
    if (method == "clear") {
        const std::string thread_id = DOVREL_TRY(required_text(args, "threadId"));
        return reply_of(design_thread_artifacts_clear(pool, thread_id));
    }
    return std::unexpected(unknown_method_error("designThreadArtifacts", method));
}

// ------------------------------------------------------------ documents

Reply documents(std::string_view method, const json::value& args, const DatabasePool& pool) {
    if (method == "updateSnapshot") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        const std::string snapshot = DOVREL_TRY(required_text(args, "snapshot"));
        return reply_of(design_document_update_snapshot(pool, document_id, snapshot));
    }
    if (method == "updatePhase") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        const std::string phase = DOVREL_TRY(required_text(args, "phase"));
        return reply_of(design_document_update_phase(pool, document_id, phase));
    }
    if (method == "getContent") {
        const std::string document_id = DOVREL_TRY(required_text(args, "documentId"));
        auto content = load_design_document_content_row(pool, document_id);
        if (!content) return std::unexpected(std::move(content.error()));
        if (!*content) return json::value(nullptr);
        json::object out;
        out.emplace("canvasSnapshot", json::text_value((*content)->canvas_snapshot));
        out.emplace("notesHtml", json::text_value((*content)->notes_html));
        out.emplace("phase", json::text_value((*content)->phase));
        return json::value(std::move(out));
    }
    return std::unexpected(unknown_method_error("designDocuments", method));
}

}  // namespace

DbResult handle_design_threads_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    return threads(method, args, database);
}

DbResult handle_design_thread_messages_command(std::string_view method, const json::value& args,
                                               const DatabasePool& database) {
    return messages(method, args, database);
}

DbResult handle_design_thread_artifacts_command(std::string_view method, const json::value& args,
                                                const DatabasePool& database) {
    return artifacts(method, args, database);
}

DbResult handle_design_documents_command(std::string_view method, const json::value& args,
                                         const DatabasePool& database) {
    return documents(method, args, database);
}

}  // namespace dovrel::domains::db
