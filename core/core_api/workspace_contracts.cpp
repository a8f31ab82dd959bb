#include "core/core_api/workspace_contracts.hpp"

namespace dovrel::core_api {

protocol::CoreFailure workspace_runtime_unavailable() {
    protocol::CoreFailure f;
    f.message = "workspace runtime unavailable";
    f.code = protocol::CoreErrorCode::unavailable;
    f.failurePhase = protocol::CoreFailurePhase::dependency;
    f.outcome = protocol::CoreOutcome::known_failed;
    f.retryable = true;
    return f;
}

std::expected<void, CoreRegistryError> register_workspace_contracts(CoreRegistryBuilder& builder,
                                                                    std::shared_ptr<const WorkspaceReadCommands> reads) {
    DOVREL_TRY((builder.command<WorkspaceListParams, std::vector<WorkspaceSummary>>(
        std::string(list_workspaces_command), std::string(workspace_namespace),
        workspace_read_contract("workspace_discovery"),
        [reads](CoreInvocationContext context, WorkspaceListParams params) {
            if (!reads) {
                return CommandFuture<std::vector<WorkspaceSummary>>::ready(
                    std::unexpected(workspace_runtime_unavailable()));
            }
            return reads->list_workspaces(std::move(context), std::move(params));
        })));
    return builder.command<WorkspaceGetParams, WorkspaceGetResult>(
        std::string(get_workspace_command), std::string(workspace_namespace),
        workspace_read_contract("workspace_navigation"),
        [reads = std::move(reads)](CoreInvocationContext context, WorkspaceGetParams params) {
            if (!reads) return CommandFuture<WorkspaceGetResult>::ready(std::unexpected(workspace_runtime_unavailable()));
            return reads->get_workspace(std::move(context), std::move(params));
        });
}

}  // namespace dovrel::core_api
