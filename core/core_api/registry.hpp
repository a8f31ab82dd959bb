#pragma once
// The Core API command registry: every command a client runs with
// `core.invoke` and every event stream it opens with `core.subscribe`, each
// bound to its contract, the JSON Schemas of its input and output, and (for
// commands) its decoder and handler. Built once, checked as a whole, then
// only read, from any thread, without locks.
//
//   CoreRegistryBuilder builder;
//   auto added = builder.command<MyParams, MyResult>(
//       "myRuntime.doThing", "myRuntime", new_read_contract("my.read", 5000),
//       [](CoreInvocationContext ctx, MyParams params) {
//           return CommandFuture<MyResult>([params] { return MyResult{...}; });
//       });
//   auto registry = std::move(builder).finish();

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "core/core_api/invocation.hpp"
#include "protocol/error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace dovrel::core_api {

// The contract version of this build's registry.
inline constexpr std::string_view core_contract_version = "0.1.0-dev.2";

// Command and event ids: two or more dot-separated segments, each a
// lower-case ASCII letter followed by ASCII letters and digits.
inline constexpr std::string_view protocol_identifier_pattern = "^[a-z][A-Za-z0-9]*(\\.[a-z][A-Za-z0-9]*)+$";

// ------------------------------------------------------------ contracts

enum class CoreIdempotency { naturally_idempotent, idempotent_with_key, non_idempotent };
DOVREL_TEXT_ENUM(CoreIdempotency, "naturally_idempotent", "idempotent_with_key", "non_idempotent")

enum class CoreExecution { concurrent_read, serialized_write, partitioned };
DOVREL_TEXT_ENUM(CoreExecution, "concurrent_read", "serialized_write", "partitioned")

enum class CoreSafety { safe, confirmation_required, dangerous };
DOVREL_TEXT_ENUM(CoreSafety, "safe", "confirmation_required", "dangerous")

enum class CoreEventDelivery { stateful, ephemeral };
DOVREL_TEXT_ENUM(CoreEventDelivery, "stateful", "ephemeral")

// What a client may rely on about a command. Encoded in field order, this is
// the command's entry of the policy manifest.
struct CoreCommandContract {
    record::TextSet requiredCapabilities;
    std::uint64_t defaultTimeoutMs = 0;
    bool cancellable = true;
    CoreIdempotency idempotency = CoreIdempotency::naturally_idempotent;
    std::optional<std::uint64_t> idempotencyRetentionMs;
    CoreExecution execution = CoreExecution::concurrent_read;
    std::optional<std::string> partitionField;
    std::string costClass = "read";
    CoreSafety safety = CoreSafety::safe;
    std::optional<std::string> approvalCapability;
    record::TextSet auditRedactions;
    bool optimisticUi = false;
    std::optional<std::string> unknownOutcomeRead;
    std::string visibility = "authenticated";
    std::optional<std::string> resourceScopeField;
    friend bool operator==(const CoreCommandContract&, const CoreCommandContract&) = default;
};
DOVREL_RECORD(CoreCommandContract,
              (requiredCapabilities, defaultTimeoutMs, cancellable, idempotency, idempotencyRetentionMs, execution,
               partitionField, costClass, safety, approvalCapability, auditRedactions, optimisticUi,
               unknownOutcomeRead, visibility, resourceScopeField))

// What a client may rely on about an event stream; its entry of the policy
// manifest.
struct CoreEventContract {
    record::TextSet requiredCapabilities;
    CoreEventDelivery delivery = CoreEventDelivery::stateful;
    std::optional<std::string> snapshotMethod;
    std::string streamIdentity;
    std::optional<std::uint64_t> replayRetention;
    std::string producerLifecycle;
    record::TextSet sensitivity;
    std::string visibility = "authenticated";
    std::optional<std::string> resourceScopeField;
    friend bool operator==(const CoreEventContract&, const CoreEventContract&) = default;
};
DOVREL_RECORD(CoreEventContract,
              (requiredCapabilities, delivery, snapshotMethod, streamIdentity, replayRetention, producerLifecycle,
               sensitivity, visibility, resourceScopeField))

// A read command's contract: the one capability, the timeout, every other
// field at its default.
CoreCommandContract new_read_contract(std::string capability, std::uint64_t timeout_ms);

// The contract of the workspace reads: `workspace.read`, 30 s, the given
// cost class, scoped by `projectId`.
CoreCommandContract workspace_read_contract(std::string cost_class);

// ------------------------------------------------------------ registrations

struct CoreCommandRegistration {
    CoreCommandContract contract;
    std::string id;
    std::string namespace_name;  // the runtime that owns the command
    json::value params_schema;   // root schema of the input (decoding conventions)
    json::value result_schema;   // root schema of the result (encoding conventions)
    CoreCommandDecoder decoder;
    CoreCommandHandler handler;
    // Schema names of the params and result types, when they are named types
    // (their client bindings are published beside the contract).
    std::optional<std::string> params_type;
    std::optional<std::string> result_type;
};

struct CoreEventRegistration {
    CoreEventContract contract;
    std::string id;
    std::string namespace_name;
    json::value selector_schema;  // root schema of the subscriber's `selector`
    json::value payload_schema;   // root schema of every notification's `payload`
    std::optional<std::string> selector_type;
    std::optional<std::string> payload_type;
};

// ------------------------------------------------------------ errors

enum class CoreRegistryErrorKind {
    DuplicateCommand,        // `id`: a command id registered twice
    DuplicateEvent,          // `id`: an event id registered twice
    InvalidIdentifier,       // `id`: does not match the identifier pattern
    MissingSnapshotCommand,  // `event`, `command` (empty when none is named)
    SnapshotMissingCursor,   // `event`, `command`
    TypeNameCollision,       // `id`: the schema name defined two ways
};

struct CoreRegistryError {
    CoreRegistryErrorKind kind;
    std::string id;  // command id, event id, identifier or schema name
    std::string event;
    std::string command;

    std::string_view kind_name() const;
    // As the daemon prints it: `DuplicateCommand("a.b")`,
    // `MissingSnapshotCommand { event: "e", command: "" }`.
    std::string message() const;
    friend bool operator==(const CoreRegistryError&, const CoreRegistryError&) = default;
};

// Nothing, or `InvalidIdentifier` carrying the id.
std::expected<void, CoreRegistryError> validate_protocol_identifier(std::string_view id);

// ------------------------------------------------------------ schemas

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// The schema name of T: its type name, "Array_of_" followed by the element's
// name for a list.
template <class T>
std::string contract_schema_name() {
    if constexpr (IsList<T>::value) return "Array_of_" + contract_schema_name<typename T::value_type>();
    else return std::string(record::Codec<T>::name);
}

// T's root schema from a fresh generator: its own schema with `title`,
// `$schema` and, when it refers to named types, `$defs`.
template <class T>
json::value contract_root_schema(record::Contract contract) {
    record::SchemaGenerator gen(contract);
    json::value s = record::own_schema<T>(gen);
    auto& o = s.as_object();
    o["title"] = contract_schema_name<T>();
    o["$schema"] = record::json_schema_draft;
    if (!gen.definitions().empty()) o["$defs"] = gen.definitions();
    return s;
}

template <class T>
std::optional<std::string> named_type() {
    if constexpr (record::Named<T>) return std::string(record::Codec<T>::name);
    else return std::nullopt;
}

// ------------------------------------------------------------ registry

class CoreCommandRegistry {
public:
    using Commands = std::map<std::string, CoreCommandRegistration, std::less<>>;
    using Events = std::map<std::string, CoreEventRegistration, std::less<>>;

    const std::string& version() const { return version_; }

    // In ascending byte order of id.
    const Commands& commands() const { return commands_; }
    const Events& events() const { return events_; }

    const CoreCommandRegistration* command(std::string_view id) const;
    const CoreEventRegistration* event(std::string_view id) const;

private:
    friend class CoreRegistryBuilder;
    std::string version_;
    Commands commands_;
    Events events_;
};

class CoreRegistryBuilder {
public:
    explicit CoreRegistryBuilder(std::string version = std::string(core_contract_version));

    // Registers a command whose input decodes as `Params` (a JSON object of
    // its keys, or an array of its fields in order) and whose result encodes
    // from `Result`. `body(context, params)` returns a CommandFuture<Result>.
    template <class Params, class Result, class Body>
    std::expected<void, CoreRegistryError> command(std::string id, std::string namespace_name,
                                                   CoreCommandContract contract, Body body);

    // Registers an event whose selector decodes as `Selector` and whose
    // payload encodes from `Payload`.
    template <class Selector, class Payload>
    std::expected<void, CoreRegistryError> event(std::string id, std::string namespace_name,
                                                 CoreEventContract contract);

    // Registrations made by hand (their schemas already built).
    std::expected<void, CoreRegistryError> add_command(CoreCommandRegistration registration);
    std::expected<void, CoreRegistryError> add_event(CoreEventRegistration registration);

    // Runs the final checks (schema names, snapshot commands) and returns the
    // registry.
    std::expected<CoreCommandRegistry, CoreRegistryError> finish() &&;

private:
    std::expected<void, CoreRegistryError> check_new_command(std::string_view id) const;
    std::expected<void, CoreRegistryError> check_new_event(std::string_view id) const;

    CoreCommandRegistry registry_;
};

// The decoder of a command whose parameters are `Params`.
template <class Params>
CoreCommandDecoder params_decoder() {
    return [](const json::value& input) -> std::expected<CoreParamsBox, protocol::CoreFailure> {
        auto params = record::from_json<Params>(input);
        if (!params) return std::unexpected(protocol::invalid_request_with_message(params.error().message));
        return CoreParamsBox::hold(std::move(*params));
    };
}

template <class Params, class Result, class Body>
std::expected<void, CoreRegistryError> CoreRegistryBuilder::command(std::string id, std::string namespace_name,
                                                                    CoreCommandContract contract, Body body) {
    if (auto ok = check_new_command(id); !ok) return ok;
    CoreCommandRegistration r;
    r.contract = std::move(contract);
    r.id = std::move(id);
    r.namespace_name = std::move(namespace_name);
    r.params_schema = contract_root_schema<Params>(record::Contract::deserialize);
    r.result_schema = contract_root_schema<Result>(record::Contract::serialize);
    r.params_type = named_type<Params>();
    r.result_type = named_type<Result>();
    r.decoder = params_decoder<Params>();
    r.handler = CoreCommandHandler(
        [body = std::move(body)](CoreInvocationContext context, CoreParamsBox box) -> CoreCommandFuture {
            auto params = std::move(box).template open<Params>();
            if (!params) params_type_mismatch();
            CommandFuture<Result> typed = body(std::move(context), std::move(*params));
            return CoreCommandFuture([typed = std::move(typed)]() mutable -> CoreCommandOutcome {
                auto result = std::move(typed).drive();
                if (!result) return std::unexpected(std::move(result).error());
                return record::to_json(*result);
            });
        });
    return add_command(std::move(r));
}

template <class Selector, class Payload>
std::expected<void, CoreRegistryError> CoreRegistryBuilder::event(std::string id, std::string namespace_name,
                                                                  CoreEventContract contract) {
    if (auto ok = check_new_event(id); !ok) return ok;
    CoreEventRegistration r;
    r.contract = std::move(contract);
    r.id = std::move(id);
    r.namespace_name = std::move(namespace_name);
    r.selector_schema = contract_root_schema<Selector>(record::Contract::deserialize);
    r.payload_schema = contract_root_schema<Payload>(record::Contract::serialize);
    r.selector_type = named_type<Selector>();
    r.payload_type = named_type<Payload>();
    return add_event(std::move(r));
}

// ------------------------------------------------------------ the daemon's registries

class WorkspaceReadCommands;

// The registry of this build: the network status command and event, then
// the two workspace reads, whose handlers run `workspace_reads` (none: they
// answer "workspace runtime unavailable").
std::expected<CoreCommandRegistry, CoreRegistryError> build_core_registry(
    std::shared_ptr<const WorkspaceReadCommands> workspace_reads);

// The registry the request router reads contracts from, built once on first
// use without workspace reads. Ends the process if it cannot be built (the
// registrations are fixed at compile time).
std::shared_ptr<const CoreCommandRegistry> routing_registry();

}  // namespace dovrel::core_api
