#include "core/core_api/export.hpp"

#include "base/record.hpp"
#include "core/files/filesystem_utils.hpp"
#include "protocol/wire.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace dovrel::core_api {
namespace {

const protocol::PublishedType* find_type(const std::vector<protocol::PublishedType>& types, std::string_view name) {
    for (const auto& t : types) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

std::expected<json::value, ExportError> root_of(const std::vector<protocol::PublishedType>& types,
                                                std::string_view name) {
    const auto* type = find_type(types, name);
    if (!type) return std::unexpected(ExportError{"no compiled schema for " + std::string(name)});
    record::SchemaGenerator gen;
    return type->root_schema(gen);
}

// The declared values of a stable protocol enumeration, from the top-level
// `enum` of its root schema.
std::expected<json::array, ExportError> stable_enum(std::string_view name) {
    auto root = root_of(protocol::error_types(), name);
    if (!root) return std::unexpected(root.error());
    const auto* values = json::find(*root, "enum");
    if (!values || !values->is_array()) return std::unexpected(ExportError{"stable protocol enum has a root enum array"});
    for (const auto& v : values->get_array()) {
        if (!v.is_string()) return std::unexpected(ExportError{"stable protocol enum values are strings"});
    }
    return values->get_array();
}

std::string binding_path(std::string_view name) { return "types/" + std::string(name) + ".ts"; }

bool sorts_values(std::optional<std::string_view> key) {
    return key && (*key == "required" || *key == "enum" || *key == "type");
}

}  // namespace

const std::vector<std::string_view>& control_type_names() {
    static const std::vector<std::string_view> names = {
        "JsonRpcVersion",        "CoreRequestId",          "CoreRequestMeta",
        "CoreHelloParams",       "CoreHelloResult",        "CoreAuthenticateParams",
        "CoreAuthenticateResult", "CorePingParams",        "CorePingResult",
        "CoreCapabilitiesParams", "CoreCapabilitiesResult", "CoreCancelParams",
        "CoreCancelResult",      "CoreSubscribeParams",    "CoreSubscribeResult",
        "CoreUnsubscribeParams", "CoreUnsubscribeResult",  "CoreConfirmParams",
        "CoreConfirmResult",     "CoreCursor",             "CoreEventEnvelope",
        "CoreCapabilitiesChangedParams", "CoreConnectionState", "CoreRequestEnvelope",
        "CoreNotificationEnvelope", "CoreSuccessEnvelope", "CoreFailureEnvelope",
        "CoreResponseEnvelope",
    };
    return names;
}

json::value canonical_contract_json(const json::value& value, std::optional<std::string_view> parent_key) {
    if (const auto* o = value.if_object()) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(o->size());
        for (const auto& kv : *o) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
        });
        json::object out;
        out.reserve(members.size());
        for (const auto* kv : members) {
            std::string_view key(kv->key().data(), kv->key().size());
            out.emplace(kv->key(), canonical_contract_json(kv->value(), key));
        }
        return out;
    }
    if (const auto* a = value.if_array()) {
        std::vector<std::pair<std::string, json::value>> elements;
        elements.reserve(a->size());
        for (const auto& e : *a) {
            json::value c = canonical_contract_json(e, std::nullopt);
            std::string t = sorts_values(parent_key) && a->size() >= 2 ? json::write(c) : std::string();
            elements.emplace_back(std::move(t), std::move(c));
        }
        if (sorts_values(parent_key) && elements.size() >= 2) {
            std::stable_sort(elements.begin(), elements.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
        }
        json::array out;
        out.reserve(elements.size());
        for (auto& [t, e] : elements) out.push_back(std::move(e));
        return out;
    }
    return value;
}

std::expected<json::value, ExportError> finish_root_schema(std::string_view version, std::string_view kind,
                                                           std::string_view name, std::string_view part,
                                                           json::value schema) {
    auto* o = schema.if_object();
    if (!o) return std::unexpected(ExportError{"root contract schemas are JSON objects"});
    std::string id = "dovrel://protocol/";
    id.append(version).append("/").append(kind).append("/").append(name).append("/").append(part);
    (*o)["$id"] = id;
    return canonical_contract_json(schema);
}

std::expected<ApplicationManifest, ExportError> export_application_manifest(const CoreCommandRegistry& registry) {
    const std::string& version = registry.version();
    ApplicationManifest m;
    m.protocolVersion = version;

    json::object control;
    for (auto name : control_type_names()) {
        auto root = root_of(protocol::wire_types(), name);
        if (!root) return std::unexpected(root.error());
        control[name] = DOVREL_TRY(finish_root_schema(version, "control", name, "schema", std::move(*root)));
    }

    json::object commands;
    for (const auto& [id, c] : registry.commands()) {
        json::object entry;
        entry["domain"] = c.namespace_name;
        entry["paramsSchema"] = DOVREL_TRY(finish_root_schema(version, "command", id, "params", c.params_schema));
        entry["resultSchema"] = DOVREL_TRY(finish_root_schema(version, "command", id, "result", c.result_schema));
        commands[id] = std::move(entry);
        if (c.params_type) m.bindings.command_params[*c.params_type] = binding_path(*c.params_type);
        if (c.result_type) m.bindings.command_results[*c.result_type] = binding_path(*c.result_type);
    }

    json::object events;
    for (const auto& [id, e] : registry.events()) {
        json::object entry;
        entry["delivery"] = json::text_value(record::to_string(e.contract.delivery));
        entry["domain"] = e.namespace_name;
        entry["payloadSchema"] = DOVREL_TRY(finish_root_schema(version, "event", id, "payload", e.payload_schema));
        entry["selectorSchema"] = DOVREL_TRY(finish_root_schema(version, "event", id, "selector", e.selector_schema));
        events[id] = std::move(entry);
        if (e.selector_type) m.bindings.event_selectors[*e.selector_type] = binding_path(*e.selector_type);
        if (e.payload_type) m.bindings.event_payloads[*e.payload_type] = binding_path(*e.payload_type);
    }

    json::object bundle;
    bundle["commands"] = std::move(commands);
    bundle["controlSchemas"] = std::move(control);
    bundle["errorCodes"] = DOVREL_TRY(stable_enum("CoreErrorCode"));
    bundle["events"] = std::move(events);
    bundle["failurePhases"] = DOVREL_TRY(stable_enum("CoreFailurePhase"));
    bundle["jsonSchemaDraft"] = json::text_value(record::json_schema_draft);
    bundle["outcomes"] = DOVREL_TRY(stable_enum("CoreOutcome"));
    bundle["protocolVersion"] = version;
    m.bundle = canonical_contract_json(bundle);
    m.bundle_text = json::write(m.bundle);

    json::object command_policies;
    for (const auto& [id, c] : registry.commands()) command_policies[id] = record::to_json(c.contract);
    json::object event_policies;
    for (const auto& [id, e] : registry.events()) event_policies[id] = record::to_json(e.contract);
    m.policy = canonical_contract_json(json::object{{"commands", std::move(command_policies)},
                                                    {"events", std::move(event_policies)}});
    m.policy_text = json::write(m.policy);

    m.schemaHash = files::filesystem_utils::sha256_hex(m.bundle_text);
    m.policyRevision = files::filesystem_utils::sha256_hex(m.policy_text);

    for (const auto& t : protocol::wire_types()) m.bindings.wire[std::string(t.name)] = binding_path(t.name);
    for (const auto& t : protocol::error_types()) m.bindings.errors[std::string(t.name)] = binding_path(t.name);
    return m;
}

}  // namespace dovrel::core_api
