#pragma once
// Lists of ids kept in a text column (task open events, resource deletion).

#include <optional>
#include <string>
#include <vector>

namespace dovrel::services::task_open_events {

// A compact JSON array of the strings; none for an empty list.
std::optional<std::string> encode_string_list(const std::vector<std::string>& list);

}  // namespace dovrel::services::task_open_events
