#pragma once
// The one decoder of every changeset: a structured change sent as JSON text
// inside a string argument (`json`, `feedbackJson`, `changesetJson`) and
// decoded into a record of optional members named like the row's columns.
//
//   struct SystemExplorationUpdate {
//       std::optional<std::string> properties_json;
//       std::optional<std::string> active_thread_id;
//   };
//   DOVREL_RECORD(SystemExplorationUpdate, (properties_json, active_thread_id),
//                 .closed = false, .positional = true)
//
//   auto update = decode_changeset<SystemExplorationUpdate>(text);   // before taking a connection
//   if (!update) return std::unexpected(db_bridge::classify_error_message(update.error().message));
//
// Members are `std::optional<T>` (absent and null both leave the column
// unchanged) or `Clearable<T>` (null sets the column to NULL), with T one of
// std::string, bool, std::int32_t or std::int64_t. A record of more than 52
// members is declared over a base (DOVREL_RECORD_BASES); the base's members
// come first.
//
// The text holds exactly one JSON value:
//   object  each key that names a member sets it; other keys are skipped with
//           their values; a key given twice fails ("duplicate field `k`").
//   array   one value per member in declaration order, each of the member's
//           type or null; any other length fails ("invalid length 1,
//           expected struct X with 2 elements").
// Anything else fails ("invalid type: ..., expected struct X"), as does a
// value of the wrong type, a fraction for an integer member or an integer
// outside the member's range. Every message ends with the position
// (" at line L column C"), as the JSON reader's own do.

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/sqlite/connection.hpp"

#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <cstring>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dovrel::domains::db {

// A changeset member for a nullable column: not `present` leaves the column,
// present with no `value` sets it to NULL.
template <class T>
struct Clearable {
    bool present = false;
    std::optional<T> value;
    friend bool operator==(const Clearable&, const Clearable&) = default;
};

// Members that ask for a change: an optional with a value, a present Clearable.
template <class T>
bool changes(const std::optional<T>& member) {
    return member.has_value();
}
template <class T>
bool changes(const Clearable<T>& member) {
    return member.present;
}

namespace changeset_detail {

template <class F>
struct Member;
template <class T>
struct Member<std::optional<T>> {
    using value_type = T;
    static bool decode(const json::value& in, std::optional<T>& out, record::DecodeError& err) {
        if (in.is_null()) {
            out.reset();
            return true;
        }
        T v{};
        if (!record::Codec<T>::decode(in, v, err)) return false;
        out = std::move(v);
        return true;
    }
};
template <class T>
struct Member<Clearable<T>> {
    using value_type = T;
    static bool decode(const json::value& in, Clearable<T>& out, record::DecodeError& err) {
        out.present = true;
        if (in.is_null()) {
            out.value.reset();
            return true;
        }
        T v{};
        if (!record::Codec<T>::decode(in, v, err)) return false;
        out.value = std::move(v);
        return true;
    }
};

// The members of T by name: an open-addressing table built once, so that an
// object is decoded in one pass over its own members.
template <class T>
struct MemberTable {
    using Decode = bool (*)(const json::value&, T&, record::DecodeError&);
    struct Slot {
        std::string_view name;
        Decode decode = nullptr;
    };
    std::vector<Slot> slots;

    // Length and three 8-byte windows (front, middle, back): cheap, and a
    // probe sequence never runs past the table's own names.
    static std::size_t hash(std::string_view key) {
        const std::size_t n = key.size();
        std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
        if (n >= 8) {
            std::uint64_t a = 0, b = 0, c = 0;
            std::memcpy(&a, key.data(), 8);
            std::memcpy(&b, key.data() + n / 2 - 4, 8);
            std::memcpy(&c, key.data() + n - 8, 8);
            h ^= a * 0xC2B2AE3D27D4EB4Full;
            h ^= (b ^ (h >> 29)) * 0x165667B19E3779F9ull;
            h ^= (c ^ (h >> 31)) * 0x85EBCA77C2B2AE63ull;
        } else {
            for (unsigned char ch : key) h = (h ^ ch) * 0x100000001B3ull;
        }
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    MemberTable() {
        std::size_t size = 8;
        while (size < 2 * record::detail::field_count<T>()) size *= 2;
        slots.resize(size);
        boost::mp11::mp_for_each<record::detail::members_of<T>>([&](auto D) {
            using F = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
            Decode decode = [](const json::value& v, T& out, record::DecodeError& err) {
                return Member<F>::decode(v, out.*decltype(D)::pointer, err);
            };
            std::size_t at = hash(D.name) & (slots.size() - 1);
            while (slots[at].decode != nullptr) at = (at + 1) & (slots.size() - 1);
            slots[at] = Slot{D.name, decode};
        });
    }

    Decode find(std::string_view key) const {
        std::size_t at = hash(key) & (slots.size() - 1);
        while (slots[at].decode != nullptr) {
            if (slots[at].name == key) return slots[at].decode;
            at = (at + 1) & (slots.size() - 1);
        }
        return nullptr;
    }

    static const MemberTable& get() {
        static const MemberTable table;
        return table;
    }
};

template <class T>
bool decode_value(const json::value& in, T& out, record::DecodeError& err) {
    constexpr auto count = record::detail::field_count<T>();
    if (const auto* o = in.if_object()) {
        const auto& table = MemberTable<T>::get();
        for (const auto& kv : *o) {
            auto decode = table.find(std::string_view(kv.key().data(), kv.key().size()));
            if (decode != nullptr && !decode(kv.value(), out, err)) return false;
        }
        return true;
    }
    if (const auto* a = in.if_array()) {
        if (a->size() != count) {
            err = record::invalid_length(a->size(), record::detail::expecting<T>(true));
            return false;
        }
        std::size_t i = 0;
        bool ok = true;
        boost::mp11::mp_for_each<record::detail::members_of<T>>([&](auto D) {
            if (!ok) return;
            using F = std::remove_cvref_t<decltype(out.*D.pointer)>;
            ok = Member<F>::decode((*a)[i++], out.*D.pointer, err);
        });
        return ok;
    }
    err = record::invalid_type(in, record::detail::expecting<T>(false));
    return false;
}

}  // namespace changeset_detail

// Decodes the changeset text; see the top of this file. Touches nothing but
// the text, so callers run it before they take a connection.
template <class T>
std::expected<T, record::DecodeError> decode_changeset(std::string_view text) {
    static_assert(record::record_options<T>().positional && !record::record_options<T>().closed,
                  "a changeset record is declared with .closed = false, .positional = true");
    json::ReadOptions options;
    options.duplicates = json::Duplicates::reject_top_level;
    auto value = json::read(text, options);
    if (!value) return std::unexpected(record::DecodeError{value.error().message()});
    T out{};
    record::DecodeError err;
    if (!changeset_detail::decode_value(*value, out, err)) {
        err.message += record::end_position_suffix(text);
        return std::unexpected(std::move(err));
    }
    return out;
}

// Decodes a changeset that arrives as a member-bearing JSON value rather
// than as text (the argument object itself): the same rules, no position.
template <class T>
std::expected<T, record::DecodeError> decode_changeset_value(const json::value& value) {
    T out{};
    record::DecodeError err;
    if (!changeset_detail::decode_value(value, out, err)) return std::unexpected(std::move(err));
    return out;
}

// How many members of the changeset ask for a change.
template <class T>
int changeset_size(const T& changeset) {
    int n = 0;
    boost::mp11::mp_for_each<record::detail::members_of<T>>([&](auto D) { n += changes(changeset.*D.pointer) ? 1 : 0; });
    return n;
}

namespace changeset_detail {

template <class V>
sqlite::Result<void> bind_one(sqlite::Statement& statement, int index, const V& value) {
    if constexpr (std::is_same_v<V, std::string>) return statement.bind_text(index, value);
    else if constexpr (std::is_same_v<V, bool>) return statement.bind_int(index, value ? 1 : 0);
    else return statement.bind_int(index, static_cast<std::int64_t>(value));
}

template <class T>
sqlite::Result<void> bind_member(sqlite::Statement& statement, int index, const std::optional<T>& member) {
    return bind_one(statement, index, *member);
}
template <class T>
sqlite::Result<void> bind_member(sqlite::Statement& statement, int index, const Clearable<T>& member) {
    if (!member.value) return statement.bind_null(index);
    return bind_one(statement, index, *member.value);
}

}  // namespace changeset_detail

// The SET list of the members that change, in declaration order, each
// member's name assigned a numbered parameter from `first` on:
// "a = ?1, b = ?2". Empty when nothing changes.
template <class T>
std::string changeset_assignments(const T& changeset, int first = 1) {
    std::string out;
    int index = first;
    boost::mp11::mp_for_each<record::detail::members_of<T>>([&](auto D) {
        if (!changes(changeset.*D.pointer)) return;
        if (!out.empty()) out += ", ";
        out += D.name;
        out += " = ?";
        out += std::to_string(index++);
    });
    return out;
}

// Binds the values of `changeset_assignments` from parameter `first` on;
// the next free parameter number.
template <class T>
sqlite::Result<int> bind_changeset(sqlite::Statement& statement, const T& changeset, int first = 1) {
    int index = first;
    sqlite::Result<void> bound;
    boost::mp11::mp_for_each<record::detail::members_of<T>>([&](auto D) {
        if (!bound || !changes(changeset.*D.pointer)) return;
        bound = changeset_detail::bind_member(statement, index++, changeset.*D.pointer);
    });
    if (!bound) return std::unexpected(bound.error());
    return index;
}

}  // namespace dovrel::domains::db
