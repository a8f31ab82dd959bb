#pragma once
// The conversations bound to a UI surface (a task terminal, a side chat...)
// and what hangs off them.

#include "core/services/db_lifecycle.hpp"

#include <string_view>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::agent_conversation_surfaces {

inline constexpr std::string_view task_terminal_surface = "taskTerminal";

// Removes every conversation binding of one surface and the turn display
// projections still waiting in the outbox for it. The bindings' projections
// go with them (cascade).
Result<void, db_lifecycle::DbError> delete_surface_mappings(sqlite::Connection& connection,
                                                            std::string_view surface_kind,
                                                            std::string_view surface_id);

}  // namespace dovrel::services::agent_conversation_surfaces
