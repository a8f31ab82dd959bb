#include "core/services/task_inbox.hpp"

#include "core/runtime/event_emitter.hpp"

namespace dovrel::services::task_inbox {

namespace {

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::value(json::text_value(*text)) : json::value(nullptr);
}

}  // namespace

void publish_inbox_updated(const InboxUpdate& update) {
    json::object payload{{"reason", json::text_value(update.reason)},
                         {"taskId", optional_text(update.task_id)},
                         {"projectId", optional_text(update.project_id)},
                         {"workspaceId", optional_text(update.workspace_id)}};
    runtime::event_emitter::emit(std::string(inbox_updated_channel), json::write(payload));
}

}  // namespace dovrel::services::task_inbox
