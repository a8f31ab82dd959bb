#include "core/terminal/default_color_protocol.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace dovrel::terminal {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint8_t> component(std::string_view s) {
    s = trim_view(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    unsigned v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void append_hex_twice(std::string& out, std::uint8_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    char pair[2] = {digits[v >> 4], digits[v & 15]};
    out.append(pair, 2);
    out.append(pair, 2);
}

std::string color_answer(std::string_view which, Rgb c) {
    std::string out = "\x1b]";
    out += which;
    out += ";rgb:";
    append_hex_twice(out, c.red);
    out += '/';
    append_hex_twice(out, c.green);
    out += '/';
    append_hex_twice(out, c.blue);
    out += "\x1b\\";
    return out;
}

// True when `pattern` starts at `pos` of `buf` and ends after the carried tail.
bool match_at(std::string_view buf, std::size_t pos, std::string_view pattern, std::size_t tail) {
    return buf.substr(pos, pattern.size()) == pattern && pos + pattern.size() > tail;
}

}  // namespace

std::optional<Rgb> parse_color(std::string_view text) {
    std::string_view hex = text;
    if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    if (hex.size() == 6 && std::all_of(hex.begin(), hex.end(), [](char c) { return hex_digit(c) >= 0; })) {
        auto byte = [&](std::size_t i) {
            return static_cast<std::uint8_t>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1]));
        };
        return Rgb{byte(0), byte(2), byte(4)};
    }
    std::string t = lower(trim_view(text));
    std::string_view body;
    if (t.starts_with("rgb(")) body = std::string_view(t).substr(4);
    else if (t.starts_with("rgba(")) body = std::string_view(t).substr(5);
    else return std::nullopt;
    if (body.empty() || body.back() != ')') return std::nullopt;
    body.remove_suffix(1);
    std::vector<std::string_view> parts;
    while (true) {
        auto comma = body.find(',');
        parts.push_back(body.substr(0, comma));
        if (comma == std::string_view::npos) break;
        body.remove_prefix(comma + 1);
    }
    if (parts.size() < 3) return std::nullopt;
    auto r = component(parts[0]), g = component(parts[1]), b = component(parts[2]);
    if (!r || !g || !b) return std::nullopt;
    return Rgb{*r, *g, *b};
}

std::optional<DefaultColors> parse_default_colors(std::optional<std::string_view> foreground,
                                                  std::optional<std::string_view> background) {
    if (!foreground || !background) return std::nullopt;
    auto fg = parse_color(*foreground);
    auto bg = parse_color(*background);
    if (!fg || !bg) return std::nullopt;
    return DefaultColors{*fg, *bg};
}

bool is_internal_default_color_key(std::string_view name) {
    return ascii_iequal(name, default_foreground_key) || ascii_iequal(name, default_background_key);
}

std::string answer_startup_queries(StartupProtocolState& state, std::string_view chunk, std::uint8_t& mask) {
    mask = 0;
    std::string answer;
    if (state.finished) return answer;
    if (state.observed >= startup_scan_limit) {
        state.finished = true;
        return answer;
    }
    std::size_t take = std::min(chunk.size(), startup_scan_limit - state.observed);
    state.observed += take;
    std::string buf = state.tail;
    buf.append(chunk.substr(0, take));
    const std::size_t tail = state.tail.size();
    for (std::size_t pos = 0; pos < buf.size(); ++pos) {
        if (buf[pos] != '\x1b') continue;
        if (!(state.answered & cursor_position_bit) && match_at(buf, pos, "\x1b[6n", tail)) {
            answer += cursor_position_answer;
            state.answered |= cursor_position_bit;
            mask |= cursor_position_bit;
        } else if (match_at(buf, pos, "\x1b[c", tail)) {
            answer += device_attributes_answer;
            state.answered |= device_attributes_bit;
            mask |= device_attributes_bit;
            state.finished = true;
            break;
        }
    }
    if (!state.finished && state.observed <= startup_scan_limit - 1) {
        state.tail = buf.size() > 3 ? buf.substr(buf.size() - 3) : buf;
    } else {
        state.finished = true;
        state.tail.clear();
    }
    return answer;
}

std::string answer_default_color_queries(DefaultColorState& state, std::string_view chunk, std::uint8_t& mask) {
    mask = 0;
    std::string answer;
    if (state.answered == 3 || state.scanned >= color_scan_limit) return answer;
    std::size_t take = std::min(chunk.size(), color_scan_limit - state.scanned);
    state.scanned += take;
    std::string buf = state.tail;
    buf.append(chunk.substr(0, take));
    const std::size_t tail = state.tail.size();
    static constexpr std::string_view fg_st = "\x1b]10;?\x1b\\", fg_bel = "\x1b]10;?\x07";
    static constexpr std::string_view bg_st = "\x1b]11;?\x1b\\", bg_bel = "\x1b]11;?\x07";
    for (std::size_t pos = 0; pos < buf.size() && state.answered != 3; ++pos) {
        if (buf[pos] != '\x1b') continue;
        if (!(state.answered & foreground_bit) && (match_at(buf, pos, fg_st, tail) || match_at(buf, pos, fg_bel, tail))) {
            answer += color_answer("10", state.colors.foreground);
            state.answered |= foreground_bit;
            mask |= foreground_bit;
        } else if (!(state.answered & background_bit) &&
                   (match_at(buf, pos, bg_st, tail) || match_at(buf, pos, bg_bel, tail))) {
            answer += color_answer("11", state.colors.background);
            state.answered |= background_bit;
            mask |= background_bit;
        }
    }
    if (state.answered == 3 || state.scanned >= color_scan_limit) state.tail.clear();
    else state.tail = buf.size() > 7 ? buf.substr(buf.size() - 7) : buf;
    return answer;
}

}  // namespace dovrel::terminal
