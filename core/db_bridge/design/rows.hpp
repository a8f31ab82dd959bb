#pragma once
// Rows of the conversation, exploration and design stores as JSON objects:
// keys are the result's column names in select order, integers numbers,
// texts strings (JSON text columns stay strings), NULL null, and the flag
// columns ("is_streaming", "title_enriched", "is_active") booleans. Every
// failure leaves here as the framed error text the desktop shows
// (db_bridge::classify_error_message).
//
//   auto c = DOVREL_TRY(checkout(pool));
//   auto rows = select_rows(*c, "SELECT id, thread_id FROM MessagePair WHERE thread_id = ?1", {thread_id});

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dovrel::domains::db {

using services::db_lifecycle::DatabasePool;
using services::db_lifecycle::PooledConnection;

// A failure as the caller shows it: the framed error text.
template <class T>
using Stored = std::expected<T, std::string>;

// One bound parameter: NULL, a text or an integer.
using SqlParam = std::variant<std::nullptr_t, std::string_view, std::int64_t>;

inline SqlParam optional_param(const std::optional<std::string>& text) {
    return text ? SqlParam(std::string_view(*text)) : SqlParam(nullptr);
}

std::string framed(std::string_view message);
std::string framed(const sqlite::Error& error);
std::string framed(const services::db_lifecycle::DbError& error);

// A pooled connection, or the pool's framed error.
Stored<PooledConnection> checkout(const DatabasePool& pool);

// Binds ?1, ?2, ... in order.
sqlite::Result<void> bind_params(sqlite::Statement& statement, std::initializer_list<SqlParam> params);

// Runs a write; the number of rows it changed.
Stored<std::int64_t> execute(sqlite::Connection& c, std::string_view sql, std::initializer_list<SqlParam> params);

// Every row of a query, as objects.
Stored<json::array> select_rows(sqlite::Connection& c, std::string_view sql, std::initializer_list<SqlParam> params);
// The first row of a query, or none.
Stored<std::optional<json::object>> select_row(sqlite::Connection& c, std::string_view sql,
                                               std::initializer_list<SqlParam> params);
// The first row; the database's not-found failure when there is none.
Stored<json::object> select_existing_row(sqlite::Connection& c, std::string_view sql,
                                         std::initializer_list<SqlParam> params);

// The statement's current row (column names looked up each call).
json::object row_object(const sqlite::Statement& statement);

// Runs `body` in one "BEGIN IMMEDIATE" transaction on `c`: committed when it
// succeeds, rolled back (its error returned unchanged) when it fails.
template <class F>
auto in_transaction(sqlite::Connection& c, F&& body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto transaction = c.transaction(sqlite::TransactionKind::immediate);
    if (!transaction) return R(std::unexpect, framed(transaction.error()));
    R result = body();
    if (!result) {
        (void)transaction->rollback();
        return result;
    }
    if (auto committed = transaction->commit(); !committed) return R(std::unexpect, framed(committed.error()));
    return result;
}

}  // namespace dovrel::domains::db
