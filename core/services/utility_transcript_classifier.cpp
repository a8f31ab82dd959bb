#include "core/services/utility_transcript_classifier.hpp"

#include "base/text.hpp"
#include "core/sqlite/connection.hpp"

#include <fmt/format.h>

namespace dovrel::services::utility_transcript_classifier {
namespace {

bool is_identity_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool identity_text(std::string_view text, std::size_t max_length) {
    if (text.empty() || text.size() > max_length) return false;
    for (char c : text) {
        if (!is_identity_char(c)) return false;
    }
    return true;
}

// The recorded classification of the conversation, or none.
Result<std::optional<std::string>, db_lifecycle::DbError> stored_classification(sqlite::Connection& c,
                                                                                std::string_view provider_id,
                                                                                std::string_view conversation_id) {
    auto statement = c.prepare(
        "SELECT classification FROM UtilityProviderConversation WHERE provider_id = ?1 AND conversation_id = ?2 "
        "LIMIT 1");
    if (!statement) return std::unexpected(db_lifecycle::DbError::from_statement(statement.error()));
    sqlite::Result<void> bound = statement->bind_text(1, provider_id);
    if (bound) bound = statement->bind_text(2, conversation_id);
    if (!bound) return std::unexpected(db_lifecycle::DbError::from_statement(bound.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(db_lifecycle::DbError::from_statement(row.error()));
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(statement->column_text(0));
}

}  // namespace

std::string_view verdict_message(SessionVerdict verdict) {
    switch (verdict) {
        case SessionVerdict::user_conversation:
            return {};
        case SessionVerdict::utility_transcript:
            return not_resumable_message;
        case SessionVerdict::invalid_identity:
            return invalid_identity_message;
    }
    return {};
}

bool is_valid_provider_transcript_identity(std::string_view provider_id, std::string_view conversation_id) {
    const auto provider = text::trim(provider_id);
    const auto conversation = text::trim(conversation_id);
    return identity_text(provider, 64) && identity_text(conversation, 200) &&
           conversation.find("..") == std::string_view::npos;
}

Result<SessionVerdict, db_lifecycle::DbError> classify_provider_session(sqlite::Connection& connection,
                                                                        std::string_view provider_id,
                                                                        std::string_view conversation_id,
                                                                        std::optional<std::string_view>) {
    if (!is_valid_provider_transcript_identity(provider_id, conversation_id)) return SessionVerdict::invalid_identity;
    auto stored = stored_classification(connection, text::trim(provider_id), text::trim(conversation_id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && (**stored == "known_utility" || **stored == "suspected_legacy_utility")) {
        return SessionVerdict::utility_transcript;
    }
    // A user-confirmed conversation, or one nothing is recorded about.
    return SessionVerdict::user_conversation;
}

Result<SessionVerdict, db_lifecycle::DbError> classify_session_in_transaction_without_path(
    sqlite::Connection& connection, std::string_view provider_id, std::string_view conversation_id) {
    auto transaction = connection.transaction(sqlite::TransactionKind::immediate);
    if (!transaction) return std::unexpected(db_lifecycle::DbError::from_statement(transaction.error()));
    auto verdict = classify_provider_session(connection, provider_id, conversation_id, std::nullopt);
    if (!verdict || *verdict != SessionVerdict::user_conversation) {
        if (auto rolled_back = transaction->rollback(); !rolled_back) {
            return std::unexpected(db_lifecycle::DbError::from_statement(rolled_back.error()));
        }
        return verdict;
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(db_lifecycle::DbError::from_statement(committed.error()));
    }
    return verdict;
}

Result<void, db_lifecycle::DbError> classify_session_for_task(sqlite::Connection& connection, std::string_view agent_id,
                                                              std::string_view conversation_id) {
    if (text::is_blank(conversation_id)) {
        return std::unexpected(db_lifecycle::transaction_abort_error(
            fmt::format("invalid provider session id for agent {}: the conversation id is blank", agent_id)));
    }
    auto verdict = classify_provider_session(connection, agent_id, conversation_id, std::nullopt);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (*verdict != SessionVerdict::user_conversation) {
        return std::unexpected(db_lifecycle::transaction_abort_error(std::string(verdict_message(*verdict))));
    }
    return {};
}

}  // namespace dovrel::services::utility_transcript_classifier
