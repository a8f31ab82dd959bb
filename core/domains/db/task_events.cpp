#include "core/domains/db/task_events.hpp"

#include "core/runtime/event_emitter.hpp"

namespace dovrel::domains::db {

void publish_task_created(const json::value& task) {
    runtime::event_emitter::emit(std::string(task_created_channel), json::write(json::object{{"task", task}}));
}

}  // namespace dovrel::domains::db
