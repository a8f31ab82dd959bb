#pragma once
// The conventions shared by the Core API's workspace contract records (tasks,
// task groups, workspaces, boards, diff hunks): one field table per record
// gives its encoder, its decoder and its JSON Schema.
//
//   struct WorkspaceBoard {
//       std::string id;
//       std::string workspaceId;
//       std::optional<std::string> openTaskIds;
//   };
//   DOVREL_CONTRACT_RECORD(WorkspaceBoard, (ContractRecordInfo{.name = "WorkspaceBoard", ...}),
//                          DOVREL_CONTRACT_FIELD(id), DOVREL_CONTRACT_FIELD(workspaceId),
//                          DOVREL_CONTRACT_FIELD(openTaskIds))
//
// Field kinds come from the field's type, as for described records:
//   T                      required: always written, must be present and not null
//   std::optional<T>       nullable: written as null when empty; absent or null
//                          reads as empty; required only in result schemas
//   record::Omittable<T>   written only when set; absent or null reads as empty;
//                          never required
//
// Unlike described records these are open by default (unknown keys are
// skipped unread), decode an object's entries in their order (the first
// failing value wins; missing keys are reported after the last entry, the
// first in declaration order), accept the positional array form with exactly
// one element per key, and are encoded with their keys in ascending byte
// order, as every JSON object value of the daemon is written. A record may
// flatten one unnamed record (its metadata) into its own object.

#include "base/json.hpp"
#include "base/record.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace dovrel::core_api {

// ------------------------------------------------------------ field types

// A count carried as a JSON integer in 0..2^53-1 (the largest integer a
// JavaScript client holds exactly), kept as a signed 64-bit value.
struct SafeCount {
    std::int64_t value = 0;
    friend bool operator==(const SafeCount&, const SafeCount&) = default;
};

inline constexpr std::int64_t max_safe_count = 9007199254740991;
inline constexpr std::string_view safe_count_message = "count must be a nonnegative JavaScript-safe integer";

// A resource identifier: text with at least one character that is not white
// space and at most 256 characters (Unicode scalar values), kept exactly as
// sent.
struct ResourceId {
    std::string value;
    friend bool operator==(const ResourceId&, const ResourceId&) = default;
};

inline constexpr std::size_t max_resource_id_chars = 256;
inline constexpr std::string_view resource_id_message =
    "resource ID must contain a non-whitespace character and at most 256 characters";

// True when `text` (UTF-8) passes the resource identifier rule.
bool is_valid_resource_id(std::string_view text);

// A JSON object of arbitrary JSON values (the metadata of an imported task).
// Its keys, and those of every object nested in its values, are kept in
// ascending byte order.
struct AnyValueMap {
    std::map<std::string, json::value> entries;
    friend bool operator==(const AnyValueMap&, const AnyValueMap&) = default;
};

// A deep copy of `v` whose objects have their members in ascending byte order
// of key.
json::value sorted_json(const json::value& v);

// ------------------------------------------------------------ records

template <class T, class F>
struct ContractField {
    using type = F;
    std::string_view name;
    F T::*member;
};

struct ContractRecordInfo {
    std::string_view name;            // schema name; "struct <name>" in decode messages
    std::string_view identity = {};   // tells apart two types of one schema name
    std::string_view description = {};
    bool named = true;                // referenced through $defs (false: merged or inlined)
    bool closed = false;              // unknown keys fail; schema has additionalProperties false
    bool positional = true;           // a JSON array of the values in key order is accepted
};

// Inside DOVREL_CONTRACT_RECORD: one field of the record being described.
#define DOVREL_CONTRACT_FIELD(m) ::dovrel::core_api::ContractField<Self, decltype(Self::m)>{#m, &Self::m}

// Describes a contract record: its info (parenthesised) and its fields in
// declaration order.
#define DOVREL_CONTRACT_RECORD(T, INFO, ...)                                                          \
    [[maybe_unused]] constexpr ::dovrel::core_api::ContractRecordInfo contract_record_info(const T*) { \
        return INFO;                                                                                 \
    }                                                                                                \
    [[maybe_unused]] constexpr auto contract_record_fields(const T*) {                               \
        using Self = T;                                                                              \
        return std::tuple{__VA_ARGS__};                                                              \
    }

// Names the member of T whose keys are flattened into T's own object.
#define DOVREL_CONTRACT_FLATTEN(T, member) \
    [[maybe_unused]] constexpr auto contract_record_flattened(const T*) { return &T::member; }

template <class T>
concept ContractRecord = requires(const T* t) {
    contract_record_info(t);
    contract_record_fields(t);
};

template <class T>
concept FlattenedContractRecord = ContractRecord<T> && requires(const T* t) { contract_record_flattened(t); };

// Encodes with members in declaration order (metadata keys first in a
// flattening record), for records written straight to text.
template <class T>
json::value to_declared_json(const T& v);

namespace detail {

template <class F>
struct ContractFieldKind {
    static constexpr bool nullable = false;
    static constexpr bool omittable = false;
};
template <class T>
struct ContractFieldKind<std::optional<T>> {
    static constexpr bool nullable = true;
    static constexpr bool omittable = false;
};
template <class T>
struct ContractFieldKind<record::Omittable<T>> {
    static constexpr bool nullable = true;
    static constexpr bool omittable = true;
};

template <class F>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <bool Sorted, class F>
void encode_value(const F& v, json::value& out);

// A slot of the encoding order: a key of the record itself or of the
// record it flattens.
struct EncodeSlot {
    std::string_view name;
    bool flattened = false;
    std::size_t index = 0;
};

template <class T>
struct FlattenedOf {
    using type = void;
};
template <FlattenedContractRecord T>
struct FlattenedOf<T> {
    using type = std::remove_cvref_t<decltype(std::declval<const T&>().*contract_record_flattened(static_cast<const T*>(nullptr)))>;
};

}  // namespace detail

template <ContractRecord T>
struct ContractRecordCodec {
    static constexpr ContractRecordInfo info = contract_record_info(static_cast<const T*>(nullptr));
    static constexpr std::string_view name = info.name;
    static constexpr std::string_view identity = info.identity;
    static constexpr auto fields = contract_record_fields(static_cast<const T*>(nullptr));
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    static constexpr bool flattens = FlattenedContractRecord<T>;

    template <std::size_t I>
    using field_type = typename std::remove_cvref_t<decltype(std::get<I>(fields))>::type;

    static constexpr std::array<std::string_view, count> names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, count>{std::get<I>(fields).name...};
    }(std::make_index_sequence<count>());

    static constexpr std::array<bool, count> required = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, count>{!detail::ContractFieldKind<field_type<I>>::nullable...};
    }(std::make_index_sequence<count>());

    // Field indexes in ascending byte order of their keys.
    static constexpr std::array<std::size_t, count> key_order = [] {
        std::array<std::size_t, count> order{};
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return names[a] < names[b]; });
        return order;
    }();

    // ---------------------------------------------------------------- decoding

    static bool decode(const json::value& in, T& out, record::DecodeError& err) {
        if (const auto* o = in.if_object()) {
            if (!decode_entries(*o, out, err)) return false;
            if constexpr (flattens) {
                // The flattened keys are read once the record's own keys are
                // complete; the own keys are unknown to it and skipped.
                return ContractRecordCodec<Flattened>::decode_entries(
                    *o, out.*contract_record_flattened(static_cast<const T*>(nullptr)), err);
            }
            return true;
        }
        if constexpr (info.positional && !flattens) {
            if (const auto* a = in.if_array()) return decode_positional(*a, out, err);
        }
        err = record::invalid_type(in, "struct " + std::string(name));
        return false;
    }

    // Decodes the record's own keys from the object's entries, in their order.
    static bool decode_entries(const json::object& o, T& out, record::DecodeError& err) {
        std::array<bool, count> seen{};
        std::size_t hint = 0;
        for (const auto& kv : o) {
            std::string_view key(kv.key().data(), kv.key().size());
            auto index = find(key, hint);
            if (index == count) {
                if constexpr (info.closed && !flattens) {
                    err = record::unknown_field(key, name_list());
                    return false;
                }
                continue;
            }
            seen[index] = true;
            if (!decoders[index](kv.value(), out, err)) return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (seen[i]) continue;
            if (required[i]) {
                err = record::missing_field(names[i]);
                return false;
            }
            resetters[i](out);
        }
        return true;
    }

    static bool decode_positional(const json::array& a, T& out, record::DecodeError& err) {
        for (std::size_t i = 0; i < count; ++i) {
            if (i >= a.size()) {
                err = record::invalid_length(a.size(), "struct " + std::string(name) + " with " + std::to_string(count) +
                                                           (count == 1 ? " element" : " elements"));
                return false;
            }
            if (!decoders[i](a[i], out, err)) return false;
        }
        if (a.size() > count) {
            err = record::invalid_length(a.size(), "fewer elements in array");
            return false;
        }
        return true;
    }

    // ---------------------------------------------------------------- encoding

    static void encode(const T& v, json::value& out) { encode_ordered<true>(v, out); }

    // Sorted: keys in ascending byte order (a JSON value of the daemon);
    // otherwise in declaration order, flattened keys first.
    template <bool Sorted>
    static void encode_ordered(const T& v, json::value& out) {
        auto& o = out.emplace_object();
        o.reserve(slot_count);
        for (auto emit : emitters<Sorted>) emit(v, o);
    }

    // ---------------------------------------------------------------- schema

    static json::value definition(record::SchemaGenerator& gen) {
        json::object s;
        s["type"] = "object";
        json::object props;
        json::array req;
        if constexpr (flattens) {
            // The flattened record's schema is merged in: its properties and
            // required keys first, then keywords this schema lacks.
            json::value inner = ContractRecordCodec<Flattened>::definition(gen);
            for (auto& kv : inner.as_object()) {
                if (kv.key() == "properties") {
                    for (auto& p : kv.value().as_object()) props[p.key()] = p.value();
                } else if (kv.key() == "required") {
                    for (auto& r : kv.value().as_array()) req.push_back(r);
                } else if (!s.contains(kv.key())) {
                    s[kv.key()] = kv.value();
                }
            }
        }
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (add_property<I>(gen, props, req), ...);
        }(std::make_index_sequence<count>());
        if (!props.empty()) s["properties"] = std::move(props);
        if (!req.empty()) s["required"] = std::move(req);
        if constexpr (info.closed) s["additionalProperties"] = false;
        if constexpr (!info.description.empty()) {
            if (!s.contains("description")) s["description"] = info.description;
        }
        return s;
    }

    static json::value schema(record::SchemaGenerator& gen) {
        if constexpr (info.named) return gen.reference(name, &definition);
        else return definition(gen);
    }

    // ---------------------------------------------------------------- building blocks

    template <std::size_t I, bool Sorted>
    static void emit_own(const T& v, json::object& o) {
        using F = field_type<I>;
        const auto& field = v.*(std::get<I>(fields).member);
        if constexpr (detail::ContractFieldKind<F>::omittable) {
            if (!field) return;
        }
        detail::encode_value<Sorted>(field, o[std::get<I>(fields).name]);
    }

private:
    using DecodeFn = bool (*)(const json::value&, T&, record::DecodeError&);
    using ResetFn = void (*)(T&);
    using EmitFn = void (*)(const T&, json::object&);
    using Flattened = typename detail::FlattenedOf<T>::type;

    template <std::size_t I>
    static bool decode_at(const json::value& in, T& out, record::DecodeError& err) {
        return record::Codec<field_type<I>>::decode(in, out.*(std::get<I>(fields).member), err);
    }
    template <std::size_t I>
    static void reset_at(T& out) {
        out.*(std::get<I>(fields).member) = field_type<I>{};
    }

    static constexpr std::array<DecodeFn, count> decoders = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<DecodeFn, count>{&decode_at<I>...};
    }(std::make_index_sequence<count>());
    static constexpr std::array<ResetFn, count> resetters = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ResetFn, count>{&reset_at<I>...};
    }(std::make_index_sequence<count>());

    static const std::vector<std::string_view>& name_list() {
        static const std::vector<std::string_view> list(names.begin(), names.end());
        return list;
    }

    // The field index of `key`, or `count`. Producers usually write keys in
    // ascending order, so the slot after the previous hit is tried first.
    static std::size_t find(std::string_view key, std::size_t& hint) {
        if (hint < count && names[key_order[hint]] == key) return key_order[hint++];
        auto it = std::lower_bound(key_order.begin(), key_order.end(), key,
                                   [](std::size_t i, std::string_view k) { return names[i] < k; });
        if (it == key_order.end() || names[*it] != key) return count;
        hint = static_cast<std::size_t>(it - key_order.begin()) + 1;
        return *it;
    }

    template <std::size_t I>
    static void add_property(record::SchemaGenerator& gen, json::object& props, json::array& req) {
        using F = field_type<I>;
        using K = detail::ContractFieldKind<F>;
        constexpr auto key = std::get<I>(fields).name;
        props[key] = record::Codec<F>::schema(gen);
        bool is_required;
        if constexpr (K::omittable) is_required = false;
        else if constexpr (K::nullable) is_required = gen.contract() == record::Contract::serialize;
        else is_required = true;
        if (is_required) req.emplace_back(key);
    }

    static constexpr std::size_t flattened_count() {
        if constexpr (flattens) return ContractRecordCodec<Flattened>::count;
        else return 0;
    }
    static constexpr std::size_t slot_count = count + flattened_count();

    template <bool Sorted>
    static constexpr std::array<detail::EncodeSlot, slot_count> make_slots() {
        std::array<detail::EncodeSlot, slot_count> out{};
        std::size_t n = 0;
        if constexpr (flattens) {
            for (std::size_t i = 0; i < ContractRecordCodec<Flattened>::count; ++i) {
                out[n++] = {ContractRecordCodec<Flattened>::names[i], true, i};
            }
        }
        for (std::size_t i = 0; i < count; ++i) out[n++] = {names[i], false, i};
        if constexpr (Sorted) {
            std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        }
        return out;
    }
    template <bool Sorted>
    static constexpr std::array<detail::EncodeSlot, slot_count> slot_table = make_slots<Sorted>();

    template <std::size_t I, bool Sorted>
    static void emit_flattened(const T& v, json::object& o) {
        ContractRecordCodec<Flattened>::template emit_own<I, Sorted>(
            v.*contract_record_flattened(static_cast<const T*>(nullptr)), o);
    }

    template <std::size_t S, bool Sorted>
    static constexpr EmitFn emitter_for() {
        constexpr detail::EncodeSlot slot = slot_table<Sorted>[S];
        if constexpr (slot.flattened) return &emit_flattened<slot.index, Sorted>;
        else return &emit_own<slot.index, Sorted>;
    }
    template <bool Sorted>
    static constexpr std::array<EmitFn, slot_count> emitters = []<std::size_t... S>(std::index_sequence<S...>) {
        return std::array<EmitFn, slot_count>{emitter_for<S, Sorted>()...};
    }(std::make_index_sequence<slot_count>());
};

// ------------------------------------------------------------ enumerations

// A text enumeration of the contract records: a string naming one value, or
// an object with that value as its single key and null as its value.
template <record::TextEnum E>
struct ContractEnumCodec {
    static constexpr std::string_view name = record::enum_text<E>().name;

    static void encode(E e, json::value& out) {
        auto s = record::to_string(e);
        out = boost::json::string_view(s.data(), s.size());
    }

    static bool decode(const json::value& in, E& out, record::DecodeError& err) {
        constexpr auto text = record::enum_text<E>();
        std::string_view value;
        if (const auto* s = in.if_string()) {
            value = std::string_view(s->data(), s->size());
        } else if (const auto* o = in.if_object()) {
            if (o->size() != 1) {
                err = record::invalid_value("map", "map with a single key");
                return false;
            }
            const auto& kv = *o->begin();
            value = std::string_view(kv.key().data(), kv.key().size());
            if (record::parse_enum<E>(value) && !kv.value().is_null()) {
                err = record::invalid_type(kv.value(), "unit");
                return false;
            }
        } else {
            err = record::invalid_type(in, "string or map");
            return false;
        }
        if (auto parsed = record::parse_enum<E>(value)) {
            out = *parsed;
            return true;
        }
        err = record::unknown_variant(value, std::vector<std::string_view>(text.values.begin(), text.values.end()));
        return false;
    }

    static json::value definition(record::SchemaGenerator&) {
        constexpr auto text = record::enum_text<E>();
        json::array values;
        for (auto v : text.values) values.emplace_back(boost::json::string_view(v.data(), v.size()));
        return json::object{{"type", "string"}, {"enum", std::move(values)}};
    }

    static json::value schema(record::SchemaGenerator& gen) { return gen.reference(name, &definition); }
};

// Gives a text enumeration (declared with DOVREL_TEXT_ENUM) the codec of the
// contract records. Used at global scope.
#define DOVREL_CONTRACT_ENUM_CODEC(E)                                         \
    template <>                                                               \
    struct dovrel::record::Codec<E> : ::dovrel::core_api::ContractEnumCodec<E> {};

// ------------------------------------------------------------ values

namespace detail {

template <bool Sorted, class F>
void encode_value(const F& v, json::value& out) {
    if constexpr (ContractFieldKind<F>::nullable) {
        if (!v) {
            out = nullptr;
            return;
        }
        encode_value<Sorted>(*v, out);
    } else if constexpr (IsVector<F>::value) {
        auto& a = out.emplace_array();
        a.reserve(v.size());
        for (const auto& e : v) encode_value<Sorted>(e, a.emplace_back(nullptr));
    } else if constexpr (ContractRecord<F>) {
        ContractRecordCodec<F>::template encode_ordered<Sorted>(v, out);
    } else {
        record::Codec<F>::encode(v, out);
    }
}

}  // namespace detail

template <class T>
json::value to_declared_json(const T& v) {
    json::value out;
    detail::encode_value<false>(v, out);
    return out;
}

}  // namespace dovrel::core_api

namespace dovrel::record {

// Every contract record takes the codec above.
template <core_api::ContractRecord T>
struct Codec<T> : core_api::ContractRecordCodec<T> {};

template <>
struct Codec<core_api::SafeCount> {
    static void encode(const core_api::SafeCount& v, json::value& out) { out = v.value; }
    static bool decode(const json::value& in, core_api::SafeCount& out, DecodeError& err);
    static json::value schema(SchemaGenerator&);
};

template <>
struct Codec<core_api::ResourceId> {
    static void encode(const core_api::ResourceId& v, json::value& out) {
        out = boost::json::string_view(v.value.data(), v.value.size());
    }
    static bool decode(const json::value& in, core_api::ResourceId& out, DecodeError& err);
    static json::value schema(SchemaGenerator&);
};

template <>
struct Codec<core_api::AnyValueMap> {
    static void encode(const core_api::AnyValueMap& v, json::value& out);
    static bool decode(const json::value& in, core_api::AnyValueMap& out, DecodeError& err);
    // An object whose values are described by the definition `AnyValue`.
    static json::value schema(SchemaGenerator& gen);
};

}  // namespace dovrel::record
