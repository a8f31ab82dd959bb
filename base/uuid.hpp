#pragma once
// UUIDs of version 4 (random) and version 7 (time-ordered), written in the
// canonical lower-case hyphenated form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::uuid {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    int version() const { return bytes[6] >> 4; }
    // The variant nibble (high four bits of byte 8).
    int variant_nibble() const { return bytes[8] >> 4; }
    std::string to_string() const;

    // Reads the hyphenated form in either case, the 32-digit simple form,
    // braces and the "urn:uuid:" prefix.
    static std::optional<Uuid> parse(std::string_view text);

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

Uuid new_v4();
// Millisecond timestamp, then random bits; monotone within the process.
Uuid new_v7();

inline std::string v4() { return new_v4().to_string(); }
inline std::string v7() { return new_v7().to_string(); }

// True when `text` is exactly the lower-case hyphenated form of a UUID.
bool is_canonical(std::string_view text);

}  // namespace dovrel::uuid
