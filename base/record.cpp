#include "base/record.hpp"

namespace dovrel::record {

json::value SchemaGenerator::ref(std::string_view name) {
    std::string r = "#/$defs/";
    r += name;
    return json::object{{"$ref", r}};
}

json::value make_nullable(json::value schema) {
    if (schema.is_bool()) {
        return schema;  // `true` already admits null
    }
    auto* o = schema.if_object();
    if (!o) {
        return schema;
    }
    if (!o->contains("$ref")) {
        if (auto* t = o->if_contains("type")) {
            if (t->is_string()) {
                if (t->get_string() == "null") return schema;
                json::array types{*t, "null"};
                *t = std::move(types);
                return schema;
            }
            if (auto* a = t->if_array()) {
                for (const auto& e : *a) {
                    if (e == "null") return schema;
                }
                a->emplace_back("null");
                return schema;
            }
        }
    }
    return json::object{{"anyOf", json::array{std::move(schema), json::object{{"type", "null"}}}}};
}

std::string one_of(const std::vector<std::string_view>& names) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    switch (names.size()) {
        case 0: return "";
        case 1: return quoted(names[0]);
        case 2: return quoted(names[0]) + " or " + quoted(names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += quoted(names[i]);
            }
            return out;
        }
    }
}

DecodeError invalid_type(const json::value& found, std::string_view expected) {
    return DecodeError{"invalid type: " + json::describe_unexpected(found) + ", expected " + std::string(expected)};
}

DecodeError invalid_value(std::string_view found, std::string_view expected) {
    return DecodeError{"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

DecodeError invalid_length(std::size_t len, std::string_view expected) {
    return DecodeError{"invalid length " + std::to_string(len) + ", expected " + std::string(expected)};
}

DecodeError missing_field(std::string_view name) {
    return DecodeError{"missing field `" + std::string(name) + "`"};
}

DecodeError unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
    std::string m = "unknown field `" + std::string(name) + "`, ";
    m += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
    return DecodeError{std::move(m)};
}

DecodeError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    std::string m = "unknown variant `" + std::string(name) + "`, ";
    m += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
    return DecodeError{std::move(m)};
}

std::string end_position_suffix(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t')) {
        --end;
    }
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

}  // namespace dovrel::record
