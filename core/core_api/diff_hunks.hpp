#pragma once
// One hunk of a unified diff, line by line, as the daemon hands it to
// clients (workspace diffs, pull request file diffs).

#include "core/core_api/contract_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::core_api {

// One line of a hunk. `kind` is "context", "add" or "delete" as the daemon
// writes it; any text is read back.
struct DiffLine {
    std::string kind;
    std::string content;  // without the one-character diff prefix
    std::optional<std::int32_t> oldLineNumber;
    std::optional<std::int32_t> newLineNumber;
    friend bool operator==(const DiffLine&, const DiffLine&) = default;
};
DOVREL_CONTRACT_RECORD(DiffLine, (ContractRecordInfo{.name = "DiffLine"}), DOVREL_CONTRACT_FIELD(kind),
                       DOVREL_CONTRACT_FIELD(content), DOVREL_CONTRACT_FIELD(oldLineNumber),
                       DOVREL_CONTRACT_FIELD(newLineNumber))

struct DiffHunk {
    std::string id;      // "hunk-<oldStart>-<newStart>-<index>" from the daemon's diff reader
    std::string header;  // the hunk's header line, unchanged
    std::int32_t oldStart = 0;
    std::int32_t oldLines = 0;
    std::int32_t newStart = 0;
    std::int32_t newLines = 0;
    std::vector<DiffLine> lines;
    friend bool operator==(const DiffHunk&, const DiffHunk&) = default;
};
DOVREL_CONTRACT_RECORD(DiffHunk, (ContractRecordInfo{.name = "DiffHunk"}), DOVREL_CONTRACT_FIELD(id),
                       DOVREL_CONTRACT_FIELD(header), DOVREL_CONTRACT_FIELD(oldStart), DOVREL_CONTRACT_FIELD(oldLines),
                       DOVREL_CONTRACT_FIELD(newStart), DOVREL_CONTRACT_FIELD(newLines), DOVREL_CONTRACT_FIELD(lines))

// A hunk written straight to compact text, keys in declaration order (the
// form of snapshots written to disk). As a JSON value (`record::to_json`)
// its keys are sorted like every JSON value of the daemon.
std::string diff_hunk_text(const DiffHunk& hunk);

}  // namespace dovrel::core_api
