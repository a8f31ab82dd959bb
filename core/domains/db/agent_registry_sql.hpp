#pragma once
// Statement helpers of the agent registry: bind a list of values by
// position, run, step. Internal to core/domains/db/agent_*.cpp.

#include "core/domains/db/agent_registry.hpp"
#include "core/sqlite/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dovrel::domains::db::agent_sql {

using sqlite::Connection;
using sqlite::Statement;

inline DbError db_error(const sqlite::Error& error) { return DbError::from_statement(error); }

inline sqlite::Result<void> bind_one(Statement& s, int i, std::string_view v) { return s.bind_text(i, v); }
inline sqlite::Result<void> bind_one(Statement& s, int i, const std::string& v) { return s.bind_text(i, v); }
inline sqlite::Result<void> bind_one(Statement& s, int i, const char* v) { return s.bind_text(i, v); }
inline sqlite::Result<void> bind_one(Statement& s, int i, std::int64_t v) { return s.bind_int(i, v); }
inline sqlite::Result<void> bind_one(Statement& s, int i, int v) { return s.bind_int(i, v); }
inline sqlite::Result<void> bind_one(Statement& s, int i, bool v) { return s.bind_int(i, v ? 1 : 0); }
inline sqlite::Result<void> bind_one(Statement& s, int i, double v) { return s.bind_double(i, v); }
inline sqlite::Result<void> bind_one(Statement& s, int i, std::nullptr_t) { return s.bind_null(i); }
inline sqlite::Result<void> bind_one(Statement& s, int i, const std::optional<std::string>& v) {
    return s.bind_optional_text(i, v);
}
inline sqlite::Result<void> bind_one(Statement& s, int i, const std::optional<std::int64_t>& v) {
    return s.bind_optional_int(i, v);
}
inline sqlite::Result<void> bind_one(Statement& s, int i, const std::optional<double>& v) {
    return v ? s.bind_double(i, *v) : s.bind_null(i);
}

inline Statement& raw(Statement& s) { return s; }
inline Statement& raw(sqlite::CachedStatement& s) { return *s; }

// Binds `args` to ?1, ?2, ... of a fresh or reset statement.
template <class S, class... A>
DbQuery<void> bind_all(S& statement, const A&... args) {
    Statement& s = raw(statement);
    int index = 0;
    sqlite::Result<void> bound;
    (void)((bound = bind_one(s, ++index, args), bound.has_value()) && ...);
    if (!bound) return std::unexpected(db_error(bound.error()));
    return {};
}

// A statement from the connection's cache with `args` bound; it goes back
// to the cache, reset, when dropped.
template <class... A>
DbQuery<sqlite::CachedStatement> prepare(Connection& c, std::string_view sql, const A&... args) {
    auto s = c.prepare_cached(sql);
    if (!s) return std::unexpected(db_error(s.error()));
    if (auto bound = bind_all(*s, args...); !bound) return std::unexpected(std::move(bound.error()));
    return std::move(*s);
}

template <class S>
DbQuery<void> run(S& statement) {
    if (auto r = raw(statement).run(); !r) return std::unexpected(db_error(r.error()));
    return {};
}

template <class... A>
DbQuery<void> execute(Connection& c, std::string_view sql, const A&... args) {
    auto s = prepare(c, sql, args...);
    if (!s) return std::unexpected(std::move(s.error()));
    return run(*s);
}

// Runs a prepared statement again with new values.
template <class S, class... A>
DbQuery<void> rerun(S& statement, const A&... args) {
    Statement& s = raw(statement);
    (void)s.reset();
    s.clear_bindings();
    if (auto bound = bind_all(s, args...); !bound) return bound;
    return run(s);
}

template <class S>
DbQuery<bool> next(S& statement) {
    auto r = raw(statement).step();
    if (!r) return std::unexpected(db_error(r.error()));
    return *r;
}

inline bool flag(const Statement& s, int i) { return s.column_int(i) != 0; }

}  // namespace dovrel::domains::db::agent_sql
