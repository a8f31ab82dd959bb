#include "core/services/fuzzy.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace dovrel::services::fuzzy {

namespace {

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char32_t fold(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_isalnum(static_cast<UChar32>(c));
}

// The lower-cased code points of a normalised text.
void fold_points(std::string_view normalized, std::u32string& out) {
    out.clear();
    out.reserve(normalized.size());
    if (is_ascii(normalized)) {
        for (char c : normalized) out.push_back(fold(static_cast<unsigned char>(c)));
        return;
    }
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(normalized.data(), static_cast<int32_t>(normalized.size())));
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        out.push_back(fold(static_cast<char32_t>(c)));
        i += U16_LENGTH(c);
    }
}

// Scores one field: 0 when the query is not a subsequence of it.
double score_points(const std::u32string& query, const std::u32string& field, std::vector<std::uint32_t>& positions) {
    positions.clear();
    if (query.empty() || query.size() > field.size()) return 0;
    // A contiguous occurrence beats a scattered one; prefer one that starts a word.
    std::size_t at = field.find(query);
    if (at != std::u32string::npos) {
        for (std::size_t p = at; p != std::u32string::npos; p = field.find(query, p + 1)) {
            if (p == 0 || !is_word_char(field[p - 1])) {
                at = p;
                break;
            }
        }
        for (std::size_t i = 0; i < query.size(); ++i) positions.push_back(static_cast<std::uint32_t>(at + i));
    } else {
        std::size_t q = 0;
        for (std::size_t i = 0; i < field.size() && q < query.size(); ++i) {
            if (field[i] == query[q]) {
                positions.push_back(static_cast<std::uint32_t>(i));
                ++q;
            }
        }
        if (q < query.size()) {
            positions.clear();
            return 0;
        }
    }
    double points = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const std::uint32_t i = positions[k];
        points += 1;
        if (k > 0 && positions[k - 1] + 1 == i) points += 2;
        if (i == 0 || !is_word_char(field[i - 1])) points += 2;
    }
    if (positions.front() == 0) points += 3;
    // Of two fields that match alike, the shorter one is the closer match.
    points += static_cast<double>(query.size()) / static_cast<double>(field.size());
    return points;
}

}  // namespace

std::string normalize(std::string_view text) {
    if (is_ascii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || nfkd == nullptr) return std::string(text);
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = nfkd->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

Query::Query(std::string_view normalized_query) { fold_points(normalized_query, points_); }

Match score_fields(const Query& query, std::span<const Field> fields) {
    Match best;
    if (query.empty()) return best;
    thread_local std::u32string field_points;
    thread_local std::vector<std::uint32_t> positions;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& field = fields[i];
        if (field.text.empty()) continue;
        if (is_ascii(field.text)) {
            fold_points(field.text, field_points);
        } else {
            fold_points(normalize(field.text), field_points);
        }
        const double points = score_points(query.points(), field_points, positions);
        if (points <= 0) continue;
        const double score = points * field.weight;
        if (score <= best.score) continue;
        best.score = score;
        best.field = i;
        best.ranges.clear();
        for (std::uint32_t p : positions) {
            if (!best.ranges.empty() && best.ranges.back().second == p) {
                ++best.ranges.back().second;
            } else {
                best.ranges.emplace_back(p, p + 1);
            }
        }
    }
    return best;
}

Match score_fields(std::string_view normalized_query, std::span<const Field> fields) {
    return score_fields(Query(normalized_query), fields);
}

}  // namespace dovrel::services::fuzzy
