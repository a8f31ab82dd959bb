#pragma once
// JSON on Boost.JSON: a strict reader with a nesting limit, per-call-site
// handling of repeated keys and error texts that name the reason and the
// position; two compact writers, one keeping each object's stored member
// order (records written from their declaration) and one writing members in
// ascending byte order of their keys (values built in memory).

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dovrel::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

enum class Duplicates {
    keep_last,         // a repeated key keeps the last value, in the first key's place
    reject,            // a repeated key anywhere fails ("duplicate field `k`")
    reject_top_level,  // only a repeated key of the outermost object fails
};

struct ReadOptions {
    std::size_t max_depth = 128;
    Duplicates duplicates = Duplicates::keep_last;
};

struct ReadError {
    std::string reason;  // "expected value", "trailing characters", "recursion limit exceeded", ...
    std::size_t line = 0;
    std::size_t column = 0;

    // The reason followed by " at line <line> column <column>".
    std::string message() const;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

// Reads exactly one JSON value; only whitespace may follow it.
std::expected<value, ReadError> read(std::string_view text, const ReadOptions& options = {});

// Compact JSON text. Strings escape only the quotation mark, the reverse
// solidus and control characters (\b \f \n \r \t, others as \u00xx);
// everything else, the solidus and non-ASCII included, is written as is.
// Non-finite numbers are written as null.
void write(std::string& out, const value& v);
std::string write(const value& v);

// As `write`, with every object's members in ascending byte order of key.
void write_sorted(std::string& out, const value& v);
std::string write_sorted(const value& v);

// Indented JSON text for files people read: members in ascending byte order
// of key, two spaces per level, ": " after keys, each element and member on
// a line of its own; empty arrays and objects stay "[]" and "{}". No
// trailing newline.
std::string write_pretty_sorted(const value& v);

void write_string(std::string& out, std::string_view s);
void write_double(std::string& out, double d);

// What a value is, as error messages describe it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "map", "sequence".
std::string describe_unexpected(const value& v);

// A JSON string holding `s`.
inline value text_value(std::string_view s) { return value(boost::json::string_view(s.data(), s.size())); }

// Convenience lookups that never throw.
const value* find(const object& o, std::string_view key);
const value* find(const value& v, std::string_view key);

}  // namespace dovrel::json
