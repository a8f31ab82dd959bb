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

bool open_task_ids_contain(const std::optional<std::string>& ids_json, std::string_view id) {
    if (!ids_json || ids_json->empty()) return false;
    auto parsed = json::read(*ids_json);
    if (!parsed || !parsed->is_array()) return false;
    for (const auto& element : parsed->get_array()) {
        if (element.is_string() && std::string_view(element.get_string()) == id) return true;
    }
    return false;
}

bool is_task_already_viewed(std::string_view task_id, std::string_view workspace_id, std::string_view project_id,
                            const std::optional<std::string>& workspace_open_task_ids,
                            const std::optional<std::string>& board_open_task_ids) {
    const auto s = sources();
    if (!s) return false;
    if (s->owner_shown && s->owner_shown(task_owner_key(task_id))) return true;
    if (!s->active_context) return false;
    const auto context = s->active_context();
    if (!context || context->project_id != project_id || context->workspace_id != workspace_id) return false;
    return open_task_ids_contain(workspace_open_task_ids, task_id) || open_task_ids_contain(board_open_task_ids, task_id);
}

}  // namespace dovrel::services::tasks
