#include "core/domains/db/sql.hpp"

namespace dovrel::domains::db {

Result<void, DbError> bind_values(sqlite::Statement& statement, std::initializer_list<SqlValue> values, int first) {
    int index = first;
    for (const SqlValue& value : values) {
        sqlite::Result<void> bound;
        switch (value.kind) {
            case SqlValue::Kind::null: bound = statement.bind_null(index); break;
            case SqlValue::Kind::text: bound = statement.bind_text(index, value.text); break;
            case SqlValue::Kind::integer: bound = statement.bind_int(index, value.integer); break;
            case SqlValue::Kind::real: bound = statement.bind_double(index, value.real); break;
        }
        if (!bound) return std::unexpected(statement_error(bound.error()));
        ++index;
    }
    return {};
}

Result<sqlite::Statement, DbError> prepare_bound(sqlite::Connection& connection, std::string_view sql,
                                                 std::initializer_list<SqlValue> values) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement_error(statement.error()));
    if (auto bound = bind_values(*statement, values); !bound) return std::unexpected(bound.error());
    return std::move(*statement);
}

Result<sqlite::CachedStatement, DbError> prepare_cached_bound(sqlite::Connection& connection, std::string_view sql,
                                                              std::initializer_list<SqlValue> values) {
    auto statement = connection.prepare_cached(sql);
    if (!statement) return std::unexpected(statement_error(statement.error()));
    if (auto bound = bind_values(**statement, values); !bound) return std::unexpected(bound.error());
    return std::move(*statement);
}

Result<std::int64_t, DbError> execute(sqlite::Connection& connection, std::string_view sql,
                                      std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_bound(connection, sql, values));
    if (auto ran = statement.run(); !ran) return std::unexpected(statement_error(ran.error()));
    return connection.changes();
}

Result<bool, DbError> step(sqlite::Statement& statement) {
    auto row = statement.step();
    if (!row) return std::unexpected(statement_error(row.error()));
    return *row;
}

Result<std::optional<std::string>, DbError> first_text(sqlite::Connection& connection, std::string_view sql,
                                                       std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_bound(connection, sql, values));
    if (!DOVREL_TRY(step(statement))) return std::optional<std::string>{};
    return std::optional<std::string>(statement.column_text(0));
}

Result<std::vector<std::string>, DbError> all_texts(sqlite::Connection& connection, std::string_view sql,
                                                    std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_bound(connection, sql, values));
    std::vector<std::string> out;
    while (DOVREL_TRY(step(statement))) out.push_back(statement.column_text(0));
    return out;
}

Result<std::optional<std::int64_t>, DbError> first_integer(sqlite::Connection& connection, std::string_view sql,
                                                           std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_bound(connection, sql, values));
    if (!DOVREL_TRY(step(statement))) return std::optional<std::int64_t>{};
    return statement.column_optional_int(0);
}

Result<std::optional<std::string>, DbError> first_text_cached(sqlite::Connection& connection, std::string_view sql,
                                                              std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_cached_bound(connection, sql, values));
    if (!DOVREL_TRY(step(*statement))) return std::optional<std::string>{};
    return std::optional<std::string>(statement->column_text(0));
}

Result<std::optional<std::int64_t>, DbError> first_integer_cached(sqlite::Connection& connection, std::string_view sql,
                                                                  std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_cached_bound(connection, sql, values));
    if (!DOVREL_TRY(step(*statement))) return std::optional<std::int64_t>{};
    return statement->column_optional_int(0);
}

Result<std::vector<std::string>, DbError> all_texts_cached(sqlite::Connection& connection, std::string_view sql,
                                                           std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_cached_bound(connection, sql, values));
    std::vector<std::string> out;
    while (DOVREL_TRY(step(*statement))) out.push_back(statement->column_text(0));
    return out;
}

Result<std::int64_t, DbError> execute_cached(sqlite::Connection& connection, std::string_view sql,
                                             std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_cached_bound(connection, sql, values));
    if (auto ran = statement->run(); !ran) return std::unexpected(statement_error(ran.error()));
    return connection.changes();
}

}  // namespace dovrel::domains::db
