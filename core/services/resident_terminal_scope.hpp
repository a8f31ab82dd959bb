#pragma once
// The owner of a resident terminal (a project or one of its workspaces) and
// the rows that make a terminal instance a resident terminal of that owner:
// the identity check, the stored working directory and the snapshot
// metadata columns (`snapshot_version`, `snapshot_updated_at`) that mirror
// the terminal's snapshot file.

#include "base/record.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::terminals {

inline constexpr std::string_view scope_mismatch = "resident terminal scope mismatch";
inline constexpr std::string_view invalid_resident_cwd = "invalid resident terminal cwd";
inline constexpr std::string_view snapshot_owner_disappeared = "resident terminal snapshot owner disappeared";
inline constexpr std::size_t max_cwd_bytes = 8192;

struct ResidentWorkspaceScope {
    static constexpr std::string_view tag_value = "workspace";
    std::string projectId;
    std::string workspaceId;
    friend bool operator==(const ResidentWorkspaceScope&, const ResidentWorkspaceScope&) = default;
};
DOVREL_RECORD(ResidentWorkspaceScope, (projectId, workspaceId), .closed = false, .positional = true, .named = false)

struct ResidentProjectScope {
    static constexpr std::string_view tag_value = "project";
    std::string projectId;
    friend bool operator==(const ResidentProjectScope&, const ResidentProjectScope&) = default;
};
DOVREL_RECORD(ResidentProjectScope, (projectId), .closed = false, .positional = true, .named = false)

// {"kind": "project"|"workspace", "projectId", "workspaceId"?}.
struct ResidentTerminalScope {
    static constexpr std::string_view schema_name = "ResidentTerminalScope";
    static constexpr record::UnionKind kind = record::UnionKind::one_of;
    static constexpr std::string_view tag_field = "kind";
    std::variant<ResidentWorkspaceScope, ResidentProjectScope> value;
    friend bool operator==(const ResidentTerminalScope&, const ResidentTerminalScope&) = default;

    const std::string& project_id() const {
        return std::visit([](const auto& s) -> const std::string& { return s.projectId; }, value);
    }
    const std::string* workspace_id() const {
        const auto* w = std::get_if<ResidentWorkspaceScope>(&value);
        return w ? &w->workspaceId : nullptr;
    }
};

// "<key> must not be empty" for a blank id, "resident terminal scope
// mismatch" unless exactly one live resident instance of that owner has the
// id (its project not archived or deleted, its workspace not deleted).
Result<void, std::string> verify_resident_terminal_scope(sqlite::Connection& c, std::string_view terminal_instance_id,
                                                         const ResidentTerminalScope& scope);

// Stores the trimmed working directory of a resident terminal: "cwd must not
// be empty", "invalid resident terminal cwd" (over 8,192 bytes or a NUL),
// "resident terminal scope mismatch", or the database's text.
Result<void, std::string> update_resident_terminal_cwd(sqlite::Connection& c, std::string_view terminal_instance_id,
                                                       const ResidentTerminalScope& scope, std::string_view cwd);

// Writes both snapshot columns (and `updated_at` when they change);
// "resident terminal snapshot owner disappeared" when the row is gone.
Result<void, std::string> record_terminal_snapshot_version(sqlite::Connection& c, std::string_view terminal_instance_id,
                                                           std::optional<std::int64_t> version,
                                                           const std::optional<std::string>& updated_at);
// Both columns NULL: the terminal has no snapshot.
Result<void, std::string> clear_resident_snapshot_metadata(sqlite::Connection& c, std::string_view terminal_instance_id);

}  // namespace dovrel::services::terminals
