#include "core/domains/db/palette_cursor.hpp"

#include "base/text.hpp"
#include "core/files/filesystem_utils.hpp"
#include "core/services/fuzzy.hpp"

#include <array>

namespace dovrel::domains::db {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        return t;
    }();
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // Left-over bits of the last character must be zero (one encoding per payload).
    if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string_view section_resource_type(PaletteSectionKind section) {
    switch (section) {
        case PaletteSectionKind::recent: return "";
        case PaletteSectionKind::workspaces: return "workspace";
        case PaletteSectionKind::projects: return "project";
        case PaletteSectionKind::tasks: return "task";
        case PaletteSectionKind::terminals: return "terminal";
        case PaletteSectionKind::trash: return "trash";
    }
    return "";
}

std::string palette_query_fingerprint(std::string_view query) {
    return files::filesystem_utils::sha256_hex(services::fuzzy::normalize(text::trim(query)));
}

std::expected<std::string, std::string> encode_palette_cursor(const PaletteCursor& cursor) {
    std::string payload;
    try {
        payload = json::write(record::to_json(cursor));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("failed to encode palette cursor: ") + e.what());
    }
    return base64url_encode(payload);
}

std::expected<PaletteCursor, std::string> decode_palette_cursor(std::string_view text, PaletteMode mode,
                                                                PaletteSectionKind section, std::string_view query,
                                                                const std::optional<std::string>& current_project_id,
                                                                const PaletteIdentity& identity) {
    auto payload = base64url_decode(text);
    if (!payload) return std::unexpected(std::string(cursor_encoding_message));
    auto parsed = json::read(*payload);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string(cursor_payload_message));
    auto cursor = record::from_json<PaletteCursor>(*parsed);
    if (!cursor) return std::unexpected(std::string(cursor_payload_message));
    if (cursor->version != 1 || cursor->mode != record::to_string(mode) ||
        cursor->section != record::to_string(section) ||
        cursor->queryFingerprint != palette_query_fingerprint(query) ||
        cursor->currentProjectId != current_project_id) {
        return std::unexpected(std::string(cursor_mismatch_message));
    }
    if (cursor->databaseGeneration != identity.database_generation || cursor->revision != identity.revision) {
        return std::unexpected(std::string(cursor_stale_message));
    }
    return std::move(*cursor);
}

}  // namespace dovrel::domains::db
