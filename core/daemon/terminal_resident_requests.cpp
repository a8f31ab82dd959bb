#include "core/daemon/terminal_resident_requests.hpp"

#include "base/log.hpp"
#include "base/record.hpp"
#include "core/daemon/resident_terminal_runtime.hpp"
#include "core/services/app_data_dir.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/resident_terminal_scope.hpp"
#include "core/services/terminal_snapshots.hpp"

namespace dovrel::daemon {
namespace {

namespace rt = resident_terminal_runtime;
namespace snapshots = services::terminal_snapshots;
using services::terminals::ResidentTerminalScope;
using snapshots::TerminalScrollbackSnapshot;
using Answer = std::expected<json::value, std::string>;

constexpr std::string_view task_database_unavailable = "task database unavailable";

struct ResidentTerminalSnapshotKeyParams {
    std::string terminalInstanceId;
    ResidentTerminalScope scope;
};
DOVREL_RECORD(ResidentTerminalSnapshotKeyParams, (terminalInstanceId, scope), .positional = true)

struct ResidentTerminalSnapshotStoreParams {
    std::string terminalInstanceId;
    ResidentTerminalScope scope;
    TerminalScrollbackSnapshot snapshot;
};
DOVREL_RECORD(ResidentTerminalSnapshotStoreParams, (terminalInstanceId, scope, snapshot), .positional = true)

struct ResidentTerminalCwdUpdateParams {
    std::string terminalInstanceId;
    ResidentTerminalScope scope;
    std::string cwd;
};
DOVREL_RECORD(ResidentTerminalCwdUpdateParams, (terminalInstanceId, scope, cwd), .positional = true)

struct ResidentTerminalClientReadyParams {
    std::string terminalInstanceId;
    ResidentTerminalScope scope;
    std::string daemonInstanceId;
    std::uint32_t recoveryGeneration = 0;
    std::string restorationRunId;
    std::uint64_t activeContextGeneration = 0;
    std::string reservedSessionId;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
DOVREL_RECORD(ResidentTerminalClientReadyParams,
              (terminalInstanceId, scope, daemonInstanceId, recoveryGeneration, restorationRunId,
               activeContextGeneration, reservedSessionId, cols, rows),
              .positional = true)

template <class T>
std::expected<T, std::string> decode(const json::value* params) {
    static const json::value empty = json::object{};
    auto r = record::from_json<T>(params ? *params : empty);
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

// What every snapshot method needs before it touches a file: the normalised
// id, a connection, the snapshot root, and a verified owner.
struct Prepared {
    std::string id;
    services::db_lifecycle::PooledConnection connection;
    std::filesystem::path root;
};

std::expected<services::db_lifecycle::PooledConnection, std::string> task_database_connection() {
    auto pool = services::db_lifecycle::current_database();
    if (!pool) return std::unexpected(std::string(task_database_unavailable));
    auto connection = pool->get();
    if (!connection) return std::unexpected(connection.error().message);
    return std::move(*connection);
}

std::expected<Prepared, std::string> prepare_snapshot_request(std::string_view id_text, const ResidentTerminalScope& scope) {
    auto id = snapshots::validate_terminal_instance_id(id_text);
    if (!id) return std::unexpected(id.error());
    auto connection = task_database_connection();
    if (!connection) return std::unexpected(connection.error());
    auto root = services::auth_runtime::resolve_app_data_dir();
    if (!root) return std::unexpected(root.error());
    if (auto verified = services::terminals::verify_resident_terminal_scope(**connection, *id, scope); !verified) {
        return std::unexpected(verified.error());
    }
    return Prepared{std::move(*id), std::move(*connection), std::move(*root)};
}

Answer load_snapshot(const json::value* params) {
    auto p = decode<ResidentTerminalSnapshotKeyParams>(params);
    if (!p) return std::unexpected(p.error());
    auto request = prepare_snapshot_request(p->terminalInstanceId, p->scope);
    if (!request) return std::unexpected(request.error());
    auto& c = *request->connection;
    auto loaded = snapshots::load_terminal_snapshot(request->root, true, request->id);
    if (!loaded) {
        // An unreadable file is not the caller's failure: it is dropped and
        // the terminal starts without a snapshot.
        if (services::resident_terminal_snapshots::discard_unrestorable_snapshot(request->root, request->id,
                                                                                 loaded.error().message)) {
            if (auto cleared = services::terminals::clear_resident_snapshot_metadata(c, request->id); !cleared) {
                return std::unexpected(cleared.error());
            }
        }
        return json::value(nullptr);
    }
    if (!*loaded) {
        if (auto cleared = services::terminals::clear_resident_snapshot_metadata(c, request->id); !cleared) {
            return std::unexpected(cleared.error());
        }
        return json::value(nullptr);
    }
    const auto& record = **loaded;
    if (auto repaired = services::terminals::record_terminal_snapshot_version(c, request->id, record.snapshot.version,
                                                                             record.storedAt);
        !repaired) {
        log::warn("resident terminal snapshot metadata repair failed",
                  {{"terminal_instance_id", json::text_value(request->id)}, {"error", json::text_value(repaired.error())}});
    }
    return record::to_json(record.snapshot);
}

Answer store_snapshot(const json::value* params) {
    auto p = decode<ResidentTerminalSnapshotStoreParams>(params);
    if (!p) return std::unexpected(p.error());
    auto request = prepare_snapshot_request(p->terminalInstanceId, p->scope);
    if (!request) return std::unexpected(request.error());
    auto outcome = snapshots::store_terminal_snapshot(request->root, true, request->id, p->snapshot);
    auto result = snapshots::store_result_json(outcome, p->snapshot.checkpointId);
    if (!result || !outcome || !outcome->written) return result;
    auto back = snapshots::load_terminal_snapshot(request->root, true, request->id);
    if (!back) return std::unexpected(back.error().message);
    std::expected<void, std::string> metadata;
    if (!*back) {
        metadata = std::unexpected(std::string("resident terminal snapshot disappeared after commit"));
    } else {
        metadata = services::terminals::record_terminal_snapshot_version(*request->connection, request->id,
                                                                        (*back)->snapshot.version, (*back)->storedAt);
    }
    if (!metadata) {
        // The file is authoritative; the next load repairs the row.
        log::warn("resident terminal snapshot committed but metadata update failed",
                  {{"terminal_instance_id", json::text_value(request->id)}, {"error", json::text_value(metadata.error())}});
        result->as_object()["code"] = "metadata-repair-needed";
    }
    return result;
}

Answer update_cwd(const json::value* params) {
    auto p = decode<ResidentTerminalCwdUpdateParams>(params);
    if (!p) return std::unexpected(p.error());
    auto id = snapshots::validate_terminal_instance_id(p->terminalInstanceId);
    if (!id) return std::unexpected(id.error());
    auto connection = task_database_connection();
    if (!connection) return std::unexpected(connection.error());
    if (auto stored = services::terminals::update_resident_terminal_cwd(**connection, *id, p->scope, p->cwd); !stored) {
        return std::unexpected(stored.error());
    }
    return json::value(nullptr);
}

Answer client_ready(const json::value* params, const rt::ResidentSessionHost& host) {
    auto p = decode<ResidentTerminalClientReadyParams>(params);
    if (!p) return std::unexpected(p.error());
    rt::ClientReadyRequest request{p->terminalInstanceId, p->scope,           p->daemonInstanceId,
                                   p->recoveryGeneration, p->restorationRunId, p->activeContextGeneration,
                                   p->reservedSessionId,  p->cols,             p->rows};
    std::lock_guard lock(rt::resident_restoration_lock());
    auto status = rt::resident_terminal_client_ready(rt::resident_terminal_registry(), request, true);
    if (!status) return status;
    // A prepared pane starts once its client is ready; a running one is
    // answered as it is.
    const auto id = std::string(status->at("terminalInstanceId").as_string());
    if (!rt::resident_terminal_registry().prepare(id)) return status;
    return rt::start_prepared_resident_terminal(id, p->cols, p->rows, host);
}

Answer resolve_statuses() {
    auto records = rt::resident_terminal_registry().records();
    // Published again for a client that missed them.
    for (const auto& r : records.prepares) rt::publish_resident_terminal_prepare(r);
    for (const auto& s : records.statuses) rt::publish_resident_terminal_status(s);
    // Environment daemons add theirs once environments are served; until
    // then the local statuses are the whole answer.
    json::array out;
    for (auto& s : records.statuses) out.push_back(std::move(s));
    return json::value(std::move(out));
}

}  // namespace

bool is_resident_terminal_method(std::string_view m) {
    return m == "terminal.loadResidentTerminalSnapshot" || m == "terminal.storeResidentTerminalSnapshot" ||
           m == "terminal.updateResidentTerminalCwd" || m == "terminal.residentTerminalClientReady" ||
           m == "terminal.resolveResidentTerminalStatuses";
}

std::optional<Answer> dispatch_resident_terminal_request(std::string_view method, const json::value* params,
                                                        const rt::ResidentSessionHost& host,
                                                        const std::string& daemon_instance_id) {
    if (method == "terminal.loadResidentTerminalSnapshot") return load_snapshot(params);
    if (method == "terminal.storeResidentTerminalSnapshot") return store_snapshot(params);
    if (method == "terminal.updateResidentTerminalCwd") return update_cwd(params);
    if (method == "terminal.residentTerminalClientReady") return client_ready(params, host);
    if (method == "terminal.restoreStartupSessions") {
        return rt::restore_startup_terminals(params, host, daemon_instance_id);
    }
    if (method == "terminal.resolveResidentTerminalStatuses") return resolve_statuses();
    return std::nullopt;
}

}  // namespace dovrel::daemon
