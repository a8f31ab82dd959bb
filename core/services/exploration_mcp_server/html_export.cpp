#include "core/services/exploration_mcp_server/html_export.hpp"

#include "base/text.hpp"
#include "core/db_bridge/design/html.hpp"

namespace dovrel::services::exploration_mcp_server {

void append_markdown_html(std::string& out, std::string_view markdown) {
    using domains::db::append_escaped_html;
    out.reserve(out.size() + markdown.size() + markdown.size() / 4 + 16);
    bool in_list = false;
    bool first = true;
    auto piece = [&]() -> std::string& {
        if (!first) out += '\n';
        first = false;
        return out;
    };
    auto close_list = [&] {
        if (in_list) piece() += "</ul>";
        in_list = false;
    };
    std::size_t start = 0;
    while (start <= markdown.size()) {
        std::size_t end = markdown.find('\n', start);
        if (end == std::string_view::npos) end = markdown.size();
        const std::string_view line = text::trim(markdown.substr(start, end - start));
        start = end + 1;
        if (line.empty()) {
            close_list();
            continue;
        }
        std::size_t level = 0;
        while (level < line.size() && line[level] == '#') ++level;
        if (level >= 1 && level <= 4 && !text::is_blank(line.substr(level))) {
            close_list();
            auto& o = piece();
            const char digit = static_cast<char>('0' + level);
            o.append("<h").push_back(digit);
            o += '>';
            append_escaped_html(o, text::trim(line.substr(level)));
            o.append("</h").push_back(digit);
            o += '>';
            continue;
        }
        if (line.starts_with("- ") || line.starts_with("* ")) {
            if (!in_list) piece() += "<ul>";
            in_list = true;
            auto& o = piece();
            o += "<li>";
            append_escaped_html(o, line.substr(2));
            o += "</li>";
            continue;
        }
        close_list();
        auto& o = piece();
        o += "<p>";
        append_escaped_html(o, line);
        o += "</p>";
    }
    close_list();
}

std::string markdown_to_html(std::string_view markdown) {
    std::string out;
    append_markdown_html(out, markdown);
    return out;
}

std::string escape_markdown_cell(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        if (ch == '|') {
            out += "\\|";
        } else if (ch == '\n') {
            out += "<br>";
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace dovrel::services::exploration_mcp_server
