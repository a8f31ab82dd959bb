#include "core/daemon/resident_terminal_restore.hpp"

#include "base/log.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/sqlite/connection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

namespace dovrel::daemon::resident_terminal_runtime {
namespace {

struct RestoreStartupParams {
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
};
DOVREL_RECORD(RestoreStartupParams, (cols, rows), .closed = false, .positional = true)

struct Candidate {
    ResidentTerminalDefinition definition;
    std::optional<std::string> last_cwd;
    std::string owner_path;
};

bool is_directory(const std::string& p) {
    struct ::stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string usable_directory(const std::vector<std::optional<std::string>>& choices) {
    for (const auto& c : choices) {
        if (c && is_directory(std::string(text::trim(*c)))) return std::string(text::trim(*c));
    }
    const char* home = std::getenv("HOME");
    return home && is_directory(home) ? std::string(home) : std::string("/");
}

// Resident terminals of live projects and their local workspaces, most
// recently used owners first; each terminal once.
std::expected<std::vector<Candidate>, std::string> load_candidates(sqlite::Connection& c) {
    auto select = c.prepare(
        "SELECT ti.id, tg.id, tg.scope, p.id, tg.workspace_id, ti.instance_number, ti.launch_action, "
        "ti.snapshot_version, ti.snapshot_updated_at, ti.conversation_id, ti.last_working_directory, "
        "CASE WHEN tg.scope = 'workspace' AND TRIM(w.path) <> '' THEN w.path ELSE p.path END "
        "FROM TerminalInstance ti JOIN TerminalGroup tg ON tg.id = ti.terminal_group_id "
        "LEFT JOIN Workspace w ON w.id = tg.workspace_id "
        "JOIN Project p ON p.id = CASE WHEN tg.scope = 'workspace' THEN w.project_id ELSE tg.project_id END "
        "WHERE tg.kind = 'resident' AND p.archived = 0 AND p.deleted_at IS NULL AND p.deletion_state IS NULL "
        "AND (tg.scope = 'project' OR (w.deleted_at IS NULL AND w.deletion_state IS NULL AND TRIM(w.ssh_host) = '')) "
        "ORDER BY w.last_accessed DESC, p.last_accessed DESC, tg.sort_order, ti.instance_number");
    if (!select) return std::unexpected(select.error().message);
    std::vector<Candidate> out;
    std::set<std::string> seen;
    for (;;) {
        auto row = select->step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        Candidate candidate;
        auto& d = candidate.definition;
        d.terminal_instance_id = select->column_text(0);
        if (!seen.insert(d.terminal_instance_id).second) continue;
        d.terminal_group_id = select->column_text(1);
        if (select->column_text(2) == "workspace") {
            d.scope.value = services::terminals::ResidentWorkspaceScope{select->column_text(3), select->column_text(4)};
        } else {
            d.scope.value = services::terminals::ResidentProjectScope{select->column_text(3)};
        }
        d.instance_number = static_cast<std::uint32_t>(std::max<std::int64_t>(select->column_int(5), 1));
        d.launch_action = parse_launch_action(select->column_text(6));
        if (auto v = select->column_optional_int(7); v && *v >= 0) d.snapshot_version = static_cast<std::uint32_t>(*v);
        d.snapshot_updated_at = select->column_optional_text(8);
        d.provider_conversation_id = select->column_optional_text(9);
        candidate.last_cwd = select->column_optional_text(10);
        candidate.owner_path = select->column_text(11);
        out.push_back(std::move(candidate));
    }
    return out;
}

void log_outcome(const ResidentTerminalDefinition& d, const std::string& run, std::string_view outcome,
                 std::chrono::steady_clock::time_point began) {
    log::info("resident-terminal-restoration:outcome",
              {{"terminal_instance_id", json::text_value(d.terminal_instance_id)},
               {"terminal_group_id", json::text_value(d.terminal_group_id)},
               {"restoration_run_id", json::text_value(run)},
               {"outcome", json::text_value(outcome)},
               {"latency_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                                  .count()}});
}

// One terminal of a restoration run; the caller holds the restoration lock.
std::expected<void, std::string> restore_one(const Candidate& candidate, const std::string& run, std::uint64_t generation,
                                             const std::string& daemon_instance_id, const ResidentSessionHost& host) {
    const auto began = std::chrono::steady_clock::now();
    const auto& d = candidate.definition;
    auto& registry = resident_terminal_registry();
    // A runtime entry whose session has ended is dropped.
    auto live = host.live_session ? host.live_session(d.terminal_group_id, static_cast<std::int32_t>(d.instance_number))
                                  : std::nullopt;
    if (auto runtime = registry.runtime(d.terminal_instance_id); runtime && (!live || *live != runtime->session_id)) {
        registry.remove_runtime(d.terminal_instance_id);
    }
    if (auto runtime = registry.runtime(d.terminal_instance_id)) {
        if (!(runtime->restoration_run_id == run && runtime->active_context_generation == generation)) {
            auto next = registry.next_recovery_generation(d.terminal_instance_id);
            if (!next) return std::unexpected(next.error());
            runtime->definition = d;
            runtime->recovery_generation = *next;
            runtime->restoration_run_id = run;
            runtime->active_context_generation = generation;
            if (auto put = registry.put_runtime(*runtime); !put) return std::unexpected(put.error());
        }
        publish_resident_terminal_status(status_from_runtime(*runtime));
        log_outcome(d, run, "existing_runtime", began);
        return {};
    }
    if (live) {
        auto next = registry.next_recovery_generation(d.terminal_instance_id);
        if (!next) return std::unexpected(next.error());
        ResidentTerminalRuntimeEntry entry{d, *live, daemon_instance_id, *next, run, generation, "running",
                                           initial_recovery_outcome(d)};
        if (auto put = registry.put_runtime(entry); !put) return std::unexpected(put.error());
        publish_resident_terminal_status(status_from_runtime(entry));
        log_outcome(d, run, "existing_runtime", began);
        return {};
    }
    if (auto prepared = registry.prepare(d.terminal_instance_id);
        prepared && prepared->restoration_run_id == run && prepared->active_context_generation == generation &&
        prepared->definition.scope == d.scope) {
        publish_resident_terminal_prepare(prepare_event_from_entry(*prepared));
        publish_resident_terminal_status(status_from_prepare(*prepared));
        log_outcome(d, run, "in_flight_reuse", began);
        return {};
    }
    auto next = registry.next_recovery_generation(d.terminal_instance_id);
    if (!next) return std::unexpected(next.error());
    ResidentTerminalPrepareEntry entry;
    entry.definition = d;
    entry.daemon_instance_id = daemon_instance_id;
    entry.recovery_generation = *next;
    entry.restoration_run_id = run;
    entry.active_context_generation = generation;
    entry.reserved_session_id = uuid::v4();
    entry.recovery_outcome = initial_recovery_outcome(d);
    entry.local_cwd = usable_directory({candidate.last_cwd, candidate.owner_path});
    if (auto put = registry.put_prepare(entry); !put) return std::unexpected(put.error());
    publish_resident_terminal_prepare(prepare_event_from_entry(entry));
    publish_resident_terminal_status(status_from_prepare(entry));
    log_outcome(d, run, "prepared", began);
    return {};
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> restore_size(std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows) {
    return {cols ? std::clamp<std::uint16_t>(*cols, 80, 320) : std::uint16_t{160},
            rows ? std::clamp<std::uint16_t>(*rows, 20, 120) : std::uint16_t{42}};
}

std::expected<json::value, std::string> restore_startup_terminals(const json::value* params,
                                                                  const ResidentSessionHost& host,
                                                                  const std::string& daemon_instance_id) {
    static const json::value empty = json::object{};
    auto p = record::from_json<RestoreStartupParams>(params ? *params : empty);
    if (!p) return std::unexpected(p.error().message);
    auto none = json::value(json::object{{"attempted", 0}, {"restored", 0}, {"failed", 0}});
    auto pool = services::db_lifecycle::current_database();
    if (!pool) return none;
    auto connection = pool->get();
    if (!connection) return std::unexpected(connection.error().message);
    auto candidates = load_candidates(**connection);
    if (!candidates) return std::unexpected(candidates.error());
    if (candidates->empty()) return none;
    if (text::trim(daemon_instance_id).empty()) {
        return std::unexpected(std::string("resident terminal daemon instance is unavailable"));
    }
    // The size the panes are prepared for until their client reports its own.
    (void)restore_size(p->cols, p->rows);
    const std::string run = uuid::v4();
    const auto generation = active_resident_generation();
    std::uint64_t restored = 0, failed = 0;
    auto worker = thread::spawn("startup-terminal-restore-worker-1", [&](std::stop_token) {
        for (const auto& candidate : *candidates) {
            std::lock_guard lock(resident_restoration_lock());
            if (auto done = restore_one(candidate, run, generation, daemon_instance_id, host); done) {
                ++restored;
            } else {
                ++failed;
                log::warn("resident terminal could not be restored",
                          {{"terminal_instance_id", json::text_value(candidate.definition.terminal_instance_id)},
                           {"error", json::text_value(done.error())}});
            }
        }
    });
    if (!worker) return std::unexpected("failed to spawn startup terminal restore worker: " + worker.error().message());
    worker->join();
    return json::value(json::object{{"attempted", candidates->size()}, {"restored", restored}, {"failed", failed}});
}

json::value resident_start_params(const ResidentTerminalPrepareEntry& entry, const std::string& cwd, std::uint16_t cols,
                                  std::uint16_t rows) {
    const auto& d = entry.definition;
    const std::string& session = entry.reserved_session_id;
    json::object identity;
    identity["residentTerminalId"] = json::text_value(d.terminal_instance_id);
    identity["residentTerminalScope"] = record::to_json(d.scope);
    json::object meta;
    if (const auto* w = d.scope.workspace_id()) meta["workspaceId"] = json::text_value(*w);
    meta["projectId"] = json::text_value(d.scope.project_id());
    meta["groupId"] = json::text_value(d.terminal_group_id);
    meta["instanceId"] = std::max<std::uint32_t>(d.instance_number, 1);
    meta["executionContextJson"] = json::text_value(json::write(identity));
    json::object env;
    env["DOVREL_TERMINAL_SESSION_ID"] = json::text_value(session);
    env["DOVREL_TERMINAL_GROUP_ID"] = json::text_value(text::trim(d.terminal_group_id));
    env["DOVREL_TERMINAL_INSTANCE_ID"] = json::text_value(std::to_string(std::max<std::uint32_t>(d.instance_number, 1)));
    env["DOVREL_AGENT_RUN_ID"] = json::text_value(session);
    if (auto project = text::trim(d.scope.project_id()); !project.empty()) env["DOVREL_PROJECT_ID"] = json::text_value(project);
    if (const auto* w = d.scope.workspace_id(); w && !text::trim(*w).empty()) {
        env["DOVREL_WORKSPACE_ID"] = json::text_value(text::trim(*w));
    }
    json::object params;
    params["cols"] = std::max<std::uint16_t>(cols, 1);
    params["rows"] = std::max<std::uint16_t>(rows, 1);
    params["sessionId"] = json::text_value(session);
    params["cwd"] = json::text_value(cwd);
    params["env"] = std::move(env);
    params["meta"] = std::move(meta);
    return params;
}

std::expected<json::value, std::string> start_prepared_resident_terminal(const std::string& id, std::uint16_t cols,
                                                                         std::uint16_t rows,
                                                                         const ResidentSessionHost& host) {
    auto& registry = resident_terminal_registry();
    auto entry = registry.prepare(id);
    if (!entry) return std::unexpected(std::string("no pending resident terminal prepare"));
    auto fail = [&](std::string error) -> std::expected<json::value, std::string> {
        ResidentTerminalPrepareEntry failed = *entry;
        registry.update_prepare(id, [&](ResidentTerminalPrepareEntry& e) {
            e.state = "failed";
            e.error = error;
            failed = e;
        });
        publish_resident_terminal_status(status_from_prepare(failed));
        return std::unexpected(std::move(error));
    };
    if (entry->definition.launch_action != LaunchAction::terminal) {
        // Agent panes need the agent launch of their provider, which this
        // daemon does not prepare yet.
        return fail("resident provider terminal start is unavailable");
    }
    if (!host.start) return fail("resident terminal runtime is unavailable after start");
    auto started = host.start(resident_start_params(*entry, entry->local_cwd, cols, rows));
    if (!started) return fail(started.error());
    ResidentTerminalRuntimeEntry runtime{entry->definition,        *started, entry->daemon_instance_id,
                                         entry->recovery_generation, entry->restoration_run_id,
                                         entry->active_context_generation, "running", entry->recovery_outcome};
    if (auto put = registry.put_runtime(runtime); !put) return fail(put.error());
    auto status = status_from_runtime(runtime);
    publish_resident_terminal_status(status);
    return status;
}

}  // namespace dovrel::daemon::resident_terminal_runtime
