#include "core/domains/db/skill_usage.hpp"

#include "base/uuid.hpp"
#include "core/domains/db/app_settings.hpp"
#include "core/domains/db/datetime.hpp"

namespace dovrel::domains::settings {
namespace {

constexpr std::string_view select_columns =
    "SELECT id, skillName, skillScope, invokedAt, feedback, sessionId FROM SkillUsage ";

SkillUsageEntry entry_from(const sqlite::Statement& s) {
    return SkillUsageEntry{s.column_text(0), s.column_text(1), s.column_text(2),
                           s.column_text(3), s.column_optional_text(4), s.column_optional_text(5)};
}

Result<std::optional<SkillUsageEntry>, DbError> find(sqlite::Connection& connection, std::string_view id) {
    auto select = connection.prepare(std::string(select_columns) + "WHERE id = ?1 LIMIT 1");
    if (!select) return std::unexpected(DbError::from_statement(select.error()));
    if (auto b = select->bind_text(1, id); !b) return std::unexpected(DbError::from_statement(b.error()));
    auto stepped = select->step();
    if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
    if (!*stepped) return std::optional<SkillUsageEntry>();
    return std::optional<SkillUsageEntry>(entry_from(*select));
}

}  // namespace

Result<SkillUsageEntry, DbError> create_skill_usage(sqlite::Connection& connection, std::string_view skill_name,
                                                   std::string_view skill_scope,
                                                   const std::optional<std::string>& session_id) {
    const auto id = uuid::v4();
    auto insert = connection.prepare(
        "INSERT INTO SkillUsage (id, skillName, skillScope, invokedAt, feedback, sessionId) "
        "VALUES (?1, ?2, ?3, ?4, NULL, ?5)");
    if (!insert) return std::unexpected(DbError::from_statement(insert.error()));
    sqlite::Result<void> step = insert->bind_text(1, id);
    if (step) step = insert->bind_text(2, skill_name);
    if (step) step = insert->bind_text(3, skill_scope);
    if (step) step = insert->bind_text(4, db::now_sql_datetime());
    if (step) step = insert->bind_optional_text(5, session_id);
    if (step) step = insert->run();
    if (!step) return std::unexpected(DbError::from_statement(step.error()));
    auto entry = find(connection, id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) {
        return std::unexpected(DbError{services::db_lifecycle::DbErrorKind::not_found,
                                       std::string(services::db_lifecycle::not_found_message)});
    }
    return std::move(**entry);
}

Result<std::optional<SkillUsageEntry>, DbError> update_skill_usage_feedback(sqlite::Connection& connection,
                                                                           std::string_view id,
                                                                           const SkillUsageUpdate& update) {
    if (!update.feedback) {
        return std::unexpected(DbError{services::db_lifecycle::DbErrorKind::query_builder,
                                       std::string(no_changes_message)});
    }
    auto statement = connection.prepare("UPDATE SkillUsage SET feedback = ?1 WHERE id = ?2");
    if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
    sqlite::Result<void> step = statement->bind_text(1, *update.feedback);
    if (step) step = statement->bind_text(2, id);
    if (step) step = statement->run();
    if (!step) return std::unexpected(DbError::from_statement(step.error()));
    return find(connection, id);
}

Result<std::vector<SkillUsageEntry>, DbError> list_skill_usage(sqlite::Connection& connection, std::int64_t limit) {
    auto select = connection.prepare(std::string(select_columns) + "ORDER BY invokedAt DESC LIMIT ?1");
    if (!select) return std::unexpected(DbError::from_statement(select.error()));
    if (auto b = select->bind_int(1, limit); !b) return std::unexpected(DbError::from_statement(b.error()));
    std::vector<SkillUsageEntry> out;
    for (;;) {
        auto stepped = select->step();
        if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
        if (!*stepped) break;
        out.push_back(entry_from(*select));
    }
    return out;
}

}  // namespace dovrel::domains::settings
