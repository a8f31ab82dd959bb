#include "core/core_api/diff_hunks.hpp"
#include "core/core_api/workspace_contracts.hpp"

#include "tests/support/cases.hpp"
#include "tests/support/schema_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <algorithm>

namespace dovrel::core_api {
namespace {

using dovrel::testing::for_each_case;
using record::from_json;

json::value parse(std::string_view text) { return *json::read(text); }
json::value text(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

// The 18 required keys of a task.
json::object required_task() {
    return parse(R"({"id":"t1","groupId":"g1","title":"Fix parser","description":"d","position":0,"agentId":"claude",)"
                 R"("agentModel":"","agentSettingsJson":"{}","agentLaunchMode":"pty","titlePending":false,)"
                 R"("taskPhase":"execution","promptQueueCount":0,"childTaskCount":0,"agentStatus":"running",)"
                 R"("worktreeState":"ready","integrationState":"pending","createdAt":"2026-01-01T00:00:00Z",)"
                 R"("updatedAt":"2026-01-02T00:00:00Z"})")
        .as_object();
}

json::object required_group() {
    json::object g = parse(R"({"id":"g1","boardId":"b1","title":"Group","position":1,"taskGroupContext":"",)"
                           R"("sequential":true,"pipelineStatus":"idle","autoDecideTimeout":30,)"
                           R"("createdAt":"c","updatedAt":"u","tasks":[]})")
                         .as_object();
    g["tasks"].as_array().push_back(required_task());
    return g;
}

json::object required_metadata() {
    return parse(R"({"id":"w1","projectId":"p1","title":"Main","description":"","path":"/src/app",)"
                 R"("workspaceContext":"","sshHost":"","sshUser":"","sshPort":22,"sshKeyPath":"","sshRemotePath":"",)"
                 R"("environmentKind":"local","environmentDisplayName":"This Mac","environmentConfigJson":"{}",)"
                 R"("systemContext":"","activeView":"board","createPrDialogOpen":false,"lastAccessed":"a",)"
                 R"("createdAt":"c","updatedAt":"u","workspaceMode":"shared","worktreeLevel":"task",)"
                 R"("setupState":"ready","envStateJson":"{}"})")
        .as_object();
}

json::object summary_object() {
    json::object s = required_metadata();
    s["_count"] = parse(R"({"groups":1,"tasks":2,"running":1,"needsInput":0})");
    return s;
}

json::object get_result_object() {
    json::object r = required_metadata();
    r["environmentId"] = "env-local";
    r["board"] = parse(R"({"id":"b1","workspaceId":"w1","openTaskIds":null})");
    r["groups"] = json::array{required_group()};
    return r;
}

std::vector<std::string> keys_in_order(std::string_view text) {
    std::vector<std::string> keys;
    const auto v = parse(text);
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
}

template <class T>
std::string decode_error(const json::value& v) {
    auto r = from_json<T>(v);
    return r ? std::string("decoded") : r.error().message;
}

// ---------------------------------------------------------------- tasks

TEST(WorkspaceTaskRecord, RequiredKeysAloneDecodeAndAreWrittenWithEveryNullableKey) {
    auto task = from_json<WorkspaceTask>(required_task());
    ASSERT_TRUE(task.has_value()) << task.error().message;
    EXPECT_EQ(task->taskPhase, TaskPhase::execution);
    EXPECT_FALSE(task->externalSource.has_value());

    std::string text = record::to_text(*task);
    auto keys = keys_in_order(text);
    EXPECT_EQ(keys.size(), 53u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;
    const auto written = parse(text).as_object();
    int nulls = 0;
    for (const auto& kv : written) nulls += kv.value().is_null() ? 1 : 0;
    EXPECT_EQ(nulls, 35);
    for (auto key : {"environmentId", "originEnvironmentId", "environmentIds"}) EXPECT_FALSE(written.contains(key)) << key;

    task->environmentIds = std::vector<std::string>{};
    EXPECT_NE(record::to_text(*task).find(R"("environmentIds":[])"), std::string::npos);
}

TEST(WorkspaceTaskRecord, DecodeFailuresNameTheFirstProblem) {
    struct Case {
        std::string_view name;
        std::function<void(json::object&)> change;
        std::string error;  // "decoded" when the task decodes
    };
    const std::string agent_status_values =
        "expected one of `idle`, `starting`, `running`, `needs_input`, `completed`, `error`, `terminated`, `draft`";
    for_each_case<Case>(
        {
            {"missing id and createdAt", [](auto& t) { t.erase("id"); t.erase("createdAt"); }, "missing field `id`"},
            {"missing childTaskCount", [](auto& t) { t.erase("childTaskCount"); }, "missing field `childTaskCount`"},
            {"largest safe count", [](auto& t) { t["promptQueueCount"] = 9007199254740991; }, "decoded"},
            {"count past the safe range", [](auto& t) { t["promptQueueCount"] = 9007199254740992; },
             "count must be a nonnegative JavaScript-safe integer"},
            {"negative count", [](auto& t) { t["childTaskCount"] = -1; }, "count must be a nonnegative JavaScript-safe integer"},
            {"count as floating point", [](auto& t) { t["promptQueueCount"] = parse("2.0"); },
             "invalid type: floating point `2.0`, expected i64"},
            {"count beyond 64-bit signed", [](auto& t) { t["promptQueueCount"] = 18446744073709551615ull; },
             "invalid value: integer `18446744073709551615`, expected i64"},
            {"status as unit map", [](auto& t) { t["agentStatus"] = parse(R"({"needs_input":null})"); }, "decoded"},
            {"status of wrong case", [](auto& t) { t["agentStatus"] = "Needs_Input"; },
             "unknown variant `Needs_Input`, " + agent_status_values},
            {"status as empty map", [](auto& t) { t["agentStatus"] = json::object(); },
             "invalid value: map, expected map with a single key"},
            {"status as number", [](auto& t) { t["agentStatus"] = 3; }, "invalid type: integer `3`, expected string or map"},
            {"status map with a value", [](auto& t) { t["agentStatus"] = parse(R"({"needs_input":1})"); },
             "invalid type: integer `1`, expected unit"},
            {"worktree state named missing", [](auto& t) { t["worktreeState"] = "missing"; }, "decoded"},
            {"unknown key with any value", [](auto& t) { t["futureKey"] = parse(R"({"x":[1,{}]})"); }, "decoded"},
            {"position past 32 bits", [](auto& t) { t["position"] = 2147483648ll; },
             "invalid value: integer `2147483648`, expected i32"},
            {"position as 1.0", [](auto& t) { t["position"] = parse("1.0"); }, "invalid type: floating point `1.0`, expected i32"},
            {"required key null", [](auto& t) { t["title"] = nullptr; }, "invalid type: null, expected a string"},
            {"nullable key null", [](auto& t) { t["worktreePath"] = nullptr; }, "decoded"},
            {"bad value before a missing key", [](auto& t) { t.erase("id"); t["position"] = "x"; },
             "invalid type: string \"x\", expected i32"},
        },
        [](const Case& c) {
            json::object t = required_task();
            c.change(t);
            EXPECT_EQ(decode_error<WorkspaceTask>(t), c.error);
        });
}

TEST(WorkspaceTaskRecord, FirstFailingEntryWinsInTheObjectsOrder) {
    // `title` comes before `position` in this object, after it in the record.
    json::object t;
    t["title"] = 5;
    for (const auto& kv : required_task()) {
        if (kv.key() != "title") t[kv.key()] = kv.value();
    }
    t["position"] = "x";
    EXPECT_EQ(decode_error<WorkspaceTask>(t), "invalid type: integer `5`, expected a string");
}

TEST(WorkspaceTaskRecord, PositionalFormNeedsOneElementPerKey) {
    auto task = *from_json<WorkspaceTask>(required_task());
    task.externalSource = TaskExternalSource{.kind = "issue", .externalId = "42", .label = "L", .url = std::nullopt, .metadata = {}};
    task.environmentId = "env";
    const json::value declared = to_declared_json(task);
    json::array positional;
    for (const auto& kv : declared.as_object()) positional.push_back(kv.value());
    positional.push_back(nullptr);  // originEnvironmentId
    positional.push_back(nullptr);  // environmentIds
    ASSERT_EQ(positional.size(), 56u);
    auto back = from_json<WorkspaceTask>(positional);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(record::to_json(*back), record::to_json(task));

    json::array short_form(positional.begin(), positional.end() - 1);
    EXPECT_EQ(decode_error<WorkspaceTask>(short_form), "invalid length 55, expected struct WorkspaceTask with 56 elements");
    json::array long_form = positional;
    long_form.push_back(1);
    EXPECT_EQ(decode_error<WorkspaceTask>(long_form), "invalid length 57, expected fewer elements in array");
    EXPECT_EQ(decode_error<WorkspaceTask>(json::value("t")), "invalid type: string \"t\", expected struct WorkspaceTask");
}

TEST(WorkspaceTaskRecord, ExternalSourceIsClosedAndItsMetadataSorted) {
    json::object t = required_task();
    t["externalSource"] = parse(R"({"kind":"issue","externalId":"42","label":"Bug","metadata":{"z":1,"a":{"y":2,"b":3}}})");
    auto task = from_json<WorkspaceTask>(t);
    ASSERT_TRUE(task.has_value()) << task.error().message;
    EXPECT_FALSE(task->externalSource->url.has_value());
    EXPECT_NE(record::to_text(*task).find(
                  R"("externalSource":{"externalId":"42","kind":"issue","label":"Bug","metadata":{"a":{"b":3,"y":2},"z":1},"url":null})"),
              std::string::npos);

    t["externalSource"].as_object()["source"] = "x";
    EXPECT_EQ(decode_error<WorkspaceTask>(t),
              "unknown field `source`, expected one of `kind`, `externalId`, `label`, `url`, `metadata`");
    t["externalSource"] = parse(R"({"kind":"issue","externalId":"42","label":"Bug"})");
    EXPECT_EQ(decode_error<WorkspaceTask>(t), "missing field `metadata`");
}

TEST(WorkspaceTaskGroupRecord, PassesATasksErrorUpUnchanged) {
    json::object g = required_group();
    ASSERT_EQ(decode_error<WorkspaceTaskGroup>(g), "decoded");
    g["tasks"].as_array()[0].as_object()["agentStatus"] = "busy";
    EXPECT_EQ(decode_error<WorkspaceTaskGroup>(g),
              "unknown variant `busy`, expected one of `idle`, `starting`, `running`, `needs_input`, `completed`, "
              "`error`, `terminated`, `draft`");
    EXPECT_EQ(decode_error<WorkspaceTaskGroup>(json::array{1}), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(decode_error<WorkspaceTaskGroup>(json::array{"g"}),
              "invalid length 1, expected struct WorkspaceTaskGroup with 17 elements");
}

// ---------------------------------------------------------------- workspaces

TEST(WorkspaceSummaryRecord, IsWrittenWithCountsFirstAndWithoutAnAbsentEnvironment) {
    auto summary = from_json<WorkspaceSummary>(summary_object());
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    EXPECT_FALSE(summary->environmentId.has_value());
    EXPECT_EQ(summary->_count.tasks.value, 2);

    std::string text = record::to_text(*summary);
    auto keys = keys_in_order(text);
    EXPECT_EQ(keys.front(), "_count");
    EXPECT_EQ(keys.back(), "worktreeLevel");
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 40u);  // 24 required + 15 nullable metadata keys, and `_count`
    EXPECT_EQ(record::to_text(*from_json<WorkspaceSummary>(parse(text))), text);

    // Declared order keeps the metadata first.
    EXPECT_EQ(to_declared_json(*summary).as_object().begin()->key(), "id");
}

TEST(WorkspaceSummaryRecord, ReportsItsOwnKeysBeforeTheMetadata) {
    struct Case {
        std::string_view name;
        std::function<void(json::object&)> change;
        std::string error;
    };
    for_each_case<Case>(
        {
            {"bad metadata value and no counts", [](auto& s) { s["sshPort"] = "22"; s.erase("_count"); }, "missing field `_count`"},
            {"bad metadata value", [](auto& s) { s["sshPort"] = "22"; }, "invalid type: string \"22\", expected i32"},
            {"negative running count", [](auto& s) { s["_count"].as_object()["running"] = -1; },
             "count must be a nonnegative JavaScript-safe integer"},
            {"counts of the wrong length", [](auto& s) { s["_count"] = json::array{1, 2, 3}; },
             "invalid length 3, expected struct WorkspaceCounts with 4 elements"},
            {"counts as an array", [](auto& s) { s["_count"] = json::array{1, 2, 3, 4}; }, "decoded"},
            {"unknown keys everywhere", [](auto& s) { s["x"] = 1; s["_count"].as_object()["y"] = "z"; }, "decoded"},
            {"null environment", [](auto& s) { s["environmentId"] = nullptr; }, "decoded"},
            {"missing metadata key", [](auto& s) { s.erase("setupState"); }, "missing field `setupState`"},
        },
        [](const Case& c) {
            json::object s = summary_object();
            c.change(s);
            EXPECT_EQ(decode_error<WorkspaceSummary>(s), c.error);
        });
    EXPECT_EQ(decode_error<WorkspaceSummary>(json::array{}), "invalid type: sequence, expected struct WorkspaceSummary");
}

TEST(WorkspaceGetResultRecord, ChecksTheEnvironmentTagAndIgnoresBoardGroups) {
    const std::string long_id(257, 'a');
    std::string at_limit(255, ' ');
    at_limit += "x";
    std::string wide;
    for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";  // 256 characters, 512 bytes
    struct Case {
        std::string_view name;
        std::function<void(json::object&)> change;
        std::string error;
    };
    const std::string resource = "resource ID must contain a non-whitespace character and at most 256 characters";
    for_each_case<Case>(
        {
            {"no environment", [](auto& r) { r.erase("environmentId"); }, "missing field `environmentId`"},
            {"blank environment", [](auto& r) { r["environmentId"] = "   "; }, resource},
            {"empty environment", [](auto& r) { r["environmentId"] = ""; }, resource},
            {"Unicode spaces only", [](auto& r) { r["environmentId"] = "\xE3\x80\x80\xC2\xA0"; }, resource},
            {"257 characters", [&](auto& r) { r["environmentId"] = long_id; }, resource},
            {"256 characters, one visible", [&](auto& r) { r["environmentId"] = at_limit; }, "decoded"},
            {"256 two-byte characters", [&](auto& r) { r["environmentId"] = wide; }, "decoded"},
            {"environment not text", [](auto& r) { r["environmentId"] = 7; }, "invalid type: integer `7`, expected a string"},
            {"board with legacy groups", [](auto& r) { r["board"].as_object()["groups"] = json::array{1}; }, "decoded"},
            {"no board and no title", [](auto& r) { r.erase("board"); r.erase("title"); }, "missing field `board`"},
            {"board of the wrong length", [](auto& r) { r["board"] = json::array{"b"}; },
             "invalid length 1, expected struct WorkspaceBoard with 3 elements"},
        },
        [](const Case& c) {
            json::object r = get_result_object();
            c.change(r);
            EXPECT_EQ(decode_error<WorkspaceGetResult>(r), c.error);
        });

    auto result = from_json<WorkspaceGetResult>(get_result_object());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->environmentId.value, "env-local");
    EXPECT_EQ(result->groups.at(0).tasks.size(), 1u);
    EXPECT_EQ(record::to_json(*from_json<WorkspaceGetResult>(record::to_json(*result))), record::to_json(*result));
}

// ---------------------------------------------------------------- schemas

template <class T>
json::value root(record::Contract contract) {
    return contract_root_schema<T>(contract);
}

std::size_t required_count(const json::value& schema) {
    const auto* r = json::find(schema, "required");
    return r ? r->as_array().size() : 0;
}

TEST(WorkspaceContractSchema, RequiresNullableKeysOnlyInResults) {
    EXPECT_EQ(required_count(root<WorkspaceTask>(record::Contract::serialize)), 53u);
    EXPECT_EQ(required_count(root<WorkspaceTask>(record::Contract::deserialize)), 18u);
    EXPECT_EQ(required_count(root<WorkspaceTaskGroup>(record::Contract::serialize)), 17u);

    auto summary = root<WorkspaceSummary>(record::Contract::serialize);
    EXPECT_EQ(required_count(summary), 40u);
    EXPECT_EQ(summary.as_object().at("description"), text(workspace_metadata_description));
    EXPECT_FALSE(summary.as_object().contains("additionalProperties"));
    EXPECT_EQ(summary.at("properties").at("_count"), parse(R"({"$ref":"#/$defs/WorkspaceCounts"})"));
    EXPECT_EQ(summary.at("properties").at("environmentId"), parse(R"({"type":["string","null"]})"));

    auto detail = root<WorkspaceGetResult>(record::Contract::serialize);
    EXPECT_EQ(required_count(detail), 42u);
    EXPECT_EQ(detail.at("properties").at("environmentId"),
              parse(R"({"type":"string","minLength":1,"maxLength":256,"pattern":"\\S"})"));
    const auto& defs = detail.at("$defs").as_object();
    EXPECT_EQ(defs.at("WorkspaceBoard").at("description"), text(workspace_board_description));
    EXPECT_EQ(defs.at("AgentStatus").at("enum").as_array().size(), 8u);
    EXPECT_EQ(defs.at("WorkspaceTask").at("properties").at("promptQueueCount"),
              parse(R"({"type":"integer","format":"int64","minimum":0,"maximum":9007199254740991})"));
    EXPECT_EQ(defs.at("WorkspaceTask").at("properties").at("externalSource"),
              parse(R"({"anyOf":[{"$ref":"#/$defs/TaskExternalSource"},{"type":"null"}]})"));
    EXPECT_EQ(defs.at("TaskExternalSource").at("additionalProperties"), false);
    EXPECT_EQ(defs.at("AnyValue"), true);
}

TEST(WorkspaceContractSchema, AcceptsWhatTheDecoderAccepts) {
    testing::SchemaCheck summary(root<WorkspaceSummary>(record::Contract::deserialize));
    testing::SchemaCheck detail(root<WorkspaceGetResult>(record::Contract::serialize));
    auto written = record::to_json(*from_json<WorkspaceGetResult>(get_result_object()));
    EXPECT_TRUE(detail.accepts(written));
    EXPECT_TRUE(summary.accepts(summary_object()));
    json::object bad = summary_object();
    bad["_count"].as_object()["running"] = -1;
    EXPECT_FALSE(summary.accepts(bad));
}

// ---------------------------------------------------------------- diff hunks

TEST(DiffHunkRecord, ReadsLinesAndWritesThemInEitherOrder) {
    auto line = from_json<DiffLine>(parse(R"({"kind":"add","content":"x"})"));
    ASSERT_TRUE(line.has_value());
    EXPECT_FALSE(line->oldLineNumber.has_value());
    EXPECT_EQ(record::to_text(*line), R"({"content":"x","kind":"add","newLineNumber":null,"oldLineNumber":null})");

    auto hunk = from_json<DiffHunk>(parse(R"({"id":"hunk-3-3-0","header":"@@ -3,2 +3,2 @@","oldStart":3,"oldLines":2,)"
                                          R"("newStart":3,"newLines":2,"lines":[{"kind":"rename","content":"a",)"
                                          R"("oldLineNumber":3,"newLineNumber":3}]})"));
    ASSERT_TRUE(hunk.has_value()) << hunk.error().message;
    EXPECT_EQ(hunk->lines.at(0).kind, "rename");
    EXPECT_EQ(diff_hunk_text(*hunk),
              R"({"id":"hunk-3-3-0","header":"@@ -3,2 +3,2 @@","oldStart":3,"oldLines":2,"newStart":3,"newLines":2,)"
              R"("lines":[{"kind":"rename","content":"a","oldLineNumber":3,"newLineNumber":3}]})");
    EXPECT_EQ(keys_in_order(record::to_text(*hunk)),
              (std::vector<std::string>{"header", "id", "lines", "newLines", "newStart", "oldLines", "oldStart"}));
}

TEST(DiffHunkRecord, DecodeFailures) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string error;
    };
    for_each_case<Case>(
        {
            {"no newLines", R"({"id":"h","header":"","oldStart":1,"oldLines":1,"newStart":1,"lines":[]})", "missing field `newLines`"},
            {"no oldStart nor newLines", R"({"id":"h","header":"","oldLines":1,"newStart":1,"lines":[]})", "missing field `oldStart`"},
            {"oldStart past 32 bits", R"({"id":"h","header":"","oldStart":2147483648,"oldLines":1,"newStart":1,"newLines":1,"lines":[]})",
             "invalid value: integer `2147483648`, expected i32"},
            {"empty lines", R"({"id":"h","header":"","oldStart":1,"oldLines":0,"newStart":1,"newLines":0,"lines":[]})", "decoded"},
            {"positional hunk", R"(["h","",1,0,1,0,[["add","x",null,1]]])", "decoded"},
            {"short positional hunk", R"(["h","",1,0,1,0])", "invalid length 6, expected struct DiffHunk with 7 elements"},
            {"short positional line", R"(["h","",1,0,1,0,[["add","x",null]]])", "invalid length 3, expected struct DiffLine with 4 elements"},
            {"line as text", R"(["h","",1,0,1,0,["+x"]])", "invalid type: string \"+x\", expected struct DiffLine"},
        },
        [](const Case& c) { EXPECT_EQ(decode_error<DiffHunk>(parse(c.text)), c.error); });
}

}  // namespace
}  // namespace dovrel::core_api
