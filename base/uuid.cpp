#include "base/uuid.hpp"

#include "base/random.hpp"

#include <chrono>
#include <mutex>

namespace dovrel::uuid {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    Uuid u;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        int hi = hex_value(text[pos]);
        int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return u;
}

Uuid new_v4() {
    Uuid u;
    random::fill(u.bytes);
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

Uuid new_v7() {
    // 48-bit millisecond timestamp, then a 12-bit counter seeded randomly each
    // millisecond so ids made in one process sort in creation order.
    static std::mutex mutex;
    static std::uint64_t last_ms = 0;
    static std::uint16_t counter = 0;
    Uuid u;
    random::fill(u.bytes);
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::uint64_t ms;
    std::uint16_t seq;
    {
        std::lock_guard lock(mutex);
        if (now > last_ms) {
            last_ms = now;
            counter = static_cast<std::uint16_t>(((u.bytes[6] << 8) | u.bytes[7]) & 0x07FF);
        } else if (++counter > 0x0FFF) {
            ++last_ms;  // borrow from the next millisecond rather than repeat
            counter = 0;
        }
        ms = last_ms;
        seq = counter;
    }
    for (int i = 0; i < 6; ++i) u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    u.bytes[6] = static_cast<std::uint8_t>(0x70 | (seq >> 8));
    u.bytes[7] = static_cast<std::uint8_t>(seq & 0xFF);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

bool is_canonical(std::string_view text) {
    if (text.size() != 36) return false;
    auto u = Uuid::parse(text);
    return u && u->to_string() == text;
}

}  // namespace dovrel::uuid
