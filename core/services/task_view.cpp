#include "core/services/task_view.hpp"

#include "base/json.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace dovrel::services::tasks {

namespace {

std::mutex sources_mutex;
std::shared_ptr<const TaskViewSources> installed;  // guarded by sources_mutex

std::shared_ptr<const TaskViewSources> sources() {
    std::lock_guard lock(sources_mutex);
    return installed;
}

}  // namespace

void set_task_view_sources(TaskViewSources s) {
    auto next = std::make_shared<const TaskViewSources>(std::move(s));
    std::lock_guard lock(sources_mutex);
    installed = std::move(next);
}

std::string task_owner_key(std::string_view task_id) { return "task:" + std::string(task_id); }

bool open_task_ids_contain(std::optional<std::string_view> ids_json, std::string_view id) {
    if (!ids_json || ids_json->empty()) return false;
    auto parsed = json::read(*ids_json);
    if (!parsed || !parsed->is_array()) return false;
    for (const auto& element : parsed->get_array()) {
        if (element.is_string() && std::string_view(element.get_string()) == id) return true;
    }
    return false;
}

TaskViewCheck::TaskViewCheck() : sources_(sources()) {
    // The active context is read once for all the tasks checked.
    if (sources_ && sources_->active_context) context_ = sources_->active_context();
}

bool TaskViewCheck::viewed(std::string_view task_id, std::string_view workspace_id, std::string_view project_id,
                           std::optional<std::string_view> workspace_open_task_ids,
                           std::optional<std::string_view> board_open_task_ids) const {
    if (!sources_) return false;
    if (sources_->owner_shown && sources_->owner_shown(task_owner_key(task_id))) return true;
    if (!context_ || context_->project_id != project_id || context_->workspace_id != workspace_id) return false;
    return open_task_ids_contain(workspace_open_task_ids, task_id) || open_task_ids_contain(board_open_task_ids, task_id);
}

bool is_task_already_viewed(std::string_view task_id, std::string_view workspace_id, std::string_view project_id,
                            std::optional<std::string_view> workspace_open_task_ids,
                            std::optional<std::string_view> board_open_task_ids) {
    return TaskViewCheck().viewed(task_id, workspace_id, project_id, workspace_open_task_ids, board_open_task_ids);
}

}  // namespace dovrel::services::tasks
