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

}  // namespace dovrel::services::task_open_events
