#include "core/services/utility_transcript_classifier.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace dovrel::services::utility_transcript_classifier {

Result<void, db_lifecycle::DbError> classify_session_for_task(sqlite::Connection&, std::string_view agent_id,
                                                              std::string_view conversation_id) {
    if (text::is_blank(conversation_id)) {
        return std::unexpected(db_lifecycle::transaction_abort_error(
            fmt::format("invalid provider session id for agent {}: the conversation id is blank", agent_id)));
    }
    return {};
}

}  // namespace dovrel::services::utility_transcript_classifier
