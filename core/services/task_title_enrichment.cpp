#include "core/services/task_title_enrichment.hpp"

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/sqlite/connection.hpp"

namespace dovrel::services::task_title_enrichment {

using db_lifecycle::DbError;

Result<void, DbError> enqueue_title_enrichment_job(sqlite::Connection& connection, std::string_view task_id,
                                                   std::string_view workspace_id, std::string_view raw_title) {
    if (task_id.empty() || workspace_id.empty() || raw_title.empty()) {
        return std::unexpected(db_lifecycle::transaction_abort_error(std::string(missing_inputs_message)));
    }
    auto insert = connection.prepare(
        "INSERT INTO TaskTitleEnrichmentJob (id, task_id, workspace_id, raw_title, state) "
        "VALUES (?1, ?2, ?3, ?4, 'queued') ON CONFLICT DO NOTHING");
    if (!insert) return std::unexpected(DbError::from_statement(insert.error()));
    const std::string id = uuid::v4();
    for (auto bound : {insert->bind_text(1, id), insert->bind_text(2, task_id), insert->bind_text(3, workspace_id),
                       insert->bind_text(4, raw_title)}) {
        if (!bound) return std::unexpected(DbError::from_statement(bound.error()));
    }
    if (auto ran = insert->run(); !ran) return std::unexpected(DbError::from_statement(ran.error()));
    auto receipt = connection.prepare("SELECT 1 FROM TaskTitleEnrichmentJob WHERE task_id = ?1 LIMIT 1");
    if (!receipt) return std::unexpected(DbError::from_statement(receipt.error()));
    if (auto bound = receipt->bind_text(1, task_id); !bound) return std::unexpected(DbError::from_statement(bound.error()));
    auto found = receipt->step();
    if (!found) return std::unexpected(DbError::from_statement(found.error()));
    if (!*found) return std::unexpected(db_lifecycle::transaction_abort_error(std::string(no_receipt_message)));
    return {};
}

std::optional<std::string> derive_title_from_description(std::string_view description) {
    std::string_view rest = description;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, newline));
        if (!line.empty()) {
            // Count characters, not bytes: UTF-8 continuation bytes do not start one.
            std::size_t chars = 0, cut = line.size(), last_space = std::string_view::npos;
            for (std::size_t i = 0; i < line.size(); ++i) {
                if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
                if (chars == derived_title_limit) {
                    cut = i;
                    break;
                }
                if (line[i] == ' ') last_space = i;
                ++chars;
            }
            if (cut < line.size() && last_space != std::string_view::npos && last_space > 0) cut = last_space;
            return std::string(text::trim(line.substr(0, cut)));
        }
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return std::nullopt;
}

void wake_title_hook_worker() {}

}  // namespace dovrel::services::task_title_enrichment
