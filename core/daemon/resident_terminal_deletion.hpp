#pragma once
// Cleanup after a resident terminal instance is deleted from the database:
// every "terminal:residentInstanceDeleted" event is captured (with the
// active resident generation of that moment) into a bounded queue, and one
// worker ("resident-terminal-deletion") forgets the terminal in the
// resident registry, stops its live sessions, removes its snapshot file and
// publishes "resident-terminal:deleted".

#include "core/daemon/session_registry_actor.hpp"
#include "core/terminal/actor.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dovrel::daemon {

// Captured deletions waiting for the worker; past this a deletion is logged
// and its cleanup left to the next start (no session of it survives a
// restart, and a stray snapshot file is refused by its owner check).
inline constexpr std::size_t max_pending_deletions = 1024;

struct ResidentDeletionContext {
    terminal::TerminalActorHandle actor;
    SessionRegistryHandle registry;
    std::string daemon_instance_id;
};

// One captured record (JSON text): the cleanup, or its failure text.
std::expected<void, std::string> delete_resident_terminal(const ResidentDeletionContext& context,
                                                          std::string_view record_text);

class ResidentTerminalDeletions {
public:
    static std::expected<std::shared_ptr<ResidentTerminalDeletions>, std::string> start(ResidentDeletionContext context);
    ~ResidentTerminalDeletions();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace dovrel::daemon
