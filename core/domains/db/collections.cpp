#include "core/domains/db/collections.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>

namespace dovrel::domains::db {

namespace {

constexpr DbAccessClass R = DbAccessClass::read;
constexpr DbAccessClass W = DbAccessClass::write;

constexpr DbMethodEntry projects_methods[] = {
    {"findByPath", R},
    {"findAll", R},
    {"findOne", R},
    {"listTrash", R},
    {"create", W},
    {"ensureReplica", W},
    {"update", W},
    {"archive", W},
    {"unarchive", W},
    {"remove", W},
    {"touchAccess", W},
    {"restore", W},
    {"permanentDelete", W},
    {"emptyTrash", W},
};
constexpr DbMethodEntry tasks_methods[] = {
    {"findOne", R},
    {"findOneActive", R},
    {"listByGroup", R},
    {"listChildren", R},
    {"listTrash", R},
    {"listTrashGroupIds", R},
    {"listDeletedTasksInGroup", R},
    {"findInterrupted", R},
    {"findResumableInterrupted", R},
    {"findWorkspaceContext", R},
    {"search", R},
    {"queueList", R},
    {"queueAutoSendGet", R},
    {"getOriginalTitle", R},
    {"getStagedAttachments", R},
    {"allBrief", R},
    {"settingsGet", R},
    {"create", W},
    {"retryChildDelivery", W},
    {"acknowledgeChildCompletion", W},
    {"update", W},
    {"appendPipelineDecision", W},
    {"moveTask", W},
    {"moveToWorkspace", W},
    {"delete", W},
    {"restore", W},
    {"permanentDelete", W},
    {"emptyTrash", W},
    {"purgeExpiredTrash", W},
    {"restoreTaskGroup", W},
    {"permanentDeleteTaskGroup", W},
    {"updateStatus", W},
    {"updateSession", W},
    {"batchUpdateStatus", W},
    {"reconcileStaleStatuses", W},
    {"queueAdd", W},
    {"queueUpdate", W},
    {"queueRemove", W},
    {"queueReorder", W},
    {"queueClear", W},
    {"queueAutoSendSet", W},
    {"updateStagedAttachments", W},
    {"settingsUpdate", W},
};
constexpr DbMethodEntry task_events_methods[] = {
    {"taskOpened", W},
    {"taskClosed", W},
};
constexpr DbMethodEntry task_inbox_methods[] = {
    {"list", R},
    {"markHandled", W},
    {"markWorkspaceHandled", W},
    {"clear", W},
};
constexpr DbMethodEntry boards_methods[] = {
    {"listBoards", R},
    {"findBoard", R},
    {"listTrash", R},
    {"listTrashGroups", R},
    {"getActiveView", R},
    {"getOrCreateBoard", W},
    {"createBoard", W},
    {"updateBoard", W},
    {"deleteBoard", W},
    {"mergeBoards", W},
    {"restoreBoard", W},
    {"permanentDeleteBoard", W},
    {"emptyTrash", W},
    {"touchAccess", W},
    {"setActiveView", W},
};
constexpr DbMethodEntry task_groups_methods[] = {
    {"createTaskGroup", W},
    {"deleteTaskGroup", W},
    {"updateTaskGroup", W},
    {"reorderTaskGroups", W},
};
constexpr DbMethodEntry terminals_methods[] = {
    {"listWorkspaceGroups", R},
    {"listProjectGroups", R},
    {"getWorkspaceActiveGroup", R},
    {"getProjectActiveGroup", R},
    {"getInstanceLaunchCommands", R},
    {"getInstanceLatestCommand", R},
    {"listStartupLaunchCandidates", R},
    {"listQuickCommands", R},
    {"listPinned", R},
    {"upsertWorkspaceGroup", W},
    {"upsertProjectGroup", W},
    {"reorderGroups", W},
    {"deleteWorkspaceGroup", W},
    {"deleteProjectGroup", W},
    {"setWorkspaceActiveGroup", W},
    {"setProjectActiveGroup", W},
    {"updateGroupName", W},
    {"updateGroupLayout", W},
    {"updateGroupDefaultLaunchAction", W},
    {"syncGroupInstances", W},
    {"updateInstanceStartupCommand", W},
    {"updateInstanceAutoRun", W},
    {"updateInstanceLabel", W},
    {"appendInstanceCommandLog", W},
    {"createQuickCommand", W},
    {"updateQuickCommand", W},
    {"deleteQuickCommand", W},
    {"deletePinned", W},
    {"upsertPinned", W},
};
constexpr DbMethodEntry threads_methods[] = {
    {"sidechatGet", R},
    {"explorationArtifactsList", R},
    {"visualizerArtifactsList", R},
    {"messagePairsList", R},
    {"messageSourcesList", R},
    {"messageArtifactsList", R},
    {"sidechatEnsure", W},
    {"sidechatUpdate", W},
    {"explorationArtifactsReplace", W},
    {"explorationArtifactsClear", W},
    {"visualizerArtifactsReplace", W},
    {"visualizerArtifactsClear", W},
    {"messagePairsCreate", W},
    {"messagePairsClear", W},
    {"messagePairsDelete", W},
    {"userMessageSave", W},
    {"assistantMessageSave", W},
    {"messageSourcesSave", W},
    {"messageArtifactsSave", W},
};
constexpr DbMethodEntry agents_methods[] = {
    {"registryGet", R},
    {"registryList", R},
    {"registrySnapshot", R},
    {"configGet", R},
    {"usageGet", R},
    {"usageList", R},
    {"modelList", R},
    {"modelGetLastFetchedAt", R},
    {"registryDelete", W},
    {"registryUpsert", W},
    {"registrySetAvailable", W},
    {"registrySetAvailabilityDiscoveryStatus", W},
    {"registrySetModelsDiscoveryStatus", W},
    {"registryUpdateSettings", W},
    {"registrySetSlashCommands", W},
    {"configSetDefault", W},
    {"usageUpsert", W},
    {"usageSetStatus", W},
    {"modelUpsert", W},
    {"modelActivateReasoningLevel", W},
};
constexpr DbMethodEntry design_methods[] = {
    {"getDesign", R},
    {"documentsList", R},
    {"documentsListActive", R},
    {"documentsGet", R},
    {"threadsList", R},
    {"threadsGet", R},
    {"messagesList", R},
    {"artifactsList", R},
    {"ensureDesign", W},
    {"documentsCreate", W},
    {"documentsUpdate", W},
    {"documentsDelete", W},
    {"documentsOpen", W},
    {"documentsClose", W},
    {"documentsSetActive", W},
    {"documentsClear", W},
    {"documentsUpdateNotes", W},
    {"documentsUpdateSnapshot", W},
    {"documentsUpdatePhase", W},
    {"threadsCreate", W},
    {"threadsUpdateTitle", W},
    {"threadsUpdateAgent", W},
    {"threadsDelete", W},
    {"messagesCreate", W},
    {"messagesDelete", W},
    {"messagesClear", W},
    {"artifactsCreate", W},
    {"artifactsUpdate", W},
    {"artifactsDelete", W},
    {"artifactsClear", W},
};
constexpr DbMethodEntry browser_methods[] = {
    {"get", R},
    {"getCustomPorts", R},
    {"historyList", R},
    {"historyGetLastUrl", R},
    {"tabsList", R},
    {"responsiveSizesList", R},
    {"upsert", W},
    {"setCustomPorts", W},
    {"addCustomPort", W},
    {"historyAdd", W},
    {"historyDelete", W},
    {"historyClear", W},
    {"tabsReplace", W},
    {"tabsClear", W},
    {"responsiveSizesCreate", W},
    {"responsiveSizesDelete", W},
};
constexpr DbMethodEntry layout_methods[] = {
    {"appLayoutGet", R},
    {"workspaceSidebarStateGet", R},
    {"workspaceDialogGeometryList", R},
    {"taskDialogGeometryList", R},
    {"navigationHistoryLoad", R},
    {"openFileTabsList", R},
    {"panelTabsList", R},
    {"appLayoutUpsert", W},
    {"appLayoutUpdateExplorerExpanded", W},
    {"workspaceSidebarStateUpsert", W},
    {"workspaceDialogGeometryUpsert", W},
    {"taskDialogGeometryUpsert", W},
    {"navigationHistorySave", W},
    {"navigationHistoryClear", W},
    {"openFileTabsReplace", W},
    {"openFileTabsClear", W},
    {"panelTabsReplace", W},
    {"panelTabsClear", W},
    {"panelTabsClearProject", W},
};
constexpr DbMethodEntry settings_methods[] = {
    {"settingsGetJson", R},
    {"suggestionCacheGet", R},
    {"skillUsageList", R},
    {"systemExplorationGet", R},
    {"archSessionsList", R},
    {"archSessionsGet", R},
    {"conflictWorktreeFindActive", R},
    {"conflictWorktreeFindAllActive", R},
    {"cicdConfigGet", R},
    {"cicdNotificationRulesList", R},
    {"cicdDispatchPresetsList", R},
    {"cicdWorkflowWatchesList", R},
    {"settingsUpdateJson", W},
    {"suggestionCacheUpsert", W},
    {"suggestionCacheDelete", W},
    {"skillUsageCreate", W},
    {"skillUsageUpdateFeedback", W},
    {"systemExplorationEnsure", W},
    {"systemExplorationUpdateProperties", W},
    {"archSessionsCreate", W},
    {"archSessionsUpdate", W},
    {"archSessionsDelete", W},
    {"archSessionsDeleteAll", W},
    {"conflictWorktreeUpsert", W},
    {"conflictWorktreeComplete", W},
    {"conflictWorktreeDelete", W},
    {"cicdConfigUpdate", W},
    {"cicdNotificationRuleUpsert", W},
    {"cicdNotificationRuleDelete", W},
    {"cicdDispatchPresetCreate", W},
    {"cicdDispatchPresetUpdate", W},
    {"cicdDispatchPresetDelete", W},
    {"cicdWorkflowWatchUpsert", W},
    {"cicdWorkflowWatchDelete", W},
};
constexpr DbMethodEntry palette_methods[] = {
    {"getSnapshot", R},
    {"searchSections", R},
    {"cancelSearchSections", R},
    {"pageSection", R},
    {"searchCommands", R},
    {"recordSelection", W},
};
constexpr DbMethodEntry message_pairs_methods[] = {
    {"delete", W},
};
constexpr DbMethodEntry user_message_methods[] = {
    {"save", W},
};
constexpr DbMethodEntry assistant_message_methods[] = {
    {"save", W},
};
constexpr DbMethodEntry message_sources_methods[] = {
    {"list", R},
    {"save", W},
};
constexpr DbMethodEntry message_artifacts_methods[] = {
    {"list", R},
    {"save", W},
};
constexpr DbMethodEntry exploration_methods[] = {
    {"threadArtifacts:list", R},
    {"sections:list", R},
    {"sections:groupedByTurn", R},
    {"listActiveDrafts", R},
    {"exportHtml", R},
    {"threadArtifacts:replace", W},
    {"threadArtifacts:clear", W},
    {"sections:replaceTurn", W},
    {"sections:refreshFreshness", W},
};
constexpr DbMethodEntry visualizer_methods[] = {
    {"threadArtifacts:list", R},
    {"threadArtifacts:replace", W},
    {"threadArtifacts:clear", W},
};
constexpr DbMethodEntry design_threads_methods[] = {
    {"list", R},
    {"get", R},
    {"listByDocumentId", R},
    {"listBranches", R},
    {"create", W},
    {"update", W},
    {"delete", W},
};
constexpr DbMethodEntry design_thread_messages_methods[] = {
    {"list", R},
    {"create", W},
    {"createBatch", W},
    {"delete", W},
    {"clear", W},
};
constexpr DbMethodEntry design_thread_artifacts_methods[] = {
    {"list", R},
    {"replace", W},
    {"clear", W},
};
constexpr DbMethodEntry design_documents_methods[] = {
    {"getContent", R},
    {"updateSnapshot", W},
    {"updatePhase", W},
};
constexpr DbMethodEntry cicd_config_methods[] = {
    {"debugThreads:list", R},
    {"debugThreads:get", R},
    {"debugThreads:getByRun", R},
    {"debugThreads:create", W},
    {"debugThreads:update", W},
    {"debugThreads:delete", W},
};
constexpr DbMethodEntry task_settings_methods[] = {
    {"get", R},
    {"update", W},
};
constexpr DbMethodEntry workspaces_methods[] = {
    {"listWorkspaces", R},
    {"findWorkspace", R},
    {"getWorkspaceOperationalSnapshot", R},
    {"getWorkspaceEnvironmentDefaults", R},
    {"getWorkspaceRepositoryCreationPreference", R},
    {"getLastWorkspaceRepositoryCreationPreference", R},
    {"getActiveView", R},
    {"getActiveProcessId", R},
    {"getActiveWorkspaceProcessId", R},
    {"listTrash", R},
    {"getOrCreateWorkspace", W},
    {"updateWorkspaceRepositoryCreationPreference", W},
    {"updateWorkspaceEnvironmentDefaults", W},
    {"createWorkspace", W},
    {"updateWorkspace", W},
    {"deleteWorkspace", W},
    {"touchAccess", W},
    {"setActiveView", W},
    {"setActiveProcessId", W},
    {"setActiveWorkspaceProcessId", W},
    {"restoreWorkspace", W},
    {"permanentDeleteWorkspace", W},
    {"emptyTrash", W},
};
constexpr DbMethodEntry resource_deletion_methods[] = {
    {"getJob", R},
    {"listForScope", R},
    {"retryJob", W},
};
constexpr DbMethodEntry system_exploration_methods[] = {
    {"get", R},
    {"suggestions", R},
    {"shouldSeedOverview", R},
    {"ensure", W},
    {"updateProperties", W},
};

constexpr DbCollectionEntry collections[] = {
    {"projects", DbCollectionServing::arms, projects_methods},
    {"tasks", DbCollectionServing::handler, tasks_methods},
    {"taskEvents", DbCollectionServing::arms, task_events_methods},
    {"taskInbox", DbCollectionServing::arms, task_inbox_methods},
    {"boards", DbCollectionServing::arms, boards_methods},
    {"taskGroups", DbCollectionServing::arms, task_groups_methods},
    {"terminals", DbCollectionServing::handler, terminals_methods},
    {"threads", DbCollectionServing::arms, threads_methods},
    {"agents", DbCollectionServing::arms, agents_methods},
    {"design", DbCollectionServing::handler, design_methods},
    {"browser", DbCollectionServing::arms, browser_methods},
    {"layout", DbCollectionServing::arms, layout_methods},
    {"settings", DbCollectionServing::handler, settings_methods},
    {"palette", DbCollectionServing::arms, palette_methods},
    {"messagePairs", DbCollectionServing::arms, message_pairs_methods},
    {"userMessage", DbCollectionServing::arms, user_message_methods},
    {"assistantMessage", DbCollectionServing::arms, assistant_message_methods},
    {"messageSources", DbCollectionServing::arms, message_sources_methods},
    {"messageArtifacts", DbCollectionServing::arms, message_artifacts_methods},
    {"exploration", DbCollectionServing::arms, exploration_methods},
    {"visualizer", DbCollectionServing::arms, visualizer_methods},
    {"designThreads", DbCollectionServing::arms, design_threads_methods},
    {"designThreadMessages", DbCollectionServing::arms, design_thread_messages_methods},
    {"designThreadArtifacts", DbCollectionServing::arms, design_thread_artifacts_methods},
    {"designDocuments", DbCollectionServing::arms, design_documents_methods},
    {"cicdConfig", DbCollectionServing::arms, cicd_config_methods},
    {"taskSettings", DbCollectionServing::arms, task_settings_methods},
    {"workspaces", DbCollectionServing::handler, workspaces_methods},
    {"resourceDeletion", DbCollectionServing::arms, resource_deletion_methods},
    {"systemExploration", DbCollectionServing::arms, system_exploration_methods},
};

static_assert(std::size(collections) == db_collection_count);

constexpr DbMethodEntry navigator_table[] = {
    {"listProjects", R},
    {"listWorkspaces", R},
    {"retry", R},
    {"reorderProjects", W},
    {"reorderWorkspaces", W},
};

constexpr std::string_view agent_registry_mutations[] = {
    "registryDelete",
    "registryUpsert",
    "registrySetAvailable",
    "registrySetAvailabilityDiscoveryStatus",
    "registrySetModelsDiscoveryStatus",
    "registryUpdateSettings",
    "registrySetSlashCommands",
    "configSetDefault",
    "usageUpsert",
    "usageSetStatus",
    "modelActivateReasoningLevel",
    "modelUpsert",
};

struct CommandName {
    std::string_view collection;
    std::string_view method;
};

constexpr CommandName destructive_commands[] = {
    {"workspaces", "deleteWorkspace"},
    {"workspaces", "permanentDeleteWorkspace"},
    {"projects", "remove"},
    {"projects", "permanentDelete"},
    {"tasks", "delete"},
    {"tasks", "emptyTrash"},
    {"taskGroups", "deleteTaskGroup"},
    {"resourceDeletion", "retryJob"},
};

constexpr std::string_view palette_refreshing_collections[] = {
    "projects", "workspaces", "tasks", "taskGroups", "terminals", "resourceDeletion",
};

std::optional<DbAccessClass> find_method(std::span<const DbMethodEntry> methods, std::string_view method) {
    for (const auto& entry : methods) {
        if (entry.name == method) return entry.access;
    }
    return std::nullopt;
}

}  // namespace

std::span<const DbCollectionEntry> db_collections() { return collections; }

std::span<const DbMethodEntry> navigator_methods() { return navigator_table; }

std::optional<std::size_t> db_collection_index(std::string_view collection) {
    for (std::size_t i = 0; i < std::size(collections); ++i) {
        if (collections[i].name == collection) return i;
    }
    return std::nullopt;
}

std::optional<DbAccessClass> classify_db_command_access(std::string_view collection, std::string_view method) {
    if (collection == navigator_collection) return find_method(navigator_table, method);
    auto index = db_collection_index(collection);
    if (!index) return std::nullopt;
    return find_method(collections[*index].methods, method);
}

bool is_agent_registry_mutation(std::string_view method) {
    return std::ranges::find(agent_registry_mutations, method) != std::end(agent_registry_mutations);
}

bool is_destructive_db_command(std::string_view collection, std::string_view method) {
    return std::ranges::any_of(destructive_commands, [&](const CommandName& c) {
        return c.collection == collection && c.method == method;
    });
}

bool is_palette_refreshing_collection(std::string_view collection) {
    return std::ranges::find(palette_refreshing_collections, collection) != std::end(palette_refreshing_collections);
}

std::optional<DbCommandDiagnosticsLabel> db_command_diagnostics_label(std::string_view command) {
    const std::string_view trimmed = text::trim(command);
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view collection = trimmed.substr(0, colon);
    const std::string_view method = trimmed.substr(colon + 1);
    if (collection.empty() || method.empty()) return std::nullopt;
    auto access = classify_db_command_access(collection, method);
    if (!access) return std::nullopt;
    return DbCommandDiagnosticsLabel{std::string(collection), std::string(method), *access == DbAccessClass::write};
}

}  // namespace dovrel::domains::db
