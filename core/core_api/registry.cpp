#include "core/core_api/registry.hpp"

#include "base/log.hpp"
#include "core/core_api/pilot.hpp"
#include "core/core_api/workspace_contracts.hpp"

#include <cstdlib>

namespace dovrel::core_api {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

CoreRegistryError error_with_id(CoreRegistryErrorKind kind, std::string id) {
    return CoreRegistryError{.kind = kind, .id = std::move(id), .event = {}, .command = {}};
}

CoreRegistryError snapshot_error(CoreRegistryErrorKind kind, std::string event, std::string command) {
    return CoreRegistryError{.kind = kind, .id = {}, .event = std::move(event), .command = std::move(command)};
}

// Records every definition under `$defs` of `schema`; a name already seen
// must come with an equal schema.
std::expected<void, CoreRegistryError> collect_definitions(const json::value& schema,
                                                           std::map<std::string, json::value, std::less<>>& seen) {
    const auto* defs = json::find(schema, "$defs");
    if (!defs || !defs->is_object()) return {};
    for (const auto& kv : defs->get_object()) {
        std::string_view name(kv.key().data(), kv.key().size());
        auto it = seen.find(name);
        if (it == seen.end()) {
            seen.emplace(std::string(name), kv.value());
        } else if (it->second != kv.value()) {
            return std::unexpected(error_with_id(CoreRegistryErrorKind::TypeNameCollision, std::string(name)));
        }
    }
    return {};
}

// A snapshot command's result carries a cursor: `required` lists "cursor"
// and the schema mentions the cursor's fields and its decimal pattern.
bool carries_cursor(const json::value& result_schema) {
    const auto* required = json::find(result_schema, "required");
    if (!required || !required->is_array()) return false;
    bool listed = false;
    for (const auto& r : required->get_array()) listed = listed || r == "cursor";
    if (!listed) return false;
    std::string text = json::write(result_schema);
    for (std::string_view needle : {"streamId", "epoch", "sequence", "^(0|[1-9][0-9]*)$"}) {
        if (text.find(needle) == std::string::npos) return false;
    }
    return true;
}

[[noreturn]] void fatal(std::string_view what, const CoreRegistryError& error) {
    const std::string message = error.message();
    log::error(what, {{"error", json::value(boost::json::string_view(message.data(), message.size()))}});
    log::flush();
    std::abort();
}

}  // namespace

CoreCommandContract new_read_contract(std::string capability, std::uint64_t timeout_ms) {
    CoreCommandContract c;
    c.requiredCapabilities.insert(std::move(capability));
    c.defaultTimeoutMs = timeout_ms;
    return c;
}

CoreCommandContract workspace_read_contract(std::string cost_class) {
    CoreCommandContract c = new_read_contract("workspace.read", 30000);
    c.costClass = std::move(cost_class);
    c.resourceScopeField = "projectId";
    return c;
}

std::string_view CoreRegistryError::kind_name() const {
    switch (kind) {
        case CoreRegistryErrorKind::DuplicateCommand: return "DuplicateCommand";
        case CoreRegistryErrorKind::DuplicateEvent: return "DuplicateEvent";
        case CoreRegistryErrorKind::InvalidIdentifier: return "InvalidIdentifier";
        case CoreRegistryErrorKind::MissingSnapshotCommand: return "MissingSnapshotCommand";
        case CoreRegistryErrorKind::SnapshotMissingCursor: return "SnapshotMissingCursor";
        case CoreRegistryErrorKind::TypeNameCollision: return "TypeNameCollision";
    }
    return "CoreRegistryError";
}

std::string CoreRegistryError::message() const {
    std::string out(kind_name());
    if (kind == CoreRegistryErrorKind::MissingSnapshotCommand || kind == CoreRegistryErrorKind::SnapshotMissingCursor) {
        out += " { event: " + debug_quoted(event) + ", command: " + debug_quoted(command) + " }";
    } else {
        out += "(" + debug_quoted(id) + ")";
    }
    return out;
}

std::expected<void, CoreRegistryError> validate_protocol_identifier(std::string_view id) {
    auto invalid = [&] { return std::unexpected(error_with_id(CoreRegistryErrorKind::InvalidIdentifier, std::string(id))); };
    std::size_t segments = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = id.find('.', start);
        std::string_view segment = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty() || !is_lower(segment.front())) return invalid();
        for (char c : segment.substr(1)) {
            if (!is_alnum(c)) return invalid();
        }
        ++segments;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (segments < 2) return invalid();
    return {};
}

const CoreCommandRegistration* CoreCommandRegistry::command(std::string_view id) const {
    auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : &it->second;
}

const CoreEventRegistration* CoreCommandRegistry::event(std::string_view id) const {
    auto it = events_.find(id);
    return it == events_.end() ? nullptr : &it->second;
}

CoreRegistryBuilder::CoreRegistryBuilder(std::string version) { registry_.version_ = std::move(version); }

std::expected<void, CoreRegistryError> CoreRegistryBuilder::check_new_command(std::string_view id) const {
    if (auto ok = validate_protocol_identifier(id); !ok) return ok;
    if (registry_.commands_.contains(id)) {
        return std::unexpected(error_with_id(CoreRegistryErrorKind::DuplicateCommand, std::string(id)));
    }
    return {};
}

std::expected<void, CoreRegistryError> CoreRegistryBuilder::check_new_event(std::string_view id) const {
    if (auto ok = validate_protocol_identifier(id); !ok) return ok;
    if (registry_.events_.contains(id)) {
        return std::unexpected(error_with_id(CoreRegistryErrorKind::DuplicateEvent, std::string(id)));
    }
    return {};
}

std::expected<void, CoreRegistryError> CoreRegistryBuilder::add_command(CoreCommandRegistration registration) {
    if (auto ok = check_new_command(registration.id); !ok) return ok;
    std::string id = registration.id;
    registry_.commands_.emplace(std::move(id), std::move(registration));
    return {};
}

std::expected<void, CoreRegistryError> CoreRegistryBuilder::add_event(CoreEventRegistration registration) {
    if (auto ok = check_new_event(registration.id); !ok) return ok;
    std::string id = registration.id;
    registry_.events_.emplace(std::move(id), std::move(registration));
    return {};
}

std::expected<CoreCommandRegistry, CoreRegistryError> CoreRegistryBuilder::finish() && {
    // All registrations share one namespace of schema names: the export
    // merges their definitions.
    std::map<std::string, json::value, std::less<>> definitions;
    for (const auto& [id, c] : registry_.commands_) {
        DOVREL_TRY(collect_definitions(c.params_schema, definitions));
        DOVREL_TRY(collect_definitions(c.result_schema, definitions));
    }
    for (const auto& [id, e] : registry_.events_) {
        DOVREL_TRY(collect_definitions(e.selector_schema, definitions));
        DOVREL_TRY(collect_definitions(e.payload_schema, definitions));
    }
    for (const auto& [id, e] : registry_.events_) {
        if (e.contract.delivery != CoreEventDelivery::stateful) continue;
        if (!e.contract.snapshotMethod) {
            return std::unexpected(snapshot_error(CoreRegistryErrorKind::MissingSnapshotCommand, id, ""));
        }
        const auto* snapshot = registry_.command(*e.contract.snapshotMethod);
        if (!snapshot) {
            return std::unexpected(
                snapshot_error(CoreRegistryErrorKind::MissingSnapshotCommand, id, *e.contract.snapshotMethod));
        }
        if (!carries_cursor(snapshot->result_schema)) {
            return std::unexpected(snapshot_error(CoreRegistryErrorKind::SnapshotMissingCursor, id, snapshot->id));
        }
    }
    return std::move(registry_);
}

std::expected<CoreCommandRegistry, CoreRegistryError> build_core_registry(
    std::shared_ptr<const WorkspaceReadCommands> workspace_reads) {
    CoreRegistryBuilder builder;
    DOVREL_TRY(register_network_status_contracts(builder));
    DOVREL_TRY(register_workspace_contracts(builder, std::move(workspace_reads)));
    return std::move(builder).finish();
}

std::shared_ptr<const CoreCommandRegistry> routing_registry() {
    static const std::shared_ptr<const CoreCommandRegistry> registry = [] {
        auto built = build_core_registry(nullptr);
        if (!built) fatal("workspace registry is complete", built.error());
        return std::make_shared<const CoreCommandRegistry>(std::move(*built));
    }();
    return registry;
}

}  // namespace dovrel::core_api
