#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace dovrel::text {
namespace {

// The length of the well-formed sequence starting at `i`, or 0. `valid_prefix`
// receives how many of its bytes were acceptable before it broke.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
    auto b0 = static_cast<unsigned char>(s[i]);
    valid_prefix = 0;
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
    }
    valid_prefix = k;
    return k == len ? len : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, eight bytes at a time.
        for (std::uint64_t w; i + 8 <= bytes.size(); i += 8) {
            std::memcpy(&w, bytes.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
        }
        if (i >= bytes.size()) break;
        std::size_t prefix;
        std::size_t len = sequence_length(bytes, i, prefix);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string decode_lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t prefix;
        std::size_t len = sequence_length(bytes, i, prefix);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += replacement;
            i += prefix > 0 ? prefix : 1;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(space);
    return s.substr(first, last - first + 1);
}

}  // namespace dovrel::text
