#include "core/domains/db/dispatcher.hpp"

#include "core/daemon/domain_command.hpp"
#include "core/domains/active_database.hpp"
#include "core/domains/db/follow_ups.hpp"
#include "core/domains/db/pool_pressure.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace dovrel::domains::db {

namespace {

// The registered servers, one slot per collection of the table. Written at
// start-up (and by tests), read by every request under the shared lock.
struct Registry {
    std::shared_mutex mutex;
    std::array<std::shared_ptr<const DbCollectionServer>, db_collection_count> slots;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

void ensure_builtins() {
    static std::once_flag once;
    std::call_once(once, [] { register_builtin_db_collections(); });
}

std::shared_ptr<const DbCollectionServer> exchange_server(std::size_t index,
                                                          std::shared_ptr<const DbCollectionServer> server) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    return std::exchange(r.slots[index], std::move(server));
}

std::shared_ptr<const DbCollectionServer> server_of(std::size_t index) {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    return r.slots[index];
}

std::expected<void, std::string> install(std::string_view collection, DbCollectionServer server) {
    auto index = db_collection_index(collection);
    if (!index) return std::unexpected(std::string(unknown_domain_prefix) + std::string(collection));
    const auto wanted = db_collections()[*index].served_by;
    const bool is_arms = std::holds_alternative<DbArmCollection>(server);
    if (is_arms != (wanted == DbCollectionServing::arms)) {
        return std::unexpected("db collection " + std::string(collection) + " is served by " +
                               (wanted == DbCollectionServing::arms ? "arms" : "a handler"));
    }
    exchange_server(*index, std::make_shared<const DbCollectionServer>(std::move(server)));
    return {};
}

// Step 10: the collection's own work.
DbResult run_collection(std::size_t index, std::string_view collection, std::string_view method,
                        std::string_view command, std::string_view args_text, const DatabasePool& database) {
    auto server = server_of(index);
    if (!server) return std::unexpected(std::string(not_built_prefix) + std::string(command));
    if (const auto* handler = std::get_if<DbCollectionHandler>(server.get())) {
        return (*handler)(method, args_text, database);
    }
    auto args = daemon::domains::decode_command_args_details(args_text);
    if (!args) return std::unexpected(std::move(args.error()));
    (void)collection;
    return std::get<DbArmCollection>(*server)(method, *args, database);
}

void sample(const std::optional<DbCommandDiagnosticsLabel>& label, const DatabasePool& database) {
    if (!label) return;
    const auto state = database_pool_state(database);
    record_pool_pressure_sample(*label, state.connections, state.idle);
}

}  // namespace

std::string unknown_method_error(std::string_view collection, std::string_view method) {
    std::string out = "unknown ";
    out.append(collection).append(" method: ").append(method);
    return out;
}

std::string missing_field_error(std::string_view key) { return std::string(missing_field_prefix) + std::string(key); }

std::expected<void, std::string> register_db_arm_collection(std::string_view collection, DbArmCollection arms) {
    return install(collection, std::move(arms));
}

std::expected<void, std::string> register_db_collection_handler(std::string_view collection,
                                                                DbCollectionHandler handler) {
    return install(collection, std::move(handler));
}

ScopedDbCollectionOverride::ScopedDbCollectionOverride(std::string_view collection,
                                                       std::optional<DbCollectionServer> server)
    : index_(db_collection_index(collection).value_or(db_collection_count)) {
    ensure_builtins();
    if (index_ == db_collection_count) return;
    auto old = exchange_server(index_, server ? std::make_shared<const DbCollectionServer>(std::move(*server)) : nullptr);
    if (old) previous_ = *old;
}

ScopedDbCollectionOverride::~ScopedDbCollectionOverride() {
    if (index_ == db_collection_count) return;
    exchange_server(index_, previous_ ? std::make_shared<const DbCollectionServer>(std::move(*previous_)) : nullptr);
}

DbResult handle_db_command(std::string_view command, std::string_view args_text) {
    return dispatch_db_command(command, args_text);
}

DbResult dispatch_db_command(std::string_view command, std::string_view args_text) {
    ensure_builtins();

    // 1. Collection and method, split at the first ":".
    const auto colon = command.find(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(std::string(invalid_command_format_prefix) + std::string(command));
    }
    const std::string_view collection = command.substr(0, colon);
    const std::string_view method = command.substr(colon + 1);

    // 2. Navigator commands are answered before they reach this domain.
    if (collection == navigator_collection) return std::unexpected(std::string(navigator_rejected_message));

    // 3. A collection of the table.
    const auto index = db_collection_index(collection);
    if (!index) return std::unexpected(std::string(unknown_domain_prefix) + std::string(collection));

    // 4. A method of the table.
    const auto access = classify_db_command_access(collection, method);
    if (!access) {
        std::string message(unclassified_command_prefix);
        message.append(collection).append(":").append(method);
        return std::unexpected(std::move(message));
    }

    // 5. Registry mutations capture the configuration they republish from.
    std::optional<ActiveDatabaseConfig> registry_config;
    if (collection == "agents" && is_agent_registry_mutation(method)) {
        auto config = active_database_config();
        if (!config) return std::unexpected(std::move(config.error().message));
        registry_config = std::move(*config);
    }

    // 6. The diagnostics label, only while the recorder records.
    std::optional<DbCommandDiagnosticsLabel> label;
    if (pool_pressure_recording_enabled()) label = db_command_diagnostics_label(command);

    // 7. The active database.
    auto database = require_active_database();
    if (!database) return std::unexpected(std::move(database.error().message));

    // 8.-11. Run the collection between two pool samples.
    const bool destructive = is_destructive_db_command(collection, method);
    sample(label, *database);
    DbResult result = run_collection(*index, collection, method, command, args_text, *database);
    sample(label, *database);

    // 12. Follow-up work after a success only.
    if (!result) return result;
    DbFollowUps follow_ups;
    follow_ups.collection = collection;
    follow_ups.method = method;
    follow_ups.start_deletion_sweep = destructive;
    follow_ups.registry_config = std::move(registry_config);
    follow_ups.refresh_palette = *access == DbAccessClass::write && is_palette_refreshing_collection(collection);
    run_follow_ups(follow_ups, *database);
    return result;
}

}  // namespace dovrel::domains::db
