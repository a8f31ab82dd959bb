#pragma once
// The fuzzy matcher of the command palette. Texts are compared in Unicode
// compatibility decomposition (NFKD), case-insensitively: `normalize` is the
// one normaliser of queries, query fingerprints and the fields the scorer
// reads, so a query typed with a ligature or a composed accent matches the
// field that spells it apart, and the reverse.
//
// `score_fields` matches the query as a subsequence of each field; a field
// scores by how many characters match, how many of them follow one another
// and how many start a word, times its weight. The best field wins (the
// first on equal scores). Highlight ranges are [start, end) character (code
// point) positions in the normalised field, one range per run of matched
// characters.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::services::fuzzy {

// NFKD of `text` (UTF-8); ASCII comes back unchanged, invalid UTF-8
// sequences become U+FFFD.
std::string normalize(std::string_view text);

struct Field {
    std::string_view text;
    double weight = 1.0;
};

using Range = std::pair<std::uint32_t, std::uint32_t>;

struct Match {
    double score = 0;           // 0 or less: no field matched
    std::size_t field = 0;      // index of the best field
    std::vector<Range> ranges;  // highlights in that field
};

// A query prepared once for many fields: its normalised, lower-cased code
// points.
class Query {
public:
    explicit Query(std::string_view normalized_query);
    bool empty() const { return points_.empty(); }
    const std::u32string& points() const { return points_; }

private:
    std::u32string points_;
};

// Scores `query` (already normalised) against the fields, normalising each.
Match score_fields(const Query& query, std::span<const Field> fields);
Match score_fields(std::string_view normalized_query, std::span<const Field> fields);

}  // namespace dovrel::services::fuzzy
