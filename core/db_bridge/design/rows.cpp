#include "core/db_bridge/design/rows.hpp"

#include "core/db_bridge/database_service.hpp"

#include <algorithm>
#include <vector>

namespace dovrel::domains::db {

namespace {

namespace dbl = services::db_lifecycle;

constexpr std::string_view flag_columns[] = {"is_streaming", "title_enriched", "is_active"};

bool is_flag(std::string_view name) {
    return std::find(std::begin(flag_columns), std::end(flag_columns), name) != std::end(flag_columns);
}

// Column names and kinds of one prepared statement, read once.
struct Columns {
    std::vector<std::string> names;
    std::vector<bool> flags;

    explicit Columns(const sqlite::Statement& s) {
        const int n = s.column_count();
        names.reserve(static_cast<std::size_t>(n));
        flags.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            names.push_back(s.column_name(i));
            flags.push_back(is_flag(names.back()));
        }
    }

    json::object read(const sqlite::Statement& s, boost::json::storage_ptr storage = {}) const {
        json::object row(storage);
        row.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const int column = static_cast<int>(i);
            const boost::json::string_view key(names[i].data(), names[i].size());
            switch (s.column_type(column)) {
                case sqlite::ColumnType::null:
                    row.emplace(key, nullptr);
                    break;
                case sqlite::ColumnType::integer:
                    if (flags[i]) {
                        row.emplace(key, s.column_int(column) != 0);
                    } else {
                        row.emplace(key, s.column_int(column));
                    }
                    break;
                case sqlite::ColumnType::real:
                    row.emplace(key, s.column_double(column));
                    break;
                default: {
                    const auto text = s.column_optional_text_view(column).value_or(std::string_view());
                    if (flags[i]) {
                        row.emplace(key, text == "1" || text == "true");
                    } else {
                        row.emplace(key, boost::json::string_view(text.data(), text.size()));
                    }
                }
            }
        }
        return row;
    }
};

Stored<sqlite::Statement> prepared(sqlite::Connection& c, std::string_view sql, std::initializer_list<SqlParam> params) {
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(framed(s.error()));
    if (auto b = bind_params(*s, params); !b) return std::unexpected(framed(b.error()));
    return std::move(*s);
}

}  // namespace

std::string framed(std::string_view message) { return db_bridge::classify_error_message(message); }
std::string framed(const sqlite::Error& error) { return framed(dbl::DbError::from_statement(error).message); }
std::string framed(const dbl::DbError& error) { return framed(error.message); }

Stored<PooledConnection> checkout(const DatabasePool& pool) {
    auto c = pool.get();
    if (!c) return std::unexpected(framed(c.error()));
    return std::move(*c);
}

sqlite::Result<void> bind_params(sqlite::Statement& statement, std::initializer_list<SqlParam> params) {
    int index = 0;
    for (const auto& p : params) {
        ++index;
        sqlite::Result<void> bound;
        if (const auto* text = std::get_if<std::string_view>(&p)) {
            bound = statement.bind_text(index, *text);
        } else if (const auto* number = std::get_if<std::int64_t>(&p)) {
            bound = statement.bind_int(index, *number);
        } else {
            bound = statement.bind_null(index);
        }
        if (!bound) return bound;
    }
    return {};
}

Stored<std::int64_t> execute(sqlite::Connection& c, std::string_view sql, std::initializer_list<SqlParam> params) {
    auto s = prepared(c, sql, params);
    if (!s) return std::unexpected(std::move(s.error()));
    if (auto r = s->run(); !r) return std::unexpected(framed(r.error()));
    return c.changes();
}

Stored<json::array> select_rows(sqlite::Connection& c, std::string_view sql, std::initializer_list<SqlParam> params) {
    auto s = prepared(c, sql, params);
    if (!s) return std::unexpected(std::move(s.error()));
    const Columns columns(*s);
    json::array rows;
    for (;;) {
        auto more = s->step();
        if (!more) return std::unexpected(framed(more.error()));
        if (!*more) return rows;
        rows.emplace_back(columns.read(*s, rows.storage()));
    }
}

Stored<std::optional<json::object>> select_row(sqlite::Connection& c, std::string_view sql,
                                               std::initializer_list<SqlParam> params) {
    auto s = prepared(c, sql, params);
    if (!s) return std::unexpected(std::move(s.error()));
    auto more = s->step();
    if (!more) return std::unexpected(framed(more.error()));
    if (!*more) return std::optional<json::object>();
    return std::optional<json::object>(Columns(*s).read(*s));
}

Stored<json::object> select_existing_row(sqlite::Connection& c, std::string_view sql,
                                         std::initializer_list<SqlParam> params) {
    auto row = select_row(c, sql, params);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(framed(dbl::DbError{.kind = dbl::DbErrorKind::not_found,
                                                          .message = std::string(dbl::not_found_message)}));
    return std::move(**row);
}

json::object row_object(const sqlite::Statement& statement) { return Columns(statement).read(statement); }

}  // namespace dovrel::domains::db
