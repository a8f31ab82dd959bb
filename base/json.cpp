#include "base/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

namespace dovrel::json {
namespace {

enum class Container : std::uint8_t { object, array };

// Parser callbacks: build values on a value_stack exactly as Boost's own
// parser does, and add the nesting limit and the repeated-key policy.
struct Handler {
    static constexpr std::size_t max_object_size = object::max_size();
    static constexpr std::size_t max_array_size = array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    boost::json::value_stack st;
    Duplicates duplicates;
    std::vector<Container> open;                     // containers being read
    // Keys of the open objects whose repeats are refused: views into the
    // input where the key stands unescaped in it, else into `key_copies`.
    // An open-addressing set of positions in `keys` (plus one; 0 is a free
    // slot), kept at most half full.
    struct KeyIndex {
        std::vector<std::uint32_t> slots;
    };
    struct KeyFrame {
        std::size_t start;
        std::unique_ptr<KeyIndex> index;  // built once an object grows large
    };
    std::vector<KeyFrame> key_frames;
    std::vector<std::string_view> keys;
    std::deque<std::string> key_copies;
    const char* input_begin = nullptr;
    const char* input_end = nullptr;
    std::string key_parts;
    std::string duplicate_key;                       // set when a repeated key stopped the read
    bool in_string = false;                          // a string or key is partly read
    bool out_of_range = false;                       // a number overflowed to infinity

    Handler(Duplicates d, unsigned char* buf, std::size_t size)
        : st(boost::json::storage_ptr(), buf, size), duplicates(d) {}

    bool tracking_keys() const {
        return duplicates == Duplicates::reject ||
               (duplicates == Duplicates::reject_top_level && open.size() == 1);
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        open.push_back(Container::object);
        if (tracking_keys()) {
            key_frames.push_back(KeyFrame{keys.size(), nullptr});
        }
        return true;
    }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        if (tracking_keys()) {
            keys.resize(key_frames.back().start);
            key_frames.pop_back();
        }
        open.pop_back();
        st.push_object(n);
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        open.push_back(Container::array);
        return true;
    }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        open.pop_back();
        st.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (tracking_keys()) {
            key_parts.append(s.data(), s.size());
        }
        in_string = true;
        st.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        in_string = false;
        if (tracking_keys()) {
            std::string_view key(s.data(), s.size());
            bool in_input = key_parts.empty() && key.data() >= input_begin && key.data() + key.size() <= input_end;
            if (!in_input) {
                key_parts.append(s.data(), s.size());
                key = key_copies.emplace_back(std::move(key_parts));
                key_parts.clear();
            }
            if (seen(key)) {
                duplicate_key = std::string(key);
                ec = boost::json::error::test_failure;
                return false;
            }
        }
        st.push_key(s);
        return true;
    }
    // Records the key in the innermost open object; true when it was there.
    bool seen(std::string_view key) {
        constexpr std::size_t scan_limit = 16;
        auto& frame = key_frames.back();
        std::size_t count = keys.size() - frame.start;
        if (frame.index) {
            if (!index_insert(*frame.index, key, keys.size())) return true;
        } else {
            for (std::size_t i = frame.start; i < keys.size(); ++i) {
                if (keys[i] == key) return true;
            }
            if (count + 1 > scan_limit) {
                frame.index = std::make_unique<KeyIndex>();
                frame.index->slots.assign(4 * scan_limit, 0);
                for (std::size_t i = frame.start; i < keys.size(); ++i) index_insert(*frame.index, keys[i], i);
                index_insert(*frame.index, key, keys.size());
            }
        }
        keys.push_back(key);
        return false;
    }
    // Adds keys[position] (which may be `key`, not yet pushed); false when
    // an equal key is there.
    bool index_insert(KeyIndex& index, std::string_view key, std::size_t position) {
        std::size_t mask = index.slots.size() - 1;
        std::size_t at = std::hash<std::string_view>{}(key) & mask;
        while (index.slots[at] != 0) {
            if (keys[index.slots[at] - 1] == key) return false;
            at = (at + 1) & mask;
        }
        index.slots[at] = static_cast<std::uint32_t>(position + 1);
        // Keep the table at most half full: grow and re-insert every key.
        std::size_t filled = position + 1 - key_frames.back().start;
        if (filled * 2 > index.slots.size()) {
            std::vector<std::uint32_t> old(index.slots.size() * 2, 0);
            std::swap(old, index.slots);
            mask = index.slots.size() - 1;
            for (auto slot : old) {
                if (slot == 0) continue;
                std::string_view k = slot - 1 == position ? key : std::string_view(keys[slot - 1]);
                std::size_t a = std::hash<std::string_view>{}(k) & mask;
                while (index.slots[a] != 0) a = (a + 1) & mask;
                index.slots[a] = slot;
            }
        }
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        in_string = true;
        st.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        in_string = false;
        st.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
        if (!std::isfinite(d)) {
            out_of_range = true;
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where an error stopped the read: 1-based line, and the column of the
// offending character (or, at the end of the text, the length of the last
// line).
ReadError positioned(std::string reason, std::string_view text, std::size_t at, bool at_end) {
    at = std::min(at, text.size());
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    std::size_t line_start = text.rfind('\n', at == 0 ? std::string_view::npos : at - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    if (at < line_start) {
        line_start = 0;
    }
    std::size_t column = at - line_start + (at_end ? 0 : 1);
    return ReadError{std::move(reason), line, column};
}

// The last non-whitespace character before `at`, or 0.
char previous_token(std::string_view text, std::size_t at) {
    while (at > 0) {
        char c = text[--at];
        if (!is_ws(c)) {
            return c;
        }
    }
    return 0;
}

std::string syntax_reason(std::string_view text, std::size_t at, const std::vector<Container>& open) {
    char c = text[at];
    auto byte = static_cast<unsigned char>(c);
    char prev = previous_token(text, at);
    bool in_object = !open.empty() && open.back() == Container::object;
    bool in_array = !open.empty() && open.back() == Container::array;
    if ((c == '}' || c == ']') && prev == ',') {
        return "trailing comma";
    }
    if (in_object && (prev == '{' || prev == ',') && c != '"') {
        return "key must be a string";
    }
    if (in_object && prev == '"' && c != ':') {
        // After a key the colon must come; after a value a comma or brace.
        return "expected `:`";
    }
    if (byte < 0x20 && !is_ws(c)) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
    }
    if (byte >= 0x80) {
        return "invalid unicode code point";
    }
    if (c == '\\' || (at > 0 && text[at - 1] == '\\')) {
        return "invalid escape";
    }
    if (in_object && prev != ':' && prev != '{' && prev != ',') {
        return "expected `,` or `}`";
    }
    if (in_array && prev != '[' && prev != ',') {
        return "expected `,` or `]`";
    }
    return "expected value";
}

std::string eof_reason(const Handler& h, std::string_view text) {
    const auto& open = h.open;
    if (h.in_string) {
        return "EOF while parsing a string";
    }
    char prev = previous_token(text, text.size());
    if (open.empty() || prev == ':' || prev == ',') {
        return "EOF while parsing a value";
    }
    return open.back() == Container::object ? "EOF while parsing an object" : "EOF while parsing a list";
}

}  // namespace

std::string ReadError::message() const {
    std::string out = reason;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

std::expected<value, ReadError> read(std::string_view text, const ReadOptions& options) {
    boost::json::parse_options po;
    po.max_depth = options.max_depth;
    unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
    boost::json::basic_parser<Handler> p(po, options.duplicates, temp, sizeof(temp));
    p.handler().st.reset();
    p.handler().input_begin = text.data();
    p.handler().input_end = text.data() + text.size();
    boost::system::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) {
        ec = boost::json::error::extra_data;
    }
    if (ec) {
        auto& h = p.handler();
        if (!h.duplicate_key.empty() || ec == boost::json::error::test_failure) {
            return std::unexpected(positioned("duplicate field `" + h.duplicate_key + "`", text, n, false));
        }
        if (ec == boost::json::error::too_deep) {
            return std::unexpected(positioned("recursion limit exceeded", text, n, false));
        }
        if (ec == boost::json::error::extra_data) {
            std::size_t at = n;
            while (at < text.size() && is_ws(text[at])) {
                ++at;
            }
            return std::unexpected(positioned("trailing characters", text, at, false));
        }
        if (ec == boost::json::error::exponent_overflow || h.out_of_range) {
            return std::unexpected(positioned("number out of range", text, n, false));
        }
        if (ec == boost::json::error::incomplete || n >= text.size()) {
            return std::unexpected(positioned(eof_reason(h, text), text, text.size(), true));
        }
        if (ec == boost::json::error::illegal_leading_surrogate || ec == boost::json::error::illegal_trailing_surrogate ||
            ec == boost::json::error::expected_utf16_escape) {
            return std::unexpected(positioned("lone leading surrogate in hex escape", text, n, false));
        }
        if (ec == boost::json::error::expected_hex_digit || ec == boost::json::error::invalid_escape) {
            return std::unexpected(positioned("invalid escape", text, n, false));
        }
        return std::unexpected(positioned(syntax_reason(text, n, h.open), text, n, false));
    }
    return p.handler().st.release();
}

// ---------------------------------------------------------------- writers

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(esc, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), d);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    // Shortest round-trip digits; exponents without "+", and a fraction on
    // whole numbers so the value reads back as floating point.
    auto e = text.find('e');
    if (e == std::string_view::npos) {
        out.append(text);
        if (text.find('.') == std::string_view::npos) {
            out.append(".0");
        }
        return;
    }
    out.append(text.substr(0, e + 1));
    auto exp = text.substr(e + 1);
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
        if (exp.front() == '-') out.push_back('-');
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') {
        exp.remove_prefix(1);
    }
    out.append(exp);
}

namespace {

template <bool Sorted>
void write_value(std::string& out, const value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out.append("null"); return;
        case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
        case boost::json::kind::int64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof(buf), v.get_int64());
            out.append(buf, r.ptr);
            return;
        }
        case boost::json::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof(buf), v.get_uint64());
            out.append(buf, r.ptr);
            return;
        }
        case boost::json::kind::double_: write_double(out, v.get_double()); return;
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            write_string(out, std::string_view(s.data(), s.size()));
            return;
        }
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_value<Sorted>(out, e);
            }
            out.push_back(']');
            return;
        }
        case boost::json::kind::object: {
            const auto& o = v.get_object();
            out.push_back('{');
            if constexpr (Sorted) {
                std::vector<const boost::json::key_value_pair*> members;
                members.reserve(o.size());
                for (const auto& kv : o) members.push_back(&kv);
                std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
                    return std::string_view(a->key().data(), a->key().size()) <
                           std::string_view(b->key().data(), b->key().size());
                });
                bool first = true;
                for (const auto* kv : members) {
                    if (!first) out.push_back(',');
                    first = false;
                    write_string(out, std::string_view(kv->key().data(), kv->key().size()));
                    out.push_back(':');
                    write_value<Sorted>(out, kv->value());
                }
            } else {
                bool first = true;
                for (const auto& kv : o) {
                    if (!first) out.push_back(',');
                    first = false;
                    write_string(out, std::string_view(kv.key().data(), kv.key().size()));
                    out.push_back(':');
                    write_value<Sorted>(out, kv.value());
                }
            }
            out.push_back('}');
            return;
        }
    }
}

void write_pretty(std::string& out, const value& v, std::size_t depth) {
    const auto newline = [&](std::size_t level) {
        out.push_back('\n');
        out.append(level * 2, ' ');
    };
    if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.empty()) {
            out.append("[]");
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& e : a) {
            if (!first) out.push_back(',');
            first = false;
            newline(depth + 1);
            write_pretty(out, e, depth + 1);
        }
        newline(depth);
        out.push_back(']');
        return;
    }
    if (v.is_object()) {
        const auto& o = v.get_object();
        if (o.empty()) {
            out.append("{}");
            return;
        }
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(o.size());
        for (const auto& kv : o) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
            return std::string_view(a->key().data(), a->key().size()) <
                   std::string_view(b->key().data(), b->key().size());
        });
        out.push_back('{');
        bool first = true;
        for (const auto* kv : members) {
            if (!first) out.push_back(',');
            first = false;
            newline(depth + 1);
            write_string(out, std::string_view(kv->key().data(), kv->key().size()));
            out.append(": ");
            write_pretty(out, kv->value(), depth + 1);
        }
        newline(depth);
        out.push_back('}');
        return;
    }
    write_value<true>(out, v);
}

}  // namespace

void write(std::string& out, const value& v) { write_value<false>(out, v); }
std::string write(const value& v) {
    std::string out;
    write_value<false>(out, v);
    return out;
}
void write_sorted(std::string& out, const value& v) { write_value<true>(out, v); }
std::string write_sorted(const value& v) {
    std::string out;
    write_value<true>(out, v);
    return out;
}

std::string write_pretty_sorted(const value& v) {
    std::string out;
    write_pretty(out, v, 0);
    return out;
}

std::string describe_unexpected(const value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case boost::json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
        case boost::json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
        case boost::json::kind::double_: {
            std::string out = "floating point `";
            write_double(out, v.get_double());
            out += "`";
            return out;
        }
        case boost::json::kind::string: {
            std::string out = "string ";
            const auto& s = v.get_string();
            write_string(out, std::string_view(s.data(), s.size()));
            return out;
        }
        case boost::json::kind::array: return "sequence";
        case boost::json::kind::object: return "map";
    }
    return "value";
}

const value* find(const object& o, std::string_view key) {
    return o.if_contains(boost::json::string_view(key.data(), key.size()));
}

const value* find(const value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? find(*o, key) : nullptr;
}

}  // namespace dovrel::json
