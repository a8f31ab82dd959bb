// The `db` command table: every name with its class, the navigator names,
// the fixed sets of the follow-up work and the diagnostics label.

#include "core/domains/db/collections.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;

struct Expected {
    std::string_view name;
    bool handler;
    std::string_view reads;
    std::string_view writes;
};

// The table as the desktop knows it, written out independently of the code.
const Expected expected_table[] = {
    {"projects", false,
     "findByPath findAll findOne listTrash",
     "create ensureReplica update archive unarchive remove touchAccess restore permanentDelete emptyTrash"},
    {"tasks", true,
     "findOne findOneActive listByGroup listChildren listTrash listTrashGroupIds listDeletedTasksInGroup findInterrupted findResumableInterrupted findWorkspaceContext search queueList queueAutoSendGet getOriginalTitle getStagedAttachments allBrief settingsGet",
     "create retryChildDelivery acknowledgeChildCompletion update appendPipelineDecision moveTask moveToWorkspace delete restore permanentDelete emptyTrash purgeExpiredTrash restoreTaskGroup permanentDeleteTaskGroup updateStatus updateSession batchUpdateStatus reconcileStaleStatuses queueAdd queueUpdate queueRemove queueReorder queueClear queueAutoSendSet updateStagedAttachments settingsUpdate"},
    {"taskEvents", false,
     "",
     "taskOpened taskClosed"},
    {"taskInbox", false,
     "list",
     "markHandled markWorkspaceHandled clear"},
    {"boards", false,
     "listBoards findBoard listTrash listTrashGroups getActiveView",
     "getOrCreateBoard createBoard updateBoard deleteBoard mergeBoards restoreBoard permanentDeleteBoard emptyTrash touchAccess setActiveView"},
    {"taskGroups", false,
     "",
     "createTaskGroup deleteTaskGroup updateTaskGroup reorderTaskGroups"},
    {"terminals", true,
     "listWorkspaceGroups listProjectGroups getWorkspaceActiveGroup getProjectActiveGroup getInstanceLaunchCommands getInstanceLatestCommand listStartupLaunchCandidates listQuickCommands listPinned",
     "upsertWorkspaceGroup upsertProjectGroup reorderGroups deleteWorkspaceGroup deleteProjectGroup setWorkspaceActiveGroup setProjectActiveGroup updateGroupName updateGroupLayout updateGroupDefaultLaunchAction syncGroupInstances updateInstanceStartupCommand updateInstanceAutoRun updateInstanceLabel appendInstanceCommandLog createQuickCommand updateQuickCommand deleteQuickCommand deletePinned upsertPinned"},
    {"threads", false,
     "sidechatGet explorationArtifactsList visualizerArtifactsList messagePairsList messageSourcesList messageArtifactsList",
     "sidechatEnsure sidechatUpdate explorationArtifactsReplace explorationArtifactsClear visualizerArtifactsReplace visualizerArtifactsClear messagePairsCreate messagePairsClear messagePairsDelete userMessageSave assistantMessageSave messageSourcesSave messageArtifactsSave"},
    {"agents", false,
     "registryGet registryList registrySnapshot configGet usageGet usageList modelList modelGetLastFetchedAt",
     "registryDelete registryUpsert registrySetAvailable registrySetAvailabilityDiscoveryStatus registrySetModelsDiscoveryStatus registryUpdateSettings registrySetSlashCommands configSetDefault usageUpsert usageSetStatus modelUpsert modelActivateReasoningLevel"},
    {"design", true,
     "getDesign documentsList documentsListActive documentsGet threadsList threadsGet messagesList artifactsList",
     "ensureDesign documentsCreate documentsUpdate documentsDelete documentsOpen documentsClose documentsSetActive documentsClear documentsUpdateNotes documentsUpdateSnapshot documentsUpdatePhase threadsCreate threadsUpdateTitle threadsUpdateAgent threadsDelete messagesCreate messagesDelete messagesClear artifactsCreate artifactsUpdate artifactsDelete artifactsClear"},
    {"browser", false,
     "get getCustomPorts historyList historyGetLastUrl tabsList responsiveSizesList",
     "upsert setCustomPorts addCustomPort historyAdd historyDelete historyClear tabsReplace tabsClear responsiveSizesCreate responsiveSizesDelete"},
    {"layout", false,
     "appLayoutGet workspaceSidebarStateGet workspaceDialogGeometryList taskDialogGeometryList navigationHistoryLoad openFileTabsList panelTabsList",
     "appLayoutUpsert appLayoutUpdateExplorerExpanded workspaceSidebarStateUpsert workspaceDialogGeometryUpsert taskDialogGeometryUpsert navigationHistorySave navigationHistoryClear openFileTabsReplace openFileTabsClear panelTabsReplace panelTabsClear panelTabsClearProject"},
    {"settings", true,
     "settingsGetJson suggestionCacheGet skillUsageList systemExplorationGet archSessionsList archSessionsGet conflictWorktreeFindActive conflictWorktreeFindAllActive cicdConfigGet cicdNotificationRulesList cicdDispatchPresetsList cicdWorkflowWatchesList",
     "settingsUpdateJson suggestionCacheUpsert suggestionCacheDelete skillUsageCreate skillUsageUpdateFeedback systemExplorationEnsure systemExplorationUpdateProperties archSessionsCreate archSessionsUpdate archSessionsDelete archSessionsDeleteAll conflictWorktreeUpsert conflictWorktreeComplete conflictWorktreeDelete cicdConfigUpdate cicdNotificationRuleUpsert cicdNotificationRuleDelete cicdDispatchPresetCreate cicdDispatchPresetUpdate cicdDispatchPresetDelete cicdWorkflowWatchUpsert cicdWorkflowWatchDelete"},
    {"palette", false,
     "getSnapshot searchSections cancelSearchSections pageSection searchCommands",
     "recordSelection"},
    {"messagePairs", false,
     "",
     "delete"},
    {"userMessage", false,
     "",
     "save"},
    {"assistantMessage", false,
     "",
     "save"},
    {"messageSources", false,
     "list",
     "save"},
    {"messageArtifacts", false,
     "list",
     "save"},
    {"exploration", false,
     "threadArtifacts:list sections:list sections:groupedByTurn listActiveDrafts exportHtml",
     "threadArtifacts:replace threadArtifacts:clear sections:replaceTurn sections:refreshFreshness"},
    {"visualizer", false,
     "threadArtifacts:list",
     "threadArtifacts:replace threadArtifacts:clear"},
    {"designThreads", false,
     "list get listByDocumentId listBranches",
     "create update delete"},
    {"designThreadMessages", false,
     "list",
     "create createBatch delete clear"},
    {"designThreadArtifacts", false,
     "list",
     "replace clear"},
    {"designDocuments", false,
     "getContent",
     "updateSnapshot updatePhase"},
    {"cicdConfig", false,
     "debugThreads:list debugThreads:get debugThreads:getByRun",
     "debugThreads:create debugThreads:update debugThreads:delete"},
    {"taskSettings", false,
     "get",
     "update"},
    {"workspaces", true,
     "listWorkspaces findWorkspace getWorkspaceOperationalSnapshot getWorkspaceEnvironmentDefaults getWorkspaceRepositoryCreationPreference getLastWorkspaceRepositoryCreationPreference getActiveView getActiveProcessId getActiveWorkspaceProcessId listTrash",
     "getOrCreateWorkspace updateWorkspaceRepositoryCreationPreference updateWorkspaceEnvironmentDefaults createWorkspace updateWorkspace deleteWorkspace touchAccess setActiveView setActiveProcessId setActiveWorkspaceProcessId restoreWorkspace permanentDeleteWorkspace emptyTrash"},
    {"resourceDeletion", false,
     "getJob listForScope",
     "retryJob"},
    {"systemExploration", false,
     "get suggestions shouldSeedOverview",
     "ensure updateProperties"},
};

std::vector<std::string> words(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(DbCollections, TableHoldsEveryNameWithItsClass) {
    ASSERT_EQ(db_collections().size(), std::size(expected_table));
    std::size_t reads = 0, writes = 0;
    for (std::size_t i = 0; i < std::size(expected_table); ++i) {
        const auto& want = expected_table[i];
        const auto& got = db_collections()[i];
        SCOPED_TRACE(std::string(want.name));
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.served_by, want.handler ? DbCollectionServing::handler : DbCollectionServing::arms);
        std::set<std::string> listed;
        for (const auto& m : words(want.reads)) {
            EXPECT_EQ(classify_db_command_access(want.name, m), DbAccessClass::read) << m;
            listed.insert(m);
            ++reads;
        }
        for (const auto& m : words(want.writes)) {
            EXPECT_EQ(classify_db_command_access(want.name, m), DbAccessClass::write) << m;
            listed.insert(m);
            ++writes;
        }
        // Nothing more in the table than the expected names.
        EXPECT_EQ(got.methods.size(), listed.size());
        EXPECT_EQ(db_collection_index(want.name), i);
    }
    EXPECT_EQ(reads, 122u);
    EXPECT_EQ(writes, 209u);
}

TEST(DbCollections, ClassifiesNavigatorAndRefusesEverythingElse) {
    struct Case {
        std::string_view name;
        std::string_view collection;
        std::string_view method;
        std::optional<DbAccessClass> want;
    };
    for_each_case<Case>(
        {
            {"navigator read", "navigator", "listProjects", DbAccessClass::read},
            {"navigator read 2", "navigator", "listWorkspaces", DbAccessClass::read},
            {"navigator retry", "navigator", "retry", DbAccessClass::read},
            {"navigator write", "navigator", "reorderProjects", DbAccessClass::write},
            {"navigator write 2", "navigator", "reorderWorkspaces", DbAccessClass::write},
            {"navigator other", "navigator", "findAll", std::nullopt},
            {"collection case", "Projects", "findAll", std::nullopt},
            {"method case", "projects", "FindAll", std::nullopt},
            {"empty method", "projects", "", std::nullopt},
            {"method of another collection", "projects", "listBoards", std::nullopt},
            {"method with colon", "exploration", "sections:list", DbAccessClass::read},
            {"method prefix", "exploration", "sections", std::nullopt},
            {"unknown", "nothing", "list", std::nullopt},
        },
        [](const Case& c) { EXPECT_EQ(classify_db_command_access(c.collection, c.method), c.want); });
    EXPECT_FALSE(db_collection_index("navigator").has_value());
}

TEST(DbCollections, FixedSetsOfTheFollowUpWork) {
    const std::set<std::string> registry = {"registryDelete",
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
                                            "modelUpsert"};
    const std::set<std::pair<std::string, std::string>> destructive = {
        {"workspaces", "deleteWorkspace"}, {"workspaces", "permanentDeleteWorkspace"},
        {"projects", "remove"},            {"projects", "permanentDelete"},
        {"tasks", "delete"},               {"tasks", "emptyTrash"},
        {"taskGroups", "deleteTaskGroup"}, {"resourceDeletion", "retryJob"}};
    const std::set<std::string> palette = {"projects",  "workspaces", "tasks",
                                           "taskGroups", "terminals", "resourceDeletion"};
    std::size_t registry_seen = 0, destructive_seen = 0, palette_seen = 0;
    for (const auto& c : db_collections()) {
        const std::string collection(c.name);
        EXPECT_EQ(is_palette_refreshing_collection(c.name), palette.contains(collection)) << collection;
        palette_seen += palette.contains(collection);
        for (const auto& m : c.methods) {
            const std::string method(m.name);
            if (collection == "agents") {
                EXPECT_EQ(is_agent_registry_mutation(m.name), registry.contains(method)) << method;
                registry_seen += registry.contains(method);
                // Every registry mutation is a write.
                if (registry.contains(method)) {
                    EXPECT_EQ(m.access, DbAccessClass::write) << method;
                }
            }
            const bool want = destructive.contains({collection, method});
            EXPECT_EQ(is_destructive_db_command(c.name, m.name), want) << collection << ":" << method;
            destructive_seen += want;
            if (want) {
                EXPECT_EQ(m.access, DbAccessClass::write);
            }
        }
    }
    EXPECT_EQ(registry_seen, 12u);
    EXPECT_EQ(destructive_seen, 8u);
    EXPECT_EQ(palette_seen, 6u);
    EXPECT_FALSE(is_destructive_db_command("projects", "archive"));
    EXPECT_FALSE(is_agent_registry_mutation("registryGet"));
}

TEST(DbCollections, DiagnosticsLabel) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::optional<DbCommandDiagnosticsLabel> want;
    };
    for_each_case<Case>(
        {
            {"read", "projects:findAll", DbCommandDiagnosticsLabel{"projects", "findAll", false}},
            {"write, trimmed", "  projects:update\n", DbCommandDiagnosticsLabel{"projects", "update", true}},
            {"method with colon", "cicdConfig:debugThreads:delete",
             DbCommandDiagnosticsLabel{"cicdConfig", "debugThreads:delete", true}},
            {"navigator", "navigator:retry", DbCommandDiagnosticsLabel{"navigator", "retry", false}},
            {"blank", "   ", std::nullopt},
            {"no colon", "projects", std::nullopt},
            {"empty collection", ":findAll", std::nullopt},
            {"empty method", "projects:", std::nullopt},
            {"unclassified", "projects:nothing", std::nullopt},
        },
        [](const Case& c) { EXPECT_EQ(db_command_diagnostics_label(c.command), c.want); });
}

}  // namespace
}  // namespace dovrel::domains::db
