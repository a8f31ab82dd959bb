#include "core/domains/db/sql_rows.hpp"

#include "core/domains/db/datetime.hpp"

namespace dovrel::domains::db {

using services::db_lifecycle::DbError;

json::object row_json(const sqlite::Statement& statement, std::span<const RowColumn> columns) {
    json::object o;
    o.reserve(columns.size());
    int i = 0;
    for (const auto& column : columns) {
        const boost::json::string_view key(column.key.data(), column.key.size());
        json::value value;
        switch (column.kind) {
        case ColumnKind::text: value = json::text_value(statement.column_text(i)); break;
        case ColumnKind::nullable_text: {
            auto text = statement.column_optional_text(i);
            value = text ? json::text_value(*text) : json::value(nullptr);
            break;
        }
        case ColumnKind::integer: value = statement.column_int(i); break;
        case ColumnKind::nullable_integer: {
            auto n = statement.column_optional_int(i);
            value = n ? json::value(*n) : json::value(nullptr);
            break;
        }
        case ColumnKind::boolean: value = statement.column_int(i) != 0; break;
        case ColumnKind::iso_datetime: value = json::text_value(sqlite_datetime_to_iso(statement.column_text(i))); break;
        }
        o[key] = std::move(value);
        ++i;
    }
    return o;
}

DbResultOf<json::array> select_json_rows(sqlite::Connection& connection, std::string_view sql,
                                         std::initializer_list<SqlValue> params, std::span<const RowColumn> columns) {
    auto statement = prepare_bound(connection, sql, params);
    if (!statement) return std::unexpected(std::move(statement.error()));
    json::array rows;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
        if (!*stepped) break;
        rows.push_back(row_json(*statement, columns));
    }
    return rows;
}

DbResultOf<std::optional<json::object>> select_json_row(sqlite::Connection& connection, std::string_view sql,
                                                        std::initializer_list<SqlValue> params,
                                                        std::span<const RowColumn> columns) {
    auto statement = prepare_bound(connection, sql, params);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
    if (!*stepped) return std::optional<json::object>();
    return std::optional<json::object>(row_json(*statement, columns));
}

DbResultOf<json::object> load_json_row(sqlite::Connection& connection, std::string_view sql,
                                       std::initializer_list<SqlValue> params, std::span<const RowColumn> columns) {
    auto row = select_json_row(connection, sql, params, columns);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(not_found_error());
    return std::move(**row);
}

}  // namespace dovrel::domains::db
