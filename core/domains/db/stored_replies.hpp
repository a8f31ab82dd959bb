#pragma once
// Replies of the arms whose storage frames its own failures (chat,
// exploration, design): the stored result becomes the reply as it is.

#include "base/json.hpp"
#include "core/domains/db/dispatcher.hpp"

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace dovrel::domains::db {

// null for a write without a value or a row that is not there, otherwise
// the value itself.
template <class T>
DbResult reply_of(std::expected<T, std::string> stored) {
    if (!stored) return std::unexpected(std::move(stored.error()));
    if constexpr (std::is_same_v<T, void>) {
        return json::value(nullptr);
    } else if constexpr (std::is_same_v<T, std::optional<json::object>>) {
        return *stored ? json::value(std::move(**stored)) : json::value(nullptr);
    } else {
        return json::value(std::move(*stored));
    }
}

// null, or the row's JSON text (keys in column order) as one JSON string.
inline DbResult row_text_reply(std::expected<std::optional<json::object>, std::string> stored) {
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return json::value(nullptr);
    return json::value(json::text_value(json::write(json::value(std::move(**stored)))));
}

}  // namespace dovrel::domains::db
