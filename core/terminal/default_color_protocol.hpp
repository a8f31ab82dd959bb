#pragma once
// Answers to the terminal queries programs send as soon as they start, before
// any client is attached: cursor position and primary device attributes
// always, the default foreground and background colours (OSC 10 and 11) when
// the launch carried the interface's colours. Each query kind is answered at
// most once per session, and only within the first bytes of output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::terminal {

inline constexpr std::string_view default_foreground_key = "DOVREL_INTERNAL_TERMINAL_DEFAULT_FOREGROUND";
inline constexpr std::string_view default_background_key = "DOVREL_INTERNAL_TERMINAL_DEFAULT_BACKGROUND";

inline constexpr std::string_view cursor_position_answer = "\x1b[1;1R";
inline constexpr std::string_view device_attributes_answer = "\x1b[?1;2c";
inline constexpr std::size_t startup_scan_limit = 4096;
inline constexpr std::size_t color_scan_limit = 65536;

struct Rgb {
    std::uint8_t red = 0, green = 0, blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct DefaultColors {
    Rgb foreground;
    Rgb background;
};

// "#1E90FF", "1e90ff", "rgb(30, 144, 255)", "RGBA(30,144,255,0.5)"; none otherwise.
std::optional<Rgb> parse_color(std::string_view text);
// Both colours, or none when either is absent or does not parse.
std::optional<DefaultColors> parse_default_colors(std::optional<std::string_view> foreground,
                                                  std::optional<std::string_view> background);
bool is_internal_default_color_key(std::string_view name);

// Bits of the answered masks.
inline constexpr std::uint8_t cursor_position_bit = 1;
inline constexpr std::uint8_t device_attributes_bit = 2;
inline constexpr std::uint8_t foreground_bit = 1;
inline constexpr std::uint8_t background_bit = 2;

struct StartupProtocolState {
    std::string tail;  // at most 3 bytes
    std::size_t observed = 0;
    std::uint8_t answered = 0;
    bool finished = false;
};

struct DefaultColorState {
    DefaultColors colors;
    std::string tail;  // at most 7 bytes
    std::size_t scanned = 0;
    std::uint8_t answered = 0;
};

// The answer bytes for one chunk of output (possibly empty); `mask` gets the
// bits answered in this chunk.
std::string answer_startup_queries(StartupProtocolState& state, std::string_view chunk, std::uint8_t& mask);
std::string answer_default_color_queries(DefaultColorState& state, std::string_view chunk, std::uint8_t& mask);

}  // namespace dovrel::terminal
