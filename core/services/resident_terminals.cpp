#include "core/services/resident_terminals.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/shared/command_parsing.hpp"
#include "core/shared/db_time.hpp"
#include "core/sqlite/connection.hpp"

namespace dovrel::services::terminals {
namespace {

using db_lifecycle::DbError;

DbError statement_error(const sqlite::Error& error) { return DbError::from_statement(error); }

// The id of the instance row, or none.
Result<std::optional<std::string>, DbError> instance_row_id(sqlite::Connection& c, std::string_view group_id,
                                                            std::int32_t instance_number) {
    auto select =
        c.prepare("SELECT id FROM TerminalInstance WHERE terminal_group_id = ?1 AND instance_number = ?2 LIMIT 1");
    if (!select) return std::unexpected(statement_error(select.error()));
    sqlite::Result<void> bound = select->bind_text(1, group_id);
    if (bound) bound = select->bind_int(2, instance_number);
    if (!bound) return std::unexpected(statement_error(bound.error()));
    auto row = select->step();
    if (!row) return std::unexpected(statement_error(row.error()));
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(select->column_text(0));
}

}  // namespace

void publish_group_mutated(std::string_view group_id) {
    const auto id = text::trim(group_id);
    if (id.empty()) return;
    runtime::event_emitter::emit(std::string(group_mutated_channel),
                                 json::write(json::object{{"groupId", json::text_value(id)}}));
}

Result<void, DbError> update_resident_instance_label(sqlite::Connection& c, std::string_view group_id,
                                                     std::int32_t instance_number,
                                                     const std::optional<std::string>& label) {
    auto count = c.prepare("SELECT COUNT(*) FROM TerminalGroup WHERE id = ?1 AND kind = 'resident'");
    if (!count) return std::unexpected(statement_error(count.error()));
    if (auto bound = count->bind_text(1, group_id); !bound) return std::unexpected(statement_error(bound.error()));
    auto row = count->step();
    if (!row) return std::unexpected(statement_error(row.error()));
    if (!*row || count->column_int(0) == 0) return {};
    auto update = c.prepare(
        "UPDATE TerminalInstance SET label = ?1, updated_at = ?2 WHERE terminal_group_id = ?3 AND instance_number = ?4");
    if (!update) return std::unexpected(statement_error(update.error()));
    const std::string now = shared::db_time::now_sql_datetime();
    sqlite::Result<void> bound = update->bind_optional_text(1, label);
    if (bound) bound = update->bind_text(2, now);
    if (bound) bound = update->bind_text(3, group_id);
    if (bound) bound = update->bind_int(4, instance_number);
    if (!bound) return std::unexpected(statement_error(bound.error()));
    if (auto ran = update->run(); !ran) return std::unexpected(statement_error(ran.error()));
    return {};
}

Result<void, DbError> append_instance_command_log(sqlite::Connection& connection, std::string_view group_id,
                                                  std::int32_t instance_number, std::string_view command_text,
                                                  const std::optional<std::string>& command_cwd) {
    const auto command = text::trim(command_text);
    if (command.empty()) return {};
    std::optional<std::string> cwd;
    if (command_cwd && !text::is_blank(*command_cwd)) cwd = std::string(text::trim(*command_cwd));
    // The lookup, the numbering, the insert and the trim in one write
    // transaction: two appends to one instance never read the same highest
    // number.
    return db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<void, DbError> {
        auto instance = instance_row_id(c, group_id, instance_number);
        if (!instance) return std::unexpected(std::move(instance.error()));
        if (!*instance) return {};
        auto highest = c.prepare(
            "SELECT sequence_number FROM TerminalCommandLog WHERE terminal_instance_id = ?1 "
            "ORDER BY sequence_number DESC LIMIT 1");
        if (!highest) return std::unexpected(statement_error(highest.error()));
        if (auto bound = highest->bind_text(1, **instance); !bound) {
            return std::unexpected(statement_error(bound.error()));
        }
        auto row = highest->step();
        if (!row) return std::unexpected(statement_error(row.error()));
        const std::int64_t last = *row ? highest->column_int(0) : 0;
        const auto next = static_cast<std::int32_t>(last + 1);

        auto insert = c.prepare(
            "INSERT INTO TerminalCommandLog (id, terminal_instance_id, sequence_number, command_text, command_cwd) "
            "VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!insert) return std::unexpected(statement_error(insert.error()));
        const std::string id = uuid::v4();
        sqlite::Result<void> bound = insert->bind_text(1, id);
        if (bound) bound = insert->bind_text(2, **instance);
        if (bound) bound = insert->bind_int(3, next);
        if (bound) bound = insert->bind_text(4, command);
        if (bound) bound = insert->bind_optional_text(5, cwd);
        if (!bound) return std::unexpected(statement_error(bound.error()));
        if (auto ran = insert->run(); !ran) return std::unexpected(statement_error(ran.error()));

        auto trim_log =
            c.prepare("DELETE FROM TerminalCommandLog WHERE terminal_instance_id = ?1 AND sequence_number <= ?2");
        if (!trim_log) return std::unexpected(statement_error(trim_log.error()));
        bound = trim_log->bind_text(1, **instance);
        if (bound) bound = trim_log->bind_int(2, last - (command_log_limit - 1));
        if (!bound) return std::unexpected(statement_error(bound.error()));
        if (auto ran = trim_log->run(); !ran) return std::unexpected(statement_error(ran.error()));
        return {};
    });
}

bool is_resumable_conversation_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> build_instance_launch_commands(const std::optional<std::string>& startup_command,
                                                        const std::optional<std::string>& conversation_id) {
    if (!startup_command) return {};
    const std::string command(text::trim(*startup_command));
    if (command.empty()) return {};
    const auto agent = cli::command_parsing::detect_agent_command(command);
    if (!agent) return {};
    if (!conversation_id || !is_resumable_conversation_id(*conversation_id)) return {command};
    const std::string& id = *conversation_id;
    if (agent->provider == "claude") {
        if (command.find("--resume ") != std::string::npos || command.ends_with("--resume")) return {command};
        return {command + " --resume " + id};
    }
    // Codex: "resume" is a subcommand that follows the program's options.
    std::size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && std::string_view(" \t\n\r\f\v").find(command[i]) != std::string_view::npos) ++i;
        const std::size_t begin = i;
        while (i < command.size() && std::string_view(" \t\n\r\f\v").find(command[i]) == std::string_view::npos) ++i;
        if (std::string_view(command).substr(begin, i - begin) == "resume") return {command};
    }
    const std::string_view before = std::string_view(command).substr(0, agent->word_begin);
    const std::string_view word = std::string_view(command).substr(agent->word_begin, agent->word_end - agent->word_begin);
    const std::string_view rest = text::trim(std::string_view(command).substr(agent->word_end));
    std::string out;
    out.append(before).append(word);
    if (!rest.empty()) out.append(" ").append(rest);
    out.append(" resume ").append(id);
    return {out};
}

}  // namespace dovrel::services::terminals
