#pragma once
// Structured logging: every event has a target, a level, a message and named
// fields. Output goes to the sinks configured once per process (standard
// error when verbose, plus JSON-lines files); nothing is written before
// `configure` except warnings and errors on standard error.
//
//   log::warn("failed to remove legacy daemon owner metadata",
//             {{"owner_path", path.string()}, {"error", e.message}});
//
// Secrets never go into fields: tokens and keys are not logged.

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Field {
    std::string_view key;
    boost::json::value value;
};
using Fields = std::initializer_list<Field>;

inline constexpr std::string_view default_target = "dovrel_core_daemon";

// One filter directive: `level` or `target=level`; the longest matching
// target prefix wins ("a::b" matches "a::b" and "a::b::c").
struct Directive {
    std::string target;  // empty: every target
    Level level = Level::info;
};

struct Filter {
    std::vector<Directive> directives;

    // Builds a filter from comma-separated directives. A directive that does
    // not parse is skipped and reported through `ignored` ("ignoring ...").
    static Filter parse(std::string_view text, std::vector<std::string>* ignored = nullptr);
    bool enabled(Level level, std::string_view target) const;
};

struct FileOutput {
    std::filesystem::path path;
    std::uint64_t max_bytes = 16u << 20;  // rotated to "<path>.1" past this size
    Level level = Level::info;
};

struct Config {
    bool stderr_output = false;  // human-readable lines on standard error
    bool colour = true;          // and only when standard error is a terminal
    Filter stderr_filter;        // applies to the standard-error output
    std::vector<FileOutput> files;
};

// The standard-error filter variable and its default.
inline constexpr std::string_view filter_variable = "DOVREL_LOG";

// Reads DOVREL_LOG and NO_COLOR into a config with standard-error output on.
// Directives that did not parse are written to standard error.
Config config_from_environment();

// Installs the process-wide sinks. May be called again (tests); the last
// configuration wins.
void configure(Config config);

bool enabled(Level level, std::string_view target = default_target);
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view message, Fields fields = {}) { event(Level::trace, default_target, message, fields); }
inline void debug(std::string_view message, Fields fields = {}) { event(Level::debug, default_target, message, fields); }
inline void info(std::string_view message, Fields fields = {}) { event(Level::info, default_target, message, fields); }
inline void warn(std::string_view message, Fields fields = {}) { event(Level::warn, default_target, message, fields); }
inline void error(std::string_view message, Fields fields = {}) { event(Level::error, default_target, message, fields); }

// Flushes file outputs.
void flush();

}  // namespace dovrel::log
