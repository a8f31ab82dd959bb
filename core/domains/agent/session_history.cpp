#include "base/fd.hpp"
#include "core/domains/agent/session_history.hpp"

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/domains/active_database.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/services/agent_auth.hpp"
#include "core/services/utility_transcript_classifier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace dovrel::domains::agent {
namespace {

namespace fs = std::filesystem;
using daemon::domains::DomainCommandError;
using daemon::domains::internal_error;
using daemon::domains::invalid_args_error;
using daemon::domains::invalid_state_error;
namespace classifier = services::utility_transcript_classifier;

constexpr std::string_view database_unavailable = "Session history database is unavailable.";
constexpr std::string_view invalid_identity = "Invalid provider session identity.";
constexpr std::string_view not_verified = "Session history could not be verified.";

// Subdirectories of `dir`, greatest name first; none when unreadable.
std::vector<fs::path> folders_newest_first(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) out.push_back(it->path());
    }
    std::ranges::sort(out, [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
    return out;
}

const json::value* string_member(const json::value& v, std::string_view key) {
    const auto* m = json::find(v, key);
    return m && m->is_string() ? m : nullptr;
}

std::string_view as_view(const json::value& v) {
    const auto& s = v.get_string();
    return {s.data(), s.size()};
}

// The payload member when it is an object, else the line itself.
const json::value& payload_of(const json::value& line) {
    const auto* p = json::find(line, "payload");
    return p && p->is_object() ? *p : line;
}

void push_item(json::array& items, std::string_view type, std::string_view text, std::string_view timestamp) {
    if (text.empty()) return;
    json::object o;
    o.emplace("type", json::text_value(type));
    o.emplace("text", json::text_value(text));
    o.emplace("timestamp", json::text_value(timestamp));
    items.emplace_back(std::move(o));
}

// One transcript line: at most one item.
void collect_line(std::string_view raw, json::array& items) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) return;
    auto parsed = json::read(line);
    if (!parsed || !parsed->is_object()) return;
    const json::value& v = *parsed;
    const auto* ts = string_member(v, "timestamp");
    const std::string_view timestamp = ts ? as_view(*ts) : std::string_view();
    const auto* type = string_member(v, "type");
    if (!type) return;
    const json::value& payload = payload_of(v);
    if (as_view(*type) == "event_msg") {
        const auto* kind = string_member(payload, "type");
        if (!kind) return;
        const std::string_view k = as_view(*kind);
        if (k == history_user_message || k == history_agent_message) {
            const auto* text = string_member(payload, "message");
            if (!text) text = string_member(payload, "text");
            if (text) push_item(items, k, as_view(*text), timestamp);
        } else if (k == history_agent_reasoning) {
            if (const auto* text = string_member(payload, "text")) push_item(items, k, as_view(*text), timestamp);
        }
    } else if (as_view(*type) == "response_item") {
        const auto* role = string_member(payload, "role");
        const auto* content = json::find(payload, "content");
        if (!role || as_view(*role) != "user" || !content || !content->is_array()) return;
        std::string joined;
        bool any = false;
        for (const auto& item : content->get_array()) {
            const auto* kind = string_member(item, "type");
            const auto* text = string_member(item, "text");
            if (!kind || as_view(*kind) != "input_text" || !text) continue;
            const std::string_view t = as_view(*text);
            if (t.empty() || t.front() == '<') continue;
            if (any) joined += '\n';
            joined += t;
            any = true;
        }
        if (any) push_item(items, history_user_message, joined, timestamp);
    }
}

// The thread must be a user conversation of the active database.
std::expected<void, DomainCommandError> verify_thread(std::string_view thread_id) {
    auto config = active_database_config();
    if (!config) return std::unexpected(config.error());
    auto pool = require_active_database();
    if (!pool) return std::unexpected(pool.error());
    if (auto same = db::check_active_identity(*config); !same) return std::unexpected(invalid_state_error(same.error()));
    auto c = pool->get();
    if (!c) return std::unexpected(internal_error(std::string(database_unavailable)));
    auto verdict = classifier::classify_session_in_transaction_without_path(**c, "codex", thread_id);
    if (!verdict) return std::unexpected(internal_error(std::string(not_verified)));
    switch (*verdict) {
        case classifier::SessionVerdict::user_conversation: return {};
        case classifier::SessionVerdict::invalid_identity:
            return std::unexpected(invalid_args_error(std::string(invalid_identity)));
        case classifier::SessionVerdict::utility_transcript:
            return std::unexpected(invalid_state_error(std::string(classifier::verdict_message(*verdict))));
    }
    return std::unexpected(internal_error(std::string(not_verified)));
}

}  // namespace

std::optional<fs::path> codex_sessions_root() {
    if (const char* home = std::getenv("CODEX_HOME"); home && *home) return fs::path(home) / "sessions";
    auto path = services::agent_auth::home_path(".codex/sessions");
    if (!path) return std::nullopt;
    return fs::path(*path);
}

std::optional<fs::path> find_codex_rollout(const fs::path& root, std::string_view id) {
    for (const auto& year : folders_newest_first(root)) {
        for (const auto& month : folders_newest_first(year)) {
            for (const auto& day : folders_newest_first(month)) {
                std::error_code ec;
                for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec)) {
                    const std::string name = it->path().filename().string();
                    std::error_code type_ec;
                    if (name.ends_with(".jsonl") && name.find(id) != std::string::npos && it->is_regular_file(type_ec)) {
                        return it->path();
                    }
                }
            }
        }
    }
    return std::nullopt;
}

std::expected<json::array, std::string> read_rollout_history(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    json::array items;
    std::string line;
    std::size_t lines = 0;
    std::size_t total = 0;
    char buffer[session_history_read_buffer];
    // Hands one complete line on; false ends the reading.
    auto take_line = [&](std::string_view l) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!text::is_valid_utf8(l)) return false;
        collect_line(l, items);
        return ++lines < session_history_max_lines;
    };
    bool go_on = true;
    while (go_on && total < session_history_max_bytes) {
        const std::size_t want = std::min(sizeof buffer, session_history_max_bytes - total);
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (go_on) {
            const auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                line.append(chunk);
                break;
            }
            if (line.empty()) {
                go_on = take_line(chunk.substr(0, nl));
            } else {
                line.append(chunk.substr(0, nl));
                go_on = take_line(line);
                line.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
    }
    if (go_on && !line.empty()) take_line(line);
    return items;
}

std::expected<std::string, DomainCommandError> read_session_history(std::string_view thread_id) {
    if (auto verified = verify_thread(thread_id); !verified) return std::unexpected(verified.error());
    auto parsed = uuid::Uuid::parse(thread_id);
    if (!parsed) return std::string("[]");
    auto root = codex_sessions_root();
    if (!root) return std::string("[]");
    auto file = find_codex_rollout(*root, parsed->to_string());
    if (!file) return std::string("[]");
    auto items = read_rollout_history(*file);
    if (!items) return std::unexpected(internal_error("read session file: " + items.error()));
    return json::write(*items);
}

}  // namespace dovrel::domains::agent
