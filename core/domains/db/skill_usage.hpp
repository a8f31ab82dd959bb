#pragma once
// Skill usage records: one `SkillUsage` row per use of a skill (its columns
// are camelCase; the JSON entry's keys are snake_case), with feedback
// attached later.

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::domains::settings {

using services::db_lifecycle::DbError;
using dovrel::Result;

struct SkillUsageEntry {
    std::string id;
    std::string skill_name;
    std::string skill_scope;
    std::string invoked_at;
    std::optional<std::string> feedback;
    std::optional<std::string> session_id;
};
DOVREL_RECORD(SkillUsageEntry, (id, skill_name, skill_scope, invoked_at, feedback, session_id))

// The changeset of a feedback update: null and absence both mean none.
struct SkillUsageUpdate {
    std::optional<std::string> feedback;
};
DOVREL_RECORD(SkillUsageUpdate, (feedback), .closed = false, .positional = true)

// Inserts a record (new id, `invokedAt` now, no feedback) and reads it back.
Result<SkillUsageEntry, DbError> create_skill_usage(sqlite::Connection& connection, std::string_view skill_name,
                                                   std::string_view skill_scope,
                                                   const std::optional<std::string>& session_id);
// Sets the feedback of the record with `id` and reads it back; none when no
// record has that id. An update without feedback cannot be built.
Result<std::optional<SkillUsageEntry>, DbError> update_skill_usage_feedback(sqlite::Connection& connection,
                                                                           std::string_view id,
                                                                           const SkillUsageUpdate& update);
// Newest `invokedAt` first, at most `limit` (a negative limit: every record).
Result<std::vector<SkillUsageEntry>, DbError> list_skill_usage(sqlite::Connection& connection, std::int64_t limit);

}  // namespace dovrel::domains::settings
