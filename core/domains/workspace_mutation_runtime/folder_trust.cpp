// Folder-trust approval: placeholder until the approval registry lands.

#include "core/domains/workspace_mutation_runtime/commands.hpp"

namespace dovrel::domains::workspace_mutation_runtime {

MutationResult approve_folder_trust(const json::value& args) {
    DOVREL_TRY(required_mutation_field(args, "approvalId"));
    return std::unexpected(std::string("agent_folder_trust_scope_mismatch: The folder approval expired or its folders changed. Review the folders and try again."));
}

}  // namespace dovrel::domains::workspace_mutation_runtime
