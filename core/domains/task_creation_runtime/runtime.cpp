#include "core/domains/task_creation_runtime/runtime.hpp"

#include "base/record.hpp"
#include "core/daemon/backend_dispatch.hpp"
#include "core/domains/active_database.hpp"
#include "core/domains/task_creation_runtime/task_checkout_context.hpp"
#include "core/domains/task_creation_runtime/task_source_control.hpp"

namespace dovrel::domains::task_creation_runtime {
namespace {

struct PrepareTaskEntryPayload {
    std::string projectId;
    std::string workspaceId;
    std::string taskId;
};
DOVREL_RECORD(PrepareTaskEntryPayload, (projectId, workspaceId, taskId))

struct AcquireTaskSourceControlPayload {
    std::string ownerId;
    std::string projectId;
    std::string workspaceId;
    std::string taskId;
};
DOVREL_RECORD(AcquireTaskSourceControlPayload, (ownerId, projectId, workspaceId, taskId))

struct ReleaseTaskSourceControlPayload {
    std::string ownerId;
    std::string workspaceId;
};
DOVREL_RECORD(ReleaseTaskSourceControlPayload, (ownerId, workspaceId))

daemon::CommandReply fail(std::string message) { return std::unexpected(daemon::DomainHandlerError{std::move(message)}); }

template <class T>
std::expected<T, std::string> decode(std::string_view command, std::string_view args_text) {
    auto decoded = record::from_text<T>(args_text, {.duplicates = json::Duplicates::reject});
    if (!decoded)
        return std::unexpected("invalid taskCreationRuntime." + std::string(command) + " args: " + decoded.error().message);
    return std::move(*decoded);
}

template <class F>
daemon::CommandReply with_connection(F&& body) {
    auto pool = require_active_database();
    if (!pool) return fail(pool.error().message);
    auto connection = pool->get();
    if (!connection) return fail(connection.error().message);
    return body(**connection);
}

}  // namespace

daemon::CommandReply handle_task_creation_command(std::string command, std::string args_text) {
    if (command == "prepareTaskEntry") {
        auto args = decode<PrepareTaskEntryPayload>(command, args_text);
        if (!args) return fail(args.error());
        return with_connection([&](sqlite::Connection& connection) -> daemon::CommandReply {
            auto entry = services::task_checkout_context::prepare_task_entry(connection, args->projectId,
                                                                             args->workspaceId, args->taskId);
            if (!entry) return fail(entry.error());
            return json::write(services::task_checkout_context::target_to_json(*entry));
        });
    }
    if (command == "acquireTaskSourceControl") {
        auto args = decode<AcquireTaskSourceControlPayload>(command, args_text);
        if (!args) return fail(args.error());
        return with_connection([&](sqlite::Connection& connection) -> daemon::CommandReply {
            auto acquired = services::task_source_control::acquire_task_source_control(
                connection, args->ownerId, args->projectId, args->workspaceId, args->taskId);
            if (!acquired) return fail(acquired.error());
            return json::write(services::task_source_control::acquire_result_to_json(*acquired));
        });
    }
    if (command == "releaseTaskSourceControl") {
        auto args = decode<ReleaseTaskSourceControlPayload>(command, args_text);
        if (!args) return fail(args.error());
        if (auto released = services::task_source_control::release_task_source_control(args->ownerId); !released)
            return fail(released.error());
        return std::string("null");
    }
    return fail(std::string(unknown_command_prefix) + command);
}

std::shared_ptr<daemon::DomainHandler> make_task_creation_domain_handler() {
    return daemon::make_sync_command_adapter(&handle_task_creation_command);
}

}  // namespace dovrel::domains::task_creation_runtime
