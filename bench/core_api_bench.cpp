// The workspace detail record (50 task groups of 20 tasks) decoded from and
// encoded to JSON, against plain Boost.JSON parsing of the same text; and
// the contract export the daemon runs once at start (registry build, bundle,
// policy manifest, both hashes), against parsing the bundle text it makes.

#include "base/json.hpp"
#include "core/core_api/export.hpp"
#include "core/core_api/registry.hpp"
#include "core/core_api/workspace_contracts.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <string>

namespace {

using namespace dovrel;
using namespace dovrel::core_api;

WorkspaceTask task(int group, int index) {
    WorkspaceTask t;
    t.id = "0190a6f2-3b4c-7d8e-9f01-" + std::to_string(100000000000 + group * 100 + index);
    t.groupId = "group-" + std::to_string(group);
    t.title = "Fix the \"flaky\" test in src/parser.rs #" + std::to_string(index);
    t.description = "Investigate why the parser test fails on CI\nand make it deterministic.";
    t.position = index;
    t.agentId = "claude-code";
    t.agentModel = "default";
    t.agentReasoningLevel = "high";
    t.agentSettingsJson = R"({"permissions":"ask"})";
    t.agentLaunchMode = "terminal";
    t.taskPhase = TaskPhase::execution;
    t.activeAgentSessionId = "session-" + std::to_string(index);
    t.promptQueueCount.value = index % 3;
    t.agentStatus = index % 4 == 0 ? AgentStatus::needs_input : AgentStatus::running;
    t.agentStatusUpdatedAt = "2026-12-17T18:51:34.123Z";
    t.worktreeBranch = "dovrel/task-" + std::to_string(index);
    t.baseBranch = "main";
    t.baseCommit = "4220e12f0c6d2b1a9e8f7d6c5b4a39281706f5e4";
    t.worktreeState = WorktreeState::ready;
    t.worktreePath = "/Users/dev/.dovrel/worktrees/task-" + std::to_string(index);
    t.integrationState = IntegrationState::pending;
    t.uiStateJson = R"({"tab":"terminal"})";
    t.createdAt = "2026-12-01T09:00:00.000Z";
    t.updatedAt = "2026-12-17T18:51:34.123Z";
    t.environmentId = "local";
    return t;
}

WorkspaceGetResult workspace() {
    WorkspaceGetResult w;
    w.metadata.id = "workspace-1";
    w.metadata.projectId = "project-1";
    w.metadata.title = "Main";
    w.metadata.path = "/Users/dev/src/app";
    w.metadata.environmentKind = "local";
    w.metadata.environmentDisplayName = "This Mac";
    w.metadata.environmentConfigJson = "{}";
    w.metadata.activeView = "board";
    w.metadata.workspaceMode = "shared";
    w.metadata.worktreeLevel = "task";
    w.metadata.setupState = "ready";
    w.metadata.envStateJson = "{}";
    w.environmentId.value = "local";
    w.board = WorkspaceBoard{.id = "board-1", .workspaceId = "workspace-1", .openTaskIds = std::nullopt};
    for (int g = 0; g < 50; ++g) {
        WorkspaceTaskGroup group;
        group.id = "group-" + std::to_string(g);
        group.boardId = "board-1";
        group.title = "Group " + std::to_string(g);
        group.position = g;
        group.pipelineStatus = "idle";
        group.createdAt = "2026-12-01T09:00:00.000Z";
        group.updatedAt = "2026-12-17T18:51:34.123Z";
        for (int i = 0; i < 20; ++i) group.tasks.push_back(task(g, i));
        w.groups.push_back(std::move(group));
    }
    return w;
}

const std::string& workspace_text() {
    static const std::string text = json::write(record::to_json(workspace()));
    return text;
}

void bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * workspace_text().size()));
}

// Baseline: Boost.JSON's own parser on the same text.
void BM_BoostParseWorkspace(benchmark::State& state) {
    const auto& text = workspace_text();
    for (auto _ : state) {
        boost::system::error_code ec;
        auto v = boost::json::parse(text, ec);
        benchmark::DoNotOptimize(v);
    }
    bytes(state);
}
BENCHMARK(BM_BoostParseWorkspace);

// The typed decode alone, from the parsed value (how the workspace reads
// receive the domain's answer).
void BM_DecodeWorkspace(benchmark::State& state) {
    auto v = boost::json::parse(workspace_text());
    for (auto _ : state) {
        auto w = record::from_json<WorkspaceGetResult>(v);
        benchmark::DoNotOptimize(w);
    }
    bytes(state);
}
BENCHMARK(BM_DecodeWorkspace);

// Text to typed record: the strict reader, then the decode.
void BM_ReadAndDecodeWorkspace(benchmark::State& state) {
    const auto& text = workspace_text();
    for (auto _ : state) {
        auto w = record::from_json<WorkspaceGetResult>(*json::read(text));
        benchmark::DoNotOptimize(w);
    }
    bytes(state);
}
BENCHMARK(BM_ReadAndDecodeWorkspace);

// Typed record to a JSON value with sorted keys (a command's result).
void BM_EncodeWorkspace(benchmark::State& state) {
    auto w = workspace();
    for (auto _ : state) {
        auto v = record::to_json(w);
        benchmark::DoNotOptimize(v);
    }
    bytes(state);
}
BENCHMARK(BM_EncodeWorkspace);

// Typed record to compact text.
void BM_EncodeAndWriteWorkspace(benchmark::State& state) {
    auto w = workspace();
    for (auto _ : state) {
        auto s = json::write(record::to_json(w));
        benchmark::DoNotOptimize(s);
    }
    bytes(state);
}
BENCHMARK(BM_EncodeAndWriteWorkspace);

// Baseline for the export: parsing the bundle text it produces.
void BM_BoostParseBundle(benchmark::State& state) {
    const std::string text = export_application_manifest(*build_core_registry(nullptr))->bundle_text;
    for (auto _ : state) {
        boost::system::error_code ec;
        auto v = boost::json::parse(text, ec);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_BoostParseBundle)->Unit(benchmark::kMicrosecond);

// What start-up pays once: build and check the registry, export the bundle
// and the policy manifest, hash both.
void BM_BuildRegistryAndExport(benchmark::State& state) {
    for (auto _ : state) {
        auto registry = build_core_registry(nullptr);
        auto manifest = export_application_manifest(*registry);
        benchmark::DoNotOptimize(manifest->schemaHash);
    }
}
BENCHMARK(BM_BuildRegistryAndExport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
