#include "core/services/agent_conversation_surfaces.hpp"

#include "core/sqlite/connection.hpp"

namespace dovrel::services::agent_conversation_surfaces {

Result<void, db_lifecycle::DbError> delete_surface_mappings(sqlite::Connection& connection,
                                                            std::string_view surface_kind,
                                                            std::string_view surface_id) {
    for (std::string_view sql : {
             std::string_view("DELETE FROM AgentConversationTurnDisplayProjectionOutbox WHERE surface_kind = ?1 AND "
                              "surface_id = ?2"),
             std::string_view("DELETE FROM AgentConversationSurface WHERE surface_kind = ?1 AND surface_id = ?2"),
         }) {
        auto statement = connection.prepare(sql);
        if (!statement) return std::unexpected(db_lifecycle::DbError::from_statement(statement.error()));
        if (auto b = statement->bind_text(1, surface_kind); !b) return std::unexpected(db_lifecycle::DbError::from_statement(b.error()));
        if (auto b = statement->bind_text(2, surface_id); !b) return std::unexpected(db_lifecycle::DbError::from_statement(b.error()));
        if (auto ran = statement->run(); !ran) return std::unexpected(db_lifecycle::DbError::from_statement(ran.error()));
    }
    return {};
}

}  // namespace dovrel::services::agent_conversation_surfaces
