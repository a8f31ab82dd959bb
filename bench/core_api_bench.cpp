// The workspace detail record (50 task groups of 20 tasks) decoded from and
// encoded to JSON, against plain Boost.JSON parsing of the same text; and
// the contract export the daemon runs once at start (registry build, bundle,
// policy manifest, both hashes), against parsing the bundle text it makes.
// Each is paired batch by batch with its baseline: `vs_boost_parse` is the
// median of the per-pair ratios (with `_min` and `_max`).

#include "base/json.hpp"
#include "bench/paired.hpp"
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

using dovrel::bench::run_batched_pairs;

// Every benchmark pairs its batches with the baseline's, Boost.JSON's own
// parser on the text at hand.
void boost_parse(const std::string& text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    benchmark::DoNotOptimize(v);
}

template <class Measured>
void against_boost_parse(benchmark::State& state, const std::string& text, int batch, Measured&& measured) {
    run_batched_pairs(state, "vs_boost_parse", "boost_parse_ns", batch, [&] { boost_parse(text); },
                      std::forward<Measured>(measured));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * text.size()));
}

constexpr int batch = 8;

// The typed decode alone, from the parsed value (how the workspace reads
// receive the domain's answer).
void BM_DecodeWorkspace(benchmark::State& state) {
    auto v = boost::json::parse(workspace_text());
    against_boost_parse(state, workspace_text(), batch, [&] {
        auto w = record::from_json<WorkspaceGetResult>(v);
        benchmark::DoNotOptimize(w);
    });
}
BENCHMARK(BM_DecodeWorkspace)->UseManualTime();

// Text to typed record: the strict reader, then the decode.
void BM_ReadAndDecodeWorkspace(benchmark::State& state) {
    const auto& text = workspace_text();
    against_boost_parse(state, text, batch, [&] {
        auto w = record::from_json<WorkspaceGetResult>(*json::read(text));
        benchmark::DoNotOptimize(w);
    });
}
BENCHMARK(BM_ReadAndDecodeWorkspace)->UseManualTime();

// Typed record to a JSON value with sorted keys (a command's result).
void BM_EncodeWorkspace(benchmark::State& state) {
    auto w = workspace();
    against_boost_parse(state, workspace_text(), batch, [&] {
        auto v = record::to_json(w);
        benchmark::DoNotOptimize(v);
    });
}
BENCHMARK(BM_EncodeWorkspace)->UseManualTime();

// Typed record to compact text.
void BM_EncodeAndWriteWorkspace(benchmark::State& state) {
    auto w = workspace();
    against_boost_parse(state, workspace_text(), batch, [&] {
        auto s = json::write(record::to_json(w));
        benchmark::DoNotOptimize(s);
    });
}
BENCHMARK(BM_EncodeAndWriteWorkspace)->UseManualTime();

// What start-up pays once: build and check the registry, export the bundle
// and the policy manifest, hash both; against parsing the bundle text it
// produces.
void BM_BuildRegistryAndExport(benchmark::State& state) {
    const std::string text = export_application_manifest(*build_core_registry(nullptr))->bundle_text;
    against_boost_parse(state, text, 1, [] {
        auto registry = build_core_registry(nullptr);
        auto manifest = export_application_manifest(*registry);
        benchmark::DoNotOptimize(manifest->schemaHash);
    });
}
BENCHMARK(BM_BuildRegistryAndExport)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
