#pragma once
// Whether a provider conversation may be used as the user's own: resumed,
// attached, pinned or bound to a task. Conversations left behind by the
// utility agents must never be. The check trusts what the database records
// about the conversation (`UtilityProviderConversation`): a utility
// classification refuses it, a user-confirmed one allows it. Without a
// recorded classification the conversation is allowed until the utility
// agents' transcript scan is built.

#include "core/services/db_lifecycle.hpp"

#include <optional>
#include <string_view>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::utility_transcript_classifier {

inline constexpr std::string_view not_resumable_message =
    "utility_transcript_not_resumable: provider transcript is blocked pending utility review";
inline constexpr std::string_view invalid_identity_message = "invalid provider transcript identity";

enum class SessionVerdict {
    user_conversation,   // may be used
    utility_transcript,  // not_resumable_message
    invalid_identity,    // invalid_identity_message
};

// The refusal text of a verdict; empty for a user conversation.
std::string_view verdict_message(SessionVerdict verdict);

// The provider id, trimmed, is 1 to 64 ASCII letters, digits, "-", "." and
// "_"; the conversation id, trimmed, 1 to 200 of the same, without "..".
bool is_valid_provider_transcript_identity(std::string_view provider_id, std::string_view conversation_id);

// Runs on `connection` without a transaction of its own. `folder_hint` is
// where the provider's transcript would be looked for.
Result<SessionVerdict, db_lifecycle::DbError> classify_provider_session(sqlite::Connection& connection,
                                                                        std::string_view provider_id,
                                                                        std::string_view conversation_id,
                                                                        std::optional<std::string_view> folder_hint);

// The same without a folder, inside its own "BEGIN IMMEDIATE" transaction:
// committed for a user conversation, rolled back otherwise.
Result<SessionVerdict, db_lifecycle::DbError> classify_session_in_transaction_without_path(
    sqlite::Connection& connection, std::string_view provider_id, std::string_view conversation_id);

// Nothing when the conversation may be bound to a task run by `agent_id`;
// otherwise a query-builder error carrying the refusal text (a blank id is
// refused as an unusable provider session id).
Result<void, db_lifecycle::DbError> classify_session_for_task(sqlite::Connection& connection,
                                                              std::string_view agent_id,
                                                              std::string_view conversation_id);

}  // namespace dovrel::services::utility_transcript_classifier
