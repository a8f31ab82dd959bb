#pragma once
// Small statement helpers for the row operations of the `db` domain: bind a
// list of values, run, read the first row, count changes. Every failure is
// the database layer's error value.

#include "core/services/db_lifecycle.hpp"
#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

using services::db_lifecycle::DbError;
using services::db_lifecycle::DbErrorKind;

// One bound parameter: NULL, text, integer or real. An empty optional binds NULL.
struct SqlValue {
    enum class Kind { null, text, integer, real } kind = Kind::null;
    std::string_view text;
    std::int64_t integer = 0;
    double real = 0;

    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(std::string_view t) : kind(Kind::text), text(t) {}
    SqlValue(const std::string& t) : kind(Kind::text), text(t) {}
    SqlValue(const char* t) : kind(Kind::text), text(t) {}
    SqlValue(std::int64_t i) : kind(Kind::integer), integer(i) {}
    SqlValue(std::int32_t i) : kind(Kind::integer), integer(i) {}
    SqlValue(bool b) : kind(Kind::integer), integer(b ? 1 : 0) {}
    SqlValue(const std::optional<std::string>& t) {
        if (t) {
            kind = Kind::text;
            text = *t;
        }
    }
    SqlValue(double r) : kind(Kind::real), real(r) {}
    SqlValue(const std::optional<double>& r) {
        if (r) *this = SqlValue(*r);
    }
    SqlValue(const std::optional<std::int64_t>& i) {
        if (i) *this = SqlValue(*i);
    }
};

inline DbError statement_error(const sqlite::Error& error) { return DbError::from_statement(error); }

// A statement result with its error as the database layer's.
template <class T>
Result<T, DbError> from_statement(sqlite::Result<T> result) {
    if (!result) return std::unexpected(statement_error(result.error()));
    return std::move(*result);
}

inline DbError not_found_error() {
    return DbError{.kind = DbErrorKind::not_found, .message = std::string(services::db_lifecycle::not_found_message)};
}

// "There are no changes to save. This query cannot be built": an update
// with nothing to set.
inline constexpr std::string_view no_changes_message = "There are no changes to save. This query cannot be built";
inline DbError no_changes_error() {
    return DbError{.kind = DbErrorKind::query_builder, .message = std::string(no_changes_message)};
}

// A statement error carrying `message` (guards, refusals of the domain).
inline DbError query_error(std::string message) {
    return DbError{.kind = DbErrorKind::database, .message = std::move(message)};
}

Result<void, DbError> bind_values(sqlite::Statement& statement, std::initializer_list<SqlValue> values, int first = 1);

// Prepared and bound, ready to step.
Result<sqlite::Statement, DbError> prepare_bound(sqlite::Connection& connection, std::string_view sql,
                                                 std::initializer_list<SqlValue> values = {});

// The same from the connection's statement cache: for statements a hot path
// runs again and again; the statement goes back, reset, when dropped.
Result<sqlite::CachedStatement, DbError> prepare_cached_bound(sqlite::Connection& connection, std::string_view sql,
                                                              std::initializer_list<SqlValue> values = {});

// Runs an INSERT, UPDATE or DELETE; the number of rows it changed.
Result<std::int64_t, DbError> execute(sqlite::Connection& connection, std::string_view sql,
                                      std::initializer_list<SqlValue> values = {});

// Steps once: true when a row is ready.
Result<bool, DbError> step(sqlite::Statement& statement);

// The first column of the first row as text, or none without a row.
Result<std::optional<std::string>, DbError> first_text(sqlite::Connection& connection, std::string_view sql,
                                                       std::initializer_list<SqlValue> values = {});

// The first column of every row as text, in row order.
Result<std::vector<std::string>, DbError> all_texts(sqlite::Connection& connection, std::string_view sql,
                                                    std::initializer_list<SqlValue> values = {});

// The first column of the first row as an integer, or none without a row or
// when it is NULL (a MAX over no rows).
Result<std::optional<std::int64_t>, DbError> first_integer(sqlite::Connection& connection, std::string_view sql,
                                                           std::initializer_list<SqlValue> values = {});

// `first_text`, `first_integer`, `all_texts` and `execute` with the
// statement from the connection's cache: for fixed SQL on a hot path.
Result<std::optional<std::string>, DbError> first_text_cached(sqlite::Connection& connection, std::string_view sql,
                                                              std::initializer_list<SqlValue> values = {});
Result<std::optional<std::int64_t>, DbError> first_integer_cached(sqlite::Connection& connection, std::string_view sql,
                                                                  std::initializer_list<SqlValue> values = {});
Result<std::vector<std::string>, DbError> all_texts_cached(sqlite::Connection& connection, std::string_view sql,
                                                           std::initializer_list<SqlValue> values = {});
Result<std::int64_t, DbError> execute_cached(sqlite::Connection& connection, std::string_view sql,
                                             std::initializer_list<SqlValue> values = {});

// Runs `body` atomically: in its own immediate transaction, or under the
// savepoint `name` when the connection already has a transaction open.
template <class F>
auto with_nested_transaction(sqlite::Connection& connection, std::string_view name, F&& body)
    -> std::invoke_result_t<F&, sqlite::Connection&> {
    using R = std::invoke_result_t<F&, sqlite::Connection&>;
    if (!connection.in_transaction()) return services::db_lifecycle::with_transaction(connection, body);
    const std::string savepoint(name);
    if (auto begun = connection.exec("SAVEPOINT " + savepoint); !begun) {
        return R(std::unexpect, statement_error(begun.error()));
    }
    R result = body(connection);
    if (!result) {
        (void)connection.exec("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
        return result;
    }
    if (auto released = connection.exec("RELEASE " + savepoint); !released) {
        (void)connection.exec("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
        return R(std::unexpect, statement_error(released.error()));
    }
    return result;
}

}  // namespace dovrel::domains::db
