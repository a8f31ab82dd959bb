#include "base/log.hpp"

#include "base/json.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace dovrel::log {
namespace {

struct FileSink {
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
    Level level;
};

struct State {
    std::shared_mutex mutex;
    bool configured = false;
    Config config;
    std::shared_ptr<spdlog::sinks::ansicolor_stderr_sink_mt> stderr_sink;
    std::vector<FileSink> files;
    // The lowest level any output takes, for a lock-free early exit.
    std::atomic<Level> floor{Level::warn};
};

State& state() {
    static State s;
    return s;
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

void append_field_value(std::string& out, const json::value& v) {
    if (const auto* s = v.if_string()) {
        std::string_view sv(s->data(), s->size());
        bool plain = !sv.empty() && sv.find_first_of(" \"=\\\n\t") == std::string_view::npos;
        if (plain) {
            out.append(sv);
            return;
        }
    }
    json::write(out, v);
}

std::string text_line(Level level, std::string_view target, std::string_view message, Fields fields) {
    std::string line = time::rfc3339_utc(std::chrono::system_clock::now(), time::Precision::micros);
    line += ' ';
    auto name = level_name(level);
    for (std::size_t pad = name.size(); pad < 5; ++pad) line += ' ';
    for (char c : name) line += static_cast<char>(c - 'a' + 'A');
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        append_field_value(line, f.value);
    }
    return line;
}

std::string json_line(Level level, std::string_view target, std::string_view message, Fields fields) {
    json::object fo;
    for (const auto& f : fields) fo[boost::json::string_view(f.key.data(), f.key.size())] = f.value;
    json::object o{
        {"timestamp", time::rfc3339_utc(std::chrono::system_clock::now(), time::Precision::micros)},
        {"level", level_name(level)},
        {"target", target},
        {"thread", thread::current_name()},
        {"message", message},
        {"fields", std::move(fo)},
    };
    return json::write_sorted(o);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
        case Level::off: return "off";
    }
    return "info";
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* ignored) {
    Filter f;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        auto part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        Directive d;
        bool ok = true;
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(part)) {
                d.level = *l;
            } else if (part.find_first_of("[]{}\"' ") == std::string_view::npos) {
                d.target = std::string(part);  // a bare target enables everything under it
                d.level = Level::trace;
            } else {
                ok = false;
            }
        } else {
            d.target = std::string(part.substr(0, eq));
            auto l = parse_level(part.substr(eq + 1));
            if (!l || d.target.empty() || d.target.find_first_of("[]{}\"' ") != std::string::npos) ok = false;
            else d.level = *l;
        }
        if (!ok) {
            if (ignored) ignored->push_back("ignoring `" + std::string(part) + "`: invalid filter directive");
            continue;
        }
        f.directives.push_back(std::move(d));
    }
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        bool matches = d.target.empty() || target == d.target ||
                       (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
        if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    if (!best) return false;
    return best->level != Level::off && level >= best->level;
}

Config config_from_environment() {
    Config c;
    c.stderr_output = true;
    const char* no_color = std::getenv("NO_COLOR");
    c.colour = !(no_color && *no_color);
    const char* filter = std::getenv(std::string(filter_variable).c_str());
    std::vector<std::string> ignored;
    c.stderr_filter = Filter::parse(filter ? std::string_view(filter) : std::string_view("info"), &ignored);
    if (!filter) c.stderr_filter = Filter::parse("info");
    for (const auto& line : ignored) std::fprintf(stderr, "%s\n", line.c_str());
    return c;
}

void configure(Config config) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.stderr_sink.reset();
    s.files.clear();
    Level floor = Level::off;
    if (config.stderr_output) {
        // Colour codes only help a terminal; a file or pipe gets plain text.
        const bool colour = config.colour && ::isatty(STDERR_FILENO) == 1;
        s.stderr_sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
            colour ? spdlog::color_mode::always : spdlog::color_mode::never);
        s.stderr_sink->set_pattern("%^%v%$");
        for (const auto& d : config.stderr_filter.directives) {
            if (d.level != Level::off && d.level < floor) floor = d.level;
        }
    }
    for (const auto& f : config.files) {
        try {
            auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(f.path.string(), f.max_bytes, 1);
            sink->set_pattern("%v");
            s.files.push_back({std::move(sink), f.level});
            if (f.level < floor) floor = f.level;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed to open log file %s: %s\n", f.path.c_str(), e.what());
        }
    }
    s.config = std::move(config);
    s.configured = true;
    s.floor.store(floor, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (level < s.floor.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(s.mutex);
    if (!s.configured) return level >= Level::warn;
    if (s.stderr_sink && s.config.stderr_filter.enabled(level, target)) return true;
    for (const auto& f : s.files) {
        if (level >= f.level) return true;
    }
    return false;
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
    auto& s = state();
    if (level < s.floor.load(std::memory_order_relaxed) || level == Level::off) return;
    std::shared_lock lock(s.mutex);
    if (!s.configured) {
        // Before configuration only warnings and errors reach standard error.
        if (level >= Level::warn) {
            auto line = text_line(level, target, message, fields);
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        return;
    }
    if (s.stderr_sink && s.config.stderr_filter.enabled(level, target)) {
        auto line = text_line(level, target, message, fields);
        spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                     spdlog::string_view_t(line.data(), line.size()));
        s.stderr_sink->log(msg);
    }
    if (!s.files.empty()) {
        std::string line;
        for (auto& f : s.files) {
            if (level < f.level) continue;
            if (line.empty()) line = json_line(level, target, message, fields);
            spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                         spdlog::string_view_t(line.data(), line.size()));
            f.sink->log(msg);
        }
    }
}

void flush() {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    for (auto& f : s.files) f.sink->flush();
}

}  // namespace dovrel::log
