#pragma once
// The records of the Core API's workspace reads (a workspace's tasks, task
// groups, board, summary and detail) and the registration of the two read
// commands.

#include "core/core_api/contract_codec.hpp"
#include "core/core_api/invocation.hpp"
#include "core/core_api/registry.hpp"
#include "core/core_api/task_model.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::core_api {

inline constexpr std::string_view workspace_namespace = "workspaceMutationRuntime";
inline constexpr std::string_view list_workspaces_command = "workspaceMutationRuntime.listWorkspaces";
inline constexpr std::string_view get_workspace_command = "workspaceMutationRuntime.getWorkspaceById";

// One task of a task group: 18 required keys, 35 nullable, 3 omitted when
// absent.
struct WorkspaceTask {
    std::string id;
    std::string groupId;
    std::string title;
    std::string description;
    std::int32_t position = 0;
    std::string agentId;
    std::string agentModel;
    std::optional<std::string> agentReasoningLevel;
    std::string agentSettingsJson;
    std::string agentLaunchMode;
    bool titlePending = false;
    TaskPhase taskPhase = TaskPhase::drafting;
    std::optional<std::string> activeAgentSessionId;
    SafeCount promptQueueCount;
    SafeCount childTaskCount;
    std::optional<std::string> approvedPlanArtifactId;
    std::optional<std::string> conversationId;
    AgentStatus agentStatus = AgentStatus::idle;
    std::optional<std::string> agentStatusUpdatedAt;
    std::optional<std::string> agentLastError;
    std::optional<std::string> agentLastErrorKind;
    std::optional<bool> agentLastErrorRetryable;
    std::optional<std::string> agentLastErrorContextJson;
    std::optional<std::string> worktreeBranch;
    std::optional<std::string> baseBranch;
    std::optional<std::string> baseCommit;
    WorktreeState worktreeState = WorktreeState::unmanaged;
    std::optional<std::string> worktreeStateUpdatedAt;
    std::optional<std::string> worktreePath;
    std::optional<std::string> worktreeLastVerifiedAt;
    std::optional<std::string> worktreeLastError;
    std::optional<std::string> worktreeLastErrorCode;
    IntegrationState integrationState = IntegrationState::not_ready;
    std::optional<std::string> integrationStateUpdatedAt;
    std::optional<std::string> integrationLastError;
    std::optional<std::string> integrationLastErrorCode;
    std::optional<std::string> checkpointCommit;
    std::optional<std::string> sourceTaskId;
    std::optional<std::string> sourceCheckpointId;
    std::optional<std::string> pipelineDecisions;
    std::optional<std::string> linearIssueId;
    std::optional<std::string> linearIssueIdentifier;
    std::optional<std::string> linearIssueUrl;
    std::optional<TaskExternalSource> externalSource;
    std::optional<std::string> lastAccessed;
    std::optional<std::string> uiStateJson;
    std::optional<std::string> deletionState;
    std::optional<std::string> deletionJobId;
    std::optional<std::string> deletionError;
    std::optional<std::string> deletionRequestedAt;
    std::optional<std::string> deletedAt;
    std::string createdAt;
    std::string updatedAt;
    record::Omittable<std::string> environmentId;
    record::Omittable<std::string> originEnvironmentId;
    record::Omittable<std::vector<std::string>> environmentIds;
};
DOVREL_CONTRACT_RECORD(
    WorkspaceTask,
    (ContractRecordInfo{.name = "WorkspaceTask", .identity = "dovrel_core::core_api::workspace_contracts::WorkspaceTask"}),
    DOVREL_CONTRACT_FIELD(id), DOVREL_CONTRACT_FIELD(groupId), DOVREL_CONTRACT_FIELD(title),
    DOVREL_CONTRACT_FIELD(description), DOVREL_CONTRACT_FIELD(position), DOVREL_CONTRACT_FIELD(agentId),
    DOVREL_CONTRACT_FIELD(agentModel), DOVREL_CONTRACT_FIELD(agentReasoningLevel),
    DOVREL_CONTRACT_FIELD(agentSettingsJson), DOVREL_CONTRACT_FIELD(agentLaunchMode),
    DOVREL_CONTRACT_FIELD(titlePending), DOVREL_CONTRACT_FIELD(taskPhase), DOVREL_CONTRACT_FIELD(activeAgentSessionId),
    DOVREL_CONTRACT_FIELD(promptQueueCount), DOVREL_CONTRACT_FIELD(childTaskCount),
    DOVREL_CONTRACT_FIELD(approvedPlanArtifactId), DOVREL_CONTRACT_FIELD(conversationId),
    DOVREL_CONTRACT_FIELD(agentStatus), DOVREL_CONTRACT_FIELD(agentStatusUpdatedAt),
    DOVREL_CONTRACT_FIELD(agentLastError), DOVREL_CONTRACT_FIELD(agentLastErrorKind),
    DOVREL_CONTRACT_FIELD(agentLastErrorRetryable), DOVREL_CONTRACT_FIELD(agentLastErrorContextJson),
    DOVREL_CONTRACT_FIELD(worktreeBranch), DOVREL_CONTRACT_FIELD(baseBranch), DOVREL_CONTRACT_FIELD(baseCommit),
    DOVREL_CONTRACT_FIELD(worktreeState), DOVREL_CONTRACT_FIELD(worktreeStateUpdatedAt),
    DOVREL_CONTRACT_FIELD(worktreePath), DOVREL_CONTRACT_FIELD(worktreeLastVerifiedAt),
    DOVREL_CONTRACT_FIELD(worktreeLastError), DOVREL_CONTRACT_FIELD(worktreeLastErrorCode),
    DOVREL_CONTRACT_FIELD(integrationState), DOVREL_CONTRACT_FIELD(integrationStateUpdatedAt),
    DOVREL_CONTRACT_FIELD(integrationLastError), DOVREL_CONTRACT_FIELD(integrationLastErrorCode),
    DOVREL_CONTRACT_FIELD(checkpointCommit), DOVREL_CONTRACT_FIELD(sourceTaskId),
    DOVREL_CONTRACT_FIELD(sourceCheckpointId), DOVREL_CONTRACT_FIELD(pipelineDecisions),
    DOVREL_CONTRACT_FIELD(linearIssueId), DOVREL_CONTRACT_FIELD(linearIssueIdentifier),
    DOVREL_CONTRACT_FIELD(linearIssueUrl), DOVREL_CONTRACT_FIELD(externalSource), DOVREL_CONTRACT_FIELD(lastAccessed),
    DOVREL_CONTRACT_FIELD(uiStateJson), DOVREL_CONTRACT_FIELD(deletionState), DOVREL_CONTRACT_FIELD(deletionJobId),
    DOVREL_CONTRACT_FIELD(deletionError), DOVREL_CONTRACT_FIELD(deletionRequestedAt), DOVREL_CONTRACT_FIELD(deletedAt),
    DOVREL_CONTRACT_FIELD(createdAt), DOVREL_CONTRACT_FIELD(updatedAt), DOVREL_CONTRACT_FIELD(environmentId),
    DOVREL_CONTRACT_FIELD(originEnvironmentId), DOVREL_CONTRACT_FIELD(environmentIds))

// One task group of a workspace's board, with its tasks: 11 required keys,
// 6 nullable.
struct WorkspaceTaskGroup {
    std::string id;
    std::string boardId;
    std::string title;
    std::int32_t position = 0;
    std::string taskGroupContext;
    bool sequential = false;
    std::optional<std::string> worktreeBranch;
    std::string pipelineStatus;
    std::int32_t autoDecideTimeout = 0;
    std::optional<std::string> deletionState;
    std::optional<std::string> deletionJobId;
    std::optional<std::string> deletionError;
    std::optional<std::string> deletionRequestedAt;
    std::optional<std::string> deletedAt;
    std::string createdAt;
    std::string updatedAt;
    std::vector<WorkspaceTask> tasks;
};
DOVREL_CONTRACT_RECORD(WorkspaceTaskGroup,
                       (ContractRecordInfo{.name = "WorkspaceTaskGroup",
                                           .identity = "dovrel_core::core_api::workspace_contracts::WorkspaceTaskGroup"}),
                       DOVREL_CONTRACT_FIELD(id), DOVREL_CONTRACT_FIELD(boardId), DOVREL_CONTRACT_FIELD(title),
                       DOVREL_CONTRACT_FIELD(position), DOVREL_CONTRACT_FIELD(taskGroupContext),
                       DOVREL_CONTRACT_FIELD(sequential), DOVREL_CONTRACT_FIELD(worktreeBranch),
                       DOVREL_CONTRACT_FIELD(pipelineStatus), DOVREL_CONTRACT_FIELD(autoDecideTimeout),
                       DOVREL_CONTRACT_FIELD(deletionState), DOVREL_CONTRACT_FIELD(deletionJobId),
                       DOVREL_CONTRACT_FIELD(deletionError), DOVREL_CONTRACT_FIELD(deletionRequestedAt),
                       DOVREL_CONTRACT_FIELD(deletedAt), DOVREL_CONTRACT_FIELD(createdAt),
                       DOVREL_CONTRACT_FIELD(updatedAt), DOVREL_CONTRACT_FIELD(tasks))

inline constexpr std::string_view workspace_metadata_description =
    "Metadata shared by summaries and detail reads, flattened onto the wire.\n"
    "The authoritative environment tag belongs to the enclosing result because\n"
    "detail reads require it while legacy summary routing may omit it.";

inline constexpr std::string_view workspace_board_description =
    "Backing-board identity and UI metadata; groups are carried once at the\n"
    "workspace's top level. Legacy `board.groups` is ignored during conversion.";

// The workspace keys shared by summaries and detail reads; never a nested
// object of its own, only flattened into them. 24 required keys, 15
// nullable, 2 omitted when absent.
struct WorkspaceMetadata {
    std::string id;
    std::string projectId;
    std::string title;
    std::string description;
    std::string path;
    std::string workspaceContext;
    std::string sshHost;
    std::string sshUser;
    std::int32_t sshPort = 0;
    std::string sshKeyPath;
    std::string sshRemotePath;
    std::string environmentKind;
    std::string environmentDisplayName;
    std::string environmentConfigJson;
    std::string systemContext;
    std::string activeView;
    std::optional<std::string> openTaskIds;
    std::optional<std::string> openCreatePrDraftId;
    bool createPrDialogOpen = false;
    std::optional<std::string> baseBranch;
    std::optional<std::string> activeProcessId;
    std::string lastAccessed;
    std::optional<std::string> deletedAt;
    std::string createdAt;
    std::string updatedAt;
    std::optional<std::string> deletionState;
    std::optional<std::string> deletionJobId;
    std::optional<std::string> deletionError;
    std::optional<std::string> deletionRequestedAt;
    std::string workspaceMode;
    std::string worktreeLevel;
    std::optional<std::string> workspaceRootPath;
    std::optional<std::string> primaryRepositoryId;
    std::optional<std::string> envProfileId;
    std::string setupState;
    std::string envStateJson;
    std::optional<std::string> activePreviewId;
    std::optional<std::string> activeWriterSessionId;
    std::optional<std::string> defaultTerminalCwd;
    record::Omittable<std::string> originEnvironmentId;
    record::Omittable<std::vector<std::string>> environmentIds;
};
DOVREL_CONTRACT_RECORD(WorkspaceMetadata,
                       (ContractRecordInfo{.name = "WorkspaceMetadata",
                                           .description = workspace_metadata_description,
                                           .named = false,
                                           .positional = false}),
                       DOVREL_CONTRACT_FIELD(id), DOVREL_CONTRACT_FIELD(projectId), DOVREL_CONTRACT_FIELD(title),
                       DOVREL_CONTRACT_FIELD(description), DOVREL_CONTRACT_FIELD(path),
                       DOVREL_CONTRACT_FIELD(workspaceContext), DOVREL_CONTRACT_FIELD(sshHost),
                       DOVREL_CONTRACT_FIELD(sshUser), DOVREL_CONTRACT_FIELD(sshPort), DOVREL_CONTRACT_FIELD(sshKeyPath),
                       DOVREL_CONTRACT_FIELD(sshRemotePath), DOVREL_CONTRACT_FIELD(environmentKind),
                       DOVREL_CONTRACT_FIELD(environmentDisplayName), DOVREL_CONTRACT_FIELD(environmentConfigJson),
                       DOVREL_CONTRACT_FIELD(systemContext), DOVREL_CONTRACT_FIELD(activeView),
                       DOVREL_CONTRACT_FIELD(openTaskIds), DOVREL_CONTRACT_FIELD(openCreatePrDraftId),
                       DOVREL_CONTRACT_FIELD(createPrDialogOpen), DOVREL_CONTRACT_FIELD(baseBranch),
                       DOVREL_CONTRACT_FIELD(activeProcessId), DOVREL_CONTRACT_FIELD(lastAccessed),
                       DOVREL_CONTRACT_FIELD(deletedAt), DOVREL_CONTRACT_FIELD(createdAt),
                       DOVREL_CONTRACT_FIELD(updatedAt), DOVREL_CONTRACT_FIELD(deletionState),
                       DOVREL_CONTRACT_FIELD(deletionJobId), DOVREL_CONTRACT_FIELD(deletionError),
                       DOVREL_CONTRACT_FIELD(deletionRequestedAt), DOVREL_CONTRACT_FIELD(workspaceMode),
                       DOVREL_CONTRACT_FIELD(worktreeLevel), DOVREL_CONTRACT_FIELD(workspaceRootPath),
                       DOVREL_CONTRACT_FIELD(primaryRepositoryId), DOVREL_CONTRACT_FIELD(envProfileId),
                       DOVREL_CONTRACT_FIELD(setupState), DOVREL_CONTRACT_FIELD(envStateJson),
                       DOVREL_CONTRACT_FIELD(activePreviewId), DOVREL_CONTRACT_FIELD(activeWriterSessionId),
                       DOVREL_CONTRACT_FIELD(defaultTerminalCwd), DOVREL_CONTRACT_FIELD(originEnvironmentId),
                       DOVREL_CONTRACT_FIELD(environmentIds))

// A workspace's task counts.
struct WorkspaceCounts {
    SafeCount groups;
    SafeCount tasks;
    SafeCount running;
    SafeCount needsInput;
    friend bool operator==(const WorkspaceCounts&, const WorkspaceCounts&) = default;
};
DOVREL_CONTRACT_RECORD(WorkspaceCounts,
                       (ContractRecordInfo{.name = "WorkspaceCounts",
                                           .identity = "dovrel_core::core_api::workspace_contracts::WorkspaceCounts"}),
                       DOVREL_CONTRACT_FIELD(groups), DOVREL_CONTRACT_FIELD(tasks), DOVREL_CONTRACT_FIELD(running),
                       DOVREL_CONTRACT_FIELD(needsInput))

// One workspace in a list: the metadata, the environment tag when known, the
// counts (written first: `_count` sorts before every other key).
struct WorkspaceSummary {
    WorkspaceMetadata metadata;
    record::Omittable<std::string> environmentId;
    WorkspaceCounts _count;
};
DOVREL_CONTRACT_RECORD(WorkspaceSummary,
                       (ContractRecordInfo{.name = "WorkspaceSummary",
                                           .identity = "dovrel_core::core_api::workspace_contracts::WorkspaceSummary",
                                           .positional = false}),
                       DOVREL_CONTRACT_FIELD(environmentId), DOVREL_CONTRACT_FIELD(_count))
DOVREL_CONTRACT_FLATTEN(WorkspaceSummary, metadata)

// The board backing a workspace; its groups travel at the workspace's top
// level (a `groups` key inside a board is ignored like any unknown key).
struct WorkspaceBoard {
    std::string id;
    std::string workspaceId;
    std::optional<std::string> openTaskIds;
    friend bool operator==(const WorkspaceBoard&, const WorkspaceBoard&) = default;
};
DOVREL_CONTRACT_RECORD(WorkspaceBoard,
                       (ContractRecordInfo{.name = "WorkspaceBoard",
                                           .identity = "dovrel_core::core_api::workspace_contracts::WorkspaceBoard",
                                           .description = workspace_board_description}),
                       DOVREL_CONTRACT_FIELD(id), DOVREL_CONTRACT_FIELD(workspaceId),
                       DOVREL_CONTRACT_FIELD(openTaskIds))

// One workspace with its board, task groups and tasks.
struct WorkspaceGetResult {
    WorkspaceMetadata metadata;
    ResourceId environmentId;
    WorkspaceBoard board;
    std::vector<WorkspaceTaskGroup> groups;
};
DOVREL_CONTRACT_RECORD(WorkspaceGetResult,
                       (ContractRecordInfo{.name = "WorkspaceGetResult",
                                           .identity = "dovrel_core::core_api::workspace_contracts::WorkspaceGetResult",
                                           .positional = false}),
                       DOVREL_CONTRACT_FIELD(environmentId), DOVREL_CONTRACT_FIELD(board),
                       DOVREL_CONTRACT_FIELD(groups))
DOVREL_CONTRACT_FLATTEN(WorkspaceGetResult, metadata)

// ------------------------------------------------------------ commands

// Input of `workspaceMutationRuntime.listWorkspaces`.
struct WorkspaceListParams {
    ResourceId projectId;
    friend bool operator==(const WorkspaceListParams&, const WorkspaceListParams&) = default;
};
DOVREL_RECORD(WorkspaceListParams, (projectId), .positional = true)

// Input of `workspaceMutationRuntime.getWorkspaceById`.
struct WorkspaceGetParams {
    ResourceId projectId;
    ResourceId workspaceId;
    friend bool operator==(const WorkspaceGetParams&, const WorkspaceGetParams&) = default;
};
DOVREL_RECORD(WorkspaceGetParams, (projectId, workspaceId), .positional = true)

// The bodies of the two workspace read commands, given to the registry when
// the daemon builds it; they read through the daemon's workspace read
// service and check the answer's scope.
class WorkspaceReadCommands {
public:
    virtual ~WorkspaceReadCommands() = default;
    virtual CommandFuture<std::vector<WorkspaceSummary>> list_workspaces(CoreInvocationContext context,
                                                                         WorkspaceListParams params) const = 0;
    virtual CommandFuture<WorkspaceGetResult> get_workspace(CoreInvocationContext context,
                                                            WorkspaceGetParams params) const = 0;
};

// `unavailable` "workspace runtime unavailable": what both commands answer in
// a registry built without workspace reads.
protocol::CoreFailure workspace_runtime_unavailable();

// Adds `listWorkspaces`, then `getWorkspaceById`; both handlers hold a shared
// reference to `reads`, or its absence.
std::expected<void, CoreRegistryError> register_workspace_contracts(CoreRegistryBuilder& builder,
                                                                    std::shared_ptr<const WorkspaceReadCommands> reads);

}  // namespace dovrel::core_api
