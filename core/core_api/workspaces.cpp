#include "base/text.hpp"
#include "core/core_api/workspaces.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <exception>
#include <set>

namespace dovrel::core_api {
namespace {

namespace db = services::db_lifecycle;
using protocol::CoreFailure;

// How often a waiter looks at its cancellation signal, which cannot wake it.
constexpr auto cancellation_poll = std::chrono::milliseconds(10);

constexpr std::string_view workspace_domain = "workspaceMutationRuntime";
constexpr std::string_view list_domain_command = "listWorkspaces";
constexpr std::string_view get_domain_command = "getWorkspaceById";

CoreFailure failure(std::string_view message, protocol::CoreErrorCode code, protocol::CoreFailurePhase phase,
                    bool retryable, protocol::CoreOutcome outcome = protocol::CoreOutcome::known_failed) {
    CoreFailure f;
    f.message = std::string(message);
    f.code = code;
    f.failurePhase = phase;
    f.retryable = retryable;
    f.outcome = outcome;
    return f;
}

enum class Found { yes, no };

// One row or none for a query with bound text parameters.
std::expected<Found, std::string> query_exists(sqlite::Connection& c, std::string_view sql,
                                               std::initializer_list<std::string_view> params) {
    auto statement = c.prepare(sql);
    if (!statement) return std::unexpected(statement.error().message);
    int index = 1;
    for (auto p : params) {
        if (auto bound = statement->bind_text(index++, p); !bound) return std::unexpected(bound.error().message);
    }
    auto row = statement->step();
    if (!row) return std::unexpected(row.error().message);
    return *row ? Found::yes : Found::no;
}

// The project of a workspace's environment route, or none.
std::expected<std::optional<std::string>, std::string> route_project(sqlite::Connection& c,
                                                                     std::string_view workspace_id) {
    auto statement =
        c.prepare(R"(SELECT "project_id" FROM "WorkspaceEnvironmentRoute" WHERE "workspace_id" = ?1 LIMIT 1)");
    if (!statement) return std::unexpected(statement.error().message);
    if (auto bound = statement->bind_text(1, workspace_id); !bound) return std::unexpected(bound.error().message);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(statement->column_text(0));
}

void log_unavailable(std::string_view step, std::string_view error) {
    log::warn("workspace read unavailable", {{"step", json::text_value(step)}, {"error", json::text_value(error)}});
}

// The ids of a get answer's groups and tasks, before decoding: a text
// `workspaceId` of a group or of a group's task must be the requested one.
bool raw_groups_in_scope(const json::value& answer, std::string_view workspace_id) {
    auto in_scope = [&](const json::value& item) {
        const auto* w = json::find(item, "workspaceId");
        return !w || !w->is_string() || std::string_view(w->get_string()) == workspace_id;
    };
    const auto* groups = json::find(answer, "groups");
    if (!groups || !groups->is_array()) return true;
    for (const auto& group : groups->get_array()) {
        if (!in_scope(group)) return false;
        const auto* tasks = json::find(group, "tasks");
        if (!tasks || !tasks->is_array()) continue;
        for (const auto& task : tasks->get_array()) {
            if (!in_scope(task)) return false;
        }
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------ failures and guard

CoreFailure request_cancelled_error(protocol::CoreOutcome outcome) {
    return failure(request_cancelled_message, protocol::CoreErrorCode::cancelled, protocol::CoreFailurePhase::execution,
                   false, outcome);
}

CoreFailure deadline_exceeded_error(protocol::CoreOutcome outcome) {
    return failure(deadline_exceeded_message, protocol::CoreErrorCode::timeout, protocol::CoreFailurePhase::execution,
                   false, outcome);
}

std::expected<void, CoreFailure> check_execution_guard(const CoreInvocationContext& context) {
    if (context.cancellation.is_cancelled()) return std::unexpected(request_cancelled_error());
    if (std::chrono::steady_clock::now() >= context.deadline) return std::unexpected(deadline_exceeded_error());
    return {};
}

CoreFailure workspace_service_unavailable() {
    return failure(workspace_service_unavailable_message, protocol::CoreErrorCode::unavailable,
                   protocol::CoreFailurePhase::dependency, true);
}

CoreFailure workspace_not_found() {
    return failure(workspace_not_found_message, protocol::CoreErrorCode::not_found,
                   protocol::CoreFailurePhase::authorization, false);
}

CoreFailure workspace_scope_failure() {
    return failure(workspace_scope_message, protocol::CoreErrorCode::internal, protocol::CoreFailurePhase::response,
                   false);
}

// ------------------------------------------------------------ permits

PermitPool::Permit::~Permit() {
    if (pool_) pool_->release();
}

std::expected<PermitPool::Permit, CoreFailure> PermitPool::acquire(const CoreInvocationContext& context) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) return std::unexpected(workspace_service_unavailable());
        if (auto ok = check_execution_guard(context); !ok) return std::unexpected(std::move(ok).error());
        if (available_ > 0) {
            --available_;
            return Permit(this);
        }
        cv_.wait_until(lock, std::min(context.deadline, std::chrono::steady_clock::now() + cancellation_poll));
    }
}

void PermitPool::release() {
    {
        std::lock_guard lock(mutex_);
        ++available_;
    }
    cv_.notify_one();
}

void PermitPool::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t PermitPool::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

// ------------------------------------------------------------ the service

WorkspaceReadService::WorkspaceReadService(WorkspaceReadServiceOptions options)
    : options_(std::move(options)), list_pool_(options_.list_permits), get_pool_(options_.get_permits) {}

void WorkspaceReadService::close() {
    list_pool_.close();
    get_pool_.close();
}

std::expected<json::value, CoreFailure> WorkspaceReadService::read_workspaces(
    const CoreInvocationContext& context, const WorkspaceReadRequest& request) const {
    DOVREL_TRY(check_execution_guard(context));
    auto& pool = request.kind == WorkspaceReadRequest::Kind::list ? list_pool_ : get_pool_;
    auto permit = DOVREL_TRY(pool.acquire(context));
    DOVREL_TRY(check_execution_guard(context));
    // The read runs on this (blocking) thread while the permit is held; a read
    // that throws is reported like a read that could not run.
    try {
        return run_workspace_read(context, request);
    } catch (const std::exception& e) {
        log_unavailable("read", e.what());
    } catch (...) {
        log_unavailable("read", "unknown exception");
    }
    return std::unexpected(workspace_service_unavailable());
}

std::expected<json::value, CoreFailure> WorkspaceReadService::run_workspace_read(
    const CoreInvocationContext& context, const WorkspaceReadRequest& request) const {
    DOVREL_TRY(check_execution_guard(context));
    auto daemon = options_.daemon ? options_.daemon() : std::nullopt;
    if (!daemon || !daemon->run_gated_request) return std::unexpected(workspace_service_unavailable());

    {
        auto pool = options_.database ? options_.database() : db::current_database();
        if (!pool || !*pool) return std::unexpected(workspace_service_unavailable());
        auto connection = pool->get();
        if (!connection) {
            log_unavailable("connection", connection.error().message);
            return std::unexpected(workspace_service_unavailable());
        }
        auto& c = **connection;
        auto project = query_exists(c, R"(SELECT 1 FROM "Project" WHERE "id" = ?1 LIMIT 1)", {request.projectId});
        if (!project) {
            log_unavailable("project", project.error());
            return std::unexpected(workspace_service_unavailable());
        }
        if (*project == Found::no) return std::unexpected(workspace_not_found());
        if (request.kind == WorkspaceReadRequest::Kind::get) {
            auto route = route_project(c, request.workspaceId);
            if (!route) {
                log_unavailable("route", route.error());
                return std::unexpected(workspace_service_unavailable());
            }
            if (*route) {
                // The workspace may live in another environment: its route is
                // the authority on which project it belongs to.
                if (**route != request.projectId) return std::unexpected(workspace_not_found());
            } else {
                auto workspace = query_exists(c,
                                              R"(SELECT 1 FROM "Workspace" WHERE "id" = ?1 AND "project_id" = ?2 )"
                                              R"(AND "deleted_at" IS NULL AND "deletion_state" IS NULL LIMIT 1)",
                                              {request.workspaceId, request.projectId});
                if (!workspace) {
                    log_unavailable("workspace", workspace.error());
                    return std::unexpected(workspace_service_unavailable());
                }
                if (*workspace == Found::no) return std::unexpected(workspace_not_found());
            }
        }
    }  // the connection goes back before the domain request

    DOVREL_TRY(check_execution_guard(context));
    const bool list = request.kind == WorkspaceReadRequest::Kind::list;
    json::object args{{"projectId", json::text_value(request.projectId)}};
    if (!list) args["workspaceId"] = json::text_value(request.workspaceId);
    auto answer =
        daemon->run_gated_request(workspace_domain, list ? list_domain_command : get_domain_command, std::move(args));
    if (!answer) {
        log_unavailable("domain request", answer.error());
        return std::unexpected(workspace_service_unavailable());
    }
    DOVREL_TRY(check_execution_guard(context));
    // A detail names its environment: a secondary daemon's own, else the
    // workspace's route when it has one, else the daemon's (local) one.
    if (auto* o = answer->if_object(); o && !list && (daemon->secondary || !o->contains("environmentId"))) {
        (*o)["environmentId"] = json::text_value(daemon->environment_id);
    }
    return std::move(*answer);
}

// ------------------------------------------------------------ answer checks

std::expected<std::vector<WorkspaceSummary>, CoreFailure> check_workspace_list_answer(const json::value& answer,
                                                                                      std::string_view project_id) {
    auto summaries = record::from_json<std::vector<WorkspaceSummary>>(answer);
    if (!summaries) return std::unexpected(workspace_scope_failure());
    std::set<std::string, std::less<>> seen;
    for (const auto& s : *summaries) {
        if (s.metadata.projectId != project_id || text::is_blank(s.metadata.id) || !seen.insert(s.metadata.id).second) {
            return std::unexpected(workspace_scope_failure());
        }
    }
    return std::move(*summaries);
}

std::expected<WorkspaceGetResult, CoreFailure> check_workspace_get_answer(const json::value& answer,
                                                                          std::string_view project_id,
                                                                          std::string_view workspace_id) {
    if (!answer.is_object() || !raw_groups_in_scope(answer, workspace_id)) {
        return std::unexpected(workspace_scope_failure());
    }
    auto result = record::from_json<WorkspaceGetResult>(answer);
    if (!result) return std::unexpected(workspace_scope_failure());
    const auto& w = *result;
    if (w.metadata.projectId != project_id || w.metadata.id != workspace_id || text::is_blank(w.metadata.id) ||
        w.board.workspaceId != workspace_id || text::is_blank(w.board.id)) {
        return std::unexpected(workspace_scope_failure());
    }
    std::set<std::string, std::less<>> groups;
    std::set<std::string, std::less<>> tasks;
    for (const auto& g : w.groups) {
        if (g.boardId != w.board.id || text::is_blank(g.id) || !groups.insert(g.id).second) {
            return std::unexpected(workspace_scope_failure());
        }
        for (const auto& t : g.tasks) {
            if (t.groupId != g.id || text::is_blank(t.id) || !tasks.insert(t.id).second) {
                return std::unexpected(workspace_scope_failure());
            }
        }
    }
    return std::move(*result);
}

// ------------------------------------------------------------ the commands

namespace {

class WorkspaceReads final : public WorkspaceReadCommands {
public:
    explicit WorkspaceReads(std::shared_ptr<const WorkspaceReadService> service) : service_(std::move(service)) {}

    CommandFuture<std::vector<WorkspaceSummary>> list_workspaces(CoreInvocationContext context,
                                                                 WorkspaceListParams params) const override {
        using Future = CommandFuture<std::vector<WorkspaceSummary>>;
        return Future(
            [service = service_, context = std::move(context), params = std::move(params)]() -> Future::Outcome {
                WorkspaceReadRequest request{
                    .kind = WorkspaceReadRequest::Kind::list, .projectId = params.projectId.value, .workspaceId = {}};
                auto answer = call(service, context, request);
                if (!answer) return std::unexpected(std::move(answer).error());
                return check_workspace_list_answer(*answer, params.projectId.value);
            });
    }

    CommandFuture<WorkspaceGetResult> get_workspace(CoreInvocationContext context,
                                                    WorkspaceGetParams params) const override {
        using Future = CommandFuture<WorkspaceGetResult>;
        return Future(
            [service = service_, context = std::move(context), params = std::move(params)]() -> Future::Outcome {
                WorkspaceReadRequest request{.kind = WorkspaceReadRequest::Kind::get,
                                             .projectId = params.projectId.value,
                                             .workspaceId = params.workspaceId.value};
                auto answer = call(service, context, request);
                if (!answer) return std::unexpected(std::move(answer).error());
                return check_workspace_get_answer(*answer, params.projectId.value, params.workspaceId.value);
            });
    }

private:
    static std::expected<json::value, CoreFailure> call(const std::shared_ptr<const WorkspaceReadService>& service,
                                                        const CoreInvocationContext& context,
                                                        const WorkspaceReadRequest& request) {
        if (!service) return std::unexpected(workspace_runtime_unavailable());
        return service->read_workspaces(context, request);
    }

    std::shared_ptr<const WorkspaceReadService> service_;
};

}  // namespace

std::shared_ptr<const WorkspaceReadCommands> make_workspace_read_commands(
    std::shared_ptr<const WorkspaceReadService> service) {
    return std::make_shared<WorkspaceReads>(std::move(service));
}

}  // namespace dovrel::core_api
