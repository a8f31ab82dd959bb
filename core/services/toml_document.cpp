#include "core/services/toml_document.hpp"

#include <algorithm>
#include <cstdint>
#include <regex>
#include <utility>

namespace dovrel::services::toml_document {

namespace {

using Kind = Node::Kind;
using Origin = Node::Origin;

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::unique_ptr<Node> table_node(Origin origin) {
    auto n = std::make_unique<Node>();
    n->kind = Kind::table;
    n->origin = origin;
    return n;
}

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::expected<std::unique_ptr<Node>, std::string> run() {
        auto root = table_node(Origin::header);
        Node* current = root.get();
        for (;;) {
            skip_blank();
            skip_comment();
            if (at_end()) break;
            if (newline()) continue;
            if (peek() == '[') {
                auto table = header(*root);
                if (!table) return std::unexpected(table.error());
                current = *table;
            } else {
                if (auto kv = key_value(*current, false); !kv) return std::unexpected(kv.error());
                if (auto eol = end_of_line(); !eol) return std::unexpected(eol.error());
            }
        }
        return root;
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    bool starts(std::string_view t) const { return s_.substr(i_, t.size()) == t; }

    std::unexpected<std::string> fail(std::string_view reason) const {
        std::size_t line = 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + std::min(i_, s_.size()), '\n'));
        return std::unexpected(std::string(reason) + " at line " + std::to_string(line));
    }

    void skip_blank() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
    }
    void skip_comment() {
        if (peek() != '#') return;
        while (!at_end() && peek() != '\n') ++i_;
    }
    bool newline() {
        if (peek() == '\n') {
            ++i_;
            return true;
        }
        if (peek() == '\r' && peek(1) == '\n') {
            i_ += 2;
            return true;
        }
        return false;
    }
    std::expected<void, std::string> end_of_line() {
        skip_blank();
        skip_comment();
        if (at_end() || newline()) return {};
        return fail("expected the end of the line");
    }
    // White space, newlines and comments (inside arrays).
    void skip_space_and_comments() {
        for (;;) {
            skip_blank();
            skip_comment();
            if (!newline()) return;
        }
    }

    // ------------------------------------------------------------ keys

    std::expected<std::string, std::string> simple_key() {
        if (peek() == '"') {
            if (starts("\"\"\"")) return fail("a key cannot be a multi-line string");
            return basic();
        }
        if (peek() == '\'') {
            if (starts("'''")) return fail("a key cannot be a multi-line string");
            return literal();
        }
        std::size_t begin = i_;
        while (!at_end() && is_bare_key_char(peek())) ++i_;
        if (i_ == begin) return fail("expected a key");
        return std::string(s_.substr(begin, i_ - begin));
    }

    std::expected<std::vector<std::string>, std::string> dotted_key() {
        std::vector<std::string> parts;
        for (;;) {
            skip_blank();
            auto part = simple_key();
            if (!part) return std::unexpected(part.error());
            parts.push_back(std::move(*part));
            skip_blank();
            if (peek() != '.') return parts;
            ++i_;
        }
    }

    // ------------------------------------------------------------ strings

    std::expected<std::string, std::string> escape(std::string& out) {
        ++i_;  // the backslash
        char c = peek();
        ++i_;
        switch (c) {
            case 'b': out += '\b'; return out;
            case 't': out += '\t'; return out;
            case 'n': out += '\n'; return out;
            case 'f': out += '\f'; return out;
            case 'r': out += '\r'; return out;
            case 'e': out += '\x1b'; return out;
            case '"': out += '"'; return out;
            case '\\': out += '\\'; return out;
            case 'u':
            case 'U': {
                const std::size_t digits = c == 'u' ? 4 : 8;
                if (i_ + digits > s_.size()) return fail("incomplete unicode escape");
                std::uint32_t cp = 0;
                for (std::size_t k = 0; k < digits; ++k) {
                    char h = s_[i_ + k];
                    cp <<= 4;
                    if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
                    else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
                    else return fail("invalid unicode escape");
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid unicode scalar value");
                i_ += digits;
                append_utf8(out, cp);
                return out;
            }
            default: return fail("invalid escape sequence");
        }
    }

    static bool control(char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    }

    std::expected<std::string, std::string> basic() {
        ++i_;
        std::string out;
        for (;;) {
            if (at_end() || peek() == '\n') return fail("unterminated string");
            char c = peek();
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c == '\\') {
                if (auto e = escape(out); !e) return e;
                continue;
            }
            if (control(c)) return fail("control character in a string");
            out += c;
            ++i_;
        }
    }

    std::expected<std::string, std::string> literal() {
        ++i_;
        std::size_t begin = i_;
        while (!at_end() && peek() != '\'') {
            if (peek() == '\n' || control(peek())) return fail("unterminated string");
            ++i_;
        }
        if (at_end()) return fail("unterminated string");
        std::string out(s_.substr(begin, i_ - begin));
        ++i_;
        return out;
    }

    std::expected<std::string, std::string> multiline_basic() {
        i_ += 3;
        newline();
        std::string out;
        for (;;) {
            if (at_end()) return fail("unterminated string");
            if (starts("\"\"\"")) {
                // Up to two quotes may end the content.
                std::size_t quotes = 3;
                while (peek(quotes) == '"' && quotes < 5) ++quotes;
                out.append(quotes - 3, '"');
                i_ += quotes;
                return out;
            }
            char c = peek();
            if (c == '\\') {
                // A line-ending backslash trims the white space that follows.
                std::size_t j = i_ + 1;
                while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
                if (j < s_.size() && (s_[j] == '\n' || (s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n'))) {
                    i_ = j;
                    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
                    continue;
                }
                if (auto e = escape(out); !e) return e;
                continue;
            }
            if (c == '\r' && peek(1) == '\n') {
                out += "\r\n";
                i_ += 2;
                continue;
            }
            if (c != '\n' && control(c)) return fail("control character in a string");
            out += c;
            ++i_;
        }
    }

    std::expected<std::string, std::string> multiline_literal() {
        i_ += 3;
        newline();
        std::string out;
        for (;;) {
            if (at_end()) return fail("unterminated string");
            if (starts("'''")) {
                std::size_t quotes = 3;
                while (peek(quotes) == '\'' && quotes < 5) ++quotes;
                out.append(quotes - 3, '\'');
                i_ += quotes;
                return out;
            }
            char c = peek();
            if (c == '\r' && peek(1) == '\n') {
                out += "\r\n";
                i_ += 2;
                continue;
            }
            if (c != '\n' && control(c)) return fail("control character in a string");
            out += c;
            ++i_;
        }
    }

    // ------------------------------------------------------------ values

    std::expected<void, std::string> scalar(Node& out) {
        std::size_t begin = i_;
        auto token_char = [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                   c == '+' || c == '-' || c == '.' || c == ':';
        };
        while (!at_end() && token_char(peek())) ++i_;
        // A date and a time may be separated by one space.
        static const std::regex date(R"(\d{4}-\d{2}-\d{2})");
        if (peek() == ' ' && std::regex_match(std::string(s_.substr(begin, i_ - begin)), date) &&
            i_ + 3 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])) &&
            std::isdigit(static_cast<unsigned char>(s_[i_ + 2])) && s_[i_ + 3] == ':') {
            ++i_;
            while (!at_end() && token_char(peek())) ++i_;
        }
        std::string token(s_.substr(begin, i_ - begin));
        static const std::regex forms(
            R"(true|false|[+-]?(0|[1-9](_?\d)*)|0x[0-9A-Fa-f](_?[0-9A-Fa-f])*|0o[0-7](_?[0-7])*|0b[01](_?[01])*)"
            R"(|[+-]?(inf|nan)|[+-]?(0|[1-9](_?\d)*)(\.\d(_?\d)*)?([eE][+-]?\d(_?\d)*)?)"
            R"(|\d{4}-\d{2}-\d{2}([Tt ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?([Zz]|[+-]\d{2}:\d{2})?)?)"
            R"(|\d{2}:\d{2}(:\d{2}(\.\d+)?)?)");
        if (token.empty() || !std::regex_match(token, forms)) return fail("invalid value");
        out.kind = Kind::scalar;
        out.text = std::move(token);
        return {};
    }

    std::expected<void, std::string> value(Node& out, int depth) {
        if (depth > 64) return fail("values nested too deeply");
        out.value_begin = i_;
        char c = peek();
        std::expected<void, std::string> done;
        if (c == '"' || c == '\'') {
            std::expected<std::string, std::string> text;
            if (starts("\"\"\"")) text = multiline_basic();
            else if (starts("'''")) text = multiline_literal();
            else if (c == '"') text = basic();
            else text = literal();
            if (!text) return std::unexpected(text.error());
            out.kind = Kind::string;
            out.text = std::move(*text);
        } else if (c == '[') {
            done = array(out, depth);
        } else if (c == '{') {
            done = inline_table(out, depth);
        } else {
            done = scalar(out);
        }
        if (!done) return done;
        out.value_end = i_;
        return {};
    }

    std::expected<void, std::string> array(Node& out, int depth) {
        ++i_;
        out.kind = Kind::array;
        for (;;) {
            skip_space_and_comments();
            if (peek() == ']') {
                ++i_;
                return {};
            }
            auto item = std::make_unique<Node>();
            if (auto v = value(*item, depth + 1); !v) return v;
            out.items.push_back(std::move(item));
            skip_space_and_comments();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == ']') {
                ++i_;
                return {};
            }
            return fail("expected , or ] in an array");
        }
    }

    std::expected<void, std::string> inline_table(Node& out, int depth) {
        ++i_;
        out.kind = Kind::table;
        out.origin = Origin::inline_value;
        skip_blank();
        if (peek() == '}') {
            ++i_;
            return {};
        }
        for (;;) {
            if (auto kv = key_value(out, true, depth + 1); !kv) return kv;
            skip_blank();
            if (peek() == ',') {
                ++i_;
                skip_blank();
                continue;
            }
            if (peek() == '}') {
                ++i_;
                return {};
            }
            return fail("expected , or } in an inline table");
        }
    }

    // `key = value` into `table`; dotted keys make tables on the way.
    std::expected<void, std::string> key_value(Node& table, bool in_inline, int depth = 0) {
        auto key = dotted_key();
        if (!key) return std::unexpected(key.error());
        skip_blank();
        if (peek() != '=') return fail("expected =");
        ++i_;
        skip_blank();
        Node* at = &table;
        for (std::size_t k = 0; k + 1 < key->size(); ++k) {
            auto it = at->members.find((*key)[k]);
            if (it == at->members.end()) {
                it = at->members.emplace((*key)[k], table_node(in_inline ? Origin::inline_value : Origin::dotted)).first;
            } else if (it->second->kind != Kind::table || it->second->origin == Origin::inline_value ||
                       it->second->origin == Origin::header) {
                return fail("duplicate key");
            }
            at = it->second.get();
        }
        if (at->members.contains(key->back())) return fail("duplicate key");
        auto node = std::make_unique<Node>();
        if (auto v = value(*node, depth); !v) return v;
        at->members.emplace(key->back(), std::move(node));
        return {};
    }

    // `[a.b]` or `[[a.b]]`: the table that key-values now go to.
    std::expected<Node*, std::string> header(Node& root) {
        const bool array_table = starts("[[");
        i_ += array_table ? 2 : 1;
        auto key = dotted_key();
        if (!key) return std::unexpected(key.error());
        if (array_table ? !starts("]]") : peek() != ']') return fail("expected the end of a table header");
        i_ += array_table ? 2 : 1;
        if (auto eol = end_of_line(); !eol) return std::unexpected(eol.error());

        Node* at = &root;
        for (std::size_t k = 0; k + 1 < key->size(); ++k) {
            auto it = at->members.find((*key)[k]);
            if (it == at->members.end()) it = at->members.emplace((*key)[k], table_node(Origin::implicit)).first;
            Node* next = it->second.get();
            if (next->kind == Kind::array && next->array_of_tables) next = next->items.back().get();
            if (next->kind != Kind::table || next->origin == Origin::inline_value) return fail("key is not a table");
            at = next;
        }
        auto it = at->members.find(key->back());
        if (array_table) {
            if (it == at->members.end()) {
                auto list = std::make_unique<Node>();
                list->kind = Kind::array;
                list->array_of_tables = true;
                it = at->members.emplace(key->back(), std::move(list)).first;
            } else if (!(it->second->kind == Kind::array && it->second->array_of_tables)) {
                return fail("key is not an array of tables");
            }
            auto element = table_node(Origin::array_element);
            element->header_end = i_;
            Node* out = element.get();
            it->second->items.push_back(std::move(element));
            return out;
        }
        if (it == at->members.end()) {
            it = at->members.emplace(key->back(), table_node(Origin::header)).first;
        } else if (it->second->kind == Kind::table && it->second->origin == Origin::implicit) {
            it->second->origin = Origin::header;
        } else {
            return fail("table defined twice");
        }
        it->second->header_end = i_;
        return it->second.get();
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::expected<Document, std::string> parse(std::string text) {
    Document doc;
    auto root = Parser(text).run();
    if (!root) return std::unexpected(root.error());
    doc.text_ = std::move(text);
    doc.root_ = std::move(*root);
    return doc;
}

const Node* Document::find(std::initializer_list<std::string_view> path) const {
    return find(std::vector<std::string>(path.begin(), path.end()));
}

const Node* Document::find(const std::vector<std::string>& path) const {
    const Node* at = root_.get();
    for (const auto& part : path) {
        if (at->kind != Kind::table) return nullptr;
        auto it = at->members.find(part);
        if (it == at->members.end()) return nullptr;
        at = it->second.get();
    }
    return at;
}

std::expected<void, std::string> Document::set_string(const std::vector<std::string>& table_path,
                                                      std::string_view key, std::string_view value) {
    const std::string line = key_text(key) + " = " + basic_string(value);
    std::string next = text_;
    auto header_text = [&] {
        std::string h = "[";
        for (std::size_t k = 0; k < table_path.size(); ++k) {
            if (k > 0) h += '.';
            h += key_text(table_path[k]);
        }
        return h + "]";
    };
    auto append_table = [&] {
        if (!next.empty() && next.back() != '\n') next += '\n';
        if (!next.empty()) next += '\n';
        next += header_text() + "\n" + line + "\n";
    };

    const Node* at = root_.get();
    bool found = true;
    for (const auto& part : table_path) {
        auto it = at->members.find(part);
        if (it == at->members.end()) {
            found = false;
            break;
        }
        at = it->second.get();
        if (at->kind != Kind::table) return std::unexpected("\"" + part + "\" is not a table");
    }
    if (!found) {
        if (at->origin == Origin::inline_value) return std::unexpected(std::string("an inline table cannot take another table"));
        append_table();
    } else if (auto existing = at->members.find(key); existing != at->members.end()) {
        const Node& v = *existing->second;
        if (v.value_end <= v.value_begin) return std::unexpected(std::string("the key names a table"));
        next.replace(v.value_begin, v.value_end - v.value_begin, basic_string(value));
    } else if (at->origin == Origin::header || at->origin == Origin::array_element) {
        if (at == root_.get()) {
            next.insert(0, line + "\n");
        } else {
            std::string insert = line + "\n";
            if (at->header_end > 0 && next[at->header_end - 1] != '\n') insert = "\n" + insert;
            next.insert(at->header_end, insert);
        }
    } else if (at->origin == Origin::implicit) {
        append_table();
    } else {
        return std::unexpected(std::string("the table was written inline or with dotted keys"));
    }
    auto reparsed = parse(std::move(next));
    if (!reparsed) return std::unexpected("the edited document does not read: " + reparsed.error());
    *this = std::move(*reparsed);
    return {};
}

std::string basic_string(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    static constexpr char hex[] = "0123456789ABCDEF";
                    out += "\\u00";
                    out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                    out += hex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string key_text(std::string_view key) {
    if (!key.empty() && std::ranges::all_of(key, is_bare_key_char)) return std::string(key);
    return basic_string(key);
}

}  // namespace dovrel::services::toml_document
