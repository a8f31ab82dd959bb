#include "core/core_api/export.hpp"
#include "core/core_api/registry.hpp"
#include "core/files/filesystem_utils.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace dovrel::core_api {
namespace {

using dovrel::testing::for_each_case;

json::value parse(std::string_view text) { return *json::read(text); }

// The contract this build publishes. A change of either value changes what
// every client must present: update them only with a deliberate contract
// change.
constexpr std::string_view published_schema_hash = "933f98f05101cd699058f8dd0ef5e2285052ae8dc3b7bf360569b162887edceb";
constexpr std::string_view published_policy_revision =
    "89b6c5888ab9d1005076f13ab5df60f87d199576b8e921617cecd01d8e207635";

ApplicationManifest manifest_of(const CoreCommandRegistry& registry) {
    auto m = export_application_manifest(registry);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
    return std::move(*m);
}

ApplicationManifest this_build() { return manifest_of(*build_core_registry(nullptr)); }

// The daemon's registry registered again under another version, with one
// command's contract changed.
CoreCommandRegistry rebuilt(std::string version, const std::function<void(CoreCommandRegistration&)>& change = {}) {
    auto original = *build_core_registry(nullptr);
    CoreRegistryBuilder builder(std::move(version));
    for (auto [id, c] : original.commands()) {
        if (change) change(c);
        EXPECT_TRUE(builder.add_command(std::move(c)));
    }
    for (const auto& [id, e] : original.events()) EXPECT_TRUE(builder.add_event(e));
    return *std::move(builder).finish();
}

TEST(CanonicalContractJson, SortsKeysEverywhereAndOnlySchemaValueLists) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string output;
    };
    for_each_case<Case>(
        {
            {"nested keys", R"({"b":{"z":1,"a":2},"a":[{"y":1,"x":2}]})", R"({"a":[{"x":2,"y":1}],"b":{"a":2,"z":1}})"},
            {"required", R"({"required":["streamId","epoch","sequence"]})", R"({"required":["epoch","sequence","streamId"]})"},
            {"single required", R"({"required":["z"]})", R"({"required":["z"]})"},
            {"type pair", R"({"type":["string","null"]})", R"({"type":["null","string"]})"},
            {"enum by compact text", R"({"enum":["b",1,"a",null,true]})", R"({"enum":["a","b",1,null,true]})"},
            // By the quoted text, `"a b"` sorts before `"a"` (a blank before the quote).
            {"quoted text order", R"({"enum":["a\"","a","a b"]})", R"({"enum":["a b","a","a\""]})"},
            {"other lists keep order", R"({"anyOf":[{"type":"null"},{"$ref":"#/a"}],"errorCodes":["x","a"]})",
             R"({"anyOf":[{"type":"null"},{"$ref":"#/a"}],"errorCodes":["x","a"]})"},
            {"nested under properties", R"({"properties":{"type":{"enum":["y","x"]}}})", R"({"properties":{"type":{"enum":["x","y"]}}})"},
            {"list inside a sorted list", R"({"required":[["b","a"],["a"]]})", R"({"required":[["a"],["b","a"]]})"},
            {"bytes not code points", R"({"\u00e9":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
        },
        [](const Case& c) { EXPECT_EQ(json::write(canonical_contract_json(parse(c.input))), c.output); });
}

TEST(CanonicalContractJson, RootSchemasMustBeObjectsAndGetTheirId) {
    auto bad = finish_root_schema("1", "control", "X", "schema", json::value(true));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "root contract schemas are JSON objects");
    auto root = finish_root_schema("9.9", "command", "a.b", "params", parse(R"({"type":"object","$id":"old"})"));
    ASSERT_TRUE(root);
    EXPECT_EQ(json::write(*root), R"({"$id":"dovrel://protocol/9.9/command/a.b/params","type":"object"})");
}

TEST(ContractExport, PublishesThisBuildsContract) {
    auto m = this_build();
    EXPECT_EQ(m.protocolVersion, "0.1.0-dev.2");
    EXPECT_EQ(m.schemaHash, published_schema_hash);
    EXPECT_EQ(m.policyRevision, published_policy_revision);
    EXPECT_EQ(m.schemaHash, files::filesystem_utils::sha256_hex(m.bundle_text));
    EXPECT_EQ(json::write(m.bundle), m.bundle_text);
    EXPECT_EQ(json::write_sorted(m.bundle), m.bundle_text);  // keys are sorted everywhere
    EXPECT_EQ(json::write_sorted(m.policy), m.policy_text);

    // The same registry, built again, gives the same bytes.
    auto again = this_build();
    EXPECT_EQ(again.bundle_text, m.bundle_text);
    EXPECT_EQ(again.policy_text, m.policy_text);
}

TEST(ContractExport, VersionChangesOnlyTheSchemaHashAndTimeoutsOnlyThePolicy) {
    auto base = this_build();
    EXPECT_EQ(manifest_of(rebuilt("0.1.0-dev.2")).schemaHash, base.schemaHash);

    auto versioned = manifest_of(rebuilt("0.1.0-dev.3"));
    EXPECT_NE(versioned.schemaHash, base.schemaHash);
    EXPECT_EQ(versioned.policyRevision, base.policyRevision);

    auto slower = manifest_of(rebuilt("0.1.0-dev.2", [](CoreCommandRegistration& c) {
        if (c.id == "networkStatusRuntime.getSnapshot") c.contract.defaultTimeoutMs = 6000;
    }));
    EXPECT_EQ(slower.schemaHash, base.schemaHash);
    EXPECT_NE(slower.policyRevision, base.policyRevision);
}

TEST(ContractExport, BundleHasTheControlSchemasInTheirFixedForms) {
    auto m = this_build();
    const auto& bundle = m.bundle.as_object();
    std::vector<std::string> members;
    for (const auto& kv : bundle) members.emplace_back(kv.key());
    EXPECT_EQ(members, (std::vector<std::string>{"commands", "controlSchemas", "errorCodes", "events", "failurePhases",
                                                 "jsonSchemaDraft", "outcomes", "protocolVersion"}));
    EXPECT_EQ(bundle.at("jsonSchemaDraft"), "https://json-schema.org/draft/2020-12/schema");

    const auto& control = bundle.at("controlSchemas").as_object();
    EXPECT_EQ(control.size(), 28u);
    EXPECT_EQ(json::write(control.at("CorePingParams")),
              R"({"$id":"dovrel://protocol/0.1.0-dev.2/control/CorePingParams/schema",)"
              R"("$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)"
              R"("properties":{"nonce":{"type":"string"}},"required":["nonce"],"title":"CorePingParams","type":"object"})");
    const auto& cancel_defs = control.at("CoreCancelResult").at("$defs").as_object();
    EXPECT_EQ(cancel_defs.size(), 1u);
    EXPECT_TRUE(cancel_defs.contains("CoreRequestId"));
    EXPECT_EQ(control.at("CoreCursor").at("required"), parse(R"(["epoch","sequence","streamId"])"));
    EXPECT_EQ(control.at("CoreConfirmResult").at("properties").at("expiresAtMs").at("type"), parse(R"(["integer","null"])"));

    // Only CoreCursor, of the object records, leaves additionalProperties out;
    // enumerations, the request id and the unions have none at their root.
    const std::set<std::string_view> without = {"CoreCursor", "JsonRpcVersion", "CoreRequestId", "CoreConnectionState",
                                                "CoreAuthenticateParams", "CoreRequestEnvelope",
                                                "CoreNotificationEnvelope", "CoreResponseEnvelope"};
    for (const auto& kv : control) {
        std::string_view name(kv.key().data(), kv.key().size());
        EXPECT_EQ(kv.value().as_object().contains("additionalProperties"), !without.contains(name)) << name;
        EXPECT_EQ(kv.value().at("title"), kv.key()) << name;
    }
    for (const auto& variant : control.at("CoreAuthenticateParams").at("oneOf").as_array()) {
        EXPECT_EQ(variant.at("additionalProperties"), false);
    }

    // The stable lists keep their declared order; the published enum is sorted.
    const auto& codes = bundle.at("errorCodes").as_array();
    EXPECT_EQ(codes.size(), 14u);
    EXPECT_EQ(codes.front(), "invalid_request");
    EXPECT_EQ(codes.back(), "internal");
    EXPECT_EQ(bundle.at("outcomes"), parse(R"(["known_failed","known_succeeded","unknown"])"));
    EXPECT_EQ(bundle.at("failurePhases").as_array().front(), "validation");
    for (auto envelope : {"CoreFailureEnvelope", "CoreResponseEnvelope"}) {
        const auto& values = control.at(envelope).at("$defs").at("CoreErrorCode").at("enum").as_array();
        EXPECT_EQ(values.front(), "cancelled") << envelope;
        EXPECT_EQ(values.back(), "unknown_outcome") << envelope;
    }
}

TEST(ContractExport, PublishesEveryCommandAndEventWithItsPolicy) {
    auto m = this_build();
    const auto& commands = m.bundle.at("commands").as_object();
    ASSERT_EQ(commands.size(), 3u);
    const auto& list = commands.at("workspaceMutationRuntime.listWorkspaces");
    EXPECT_EQ(list.at("domain"), "workspaceMutationRuntime");
    EXPECT_EQ(list.at("paramsSchema").at("$id"),
              "dovrel://protocol/0.1.0-dev.2/command/workspaceMutationRuntime.listWorkspaces/params");
    EXPECT_EQ(list.at("resultSchema").at("$id"),
              "dovrel://protocol/0.1.0-dev.2/command/workspaceMutationRuntime.listWorkspaces/result");
    const auto& event = m.bundle.at("events").at("networkStatusRuntime.updated");
    EXPECT_EQ(event.at("delivery"), "stateful");
    EXPECT_EQ(event.at("selectorSchema").at("$id"), "dovrel://protocol/0.1.0-dev.2/event/networkStatusRuntime.updated/selector");
    EXPECT_EQ(event.at("payloadSchema").at("title"), "NetworkStatusSnapshot");

    EXPECT_EQ(json::write(m.policy.at("commands").at("networkStatusRuntime.getSnapshot")),
              R"({"approvalCapability":null,"auditRedactions":[],"cancellable":true,"costClass":"read",)"
              R"("defaultTimeoutMs":5000,"execution":"concurrent_read","idempotency":"naturally_idempotent",)"
              R"("idempotencyRetentionMs":null,"optimisticUi":false,"partitionField":null,)"
              R"("requiredCapabilities":["network_status.read"],"resourceScopeField":null,"safety":"safe",)"
              R"("unknownOutcomeRead":null,"visibility":"authenticated"})");
    EXPECT_EQ(json::write(m.policy.at("events")),
              R"({"networkStatusRuntime.updated":{"delivery":"stateful","producerLifecycle":"runtime",)"
              R"("replayRetention":32,"requiredCapabilities":["network_status.read"],"resourceScopeField":null,)"
              R"("sensitivity":[],"snapshotMethod":"networkStatusRuntime.getSnapshot",)"
              R"("streamIdentity":"networkStatusRuntime.updated","visibility":"authenticated"}})");

    EXPECT_EQ(m.bindings.wire.size(), 54u);
    EXPECT_EQ(m.bindings.wire.at("CoreCursor"), "types/CoreCursor.ts");
    EXPECT_EQ(m.bindings.errors.size(), 5u);
    EXPECT_EQ(m.bindings.command_params.size(), 3u);
    EXPECT_EQ(m.bindings.command_results.size(), 2u);  // a list result names no type of its own
    EXPECT_EQ(m.bindings.command_results.at("WorkspaceGetResult"), "types/WorkspaceGetResult.ts");
    EXPECT_EQ(m.bindings.event_payloads.at("NetworkStatusSnapshot"), "types/NetworkStatusSnapshot.ts");
    EXPECT_EQ(m.bindings.event_selectors.size(), 1u);
}

}  // namespace
}  // namespace dovrel::core_api
