#pragma once
// Result rows as JSON for the record collections: each row an object whose
// keys and value kinds a column table gives, in the order of the statement's
// result columns; parameters bind from ?1 on (sql.hpp). And one UPDATE of a
// changeset.
//
//   constexpr RowColumn columns[] = {{"id", ColumnKind::text}, {"muted", ColumnKind::boolean}};
//   auto rows = select_json_rows(c, "SELECT id, muted FROM T WHERE config_id = ?1", {config_id}, columns);

#include "base/json.hpp"
#include "core/domains/db/changeset.hpp"
#include "core/domains/db/sql.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

// `iso_datetime`: a stored time in the ISO form of sqlite_datetime_to_iso.
enum class ColumnKind : std::uint8_t { text, nullable_text, integer, nullable_integer, boolean, iso_datetime };
struct RowColumn {
    std::string_view key;
    ColumnKind kind;
};

template <class T>
using DbResultOf = dovrel::Result<T, services::db_lifecycle::DbError>;

// The current row as an object: result column i under `columns[i].key`.
json::object row_json(const sqlite::Statement& statement, std::span<const RowColumn> columns);

// Every row of a query.
DbResultOf<json::array> select_json_rows(sqlite::Connection& connection, std::string_view sql,
                                         std::initializer_list<SqlValue> params, std::span<const RowColumn> columns);
// The first row of a query, or none.
DbResultOf<std::optional<json::object>> select_json_row(sqlite::Connection& connection, std::string_view sql,
                                                        std::initializer_list<SqlValue> params,
                                                        std::span<const RowColumn> columns);
// The first row, or the not-found error ("Record not found").
DbResultOf<json::object> load_json_row(sqlite::Connection& connection, std::string_view sql,
                                       std::initializer_list<SqlValue> params, std::span<const RowColumn> columns);
// One UPDATE of the rows whose `key_column` equals `key`: the changeset's
// members that change, then `updated_at` = `now`. `columns` is the SET list
// of the changed members (`changeset_assignments(changeset)` where members
// are named like their columns). The number of rows it changed.
template <class T>
DbResultOf<std::int64_t> apply_changeset(sqlite::Connection& connection, std::string_view table,
                                         std::string_view key_column, std::string_view key, const T& changeset,
                                         std::string_view now, std::string_view columns) {
    using services::db_lifecycle::DbError;
    const int assigned = changeset_size(changeset);
    std::string sql = "UPDATE ";
    sql.append(table).append(" SET ");
    if (assigned > 0) sql.append(columns).append(", ");
    sql.append("updated_at = ?")
        .append(std::to_string(assigned + 1))
        .append(" WHERE ")
        .append(key_column)
        .append(" = ?")
        .append(std::to_string(assigned + 2));
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
    auto next = bind_changeset(*statement, changeset);
    if (!next) return std::unexpected(DbError::from_statement(next.error()));
    sqlite::Result<void> step = statement->bind_text(*next, now);
    if (step) step = statement->bind_text(*next + 1, key);
    if (step) step = statement->run();
    if (!step) return std::unexpected(DbError::from_statement(step.error()));
    return connection.changes();
}
template <class T>
DbResultOf<std::int64_t> apply_changeset(sqlite::Connection& connection, std::string_view table,
                                         std::string_view key_column, std::string_view key, const T& changeset,
                                         std::string_view now) {
    return apply_changeset(connection, table, key_column, key, changeset, now, changeset_assignments(changeset));
}

}  // namespace dovrel::domains::db
