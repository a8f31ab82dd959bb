#pragma once
// A small JSON Schema (draft 2020-12) checker for the keywords our record
// schemas use: type, enum, const, pattern, properties, required,
// additionalProperties, items, uniqueItems, anyOf, oneOf, allOf, $ref into
// the root's $defs, minimum and maximum. Tests use it to hold a schema and
// its decoder to the same rules.

#include "base/json.hpp"

#include <regex>
#include <string>
#include <string_view>

namespace dovrel::testing {

class SchemaCheck {
public:
    explicit SchemaCheck(json::value root) : root_(std::move(root)) {}

    bool accepts(const json::value& instance) const { return check(root_, instance); }

private:
    json::value root_;

    static bool has_type(std::string_view type, const json::value& v) {
        if (type == "null") return v.is_null();
        if (type == "boolean") return v.is_bool();
        if (type == "string") return v.is_string();
        if (type == "object") return v.is_object();
        if (type == "array") return v.is_array();
        if (type == "integer") return v.is_int64() || v.is_uint64();
        if (type == "number") return v.is_number();
        return false;
    }

    static double as_double(const json::value& v) {
        if (v.is_int64()) return static_cast<double>(v.get_int64());
        if (v.is_uint64()) return static_cast<double>(v.get_uint64());
        return v.get_double();
    }

    bool check(const json::value& schema, const json::value& v) const {
        if (schema.is_bool()) return schema.get_bool();
        const auto& s = schema.as_object();
        if (const auto* ref = s.if_contains("$ref")) {
            std::string_view r(ref->get_string().data(), ref->get_string().size());
            constexpr std::string_view prefix = "#/$defs/";
            if (!r.starts_with(prefix)) return false;
            const auto* defs = root_.as_object().if_contains("$defs");
            if (!defs) return false;
            const auto* target = defs->as_object().if_contains(r.substr(prefix.size()));
            if (!target || !check(*target, v)) return false;
        }
        if (const auto* t = s.if_contains("type")) {
            bool ok = false;
            if (t->is_string()) ok = has_type(std::string_view(t->get_string().data(), t->get_string().size()), v);
            else
                for (const auto& e : t->as_array())
                    ok = ok || has_type(std::string_view(e.get_string().data(), e.get_string().size()), v);
            if (!ok) return false;
        }
        if (const auto* e = s.if_contains("enum")) {
            bool ok = false;
            for (const auto& x : e->as_array()) ok = ok || x == v;
            if (!ok) return false;
        }
        if (const auto* c = s.if_contains("const"); c && *c != v) return false;
        if (const auto* p = s.if_contains("pattern"); p && v.is_string()) {
            std::regex re(std::string(p->get_string().data(), p->get_string().size()), std::regex::ECMAScript);
            if (!std::regex_search(std::string(v.get_string().data(), v.get_string().size()), re)) return false;
        }
        if (const auto* m = s.if_contains("minimum"); m && v.is_number() && as_double(v) < as_double(*m)) return false;
        if (const auto* m = s.if_contains("maximum"); m && v.is_number() && as_double(v) > as_double(*m)) return false;
        if (const auto* o = v.if_object()) {
            const auto* props = s.if_contains("properties");
            if (const auto* req = s.if_contains("required")) {
                for (const auto& k : req->as_array())
                    if (!o->contains(k.get_string())) return false;
            }
            for (const auto& kv : *o) {
                const json::value* ps = props ? props->as_object().if_contains(kv.key()) : nullptr;
                if (ps) {
                    if (!check(*ps, kv.value())) return false;
                } else if (const auto* ap = s.if_contains("additionalProperties")) {
                    if (!check(*ap, kv.value())) return false;
                }
            }
        }
        if (const auto* a = v.if_array()) {
            if (const auto* items = s.if_contains("items")) {
                for (const auto& e : *a)
                    if (!check(*items, e)) return false;
            }
            if (const auto* u = s.if_contains("uniqueItems"); u && u->as_bool()) {
                for (std::size_t i = 0; i < a->size(); ++i)
                    for (std::size_t j = i + 1; j < a->size(); ++j)
                        if ((*a)[i] == (*a)[j]) return false;
            }
        }
        if (const auto* any = s.if_contains("anyOf")) {
            bool ok = false;
            for (const auto& sub : any->as_array()) ok = ok || check(sub, v);
            if (!ok) return false;
        }
        if (const auto* one = s.if_contains("oneOf")) {
            int n = 0;
            for (const auto& sub : one->as_array()) n += check(sub, v) ? 1 : 0;
            if (n != 1) return false;
        }
        if (const auto* all = s.if_contains("allOf")) {
            for (const auto& sub : all->as_array())
                if (!check(sub, v)) return false;
        }
        return true;
    }
};

}  // namespace dovrel::testing
