#pragma once
// Records described once with Boost.Describe give their JSON encoder, their
// strict decoder and their JSON Schema (draft 2020-12), so the three never
// drift apart.
//
//   struct CorePingResult {
//       std::string nonce;
//       std::uint64_t serverTimeMs;
//   };
//   DOVREL_RECORD(CorePingResult, (nonce, serverTimeMs))
//
// Field kinds come from the field's type:
//   T               required: always written, must be present and not null
//   std::optional<T> nullable: written as null when empty; absent or null reads
//                   as empty; its schema admits null and it is listed in
//                   `required` only under the serialize contract
//   Omittable<T>    written only when it has a value; absent or null reads as
//                   empty; never required
//   Defaulted<T>    absent reads as T{}; the schema carries `default`
//
// Records are closed (unknown members fail, `additionalProperties` false)
// unless declared with `.closed = false`. Error messages follow the familiar
// wording: "missing field `x`", "unknown field `x`, expected one of `a`, `b`",
// "invalid type: integer `5`, expected a string", "unknown variant `x`, ...".

#include "base/json.hpp"

#include <boost/describe/members.hpp>
#include <boost/describe/class.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dovrel::record {

struct DecodeError {
    std::string message;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// ------------------------------------------------------------ field wrappers

template <class T>
struct Omittable : std::optional<T> {
    using std::optional<T>::optional;
    using std::optional<T>::operator=;
};

template <class T>
struct Defaulted {
    T value{};
    Defaulted() = default;
    Defaulted(T v) : value(std::move(v)) {}
    T* operator->() { return &value; }
    const T* operator->() const { return &value; }
    T& operator*() { return value; }
    const T& operator*() const { return value; }
    friend bool operator==(const Defaulted&, const Defaulted&) = default;
};

// A set of texts, written in ascending byte order.
using TextSet = std::set<std::string>;

// ------------------------------------------------------------ schema generator

enum class Contract {
    deserialize,  // what a reader accepts: nullable fields are not required
    serialize,    // what a writer produces: nullable fields are required
};

inline constexpr std::string_view json_schema_draft = "https://json-schema.org/draft/2020-12/schema";

class SchemaGenerator {
public:
    explicit SchemaGenerator(Contract contract = Contract::deserialize) : contract_(contract) {}

    Contract contract() const { return contract_; }
    json::object& definitions() { return defs_; }
    const json::object& definitions() const { return defs_; }

    // {"$ref": "#/$defs/<name>"}; `make` runs once per name to produce the
    // definition.
    template <class Make>
    json::value reference(std::string_view name, Make&& make) {
        if (!json::find(defs_, name)) {
            defs_[boost::json::string_view(name.data(), name.size())] = true;  // placeholder for recursion
            json::value def = make(*this);
            defs_[boost::json::string_view(name.data(), name.size())] = std::move(def);
        }
        return ref(name);
    }

    static json::value ref(std::string_view name);

private:
    Contract contract_;
    json::object defs_;
};

// Makes a schema admit null: a single `type` becomes [type, "null"], a `$ref`
// or composite schema becomes {"anyOf": [schema, {"type": "null"}]}.
json::value make_nullable(json::value schema);

// Shared message builders.
std::string one_of(const std::vector<std::string_view>& names);  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
DecodeError invalid_type(const json::value& found, std::string_view expected);
DecodeError invalid_value(std::string_view found, std::string_view expected);
DecodeError invalid_length(std::size_t len, std::string_view expected);
DecodeError missing_field(std::string_view name);
DecodeError unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
DecodeError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);

// ------------------------------------------------------------ codecs
//
// Codec<T> is the customisation point:
//   static void encode(const T&, json::value& out);
//   static bool decode(const json::value& in, T& out, DecodeError& err);
//   static json::value schema(SchemaGenerator&);   // inline schema or $ref
// Named types also have `static json::value definition(SchemaGenerator&)`
// (their own schema) and `static constexpr std::string_view name`.

template <class T, class = void>
struct Codec;

template <class T>
concept Named = requires { Codec<T>::name; };

template <class T>
void encode(const T& v, json::value& out) {
    Codec<T>::encode(v, out);
}

template <class T>
json::value to_json(const T& v) {
    json::value out;
    Codec<T>::encode(v, out);
    return out;
}

// Compact text, members in declared order.
template <class T>
std::string to_text(const T& v) {
    return json::write(to_json(v));
}

template <class T>
std::expected<T, DecodeError> from_json(const json::value& in) {
    T out{};
    DecodeError err;
    if (!Codec<T>::decode(in, out, err)) {
        return std::unexpected(std::move(err));
    }
    return out;
}

// Reads the text, then decodes; messages end with the position
// (" at line L column C"): the reader's own, or the end of the value.
template <class T>
std::expected<T, DecodeError> from_text(std::string_view text, const json::ReadOptions& options = {});

template <class T>
json::value schema_of(SchemaGenerator& gen) {
    return Codec<T>::schema(gen);
}

// The schema of T itself (never a reference), as a root: `title`,
// `$schema` and, when T refers to named types, `$defs`.
template <class T>
json::value root_schema(SchemaGenerator& gen);

template <class T>
json::value root_schema(Contract contract = Contract::deserialize) {
    SchemaGenerator gen(contract);
    return root_schema<T>(gen);
}

// ------------------------------------------------------------ scalars

template <>
struct Codec<std::string> {
    static void encode(const std::string& v, json::value& out) { out = boost::json::string_view(v.data(), v.size()); }
    static bool decode(const json::value& in, std::string& out, DecodeError& err) {
        if (const auto* s = in.if_string()) {
            out.assign(s->data(), s->size());
            return true;
        }
        err = invalid_type(in, "a string");
        return false;
    }
    static json::value schema(SchemaGenerator&) { return json::object{{"type", "string"}}; }
};

template <>
struct Codec<bool> {
    static void encode(bool v, json::value& out) { out = v; }
    static bool decode(const json::value& in, bool& out, DecodeError& err) {
        if (const auto* b = in.if_bool()) {
            out = *b;
            return true;
        }
        err = invalid_type(in, "a boolean");
        return false;
    }
    static json::value schema(SchemaGenerator&) { return json::object{{"type", "boolean"}}; }
};

template <>
struct Codec<double> {
    static void encode(double v, json::value& out) { out = v; }
    static bool decode(const json::value& in, double& out, DecodeError& err) {
        if (in.is_double()) out = in.get_double();
        else if (in.is_int64()) out = static_cast<double>(in.get_int64());
        else if (in.is_uint64()) out = static_cast<double>(in.get_uint64());
        else {
            err = invalid_type(in, "f64");
            return false;
        }
        return true;
    }
    static json::value schema(SchemaGenerator&) { return json::object{{"type", "number"}, {"format", "double"}}; }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else return "i8";
}
template <class I>
constexpr std::string_view int_format() {
    if constexpr (std::is_same_v<I, std::uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "int16";
    else if constexpr (std::is_same_v<I, std::uint8_t>) return "uint8";
    else return "int8";
}
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static void encode(I v, json::value& out) {
        if constexpr (std::is_signed_v<I>) out = static_cast<std::int64_t>(v);
        else out = static_cast<std::uint64_t>(v);
    }
    static bool decode(const json::value& in, I& out, DecodeError& err) {
        constexpr auto name = detail::int_name<I>();
        if (in.is_int64()) {
            auto v = in.get_int64();
            if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
                err = invalid_value("integer `" + std::to_string(v) + "`", name);
                return false;
            }
            out = static_cast<I>(v);
            return true;
        }
        if (in.is_uint64()) {
            auto v = in.get_uint64();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                err = invalid_value("integer `" + std::to_string(v) + "`", name);
                return false;
            }
            out = static_cast<I>(v);
            return true;
        }
        err = invalid_type(in, name);
        return false;
    }
    static json::value schema(SchemaGenerator&) {
        json::object s{{"type", "integer"}, {"format", detail::int_format<I>()}};
        if constexpr (std::is_unsigned_v<I>) s["minimum"] = 0;
        return s;
    }
};

// Any JSON value; its schema is `true`.
template <>
struct Codec<json::value> {
    static void encode(const json::value& v, json::value& out) { out = v; }
    static bool decode(const json::value& in, json::value& out, DecodeError&) {
        out = in;
        return true;
    }
    static json::value schema(SchemaGenerator&) { return true; }
};

// ------------------------------------------------------------ containers

template <class T>
struct Codec<std::optional<T>> {
    static void encode(const std::optional<T>& v, json::value& out) {
        if (v) Codec<T>::encode(*v, out);
        else out = nullptr;
    }
    static bool decode(const json::value& in, std::optional<T>& out, DecodeError& err) {
        if (in.is_null()) {
            out.reset();
            return true;
        }
        T inner{};
        if (!Codec<T>::decode(in, inner, err)) return false;
        out = std::move(inner);
        return true;
    }
    static json::value schema(SchemaGenerator& gen) { return make_nullable(Codec<T>::schema(gen)); }
};

template <class T>
struct Codec<Omittable<T>> : Codec<std::optional<T>> {
    static bool decode(const json::value& in, Omittable<T>& out, DecodeError& err) {
        return Codec<std::optional<T>>::decode(in, static_cast<std::optional<T>&>(out), err);
    }
};

template <class T>
struct Codec<Defaulted<T>> {
    static void encode(const Defaulted<T>& v, json::value& out) { Codec<T>::encode(v.value, out); }
    static bool decode(const json::value& in, Defaulted<T>& out, DecodeError& err) {
        return Codec<T>::decode(in, out.value, err);
    }
    static json::value schema(SchemaGenerator& gen) {
        json::value s = Codec<T>::schema(gen);
        json::value d;
        Codec<T>::encode(T{}, d);
        if (auto* o = s.if_object()) (*o)["default"] = std::move(d);
        return s;
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void encode(const std::vector<T>& v, json::value& out) {
        auto& a = out.emplace_array();
        a.reserve(v.size());
        for (const auto& e : v) {
            Codec<T>::encode(e, a.emplace_back(nullptr));
        }
    }
    static bool decode(const json::value& in, std::vector<T>& out, DecodeError& err) {
        const auto* a = in.if_array();
        if (!a) {
            err = invalid_type(in, "a sequence");
            return false;
        }
        out.clear();
        out.reserve(a->size());
        for (const auto& e : *a) {
            if (!Codec<T>::decode(e, out.emplace_back(), err)) return false;
        }
        return true;
    }
    static json::value schema(SchemaGenerator& gen) {
        return json::object{{"type", "array"}, {"items", Codec<T>::schema(gen)}};
    }
};

template <>
struct Codec<TextSet> {
    static void encode(const TextSet& v, json::value& out) {
        auto& a = out.emplace_array();
        a.reserve(v.size());
        for (const auto& e : v) a.emplace_back(boost::json::string_view(e.data(), e.size()));
    }
    static bool decode(const json::value& in, TextSet& out, DecodeError& err) {
        const auto* a = in.if_array();
        if (!a) {
            err = invalid_type(in, "a sequence");
            return false;
        }
        out.clear();
        for (const auto& e : *a) {
            std::string s;
            if (!Codec<std::string>::decode(e, s, err)) return false;
            out.insert(std::move(s));
        }
        return true;
    }
    static json::value schema(SchemaGenerator&) {
        return json::object{{"type", "array"}, {"uniqueItems", true}, {"items", json::object{{"type", "string"}}}};
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static void encode(const std::map<std::string, T>& v, json::value& out) {
        auto& o = out.emplace_object();
        o.reserve(v.size());
        for (const auto& [k, e] : v) Codec<T>::encode(e, o[boost::json::string_view(k.data(), k.size())]);
    }
    static bool decode(const json::value& in, std::map<std::string, T>& out, DecodeError& err) {
        const auto* o = in.if_object();
        if (!o) {
            err = invalid_type(in, "a map");
            return false;
        }
        out.clear();
        for (const auto& kv : *o) {
            T e{};
            if (!Codec<T>::decode(kv.value(), e, err)) return false;
            out.emplace(std::string(kv.key().data(), kv.key().size()), std::move(e));
        }
        return true;
    }
    static json::value schema(SchemaGenerator& gen) {
        return json::object{{"type", "object"}, {"additionalProperties", Codec<T>::schema(gen)}};
    }
};

// ------------------------------------------------------------ text enumerations
//
//   enum class CoreOutcome { known_failed, known_succeeded, unknown };
//   DOVREL_TEXT_ENUM(CoreOutcome, "known_failed", "known_succeeded", "unknown")
//
// The enumerators must be 0, 1, ... in the order of their texts.

template <std::size_t N>
struct EnumText {
    std::string_view name;
    std::array<std::string_view, N> values;
};

template <class... V>
constexpr auto make_enum_text(std::string_view name, V... values) {
    return EnumText<sizeof...(V)>{name, {std::string_view(values)...}};
}

template <class E>
concept TextEnum = std::is_enum_v<E> && requires(const E* e) { dovrel_enum_text(e); };

template <TextEnum E>
constexpr auto enum_text() {
    return dovrel_enum_text(static_cast<const E*>(nullptr));
}

template <TextEnum E>
constexpr std::string_view to_string(E e) {
    return enum_text<E>().values[static_cast<std::size_t>(e)];
}

template <TextEnum E>
std::optional<E> parse_enum(std::string_view text) {
    constexpr auto info = enum_text<E>();
    for (std::size_t i = 0; i < info.values.size(); ++i) {
        if (info.values[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <TextEnum E>
struct Codec<E> {
    static constexpr std::string_view name = enum_text<E>().name;

    static void encode(E e, json::value& out) {
        auto s = to_string(e);
        out = boost::json::string_view(s.data(), s.size());
    }
    static bool decode(const json::value& in, E& out, DecodeError& err) {
        constexpr auto info = enum_text<E>();
        std::string_view text;
        if (const auto* s = in.if_string()) {
            text = std::string_view(s->data(), s->size());
        } else if (const auto* o = in.if_object()) {
            // The externally tagged form of a unit variant: {"value": null}.
            if (o->size() != 1) {
                err = invalid_value("map", "map with a single key");
                return false;
            }
            const auto& kv = *o->begin();
            text = std::string_view(kv.key().data(), kv.key().size());
            if (auto parsed = parse_enum<E>(text); parsed && !kv.value().is_null()) {
                err = invalid_type(kv.value(), "unit variant");
                return false;
            }
        } else {
            err = invalid_type(in, "string or map");
            return false;
        }
        if (auto parsed = parse_enum<E>(text)) {
            out = *parsed;
            return true;
        }
        err = unknown_variant(text, std::vector<std::string_view>(info.values.begin(), info.values.end()));
        return false;
    }
    static json::value definition(SchemaGenerator&) {
        constexpr auto info = enum_text<E>();
        json::array values;
        for (auto v : info.values) values.emplace_back(boost::json::string_view(v.data(), v.size()));
        return json::object{{"type", "string"}, {"enum", std::move(values)}};
    }
    static json::value schema(SchemaGenerator& gen) { return gen.reference(name, &definition); }
};

// ------------------------------------------------------------ records

struct RecordOptions {
    std::string_view name;
    bool closed = true;        // unknown members fail; schema has additionalProperties false
    bool positional = false;   // a JSON array of the field values in order is accepted too
    bool named = true;         // referenced through $defs (false: always inline)
    std::string_view expecting = {};  // "struct X" unless given
};

template <class T>
concept Record = boost::describe::has_describe_members<T>::value && requires(const T* t) { dovrel_record_options(t); };

template <class T>
constexpr RecordOptions record_options() {
    return dovrel_record_options(static_cast<const T*>(nullptr));
}

namespace detail {

template <class F>
struct FieldKind {
    static constexpr bool nullable = false;
    static constexpr bool omittable = false;
    static constexpr bool defaulted = false;
};
template <class T>
struct FieldKind<std::optional<T>> {
    static constexpr bool nullable = true;
    static constexpr bool omittable = false;
    static constexpr bool defaulted = false;
};
template <class T>
struct FieldKind<Omittable<T>> {
    static constexpr bool nullable = true;
    static constexpr bool omittable = true;
    static constexpr bool defaulted = false;
};
template <class T>
struct FieldKind<Defaulted<T>> {
    static constexpr bool nullable = false;
    static constexpr bool omittable = false;
    static constexpr bool defaulted = true;
};

// Public members, those of described bases first (a record of more members
// than one description holds is declared over a base, DOVREL_RECORD_BASES).
template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
constexpr std::size_t field_count() {
    return boost::mp11::mp_size<members_of<T>>::value;
}

template <class T>
std::string expecting(bool with_length) {
    constexpr auto opts = record_options<T>();
    if (!opts.expecting.empty()) return std::string(opts.expecting);
    std::string s = "struct ";
    s += opts.name;
    if (with_length) {
        s += " with " + std::to_string(field_count<T>()) + (field_count<T>() == 1 ? " element" : " elements");
    }
    return s;
}

template <class T>
const std::vector<std::string_view>& field_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        boost::mp11::mp_for_each<members_of<T>>([&](auto D) { out.emplace_back(D.name); });
        return out;
    }();
    return names;
}

template <class F>
bool decode_field(const json::value* in, F& out, std::string_view name, DecodeError& err) {
    using K = FieldKind<F>;
    if (!in) {
        if constexpr (K::nullable || K::defaulted) {
            out = F{};
            return true;
        } else {
            err = missing_field(name);
            return false;
        }
    }
    return Codec<F>::decode(*in, out, err);
}

}  // namespace detail

template <Record T>
struct Codec<T> {
    static constexpr std::string_view name = record_options<T>().name;

    static void encode(const T& v, json::value& out) {
        auto& o = out.emplace_object();
        o.reserve(detail::field_count<T>());
        boost::mp11::mp_for_each<detail::members_of<T>>([&](auto D) {
            using F = std::remove_cvref_t<decltype(v.*D.pointer)>;
            const auto& field = v.*D.pointer;
            if constexpr (detail::FieldKind<F>::omittable) {
                if (!field) return;
            }
            Codec<F>::encode(field, o[D.name]);
        });
    }

    static bool decode(const json::value& in, T& out, DecodeError& err) {
        constexpr auto opts = record_options<T>();
        if (const auto* o = in.if_object()) {
            if constexpr (opts.closed) {
                const auto& names = detail::field_names<T>();
                for (const auto& kv : *o) {
                    std::string_view key(kv.key().data(), kv.key().size());
                    bool known = false;
                    for (auto n : names) {
                        if (n == key) {
                            known = true;
                            break;
                        }
                    }
                    if (!known) {
                        err = unknown_field(key, names);
                        return false;
                    }
                }
            }
            bool ok = true;
            boost::mp11::mp_for_each<detail::members_of<T>>([&](auto D) {
                if (!ok) return;
                using F = std::remove_cvref_t<decltype(out.*D.pointer)>;
                ok = detail::decode_field<F>(o->if_contains(D.name), out.*D.pointer, D.name, err);
            });
            return ok;
        }
        if constexpr (opts.positional) {
            if (const auto* a = in.if_array()) {
                // Trailing optional members may be left off.
                std::size_t i = 0;
                bool ok = true;
                boost::mp11::mp_for_each<detail::members_of<T>>([&](auto D) {
                    if (!ok) return;
                    using F = std::remove_cvref_t<decltype(out.*D.pointer)>;
                    if (i < a->size()) {
                        ok = Codec<F>::decode((*a)[i], out.*D.pointer, err);
                    } else if constexpr (detail::FieldKind<F>::nullable || detail::FieldKind<F>::defaulted) {
                        out.*D.pointer = F{};
                    } else {
                        err = invalid_length(a->size(), detail::expecting<T>(true));
                        ok = false;
                    }
                    ++i;
                });
                if (ok && a->size() > detail::field_count<T>()) {
                    err = invalid_length(a->size(), detail::expecting<T>(true));
                    ok = false;
                }
                return ok;
            }
        }
        err = invalid_type(in, detail::expecting<T>(false));
        return false;
    }

    // The record's own schema.
    static json::value definition(SchemaGenerator& gen) {
        constexpr auto opts = record_options<T>();
        json::object s;
        s["type"] = "object";
        json::object props;
        json::array required;
        boost::mp11::mp_for_each<detail::members_of<T>>([&](auto D) {
            using F = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
            using K = detail::FieldKind<F>;
            props[D.name] = Codec<F>::schema(gen);
            bool is_required;
            if constexpr (K::omittable) is_required = false;
            else if constexpr (K::nullable) is_required = gen.contract() == Contract::serialize;
            else if constexpr (K::defaulted) is_required = gen.contract() == Contract::serialize;
            else is_required = true;
            if (is_required) required.emplace_back(D.name);
        });
        if (!props.empty()) s["properties"] = std::move(props);
        if (!required.empty()) s["required"] = std::move(required);
        if (opts.closed) s["additionalProperties"] = false;
        return s;
    }

    static json::value schema(SchemaGenerator& gen) {
        if constexpr (record_options<T>().named) return gen.reference(name, &definition);
        else return definition(gen);
    }
};

// ------------------------------------------------------------ unions
//
// An untagged union tries its alternatives in order:
//
//   struct CoreResponseEnvelope {
//       static constexpr std::string_view schema_name = "CoreResponseEnvelope";
//       static constexpr UnionKind kind = UnionKind::one_of;
//       std::variant<CoreSuccessEnvelope, CoreFailureEnvelope> value;
//   };
//
// An internally tagged union names a tag member instead; each alternative is
// an unnamed record with `static constexpr std::string_view tag_value`, and
// its schema is that record's with the tag as a `const` member:
//
//   struct CoreAuthenticateParams {
//       static constexpr std::string_view schema_name = "CoreAuthenticateParams";
//       static constexpr UnionKind kind = UnionKind::one_of;
//       static constexpr std::string_view tag_field = "mode";
//       std::variant<LocalProcess, Pair, Resume> value;
//   };

enum class UnionKind { any_of, one_of };

template <class T>
concept Union = requires {
    T::schema_name;
    T::kind;
    std::variant_size_v<decltype(T::value)>;
};

template <class T>
concept TaggedUnion = Union<T> && requires { T::tag_field; };

namespace detail {

inline std::string_view union_keyword(UnionKind k) { return k == UnionKind::any_of ? "anyOf" : "oneOf"; }

template <class T, std::size_t I = 0>
bool decode_untagged(const json::value& in, T& out, DecodeError& err) {
    using V = decltype(T::value);
    if constexpr (I == std::variant_size_v<V>) {
        err = DecodeError{"data did not match any variant of untagged enum " + std::string(T::schema_name)};
        return false;
    } else {
        using A = std::variant_alternative_t<I, V>;
        A alt{};
        DecodeError ignored;
        if (Codec<A>::decode(in, alt, ignored)) {
            out.value.template emplace<I>(std::move(alt));
            return true;
        }
        return decode_untagged<T, I + 1>(in, out, err);
    }
}

template <class T, std::size_t I = 0>
bool decode_tagged(std::string_view tag, const json::value& rest, T& out, DecodeError& err) {
    using V = decltype(T::value);
    if constexpr (I == std::variant_size_v<V>) {
        std::vector<std::string_view> tags;
        [&]<std::size_t... J>(std::index_sequence<J...>) {
            (tags.push_back(std::variant_alternative_t<J, V>::tag_value), ...);
        }(std::make_index_sequence<std::variant_size_v<V>>());
        err = unknown_variant(tag, tags);
        return false;
    } else {
        using A = std::variant_alternative_t<I, V>;
        if (A::tag_value != tag) return decode_tagged<T, I + 1>(tag, rest, out, err);
        A alt{};
        if (!Codec<A>::decode(rest, alt, err)) return false;
        out.value.template emplace<I>(std::move(alt));
        return true;
    }
}

}  // namespace detail

template <Union T>
struct Codec<T> {
    static constexpr std::string_view name = T::schema_name;
    using V = decltype(T::value);

    static void encode(const T& v, json::value& out) {
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                Codec<A>::encode(alt, out);
                if constexpr (TaggedUnion<T>) {
                    // The tag comes first, then the alternative's members.
                    json::object tagged;
                    tagged.reserve(out.get_object().size() + 1);
                    tagged[T::tag_field] = A::tag_value;
                    for (auto& kv : out.get_object()) tagged[kv.key()] = std::move(kv.value());
                    out = std::move(tagged);
                }
            },
            v.value);
    }

    static bool decode(const json::value& in, T& out, DecodeError& err) {
        if constexpr (TaggedUnion<T>) {
            const auto* o = in.if_object();
            if (!o) {
                err = invalid_type(in, "internally tagged enum " + std::string(T::schema_name));
                return false;
            }
            const auto* tag = o->if_contains(T::tag_field);
            if (!tag) {
                err = missing_field(T::tag_field);
                return false;
            }
            if (!tag->is_string()) {
                err = invalid_type(*tag, "variant identifier");
                return false;
            }
            json::value rest = json::object();
            for (const auto& kv : *o) {
                if (kv.key() != T::tag_field) rest.get_object()[kv.key()] = kv.value();
            }
            return detail::decode_tagged<T>(std::string_view(tag->get_string().data(), tag->get_string().size()), rest,
                                            out, err);
        } else {
            return detail::decode_untagged<T>(in, out, err);
        }
    }

    static json::value definition(SchemaGenerator& gen) {
        json::array alts;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (alts.push_back(alternative_schema<std::variant_alternative_t<I, V>>(gen)), ...);
        }(std::make_index_sequence<std::variant_size_v<V>>());
        json::object s;
        s[detail::union_keyword(T::kind)] = std::move(alts);
        return s;
    }

    static json::value schema(SchemaGenerator& gen) { return gen.reference(name, &definition); }

private:
    template <class A>
    static json::value alternative_schema(SchemaGenerator& gen) {
        json::value s = Codec<A>::schema(gen);
        if constexpr (TaggedUnion<T>) {
            auto& o = s.as_object();
            json::object props;
            props[T::tag_field] = json::object{{"type", "string"}, {"const", A::tag_value}};
            if (auto* p = o.if_contains("properties")) {
                for (auto& kv : p->as_object()) props[kv.key()] = kv.value();
            }
            o["properties"] = std::move(props);
            json::array required{T::tag_field};
            if (auto* r = o.if_contains("required")) {
                for (auto& e : r->as_array()) required.push_back(e);
            }
            o["required"] = std::move(required);
        }
        return s;
    }
};

// ------------------------------------------------------------ roots and text

template <class T>
json::value own_schema(SchemaGenerator& gen) {
    if constexpr (Named<T>) return Codec<T>::definition(gen);
    else return Codec<T>::schema(gen);
}

template <class T>
json::value root_schema(SchemaGenerator& gen) {
    json::value s = own_schema<T>(gen);
    if (auto* o = s.if_object()) {
        if constexpr (Named<T>) {
            (*o)["title"] = boost::json::string_view(Codec<T>::name.data(), Codec<T>::name.size());
        }
        (*o)["$schema"] = boost::json::string_view(json_schema_draft.data(), json_schema_draft.size());
        if (!gen.definitions().empty()) (*o)["$defs"] = gen.definitions();
    }
    return s;
}

// Position of the end of the first value in `text`, for decode messages.
std::string end_position_suffix(std::string_view text);

template <class T>
std::expected<T, DecodeError> from_text(std::string_view text, const json::ReadOptions& options) {
    auto v = json::read(text, options);
    if (!v) return std::unexpected(DecodeError{v.error().message()});
    auto r = from_json<T>(*v);
    if (!r) r.error().message += end_position_suffix(text);
    return r;
}

}  // namespace dovrel::record

// Describes a record: its fields in declared order (their JSON key order) and
// its options (`.closed`, `.positional`, `.named`, `.expecting`).
#define DOVREL_RECORD(T, FIELDS, ...)                                                      \
    BOOST_DESCRIBE_STRUCT(T, (), FIELDS)                                                   \
    [[maybe_unused]] constexpr ::dovrel::record::RecordOptions dovrel_record_options(const T*) { \
        return {.name = #T __VA_OPT__(, ) __VA_ARGS__};                                    \
    }

// The same for a record that extends described bases, whose public members
// come first: DOVREL_RECORD_BASES(T, (Base), (more, fields), .closed = false).
#define DOVREL_RECORD_BASES(T, BASES, FIELDS, ...)                                         \
    BOOST_DESCRIBE_STRUCT(T, BASES, FIELDS)                                                \
    [[maybe_unused]] constexpr ::dovrel::record::RecordOptions dovrel_record_options(const T*) { \
        return {.name = #T __VA_OPT__(, ) __VA_ARGS__};                                    \
    }

// Describes a text enumeration: its schema name is the type name and its
// texts come in the enumerators' order.
#define DOVREL_TEXT_ENUM(E, ...)                                  \
    [[maybe_unused]] constexpr auto dovrel_enum_text(const E*) {  \
        return ::dovrel::record::make_enum_text(#E, __VA_ARGS__); \
    }
