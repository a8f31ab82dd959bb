#include "core/core_api/contract_codec.hpp"

#include <algorithm>
#include <vector>

namespace dovrel::core_api {
namespace {

// The next Unicode scalar value of valid UTF-8 text (JSON strings are
// checked by the reader), advancing `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    return c;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_resource_id(std::string_view text) {
    std::size_t chars = 0;
    bool visible = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = next_scalar(text, i);
        if (++chars > max_resource_id_chars) return false;
        visible = visible || !is_white_space(c);
    }
    return visible;
}

json::value sorted_json(const json::value& v) {
    if (const auto* a = v.if_array()) {
        json::array out;
        out.reserve(a->size());
        for (const auto& e : *a) out.push_back(sorted_json(e));
        return out;
    }
    const auto* o = v.if_object();
    if (!o) return v;
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o->size());
    for (const auto& kv : *o) members.push_back(&kv);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
    });
    json::object out;
    out.reserve(members.size());
    for (const auto* kv : members) out.emplace(kv->key(), sorted_json(kv->value()));
    return out;
}

}  // namespace dovrel::core_api

namespace dovrel::record {

bool Codec<core_api::SafeCount>::decode(const json::value& in, core_api::SafeCount& out, DecodeError& err) {
    std::int64_t v = 0;
    if (!Codec<std::int64_t>::decode(in, v, err)) return false;
    if (v < 0 || v > core_api::max_safe_count) {
        err = DecodeError{std::string(core_api::safe_count_message)};
        return false;
    }
    out.value = v;
    return true;
}

json::value Codec<core_api::SafeCount>::schema(SchemaGenerator&) {
    return json::object{{"type", "integer"}, {"format", "int64"}, {"minimum", 0}, {"maximum", core_api::max_safe_count}};
}

bool Codec<core_api::ResourceId>::decode(const json::value& in, core_api::ResourceId& out, DecodeError& err) {
    const auto* s = in.if_string();
    if (!s) {
        err = invalid_type(in, "a string");
        return false;
    }
    std::string_view text(s->data(), s->size());
    if (!core_api::is_valid_resource_id(text)) {
        err = DecodeError{std::string(core_api::resource_id_message)};
        return false;
    }
    out.value.assign(text);
    return true;
}

json::value Codec<core_api::ResourceId>::schema(SchemaGenerator&) {
    return json::object{{"type", "string"},
                        {"minLength", 1},
                        {"maxLength", core_api::max_resource_id_chars},
                        {"pattern", "\\S"}};
}

void Codec<core_api::AnyValueMap>::encode(const core_api::AnyValueMap& v, json::value& out) {
    auto& o = out.emplace_object();
    o.reserve(v.entries.size());
    for (const auto& [k, e] : v.entries) o.emplace(k, e);
}

bool Codec<core_api::AnyValueMap>::decode(const json::value& in, core_api::AnyValueMap& out, DecodeError& err) {
    const auto* o = in.if_object();
    if (!o) {
        err = invalid_type(in, "a map");
        return false;
    }
    out.entries.clear();
    for (const auto& kv : *o) {
        out.entries.emplace(std::string(kv.key().data(), kv.key().size()), core_api::sorted_json(kv.value()));
    }
    return true;
}

json::value Codec<core_api::AnyValueMap>::schema(SchemaGenerator& gen) {
    return json::object{{"type", "object"},
                        {"additionalProperties", gen.reference("AnyValue", [](SchemaGenerator&) { return json::value(true); })}};
}

}  // namespace dovrel::record
