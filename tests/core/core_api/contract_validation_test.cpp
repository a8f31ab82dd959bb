// The published contract as anyone outside sees it: the export tool's
// output, held to a real JSON Schema draft 2020-12 validator (every root
// schema against the meta-schema, and records the daemon writes against the
// schemas it publishes for them).

#include "tests/support/temp_dir.hpp"
#include "core/core_api/export.hpp"
#include "core/core_api/pilot.hpp"
#include "core/core_api/registry.hpp"
#include "core/core_api/workspace_contracts.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace dovrel::core_api {
namespace {

namespace fs = std::filesystem;

json::value parse(std::string_view text) { return *json::read(text); }

WorkspaceTask full_task() {
    WorkspaceTask t;
    t.id = "t1";
    t.groupId = "g1";
    t.title = "Fix the \"flaky\" test\n";
    t.agentReasoningLevel = "high";
    t.agentLastErrorRetryable = false;
    t.promptQueueCount.value = 9007199254740991;
    t.externalSource = TaskExternalSource{.kind = "issue",
                                          .externalId = "42",
                                          .label = "Bug",
                                          .url = "https://example.invalid/42",
                                          .metadata = {{{"labels", parse(R"(["a"])")}, {"n", json::value(nullptr)}}}};
    t.environmentId = "env";
    t.environmentIds = std::vector<std::string>{"env", "wsl"};
    return t;
}

WorkspaceMetadata metadata() {
    WorkspaceMetadata m;
    m.id = "w1";
    m.projectId = "p1";
    m.sshPort = 22;
    m.environmentIds = std::vector<std::string>{};
    return m;
}

struct Instance {
    std::string schema;
    json::value instance;
    bool valid;
};

json::value case_list(const std::vector<Instance>& cases) {
    json::array out;
    for (const auto& c : cases) {
        out.push_back(json::object{{"schema", c.schema}, {"instance", c.instance}, {"valid", c.valid}});
    }
    return out;
}

std::vector<Instance> instances() {
    WorkspaceGetResult detail;
    detail.metadata = metadata();
    detail.environmentId.value = "env";
    detail.board = WorkspaceBoard{.id = "b1", .workspaceId = "w1", .openTaskIds = std::nullopt};
    WorkspaceTaskGroup group;
    group.id = "g1";
    group.tasks = {full_task()};
    detail.groups = {group};
    json::value written = record::to_json(detail);

    json::value blank_environment = written;
    blank_environment.as_object()["environmentId"] = " ";
    json::value task_without_status = written;
    task_without_status.at("groups").at(0).at("tasks").at(0).as_object().erase("agentStatus");
    json::value task_with_extra_key = written;
    task_with_extra_key.at("groups").at(0).at("tasks").at(0).as_object()["later"] = 1;
    json::value source_with_extra_key = written;
    source_with_extra_key.at("groups").at(0).at("tasks").at(0).at("externalSource").as_object()["later"] = 1;

    WorkspaceSummary summary;
    summary.metadata = metadata();
    summary._count.running.value = 3;
    json::value summaries = json::array{record::to_json(summary)};
    json::value summary_without_counts = summaries;
    summary_without_counts.at(0).as_object().erase("_count");

    NetworkStatusGetSnapshotResult snapshot{
        .snapshot = {.status = "online", .online = true, .reason = "startup", .checkedAt = 1, .updatedAt = 1},
        .cursor = {.streamId = std::string(network_status_updated_event), .epoch = {7}, .sequence = {0}},
    };
    json::value snapshot_written = record::to_json(snapshot);
    json::value snapshot_bad_epoch = snapshot_written;
    snapshot_bad_epoch.at("cursor").as_object()["epoch"] = "01";

    const std::string get = "commands/workspaceMutationRuntime.getWorkspaceById/";
    const std::string list = "commands/workspaceMutationRuntime.listWorkspaces/";
    const std::string network = "commands/networkStatusRuntime.getSnapshot/";
    const std::string id = "0190a6f2-3b4c-7d8e-9f01-23456789abcd";
    return {
        {get + "resultSchema", written, true},
        {get + "resultSchema", blank_environment, false},
        {get + "resultSchema", task_without_status, false},
        {get + "resultSchema", task_with_extra_key, true},
        {get + "resultSchema", source_with_extra_key, false},
        {get + "paramsSchema", parse(R"({"projectId":"p","workspaceId":"w"})"), true},
        {get + "paramsSchema", parse(R"({"projectId":"p"})"), false},
        {list + "resultSchema", summaries, true},
        {list + "resultSchema", summary_without_counts, false},
        {list + "paramsSchema", parse(R"({"projectId":"p"})"), true},
        {list + "paramsSchema", parse(R"({"projectId":"   "})"), false},
        {list + "paramsSchema", parse(R"({"projectId":"p","x":1})"), false},
        {network + "paramsSchema", json::object(), true},
        {network + "resultSchema", snapshot_written, true},
        {network + "resultSchema", snapshot_bad_epoch, false},
        {"events/networkStatusRuntime.updated/payloadSchema", snapshot_written.at("snapshot"), true},
        {"events/networkStatusRuntime.updated/selectorSchema", parse(R"({"x":1})"), false},
        {"controlSchemas/CoreCursor", parse(R"({"streamId":"s","epoch":"0","sequence":"12","x":1})"), true},
        {"controlSchemas/CoreCursor", parse(R"({"streamId":"s","epoch":"1","sequence":1})"), false},
        {"controlSchemas/CoreRequestEnvelope",
         parse(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"core.invoke","params":{"command":"a.b","input":[]}})"), true},
        {"controlSchemas/CoreRequestEnvelope",
         parse(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"core.nope","params":{}})"), false},
        {"controlSchemas/CoreResponseEnvelope",
         parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"), true},
        {"controlSchemas/CoreAuthenticateParams", parse(R"({"mode":"pair","pairingToken":"t","deviceName":"d","credential":"c"})"),
         false},
        {"controlSchemas/CoreCapabilitiesParams", json::object(), true},
    };
}

using TempDir = ::dovrel::testing::TempDir;

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

struct Run {
    int status = -1;
    std::string output;
};

Run run(const std::string& command) {
    Run r;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) r.output.append(buf, n);
    r.status = pclose(pipe);
    return r;
}

std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(ContractValidation, ExportToolPrintsTheBundleAndPolicyThatHashToThePublishedValues) {
    auto manifest = export_application_manifest(*build_core_registry(nullptr));
    ASSERT_TRUE(manifest);
    const fs::path tool = DOVREL_CONTRACT_EXPORT_TOOL;
    auto bundle = run(shell_quoted(tool) + " bundle");
    EXPECT_EQ(bundle.status, 0);
    EXPECT_EQ(bundle.output, manifest->bundle_text);
    auto policy = run(shell_quoted(tool) + " policy");
    EXPECT_EQ(policy.status, 0);
    EXPECT_EQ(policy.output, manifest->policy_text);
    auto hashes = run(shell_quoted(tool) + " hashes");
    EXPECT_EQ(hashes.output, "protocolVersion 0.1.0-dev.2\nschemaHash " + manifest->schemaHash + "\npolicyRevision " +
                                 manifest->policyRevision + "\n");
    auto usage = run(shell_quoted(tool) + " everything 2>&1");
    EXPECT_EQ(WEXITSTATUS(usage.status), 2);
}

TEST(ContractValidation, EveryRootSchemaIsValidDraft202012AndDescribesWhatTheDaemonWrites) {
    const std::string python = DOVREL_SCHEMA_PYTHON;
    ASSERT_FALSE(python.empty() || python.ends_with("NOTFOUND")) << "Debian's python3 is missing; run ./dev setup";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path bundle = dir.path() / "bundle.json";
    const fs::path cases = dir.path() / "instances.json";
    auto exported = run(shell_quoted(DOVREL_CONTRACT_EXPORT_TOOL) + " bundle > " + shell_quoted(bundle));
    ASSERT_EQ(exported.status, 0);
    write_file(cases, json::write(case_list(instances())));

    auto checked = run(shell_quoted(python) + " " + shell_quoted(DOVREL_SCHEMA_CHECK_SCRIPT) + " " + shell_quoted(bundle) + " " +
                       shell_quoted(cases) + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("36 root schemas and 24 instances checked, 0 problems"), std::string::npos)
        << checked.output;
}

}  // namespace
}  // namespace dovrel::core_api
