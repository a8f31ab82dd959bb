#pragma once
// Arch sessions: recorded agent sessions of a project (`ArchSession`), kept
// for the desktop to list and reload, at most 50 per project (the most
// recently updated; a create prunes the rest, never the session it made).
// The event list is stored and answered as opaque text. Served as
// `settings` methods (settings.cpp).

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/domains/db/changeset.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace dovrel::domains::db {

inline constexpr std::int64_t arch_sessions_per_project = 50;

// The changeset of `archSessionsUpdate`: null clears `conversation_id`; for
// the others null and absence leave the column.
struct ArchSessionUpdate {
    Clearable<std::string> conversation_id;
    std::optional<std::string> title;
    std::optional<std::string> status;
    std::optional<std::string> events_json;
    std::optional<std::int32_t> event_count;
};
DOVREL_RECORD(ArchSessionUpdate, (conversation_id, title, status, events_json, event_count), .closed = false,
              .positional = true)

using ArchSessionReply = std::expected<json::value, std::string>;
ArchSessionReply arch_sessions_list(const json::value& args, const services::db_lifecycle::DatabasePool& database);
ArchSessionReply arch_sessions_get(const json::value& args, const services::db_lifecycle::DatabasePool& database);
ArchSessionReply arch_sessions_create(const json::value& args, const services::db_lifecycle::DatabasePool& database);
ArchSessionReply arch_sessions_update(const json::value& args, const services::db_lifecycle::DatabasePool& database);
ArchSessionReply arch_sessions_delete(const json::value& args, const services::db_lifecycle::DatabasePool& database);
ArchSessionReply arch_sessions_delete_all(const json::value& args,
                                          const services::db_lifecycle::DatabasePool& database);

}  // namespace dovrel::domains::db
