#include "core/terminal_data/agent_watch.hpp"

#include <algorithm>
#include <limits>

namespace dovrel::terminal_data {

namespace {

constexpr char esc = 0x1B;
constexpr char bel = 0x07;
constexpr std::string_view working_glyphs[] = {"\xE2\x97\x90", "\xE2\x97\x91"};  // ◐ ◑
constexpr std::string_view idle_glyph = "\xE2\x9C\xB3";                            // ✳

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void AgentOutputWatch::scan_provider_failure(std::string_view bytes) {
    if (failure_ != ProviderFailure::none || bytes.empty()) return;
    // The tail (kept folded) and the batch folded to lower case in one pass;
    // the markers are lower case, so a plain search finds them.
    std::string text;
    const std::size_t size = tail_.size() + bytes.size();
    text.resize_and_overwrite(size, [&](char* out, std::size_t) {
        char* p = std::copy(tail_.begin(), tail_.end(), out);
        std::transform(bytes.begin(), bytes.end(), p, ascii_lower);
        return size;
    });
    if (text.find(active_writer_marker) != std::string::npos) {
        failure_ = ProviderFailure::active_writer;
        tail_.clear();
        return;
    }
    if (text.find(unsupported_launch_marker) != std::string::npos) {
        failure_ = ProviderFailure::unsupported_launch;
        tail_.clear();
        return;
    }
    const std::size_t keep = std::min(text.size(), failure_tail_bytes);
    tail_.assign(text, text.size() - keep, keep);
}

void AgentOutputWatch::scan_agent_title(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        switch (parser_) {
            case Parser::ground: {
                const auto at = bytes.find(esc, i);
                if (at == std::string_view::npos) return;
                parser_ = Parser::escape;
                i = at + 1;
                break;
            }
            case Parser::escape: {
                const char c = bytes[i++];
                if (c == esc) break;
                if (c == ']') {
                    title_.clear();
                    overflow_ = false;
                    parser_ = Parser::osc;
                } else {
                    parser_ = Parser::ground;
                }
                break;
            }
            case Parser::osc: {
                const char c = bytes[i++];
                if (c == bel) {
                    classify_title();
                } else if (c == esc) {
                    parser_ = Parser::osc_escape;
                } else if (title_.size() < max_title_bytes) {
                    title_.push_back(c);
                } else {
                    overflow_ = true;
                }
                break;
            }
            case Parser::osc_escape: {
                if (bytes[i] == '\\') {
                    ++i;
                    classify_title();
                } else {
                    parser_ = Parser::escape;  // the byte is read again as after an ESC
                }
                break;
            }
        }
    }
}

void AgentOutputWatch::classify_title() {
    parser_ = Parser::ground;
    if (overflow_) return;
    std::string_view s = title_;
    if (!s.starts_with("0;") && !s.starts_with("2;")) return;
    const std::string_view title = s.substr(2);
    if (title.starts_with(working_glyphs[0]) || title.starts_with(working_glyphs[1])) {
        status_.state = TitleState::working;
        if (status_.working_title_count != std::numeric_limits<std::uint64_t>::max()) ++status_.working_title_count;
    } else if (title.starts_with(idle_glyph)) {
        status_.state = TitleState::idle;
    } else {
        status_.state = TitleState::other;
    }
    seen_ = true;
}

std::optional<AgentTitleStatus> AgentOutputWatch::title_status() const {
    if (!seen_) return std::nullopt;
    return status_;
}

}  // namespace dovrel::terminal_data
