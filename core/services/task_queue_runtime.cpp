#include "core/services/task_queue_runtime.hpp"

#include <map>
#include <mutex>

namespace dovrel::services::task_queue_runtime {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, PromptQueueDraftEntry, std::less<>> drafts;
};

Registry& prompt_queue_draft_registry() {
    static Registry registry;
    return registry;
}

}  // namespace

std::expected<void, std::string> register_prompt_queue_draft(std::string_view draft_id,
                                                             std::string_view workspace_id) {
    if (draft_id.empty()) return std::unexpected(std::string(draft_id_required_message));
    Registry& registry = prompt_queue_draft_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.drafts.find(draft_id);
    if (found == registry.drafts.end() && registry.drafts.size() >= max_prompt_queue_drafts) {
        return std::unexpected(std::string(draft_registry_full_message));
    }
    registry.drafts.insert_or_assign(std::string(draft_id),
                                     PromptQueueDraftEntry{.draft_id = std::string(draft_id),
                                                           .workspace_id = std::string(workspace_id),
                                                           .disposed = false,
                                                           .disposal_reason = std::nullopt});
    return {};
}

std::vector<std::string> prompt_queue_draft_ids_for_workspace(std::string_view workspace_id) {
    Registry& registry = prompt_queue_draft_registry();
    std::lock_guard lock(registry.mutex);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : registry.drafts) {
        if (entry.workspace_id == workspace_id) ids.push_back(id);
    }
    return ids;
}

std::expected<void, std::string> dispose_prompt_queue_draft(std::string_view draft_id, std::string_view reason) {
    if (draft_id.empty()) return std::unexpected(std::string(draft_id_required_message));
    Registry& registry = prompt_queue_draft_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.drafts.find(draft_id);
    if (found == registry.drafts.end()) return {};
    found->second.disposed = true;
    found->second.disposal_reason = std::string(reason);
    return {};
}

std::optional<PromptQueueDraftEntry> remove_prompt_queue_draft_entry(std::string_view draft_id,
                                                                     std::string_view reason) {
    Registry& registry = prompt_queue_draft_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.drafts.find(draft_id);
    if (found == registry.drafts.end()) return std::nullopt;
    PromptQueueDraftEntry entry = std::move(found->second);
    registry.drafts.erase(found);
    entry.disposal_reason = std::string(reason);
    return entry;
}

std::size_t prompt_queue_draft_count() {
    Registry& registry = prompt_queue_draft_registry();
    std::lock_guard lock(registry.mutex);
    return registry.drafts.size();
}

}  // namespace dovrel::services::task_queue_runtime

namespace dovrel::db_bridge::workspaces {

std::expected<void, std::string> dispose_workspace_prompt_queue_drafts(std::string_view workspace_id) {
    namespace queue = services::task_queue_runtime;
    std::optional<std::string> first_failure;
    for (const std::string& id : queue::prompt_queue_draft_ids_for_workspace(workspace_id)) {
        auto disposed = queue::dispose_prompt_queue_draft(id, workspace_disposed_reason);
        if (!disposed && !first_failure) first_failure = std::move(disposed.error());
    }
    for (const std::string& id : queue::prompt_queue_draft_ids_for_workspace(workspace_id)) {
        (void)queue::remove_prompt_queue_draft_entry(id, workspace_disposed_reason);
    }
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
}

}  // namespace dovrel::db_bridge::workspaces
