#pragma once
// Replies of the row-shaped `db` arms (layout, browser): a database failure
// becomes the classifier's framed text, a found-or-none row a record or
// null, a write a null reply; array arguments decode into typed records
// before any database work, their failure framed the same way.

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/sql.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db::replies {

inline DbResult fail(const DbError& error) { return std::unexpected(settings_args::failure(error)); }

inline DbResult optional_record(Result<std::optional<json::object>, DbError> found) {
    if (!found) return fail(found.error());
    if (!*found) return json::value(nullptr);
    return json::value(std::move(**found));
}

inline DbResult records(Result<json::array, DbError> rows) {
    if (!rows) return fail(rows.error());
    return json::value(std::move(*rows));
}

template <class T>
DbResult null_after(Result<T, DbError> written) {
    if (!written) return fail(written.error());
    return json::value(nullptr);
}

// The member `key` decoded as an array of `T`; absent reads as null and fails.
template <class T>
std::expected<std::vector<T>, std::string> decode_list(const json::value& args, std::string_view key) {
    const auto* v = json::find(args, key);
    auto decoded = record::from_json<std::vector<T>>(v ? *v : json::value(nullptr));
    if (!decoded) return std::unexpected(settings_args::failure(decoded.error()));
    return std::move(*decoded);
}

}  // namespace dovrel::domains::db::replies
