#pragma once
// Whether the user is already looking at a task: its runtime owner ("task:"
// and the task id) is registered with the runtime lifecycle manager and
// shown (visible, or holding a visibility lease), or the current active
// context is the task's project and workspace and the task is among the
// open task ids of that workspace or of its board. The task inbox leaves
// such tasks out, and status changes of such tasks raise no notification.
//
// The runtime lifecycle manager and the active context store install their
// lookups with `set_task_view_sources` when they start; a missing lookup
// finds nothing, so without either nothing counts as viewed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::tasks {

struct ActiveContextIds {
    std::string project_id;
    std::string workspace_id;
};

struct TaskViewSources {
    // True when the owner is registered and shown.
    std::function<bool(std::string_view owner_key)> owner_shown;
    // The current active context, or none.
    std::function<std::optional<ActiveContextIds>()> active_context;
};

void set_task_view_sources(TaskViewSources sources);

// "task:" + task id.
std::string task_owner_key(std::string_view task_id);

// True when `id` is an element of the JSON array of strings `ids_json`; an
// absent, empty or unparsable text contains nothing.
bool open_task_ids_contain(std::optional<std::string_view> ids_json, std::string_view id);

// The lookups as installed when it was made, for checking many tasks.
class TaskViewCheck {
public:
    TaskViewCheck();
    bool viewed(std::string_view task_id, std::string_view workspace_id, std::string_view project_id,
                std::optional<std::string_view> workspace_open_task_ids,
                std::optional<std::string_view> board_open_task_ids) const;

private:
    std::shared_ptr<const TaskViewSources> sources_;
    std::optional<ActiveContextIds> context_;
};

// Reads only; cannot fail.
bool is_task_already_viewed(std::string_view task_id, std::string_view workspace_id, std::string_view project_id,
                            std::optional<std::string_view> workspace_open_task_ids,
                            std::optional<std::string_view> board_open_task_ids);

}  // namespace dovrel::services::tasks
