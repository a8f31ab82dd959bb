#include "core/daemon/terminal_resident_requests.hpp"

#include "base/log.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "core/daemon/resident_terminal_runtime.hpp"
#include "core/services/app_data_dir.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/environment_terminals.hpp"
#include "core/services/resident_terminals.hpp"
#include "core/services/resident_terminal_scope.hpp"
#include "core/services/terminal_snapshots.hpp"
#include "core/shared/db_time.hpp"
#include "core/sqlite/connection.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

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

// ------------------------------------------------------------ environment terminal snapshots

struct EnvironmentTerminalSnapshotKeyParams {
    std::string terminalInstanceId;
    std::string projectId;
};
DOVREL_RECORD(EnvironmentTerminalSnapshotKeyParams, (terminalInstanceId, projectId), .closed = false, .positional = true)

struct EnvironmentTerminalSnapshotStoreParams {
    std::string terminalInstanceId;
    std::string projectId;
    TerminalScrollbackSnapshot snapshot;
};
DOVREL_RECORD(EnvironmentTerminalSnapshotStoreParams, (terminalInstanceId, projectId, snapshot), .closed = false,
              .positional = true)

constexpr std::string_view environment_snapshot_mismatch = "environment terminal snapshot project mismatch";

// The normalised id of an environment terminal of `project_id`, and the
// snapshot root.
std::expected<std::pair<std::string, std::filesystem::path>, std::string> environment_snapshot_key(
    std::string_view id_text, std::string_view project_id) {
    auto id = snapshots::validate_terminal_instance_id(id_text);
    if (!id) return std::unexpected(id.error());
    auto connection = task_database_connection();
    if (!connection) return std::unexpected(connection.error());
    auto count = (*connection)->prepare(
        "SELECT COUNT(1) FROM EnvironmentTerminal WHERE terminal_instance_id = ?1 AND project_id = ?2");
    if (!count) return std::unexpected(count.error().message);
    sqlite::Result<void> bound = count->bind_text(1, *id);
    if (bound) bound = count->bind_text(2, text::trim(project_id));
    if (!bound) return std::unexpected(bound.error().message);
    auto row = count->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row || count->column_int(0) != 1) return std::unexpected(std::string(environment_snapshot_mismatch));
    auto root = services::auth_runtime::resolve_app_data_dir();
    if (!root) return std::unexpected(root.error());
    return std::pair{std::move(*id), std::move(*root)};
}

Answer load_environment_snapshot(const json::value* params) {
    auto p = decode<EnvironmentTerminalSnapshotKeyParams>(params);
    if (!p) return std::unexpected(p.error());
    auto key = environment_snapshot_key(p->terminalInstanceId, p->projectId);
    if (!key) return std::unexpected(key.error());
    auto loaded = snapshots::load_terminal_snapshot(key->second, false, key->first);
    if (!loaded) {
        log::warn("environment terminal snapshot could not be restored",
                  {{"terminal_instance_id", json::text_value(key->first)}, {"error", json::text_value(loaded.error().message)}});
        (void)snapshots::delete_terminal_snapshot(key->second, false, key->first);
        return json::value(nullptr);
    }
    if (!*loaded) return json::value(nullptr);
    return record::to_json((*loaded)->snapshot);
}

Answer store_environment_snapshot(const json::value* params) {
    auto p = decode<EnvironmentTerminalSnapshotStoreParams>(params);
    if (!p) return std::unexpected(p.error());
    auto key = environment_snapshot_key(p->terminalInstanceId, p->projectId);
    if (!key) return std::unexpected(key.error());
    auto outcome = snapshots::store_terminal_snapshot(key->second, false, key->first, p->snapshot);
    if (!outcome) {
        if (outcome.error().kind == snapshots::TerminalSnapshotError::Kind::io) return std::unexpected(outcome.error().message);
        return std::unexpected(outcome.error().message == snapshots::payload_too_large ? std::string(snapshots::payload_too_large)
                                                                                       : std::string("invalid"));
    }
    if (outcome->written) {
        std::expected<void, std::string> recorded;
        if (auto connection = task_database_connection(); !connection) {
            recorded = std::unexpected(connection.error());
        } else if (auto update = (*connection)->prepare(
                       "UPDATE EnvironmentTerminal SET snapshot_version = ?1, snapshot_updated_at = ?2, updated_at = ?2 "
                       "WHERE terminal_instance_id = ?3");
                   !update) {
            recorded = std::unexpected(update.error().message);
        } else {
            sqlite::Result<void> bound = update->bind_int(1, p->snapshot.version);
            if (bound) bound = update->bind_text(2, shared::db_time::now_sql_datetime());
            if (bound) bound = update->bind_text(3, key->first);
            if (bound) bound = update->run();
            if (!bound) recorded = std::unexpected(bound.error().message);
        }
        if (!recorded) {
            log::warn("environment terminal snapshot committed but metadata update failed",
                      {{"terminal_instance_id", json::text_value(key->first)}, {"error", json::text_value(recorded.error())}});
        }
    }
    return snapshots::store_result_json(outcome, p->snapshot.checkpointId);
}

// ------------------------------------------------------------ environment terminal rows and live shells

namespace env = services::environment_terminals;
using env::EnvironmentTerminalScope;

struct EnvironmentTerminalRenameParams {
    EnvironmentTerminalScope scope;
    std::string terminalInstanceId;
    std::string label;
};
DOVREL_RECORD(EnvironmentTerminalRenameParams, (scope, terminalInstanceId, label), .closed = false, .positional = true)

struct EnvironmentTerminalReorderParams {
    EnvironmentTerminalScope scope;
    std::vector<std::string> terminalInstanceIds;
};
DOVREL_RECORD(EnvironmentTerminalReorderParams, (scope, terminalInstanceIds), .closed = false, .positional = true)

// The params of both the live directory change and the stored cwd update.
struct EnvironmentTerminalCwdParams {
    EnvironmentTerminalScope scope;
    std::string terminalInstanceId;
    std::string cwd;
};
DOVREL_RECORD(EnvironmentTerminalCwdParams, (scope, terminalInstanceId, cwd), .closed = false, .positional = true)

Answer rename_environment_terminal(const json::value* params) {
    auto p = decode<EnvironmentTerminalRenameParams>(params);
    if (!p) return std::unexpected(p.error());
    auto connection = task_database_connection();
    if (!connection) return std::unexpected(connection.error());
    if (text::trim(p->terminalInstanceId).empty()) return std::unexpected(std::string("terminalInstanceId is required"));
    if (text::trim(p->label).empty()) return std::unexpected(std::string("label is required"));
    auto scope = env::resolve_environment_terminal_scope(**connection, p->scope);
    if (!scope) return std::unexpected(scope.error());
    auto renamed = env::rename_environment_terminal(**connection, *scope, p->terminalInstanceId, p->label);
    if (!renamed) return std::unexpected(renamed.error());
    services::terminals::publish_group_mutated(renamed->terminal_group_id);
    return env::environment_terminal_json(*renamed);
}

Answer reorder_environment_terminals(const json::value* params) {
    auto p = decode<EnvironmentTerminalReorderParams>(params);
    if (!p) return std::unexpected(p.error());
    auto connection = task_database_connection();
    if (!connection) return std::unexpected(connection.error());
    auto scope = env::resolve_environment_terminal_scope(**connection, p->scope);
    if (!scope) return std::unexpected(scope.error());
    if (auto done = env::reorder_environment_terminals(**connection, *scope, p->terminalInstanceIds); !done) {
        return std::unexpected(done.error());
    }
    auto list = env::load_scope_environment_terminals(**connection, *scope);
    if (!list) return std::unexpected(list.error());
    return env::environment_terminal_list_json(*list);
}

Answer update_environment_cwd(const json::value* params) {
    auto p = decode<EnvironmentTerminalCwdParams>(params);
    if (!p) return std::unexpected(p.error());
    auto connection = task_database_connection();
    if (!connection) return std::unexpected(connection.error());
    if (auto stored = env::update_environment_terminal_cwd(**connection, p->terminalInstanceId, p->scope, p->cwd); !stored) {
        return std::unexpected(stored.error());
    }
    return json::value(nullptr);
}

// The requested directory of a shell: trimmed, free of control bytes,
// relative to the scope's folder when not absolute, and an existing folder.
std::expected<std::string, std::string> resolve_shell_directory(const env::ResolvedScope& scope, std::string_view requested) {
    const auto trimmed = text::trim(requested);
    const bool control = std::any_of(trimmed.begin(), trimmed.end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b < 0x20 || b == 0x7F;
    });
    if (trimmed.empty() || control) return std::unexpected(std::string(shell_directory_invalid));
    std::filesystem::path path(trimmed);
    if (path.is_relative() && !scope.working_path.empty()) path = std::filesystem::path(scope.working_path) / path;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        return std::unexpected("shell working directory does not exist: " + path.string());
    }
    return path.lexically_normal().string();
}

Answer change_environment_shell_directory(const json::value* params, const rt::ResidentSessionHost& host) {
    auto p = decode<EnvironmentTerminalCwdParams>(params);
    if (!p) return std::unexpected(p.error());
    const auto id = text::trim(p->terminalInstanceId);
    if (id.empty()) return std::unexpected(std::string("terminalInstanceId is required"));
    auto connection = task_database_connection();
    if (!connection) return std::unexpected(connection.error());
    auto scope = env::resolve_environment_terminal_scope(**connection, p->scope);
    if (!scope) return std::unexpected(scope.error());
    auto terminal = env::load_scope_environment_terminal(**connection, *scope, id);
    if (!terminal) {
        if (terminal.error() == env::owner_mismatch) return std::unexpected(std::string("environment shell owner mismatch"));
        return std::unexpected(terminal.error());
    }
    if (terminal->kind != "shell") return std::unexpected(std::string("only shell terminals can change live working directory"));
    auto directory = resolve_shell_directory(*scope, p->cwd);
    if (!directory) return std::unexpected(directory.error());
    // The live session of the terminal's slot.
    std::optional<std::string> session;
    if (host.live_session && terminal->position > 0 && terminal->position <= std::numeric_limits<std::int32_t>::max()) {
        session = host.live_session(terminal->terminal_group_id, static_cast<std::int32_t>(terminal->position));
    }
    if (!session || !host.shell_state || !host.type_input) {
        return std::unexpected(std::string("environment shell session is not running"));
    }
    auto state = host.shell_state(*session);
    if (!state) return std::unexpected(state.error());
    if (!*state) return std::unexpected(std::string("environment shell runtime state is unavailable"));
    if ((*state)->busy) return std::unexpected(std::string("Stop the running process before changing directory."));
    auto command = shell_change_directory_command((*state)->kind, *directory);
    if (!command) return std::unexpected(command.error());
    if (auto typed = host.type_input(*session, std::move(*command)); !typed) return std::unexpected(typed.error());
    return json::value(nullptr);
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
    if (method == "terminal.renameEnvironmentTerminal") return rename_environment_terminal(params);
    if (method == "terminal.reorderEnvironmentTerminals") return reorder_environment_terminals(params);
    if (method == "terminal.updateEnvironmentTerminalCwd") return update_environment_cwd(params);
    if (method == "terminal.changeEnvironmentShellDirectory") return change_environment_shell_directory(params, host);
    if (method == "terminal.loadEnvironmentTerminalSnapshot") return load_environment_snapshot(params);
    if (method == "terminal.storeEnvironmentTerminalSnapshot") return store_environment_snapshot(params);
    if (method == "terminal.restoreStartupSessions") {
        return rt::restore_startup_terminals(params, host, daemon_instance_id);
    }
    if (method == "terminal.resolveResidentTerminalStatuses") return resolve_statuses();
    return std::nullopt;
}

}  // namespace dovrel::daemon
