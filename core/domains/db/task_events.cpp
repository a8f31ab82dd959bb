#include "core/domains/db/task_events.hpp"

#include "base/record.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/task_open_events.hpp"

namespace dovrel::domains::db {

namespace {

// The argument of `taskOpened` and `taskClosed`; `source` is required and
// then not used.
struct TaskOpenEvent {
    std::string taskId;
    std::string source;
};
DOVREL_RECORD(TaskOpenEvent, (taskId, source), .closed = false)

}  // namespace

void publish_task_created(const json::value& task) {
    runtime::event_emitter::emit(std::string(task_created_channel), json::write(json::object{{"task", task}}));
}

DbResult handle_task_events_command(std::string_view method, const json::value& args,
                                    const services::db_lifecycle::DatabasePool& database) {
    if (method != "taskOpened" && method != "taskClosed") {
        return std::unexpected(unknown_method_error(task_events_collection, method));
    }
    auto event = record::from_json<TaskOpenEvent>(args);
    if (!event) return std::unexpected(db_bridge::classify_error_message(event.error().message));
    auto connection = database.get();
    if (!connection) return std::unexpected(settings_args::failure(connection.error()));
    auto changed = method == "taskOpened" ? services::task_open_events::record_task_opened(**connection, event->taskId)
                                          : services::task_open_events::record_task_closed(**connection, event->taskId);
    if (!changed) return std::unexpected(settings_args::failure(changed.error()));
    return json::object{{"ok", *changed}};
}

}  // namespace dovrel::domains::db
