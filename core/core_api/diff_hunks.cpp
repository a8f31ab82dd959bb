#include "core/core_api/diff_hunks.hpp"

namespace dovrel::core_api {

std::string diff_hunk_text(const DiffHunk& hunk) { return json::write(to_declared_json(hunk)); }

}  // namespace dovrel::core_api
