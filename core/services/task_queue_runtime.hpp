#pragma once
// The registry of prompt-queue drafts: one entry per open draft with the
// workspace it belongs to. Drafts are opened by the prompt queue; when a
// workspace goes away its drafts are disposed and their entries removed.
// The registry holds at most `max_prompt_queue_drafts` entries.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::task_queue_runtime {

inline constexpr std::size_t max_prompt_queue_drafts = 4096;
inline constexpr std::string_view draft_id_required_message = "draftId is required";
inline constexpr std::string_view draft_registry_full_message = "too many open prompt queue drafts";

struct PromptQueueDraftEntry {
    std::string draft_id;
    std::string workspace_id;
    bool disposed = false;
    std::optional<std::string> disposal_reason;
};

// Adds or replaces a draft's entry; refused when the registry is full.
std::expected<void, std::string> register_prompt_queue_draft(std::string_view draft_id, std::string_view workspace_id);
// The ids of the drafts of one workspace.
std::vector<std::string> prompt_queue_draft_ids_for_workspace(std::string_view workspace_id);
// Ends the draft, recording the reason; an empty id fails with
// "draftId is required". A draft that is not registered is nothing to end.
std::expected<void, std::string> dispose_prompt_queue_draft(std::string_view draft_id, std::string_view reason);
// Removes the entry; none when the draft is not registered.
std::optional<PromptQueueDraftEntry> remove_prompt_queue_draft_entry(std::string_view draft_id,
                                                                     std::string_view reason);
std::size_t prompt_queue_draft_count();

}  // namespace dovrel::services::task_queue_runtime

namespace dovrel::db_bridge::workspaces {

inline constexpr std::string_view workspace_disposed_reason = "workspace_disposed";

// Disposes every draft of the workspace ("workspace_disposed") and removes
// their entries; the first disposal failure is returned after all entries
// are gone.
std::expected<void, std::string> dispose_workspace_prompt_queue_drafts(std::string_view workspace_id);

}  // namespace dovrel::db_bridge::workspaces
