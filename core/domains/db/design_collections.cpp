#include "core/domains/db/design_collections.hpp"

#include "core/db_bridge/design/design_storage.hpp"
#include "core/domains/db/arguments.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace dovrel::domains::db {

namespace {

using Reply = DbResult;

#define DOVREL_ARG(name, key)                                                \
    auto name##_arg = required_text(args, key);                              \
    if (!name##_arg) return std::unexpected(std::move(name##_arg.error())); \
    const std::string name(*name##_arg)

template <class T>
Reply value_of(Stored<T> stored) {
    if (!stored) return std::unexpected(std::move(stored.error()));
    if constexpr (std::is_same_v<T, void>) {
        return json::value(nullptr);
    } else {
        return json::value(std::move(*stored));
    }
}

// null, or the row's JSON text as one JSON string.
Reply row_as_string(Stored<std::optional<json::object>> stored) {
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return json::value(nullptr);
    return json::value(json::text_value(json::write(json::value(std::move(**stored)))));
}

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
        DOVREL_ARG(document_id, "documentId");
        return value_of(design_threads_list_by_document(pool, document_id));
    }
    if (method == "get") {
        DOVREL_ARG(thread_id, "threadId");
        return row_as_string(design_thread_get(pool, thread_id));
    }
    if (method == "create") {
        DOVREL_ARG(document_id, "documentId");
        DOVREL_ARG(design_id, "designId");
        return value_of(design_thread_create(
            pool, DesignThreadCreate{document_id, design_id, optional_text(args, "title"), optional_text(args, "agentId"),
                                     optional_text(args, "agentModel"), optional_text(args, "parentThreadId"),
                                     optional_text(args, "branchMeta")}));
    }
    if (method == "update") {
        DOVREL_ARG(thread_id, "threadId");
        if (const auto title = optional_text(args, "title")) {
            return row_as_string(design_thread_update_title(pool, thread_id, *title, flag_arg(args, "titleEnriched")));
        }
        return row_as_string(design_thread_update_agent(pool, thread_id, optional_text(args, "agentId"),
                                                        optional_text(args, "agentModel")));
    }
    if (method == "delete") {
        DOVREL_ARG(thread_id, "threadId");
        return value_of(design_thread_soft_delete(pool, thread_id));
    }
    if (method == "listBranches") return std::unexpected(std::string(design_list_branches_not_served));
    return std::unexpected(unknown_method_error("designThreads", method));
}

// ------------------------------------------------------------ messages

Reply messages(std::string_view method, const json::value& args, const DatabasePool& pool) {
    if (method == "list") {
        DOVREL_ARG(thread_id, "threadId");
        return value_of(design_thread_messages_list(pool, thread_id));
    }
    if (method == "create") {
        DOVREL_ARG(thread_id, "threadId");
        DOVREL_ARG(role, "role");
        DOVREL_ARG(content, "content");
        return value_of(design_thread_message_create(
            pool, DesignThreadMessageCreate{thread_id, role, content, optional_text(args, "toolName"),
                                            optional_text(args, "toolInput"), optional_text(args, "conversationId"),
                                            optional_text(args, "toolUseId"), optional_text(args, "metadata")}));
    }
    if (method == "delete") {
        DOVREL_ARG(message_id, "messageId");
        return value_of(design_thread_message_delete(pool, message_id));
    }
    if (method == "clear") {
        DOVREL_ARG(thread_id, "threadId");
        return value_of(design_thread_messages_clear(pool, thread_id));
    }
    if (method == "createBatch") return std::unexpected(std::string(design_create_batch_not_served));
    return std::unexpected(unknown_method_error("designThreadMessages", method));
}

// ------------------------------------------------------------ artifacts

Reply artifacts(std::string_view method, const json::value& args, const DatabasePool& pool) {
    if (method == "list") {
        DOVREL_ARG(thread_id, "threadId");
        return value_of(design_thread_artifacts_list(pool, thread_id));
    }
    if (method == "replace") {
        DOVREL_ARG(thread_id, "threadId");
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
        return value_of(design_thread_artifacts_replace(pool, thread_id, inputs));
    }
    if (method == "clear") {
        DOVREL_ARG(thread_id, "threadId");
        return value_of(design_thread_artifacts_clear(pool, thread_id));
    }
    return std::unexpected(unknown_method_error("designThreadArtifacts", method));
}

// ------------------------------------------------------------ documents

Reply documents(std::string_view method, const json::value& args, const DatabasePool& pool) {
    if (method == "updateSnapshot") {
        DOVREL_ARG(document_id, "documentId");
        DOVREL_ARG(snapshot, "snapshot");
        return value_of(design_document_update_snapshot(pool, document_id, snapshot));
    }
    if (method == "updatePhase") {
        DOVREL_ARG(document_id, "documentId");
        DOVREL_ARG(phase, "phase");
        return value_of(design_document_update_phase(pool, document_id, phase));
    }
    if (method == "getContent") {
        DOVREL_ARG(document_id, "documentId");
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

#undef DOVREL_ARG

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
