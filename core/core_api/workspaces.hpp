#pragma once
// The workspace reads of the Core API: the daemon's workspace read service
// and the bodies of `workspaceMutationRuntime.listWorkspaces` and
// `workspaceMutationRuntime.getWorkspaceById`.
//
// The commands do not read workspaces themselves. The service checks that
// the project (and, for one workspace, the workspace) exists in the
// daemon's database, then asks the daemon's own `workspaceMutationRuntime`
// domain through the gated request path, the road desktop requests take, and
// hands back its JSON answer. The command decodes that answer into the
// contract records and checks that it is about the requested project,
// workspace, board and groups before answering; so there is one
// implementation of workspace reading and Core API clients still get a
// schema-checked answer. At most one list read and eight get reads run at a
// time.
//
//   auto service = std::make_shared<WorkspaceReadService>(WorkspaceReadServiceOptions{.daemon = ...});
//   auto registry = build_core_registry(make_workspace_read_commands(service));

#include "core/core_api/invocation.hpp"
#include "core/core_api/workspace_contracts.hpp"
#include "core/services/db_lifecycle.hpp"
#include "protocol/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::core_api {

inline constexpr std::string_view request_cancelled_message = "request cancelled";
inline constexpr std::string_view deadline_exceeded_message = "request deadline exceeded";
inline constexpr std::string_view workspace_service_unavailable_message = "workspace service unavailable";
inline constexpr std::string_view workspace_not_found_message = "project or workspace not found";
inline constexpr std::string_view workspace_scope_message = "workspace response failed scope or schema validation";

// ------------------------------------------------------------ execution guard

// `cancelled` "request cancelled" or `timeout` "request deadline exceeded",
// phase execution, with the given outcome.
protocol::CoreFailure request_cancelled_error(protocol::CoreOutcome outcome = protocol::CoreOutcome::known_failed);
protocol::CoreFailure deadline_exceeded_error(protocol::CoreOutcome outcome = protocol::CoreOutcome::known_failed);

// Whether an invocation may go on: fails once its cancellation signal has
// fired, or once the deadline has come (cancellation wins when both hold).
std::expected<void, protocol::CoreFailure> check_execution_guard(const CoreInvocationContext& context);

// ------------------------------------------------------------ the service

struct WorkspaceReadRequest {
    enum class Kind { list, get };
    Kind kind = Kind::list;
    std::string projectId;
    std::string workspaceId;  // get only
};

// What the service needs of the daemon; it gets it afresh for every read, so
// it never keeps the daemon alive.
struct WorkspaceDaemonAccess {
    bool secondary = false;      // the daemon's role is "secondary"
    std::string environment_id;  // the daemon's environment id
    // Runs one domain request (domain, command, arguments object) through the
    // daemon's gated request path and waits for its JSON answer; an error
    // when it was refused or failed.
    std::function<std::expected<json::value, std::string>(std::string_view domain, std::string_view command,
                                                          json::value args)>
        run_gated_request;
};

struct WorkspaceReadServiceOptions {
    // The daemon through its weak handle; nothing once it is gone.
    std::function<std::optional<WorkspaceDaemonAccess>()> daemon;
    // The open database. Empty: the daemon's current database.
    std::function<std::optional<services::db_lifecycle::DatabasePool>()> database;
    std::size_t list_permits = 1;
    std::size_t get_permits = 8;
};

// A fixed number of permits; a waiter gives up when its invocation is
// cancelled, its deadline comes or the pool is closed.
class PermitPool {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(PermitPool* pool) : pool_(pool) {}
        Permit(Permit&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit();

    private:
        PermitPool* pool_ = nullptr;
    };

    explicit PermitPool(std::size_t permits) : available_(permits) {}
    std::expected<Permit, protocol::CoreFailure> acquire(const CoreInvocationContext& context);
    void close();
    std::size_t available() const;

private:
    void release();
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t available_;
    bool closed_ = false;
};

class WorkspaceReadService {
public:
    explicit WorkspaceReadService(WorkspaceReadServiceOptions options);

    // One read: the daemon's JSON answer, or a failure ("workspace service
    // unavailable", "project or workspace not found", cancellation,
    // deadline). Blocks the calling thread while it waits for a permit and
    // while the read runs; the permit is held until the read has ended.
    std::expected<json::value, protocol::CoreFailure> read_workspaces(const CoreInvocationContext& context,
                                                                      const WorkspaceReadRequest& request) const;

    // Closes both permit pools: waiting and later reads fail "workspace
    // service unavailable".
    void close();

private:
    std::expected<json::value, protocol::CoreFailure> run_workspace_read(const CoreInvocationContext& context,
                                                                         const WorkspaceReadRequest& request) const;

    WorkspaceReadServiceOptions options_;
    mutable PermitPool list_pool_;
    mutable PermitPool get_pool_;
};

// `unavailable` "workspace service unavailable", dependency, retryable.
protocol::CoreFailure workspace_service_unavailable();
// `not_found` "project or workspace not found", authorization.
protocol::CoreFailure workspace_not_found();
// `internal` "workspace response failed scope or schema validation", response.
protocol::CoreFailure workspace_scope_failure();

// The scope and schema checks of the two answers.
std::expected<std::vector<WorkspaceSummary>, protocol::CoreFailure> check_workspace_list_answer(
    const json::value& answer, std::string_view project_id);
std::expected<WorkspaceGetResult, protocol::CoreFailure> check_workspace_get_answer(const json::value& answer,
                                                                                    std::string_view project_id,
                                                                                    std::string_view workspace_id);

// The two command bodies over `service`; without one both answer "workspace
// runtime unavailable".
std::shared_ptr<const WorkspaceReadCommands> make_workspace_read_commands(
    std::shared_ptr<const WorkspaceReadService> service);

}  // namespace dovrel::core_api
