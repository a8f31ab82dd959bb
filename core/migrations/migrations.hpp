#pragma once
// The schema migrations compiled into the daemon. Each lives in its own directory of
// core/migrations, named <version>_<title>, holding up.sql and down.sql.

#include <span>
#include <string_view>

namespace dovrel::migrations {

struct Migration {
    std::string_view name;     // "20260930000000_delegated_prompt_receipts"
    std::string_view version;  // the 14 digits before the first underscore
    std::string_view up;       // the SQL that applies it, as one batch
    std::string_view down;     // the SQL that reverts it; kept with it, never run by the daemon
};

// Every embedded migration, in ascending version order.
std::span<const Migration> all();

}  // namespace dovrel::migrations
