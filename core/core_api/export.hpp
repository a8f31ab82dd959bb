#pragma once
// The published Core API contract: one JSON Schema 2020-12 bundle of every
// control record, command and event, and a policy manifest of every
// command's and event's execution policy, both as canonical JSON text. The
// SHA-256 of the bundle is the `schemaHash` a client presents in
// `core.hello`; that of the manifest is the `policyRevision` that
// `core.capabilities` reports.

#include "base/json.hpp"
#include "core/core_api/registry.hpp"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::core_api {

struct ExportError {
    std::string message;
    friend bool operator==(const ExportError&, const ExportError&) = default;
};

// Where the client binding of each exported type lives: "types/<name>.ts".
struct TypeBindingPaths {
    std::map<std::string, std::string> wire;
    std::map<std::string, std::string> errors;
    std::map<std::string, std::string> command_params;
    std::map<std::string, std::string> command_results;
    std::map<std::string, std::string> event_selectors;
    std::map<std::string, std::string> event_payloads;
};

struct ApplicationManifest {
    std::string protocolVersion;
    json::value bundle;
    std::string bundle_text;
    json::value policy;
    std::string policy_text;
    std::string schemaHash;      // SHA-256 of `bundle_text`, lower-case hex
    std::string policyRevision;  // SHA-256 of `policy_text`, lower-case hex
    TypeBindingPaths bindings;
};

// Exports the registry's contract. Pure: reads the registry and the compiled
// record schemas. A failure is a defect of the build, never of input.
std::expected<ApplicationManifest, ExportError> export_application_manifest(const CoreCommandRegistry& registry);

// Sets `$id` ("dovrel://protocol/<version>/<kind>/<name>/<part>") on a root
// schema and returns its canonical form. The schema must be an object.
std::expected<json::value, ExportError> finish_root_schema(std::string_view version, std::string_view kind,
                                                           std::string_view name, std::string_view part,
                                                           json::value schema);

// The canonical form of a contract value: object members in ascending byte
// order of key; arrays keep their order, except that an array of two or more
// elements under the key "required", "enum" or "type" is sorted by the
// compact text of its elements.
json::value canonical_contract_json(const json::value& value, std::optional<std::string_view> parent_key = std::nullopt);

// The 28 control types of the bundle, in the order they are generated.
const std::vector<std::string_view>& control_type_names();

}  // namespace dovrel::core_api
