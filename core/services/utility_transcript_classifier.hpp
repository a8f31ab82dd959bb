#pragma once
// Whether a provider conversation may be bound to a task. Until the utility
// agents keep their own transcripts, every non-blank conversation id is a
// user conversation; a blank id is not a usable provider session id.

#include "core/services/db_lifecycle.hpp"

#include <string_view>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::utility_transcript_classifier {

// Nothing when the conversation may be bound to a task run by `agent_id`;
// otherwise a query-builder error carrying the classification text.
Result<void, db_lifecycle::DbError> classify_session_for_task(sqlite::Connection& connection,
                                                              std::string_view agent_id,
                                                              std::string_view conversation_id);

}  // namespace dovrel::services::utility_transcript_classifier
