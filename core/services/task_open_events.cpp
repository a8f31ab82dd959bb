#include "core/services/task_open_events.hpp"

#include "base/json.hpp"

namespace dovrel::services::task_open_events {

std::optional<std::string> encode_string_list(const std::vector<std::string>& list) {
    if (list.empty()) return std::nullopt;
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::write_string(out, list[i]);
    }
    out.push_back(']');
    return out;
}

namespace {

db_lifecycle::DbError unavailable() {
    return db_lifecycle::DbError{.kind = db_lifecycle::DbErrorKind::database,
                                 .message = std::string(open_events_unavailable_message)};
}

}  // namespace

Result<bool, db_lifecycle::DbError> record_task_opened(sqlite::Connection&, std::string_view) {
    return std::unexpected(unavailable());
}

Result<bool, db_lifecycle::DbError> record_task_closed(sqlite::Connection&, std::string_view) {
    return std::unexpected(unavailable());
}

}  // namespace dovrel::services::task_open_events
