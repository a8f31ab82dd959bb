#include "core/daemon/terminal_requests.hpp"

#include "base/log.hpp"
#include "base/record.hpp"
#include "base/uuid.hpp"
#include "core/daemon/health.hpp"
#include "core/daemon/memory_pressure.hpp"
#include "core/services/environment_terminals.hpp"
#include "core/daemon/process_values.hpp"
#include "core/daemon/resident_terminal_deletion.hpp"
#include "core/daemon/shutdown.hpp"
#include "core/daemon/terminal_data_plane.hpp"
#include "core/daemon/terminal_events.hpp"
#include "core/daemon/terminal_resident_requests.hpp"
#include "core/daemon/terminal_task_requests.hpp"
#include "core/services/host_sleep_policy.hpp"
#include "core/services/tasks.hpp"
#include "core/sqlite/connection.hpp"
#include "core/terminal/agent_process_inventory.hpp"
#include "core/terminal/launch.hpp"
#include "core/terminal/pty_process.hpp"
#include "core/terminal/shell_integration.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

extern char** environ;

namespace dovrel::daemon {

namespace {

using namespace dovrel::terminal;
using record::DecodeError;

constexpr int terminal_failure_code = -32001;
constexpr int not_implemented_code = -32004;
constexpr int method_not_found_code = -32601;
// The data plane's control calls answer within this bound even when its
// queues are full.
constexpr auto data_plane_deadline = std::chrono::seconds(2);
constexpr std::size_t max_visible_sessions = 4096;

// Every "terminal." method the daemon knows, in the method table's order,
// then the task terminal methods.
constexpr std::array<std::string_view, 86> terminal_method_names = {
    "terminal.restoreStartupSessions", "terminal.createTaskAndStart", "terminal.getTaskRestoreRegistrySnapshot",
    "terminal.listTaskLaunchJobs", "terminal.promoteTaskLaunch", "terminal.notifyTaskLaunchRendererReady",
    "terminal.taskOpened", "terminal.taskClosed", "terminal.taskVisibilityLease", "terminal.start",
    "terminal.startSession", "terminal.listSessions", "terminal.resolveBinding", "terminal.listAgentRuntimeSessions",
    "terminal.getSessionInfo", "terminal.write", "terminal.listEnvironmentTerminals",
    "terminal.createEnvironmentShell", "terminal.createEnvironmentProcess", "terminal.updateEnvironmentProcess",
    "terminal.renameEnvironmentTerminal", "terminal.reorderEnvironmentTerminals", "terminal.runEnvironmentProcess",
    "terminal.stopEnvironmentProcess", "terminal.deleteEnvironmentTerminal",
    "terminal.changeEnvironmentShellDirectory", "terminal.updateEnvironmentTerminalCwd",
    "terminal.resolveEnvironmentTerminalStatuses", "terminal.environmentTerminalClientReady",
    "terminal.loadEnvironmentTerminalSnapshot", "terminal.storeEnvironmentTerminalSnapshot",
    "terminal.loadResidentTerminalSnapshot", "terminal.storeResidentTerminalSnapshot",
    "terminal.updateResidentTerminalCwd", "terminal.residentTerminalClientReady",
    "terminal.resolveResidentTerminalStatuses", "terminal.getForegroundProcess", "terminal.sessionListeningPorts",
    "terminal.resize", "terminal.kill", "terminal.shutdownAllSessions", "terminal.getPtyCapacity",
    "terminal.touchActivity", "terminal.updateSenderIds", "terminal.touchViewed", "terminal.setMeta",
    "terminal.setPresentationState", "terminal.captureOutputBarrier", "terminal.initTaskDb", "terminal.closeTaskDb",
    "terminal.sessionsForWorkspace", "terminal.sessionsForProject", "terminal.activatePanelBackgroundJobs",
    "terminal.allocateTaskEnv", "terminal.releaseTaskEnv", "terminal.getTaskEnv", "terminal.buildTaskEnvVars",
    "terminal.cleanupTaskEnv", "terminal.cleanupAllTaskEnvs", "terminal.listTaskEnvs",
    "terminal.applyTaskStatusIntent", "terminal.terminateTaskSession", "terminal.stopAllAgentRuntimeSessions",
    "terminal.stopAgentRuntimeSession", "terminal.stopAgentRuntimeSessionsByScope", "terminal.startTaskAgentSwitch",
    "terminal.getTaskAgentSwitch", "terminal.getLatestTaskAgentSwitch", "terminal.resumeTaskAgentSwitch",
    "terminal.cancelTaskAgentSwitch", "terminal.acknowledgeTaskAgentSwitch", "terminal.lifecycleSnapshot",
    "terminal.lifecycleAck", "terminal.lifecycleSubscribe", "terminal.lifecycleUnsubscribe", "terminal.subscribe",
    "terminal.unsubscribe", "terminal.taskTerminal.restorePresentationReady",
    "terminal.taskTerminal.setInputDraftState", "terminal.taskTerminal.start", "terminal.taskTerminal.submitPrompt",
    "terminal.taskTerminal.steer", "terminal.taskTerminal.sendTerminalInput", "terminal.taskTerminal.resize",
    "terminal.taskTerminal.terminate", "terminal.taskTerminal.kill"};

bool is_resident_method(std::string_view m) {
    return m == "terminal.loadResidentTerminalSnapshot" || m == "terminal.storeResidentTerminalSnapshot" ||
           m == "terminal.updateResidentTerminalCwd" || m == "terminal.residentTerminalClientReady" ||
           m == "terminal.resolveResidentTerminalStatuses";
}

bool is_classified(std::string_view m) {
    return std::find(terminal_method_names.begin(), terminal_method_names.end(), m) != terminal_method_names.end();
}

// ------------------------------------------------------------ params records

struct SessionIdParams {
    std::string sessionId;
};
DOVREL_RECORD(SessionIdParams, (sessionId), .closed = false, .positional = true)

struct ListSessionsParams {
    std::optional<std::uint32_t> callerSenderId;
};
DOVREL_RECORD(ListSessionsParams, (callerSenderId), .closed = false, .positional = true)

struct WriteParams {
    std::string sessionId;
    std::string data;
    std::optional<bool> skipTracking;
};
DOVREL_RECORD(WriteParams, (sessionId, data, skipTracking), .closed = false, .positional = true)

struct ResizeParams {
    std::string sessionId;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
DOVREL_RECORD(ResizeParams, (sessionId, cols, rows), .closed = false, .positional = true)

struct TaskIdParams {
    std::string taskId;
};
DOVREL_RECORD(TaskIdParams, (taskId), .closed = false, .positional = true)

struct UpdateSenderIdsParams {
    std::uint32_t newSenderId = 0;
};
DOVREL_RECORD(UpdateSenderIdsParams, (newSenderId), .closed = false, .positional = true)

struct DaemonSessionMeta {
    std::optional<std::string> workspaceId;
    std::optional<std::string> projectId;
    std::optional<std::string> groupId;
    std::optional<std::int32_t> instanceId;
    std::optional<std::string> executionContextJson;
    std::optional<std::string> taskId;
    std::optional<std::string> taskRuntime;
};
DOVREL_RECORD(DaemonSessionMeta, (workspaceId, projectId, groupId, instanceId, executionContextJson, taskId, taskRuntime),
              .closed = false, .positional = true)

struct SetMetaParams {
    std::string sessionId;
    std::optional<DaemonSessionMeta> meta;
};
DOVREL_RECORD(SetMetaParams, (sessionId, meta), .closed = false, .positional = true)

struct SshStartConfig {
    std::string host;
    std::string user;
    std::uint16_t port = 22;
    std::string keyPath;
    std::string remotePath;
};
DOVREL_RECORD(SshStartConfig, (host, user, port, keyPath, remotePath), .closed = false, .positional = true)

struct TerminalDirectExecPayload {
    std::string command;
    record::Defaulted<std::vector<std::string>> args;
};
DOVREL_RECORD(TerminalDirectExecPayload, (command, args), .closed = false, .positional = true)

struct TerminalSessionProfile {
    std::string sessionType;
    std::optional<std::string> conversationId;
    std::optional<std::string> sessionDetectDir;
    std::optional<std::string> initialPrompt;
};
DOVREL_RECORD(TerminalSessionProfile, (sessionType, conversationId, sessionDetectDir, initialPrompt), .closed = false,
              .positional = true)

struct StartParams {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::string> sessionId;
    std::optional<std::string> cwd;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<SshStartConfig> sshConfig;
    std::optional<DaemonSessionMeta> meta;
    std::optional<TerminalDirectExecPayload> directExec;
    std::optional<std::string> directShellCommand;
    std::optional<std::vector<std::string>> initialCommands;
    std::optional<TerminalSessionProfile> sessionProfile;
};
DOVREL_RECORD(StartParams,
              (cols, rows, sessionId, cwd, env, sshConfig, meta, directExec, directShellCommand, initialCommands,
               sessionProfile),
              .closed = false, .positional = true)

struct SetPresentationStateParams {
    std::int32_t callerSenderId = 0;
    std::uint64_t rendererGeneration = 0;
    record::Defaulted<bool> disconnectRenderer;
    std::optional<std::string> focusedSessionId;
    record::Defaulted<std::vector<std::string>> visibleSessionIds;
};
DOVREL_RECORD(SetPresentationStateParams,
              (callerSenderId, rendererGeneration, disconnectRenderer, focusedSessionId, visibleSessionIds),
              .closed = false, .positional = true)

struct ResolveBindingParams {
    std::optional<std::string> terminalId;
    std::optional<DaemonSessionMeta> meta;
};
DOVREL_RECORD(ResolveBindingParams, (terminalId, meta), .closed = false, .positional = true)

struct TerminalLifecycleAckParams {
    std::string daemonInstanceId;
    std::uint64_t throughSeq = 0;
};
DOVREL_RECORD(TerminalLifecycleAckParams, (daemonInstanceId, throughSeq), .closed = false, .positional = true)

struct TerminalLifecycleSubscribeParams {
    std::optional<std::string> daemonInstanceId;
    std::optional<std::uint64_t> afterSeq;
};
DOVREL_RECORD(TerminalLifecycleSubscribeParams, (daemonInstanceId, afterSeq), .closed = false, .positional = true)

struct SubscribeParams {
    std::string sessionId;
    std::uint32_t senderId = 0;
};
DOVREL_RECORD(SubscribeParams, (sessionId, senderId), .closed = false, .positional = true)

struct UnsubscribeParams {
    std::optional<std::string> sessionId;
    std::optional<std::uint32_t> senderId;
};
DOVREL_RECORD(UnsubscribeParams, (sessionId, senderId), .closed = false, .positional = true)

// ------------------------------------------------------------ small helpers

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct BranchError {
    std::string message;
    std::optional<json::value> data;
};
using BranchResult = std::expected<json::value, BranchError>;

BranchError message_error(std::string text) { return BranchError{std::move(text), std::nullopt}; }

template <class T>
std::expected<T, BranchError> decode(const json::value* params) {
    static const json::value empty = json::object{};
    auto r = record::from_json<T>(params ? *params : empty);
    if (!r) return std::unexpected(message_error(r.error().message));
    return std::move(*r);
}

std::optional<std::string> home_directory() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    return std::string(h);
}

bool is_directory(const std::string& p) {
    struct ::stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string usable_local_directory(const std::optional<std::string>& path) {
    if (path && is_directory(*path)) return *path;
    return home_directory().value_or("/");
}

std::string shell_single_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    out += "'";
    return out;
}

std::optional<std::string> normalize_remote_directory(std::string_view raw) {
    auto t = trim(raw);
    if (t.empty() || t == "~" || !t.starts_with("/") || t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return std::nullopt;
    }
    while (t.size() > 1 && t.ends_with("/")) t.pop_back();
    return t;
}

// A user or host that could pass for an option of ssh ("-oProxyCommand=..."),
// or that carries white space or control bytes, is refused.
std::optional<std::string> check_ssh_destination(const SshStartConfig& c) {
    auto bad = [](std::string_view v) {
        if (v.empty() || v.front() == '-') return true;
        return std::any_of(v.begin(), v.end(), [](char ch) {
            auto u = static_cast<unsigned char>(ch);
            return u <= 0x20 || u == 0x7F;
        });
    };
    if (bad(c.user)) return std::string("invalid ssh user");
    if (bad(c.host)) return std::string("invalid ssh host");
    return std::nullopt;
}

std::string ssh_terminal_command(const SshStartConfig& c, const std::string& remote_dir,
                                 const std::optional<std::string>& remote_command) {
    std::vector<std::string> args{"ssh"};
    if (!c.keyPath.empty()) {
        args.push_back("-i");
        args.push_back(c.keyPath);
    }
    if (c.port != 22 && c.port != 0) {
        args.push_back("-p");
        args.push_back(std::to_string(c.port));
    }
    for (const char* a : {"-t", "-o", "StrictHostKeyChecking=accept-new", "--"}) args.emplace_back(a);
    args.push_back(c.user + "@" + c.host);
    auto dir = shell_single_quote(remote_dir);
    args.push_back(remote_command ? "cd " + dir + " && " + *remote_command : "cd " + dir + " && exec $SHELL -l");
    std::string line;
    for (const auto& a : args) {
        if (!line.empty()) line += ' ';
        line += shell_single_quote(a);
    }
    return line;
}

std::optional<OwnerMetadata> owner_of(const std::optional<DaemonSessionMeta>& meta) {
    if (!meta) return std::nullopt;
    return OwnerMetadata{meta->workspaceId, meta->projectId, meta->groupId, meta->taskId, meta->taskRuntime, meta->instanceId};
}

json::value meta_json(const std::optional<OwnerMetadata>& meta) {
    if (!meta) return nullptr;
    json::object o;
    if (meta->workspace_id) o["workspaceId"] = json::text_value(*meta->workspace_id);
    if (meta->project_id) o["projectId"] = json::text_value(*meta->project_id);
    if (meta->group_id) o["groupId"] = json::text_value(*meta->group_id);
    if (meta->instance_id) o["instanceId"] = *meta->instance_id;
    if (meta->task_id) o["taskId"] = json::text_value(*meta->task_id);
    if (meta->task_runtime) {
        auto r = lower(trim(*meta->task_runtime));
        if (r == "agent" || r == "execution" || r == "terminal") o["taskRuntime"] = json::text_value(r);
    }
    return o;
}

// The daemon's own environment as the first layer of a child's environment.
EnvEntries process_environment() {
    EnvEntries out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        auto name = entry.substr(0, eq);
        if (is_daemon_private_env(name)) continue;
        out.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
    }
    return out;
}

// ------------------------------------------------------------ scope and directory

std::optional<std::string> given(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = trim(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// The first text column of the statement's first row; none without one.
std::optional<std::string> first_text(sqlite::Statement& statement) {
    auto row = statement.step();
    if (!row || !*row) return std::nullopt;
    return statement.column_text(0);
}

// Refuses a start whose task, workspace or project is deleted or archived.
std::optional<std::string> check_terminal_scope_availability(const DaemonState& state,
                                                             const std::optional<DaemonSessionMeta>& meta) {
    if (!meta) return std::nullopt;
    auto workspace = given(meta->workspaceId), project = given(meta->projectId), task = given(meta->taskId);
    if (!workspace && !project && !task) return std::nullopt;
    auto db = state ? state->database() : std::nullopt;
    if (!db) return std::string("terminal scope availability database is unavailable");
    auto connection = db->get();
    if (!connection) return "terminal scope availability lookup failed: " + connection.error().message;
    if (task) {
        auto scope = services::tasks::find_live_task_scope(**connection, *task);
        if (!scope) return scope.error().message;
        if (!*scope) return "task " + *task + " or one of its ancestors is deleted or being deleted";
    }
    if (workspace) {
        auto select = (*connection)->prepare(
            "SELECT w.id AS id FROM Workspace w JOIN Project p ON p.id = w.project_id WHERE w.id = ?1 AND (?2 = '' OR p.id = "
            "?2) AND w.deleted_at IS NULL AND w.deletion_state IS NULL AND p.archived = 0 AND p.deleted_at IS NULL AND "
            "p.deletion_state IS NULL LIMIT 1");
        if (!select) return select.error().message;
        (void)select->bind_text(1, *workspace);
        (void)select->bind_text(2, project.value_or(""));
        if (!first_text(*select)) return "terminal workspace scope " + *workspace + " or its project is unavailable";
    } else if (project) {
        auto select = (*connection)->prepare(
            "SELECT p.id AS id FROM Project p WHERE p.id = ?1 AND p.archived = 0 AND p.deleted_at IS NULL AND "
            "p.deletion_state IS NULL LIMIT 1");
        if (!select) return select.error().message;
        (void)select->bind_text(1, *project);
        if (!first_text(*select)) return "terminal project scope " + *project + " is unavailable";
    }
    return std::nullopt;
}

// The directory recorded for the meta's workspace, else its project's root;
// none when there is none or the database cannot tell.
std::optional<std::string> meta_directory(const DaemonState& state, const DaemonSessionMeta& meta) {
    auto db = state ? state->database() : std::nullopt;
    if (!db) return std::nullopt;
    auto connection = db->get();
    if (!connection) return std::nullopt;
    auto lookup = [&](const char* sql, const std::optional<std::string>& id) -> std::optional<std::string> {
        if (!id) return std::nullopt;
        auto select = (*connection)->prepare(sql);
        if (!select) return std::nullopt;
        (void)select->bind_text(1, *id);
        auto path = first_text(*select);
        if (path && trim(*path).empty()) return std::nullopt;
        return path;
    };
    if (auto w = lookup("SELECT path FROM Workspace WHERE id = ?1", given(meta.workspaceId))) return w;
    return lookup("SELECT path FROM Project WHERE id = ?1", given(meta.projectId));
}

// ------------------------------------------------------------ error payloads

std::optional<std::string> find_key_value(std::string_view text, std::string_view key) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::string_view(" \t\n\f\r").find(text[i]) != std::string_view::npos) ++i;
        auto j = i;
        while (j < text.size() && std::string_view(" \t\n\f\r").find(text[j]) == std::string_view::npos) ++j;
        auto token = text.substr(i, j - i);
        i = j;
        auto eq = token.find('=');
        if (token.empty() || eq == std::string_view::npos) continue;
        if (token.substr(0, eq) == key) return std::string(token.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<json::value> capacity_error_payload(std::string_view text) {
    if (!text.starts_with("terminal_capacity_exceeded")) return std::nullopt;
    auto resource = find_key_value(text, "resource");
    if (!resource) return std::nullopt;
    std::uint64_t retry_after = 1000;
    if (auto v = find_key_value(text, "retryAfterMs")) {
        std::string_view s(*v);
        if (s.starts_with("+")) s.remove_prefix(1);
        std::uint64_t n = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), n);
        if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) retry_after = n;
    }
    json::object o;
    o["queueDeadlineExceeded"] = find_key_value(text, "queueDeadlineExceeded") == "true";
    o["resource"] = json::text_value(*resource);
    o["retryAfterMs"] = retry_after;
    o["retryable"] = find_key_value(text, "retryable") == "true";
    o["terminalErrorCode"] = "terminal_capacity_exceeded";
    return json::value(std::move(o));
}

}  // namespace

std::optional<std::uint64_t> terminal_start_retry_delay_ms(std::string_view text) {
    auto clamp_ms = [](const std::optional<std::string>& v, std::uint64_t fallback) {
        std::uint64_t n = 0;
        if (!v || v->empty()) return fallback;
        auto r = std::from_chars(v->data(), v->data() + v->size(), n);
        if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return fallback;
        return std::clamp<std::uint64_t>(n, 100, 30000);
    };
    constexpr std::string_view capacity = "terminal_capacity_exceeded";
    std::optional<std::uint64_t> best;
    for (auto at = text.find(capacity); at != std::string_view::npos;) {
        auto rest = text.substr(at + capacity.size());
        auto next = rest.find(capacity);
        auto segment = rest.substr(0, next);
        if (find_key_value(segment, "retryable") == "true" && find_key_value(segment, "queueDeadlineExceeded") != "true") {
            auto ms = clamp_ms(find_key_value(segment, "retryAfterMs"), 1000);
            best = std::max(best.value_or(0), ms);
        }
        at = next == std::string_view::npos ? next : at + capacity.size() + next;
    }
    if (best) return best;
    constexpr std::string_view pressure = "terminal_system_pressure_deferred";
    if (auto at = text.find(pressure); at != std::string_view::npos) {
        return clamp_ms(find_key_value(text.substr(at + pressure.size()), "retryAfterMs"), 30000);
    }
    return std::nullopt;
}

static std::optional<json::value> system_pressure_error_payload(std::string_view text) {
    if (!text.starts_with("terminal_system_pressure_deferred")) return std::nullopt;
    auto level = find_key_value(text, "pressureLevel");
    auto source = find_key_value(text, "pressureSource");
    auto generation_text = find_key_value(text, "pressureGeneration");
    std::uint64_t generation = 0;
    if (!level || !source || !generation_text || generation_text->empty()) return std::nullopt;
    auto r = std::from_chars(generation_text->data(), generation_text->data() + generation_text->size(), generation);
    if (r.ec != std::errc() || r.ptr != generation_text->data() + generation_text->size()) return std::nullopt;
    auto retry = terminal_start_retry_delay_ms(text);
    if (!retry) return std::nullopt;
    json::object o;
    o["pressureGeneration"] = generation;
    o["pressureLevel"] = json::text_value(*level);
    o["pressureObservationFresh"] = find_key_value(text, "pressureObservationFresh") == "true";
    o["pressureSource"] = json::text_value(*source);
    o["recoveryActions"] = json::array{};
    o["resource"] = "system_memory_pressure";
    o["retryAfterMs"] = *retry;
    o["retryable"] = true;
    o["terminalErrorCode"] = "terminal_system_pressure_deferred";
    return json::value(std::move(o));
}

static json::value saturation_payload(std::string_view code, std::string_view resource) {
    json::object o;
    o["queueDeadlineExceeded"] = true;
    o["resource"] = json::text_value(resource);
    o["retryAfterMs"] = 10;
    o["retryable"] = true;
    o["terminalErrorCode"] = json::text_value(code);
    return o;
}

std::optional<json::value> message_error_payload(std::string_view text) {
    if (auto c = capacity_error_payload(text)) return c;
    if (auto p = system_pressure_error_payload(text)) return p;
    auto has = [&](std::string_view w) { return text.find(w) != std::string_view::npos; };
    if (has("terminal_output_barrier_saturated") || has("OutputBarrierSaturated")) {
        return saturation_payload("terminal_output_barrier_saturated", "output_queue");
    }
    if (has("ControlQueueSaturated") || has("SynchronizeTimeout") || has("ControlQueueClosed")) {
        return saturation_payload("terminal_control_saturated", "control_queue");
    }
    return std::nullopt;
}

namespace {

// Environment terminal failures the desktop recovers from carry their code.
bool is_environment_payload_method(std::string_view m) {
    return m == "terminal.loadEnvironmentTerminalSnapshot" || m == "terminal.storeEnvironmentTerminalSnapshot" ||
           m == "terminal.environmentTerminalClientReady";
}

BranchError environment_error(std::string text) {
    auto data = capacity_error_payload(text);
    if (!data) data = system_pressure_error_payload(text);
    if (!data) data = services::environment_terminals::environment_terminal_error_payload(text);
    return BranchError{std::move(text), std::move(data)};
}

BranchError payload_error(std::string text) {
    auto data = message_error_payload(text);
    return BranchError{std::move(text), std::move(data)};
}

json::value launch_error_payload(const TerminalLaunchError& e) {
    json::object o;
    o["terminalErrorCode"] = json::text_value(error_code_name(e.code));
    o["environmentId"] = json::text_value(e.environment_id);
    o["launchPurpose"] = json::text_value(purpose_name(e.purpose));
    o["retryable"] = is_retryable(e.code);
    o["argCount"] = e.arg_count;
    o["envKeyCount"] = e.env_key_count;
    if (e.executable_basename) o["executableBasename"] = json::text_value(*e.executable_basename);
    if (e.cwd) o["cwd"] = json::text_value(*e.cwd);
    if (e.redacted_detail) o["redactedDetail"] = json::text_value(*e.redacted_detail);
    if (e.process_spawn_resource) o["resource"] = json::text_value(resource_name(*e.process_spawn_resource));
    if (e.native_error_code) o["nativeErrorCode"] = *e.native_error_code;
    return o;
}

std::string system_pressure_deferral_text(const PressureSnapshot& p) {
    static constexpr std::array<std::string_view, 3> levels = {"normal", "warning", "critical"};
    const auto level = levels[std::min<std::size_t>(p.level, 2)];
    return "terminal_system_pressure_deferred resource=system_memory_pressure retryable=true pressureLevel=" +
           std::string(level) + " pressureSource=" + (p.source.empty() ? std::string("unknown") : p.source) +
           " pressureGeneration=" + std::to_string(p.generation) +
           " pressureObservationFresh=" + (p.fresh ? "true" : "false") +
           " retryAfterMs=" + (p.level == 1 ? "1000" : "30000");
}

// A failed start as the client sees it: a launch error with its payload,
// or a message with the capacity payload when it is one.
BranchError start_error(const std::string& text) {
    if (auto launch = parse_terminal_launch_error(text)) {
        std::string message(error_code_name(launch->code));
        if (launch->redacted_detail) message += ": " + *launch->redacted_detail;
        return BranchError{std::move(message), launch_error_payload(*launch)};
    }
    return payload_error(text);
}

// ------------------------------------------------------------ the branches

class TerminalRequests {
public:
    explicit TerminalRequests(std::shared_ptr<TerminalRuntime> runtime) : rt_(std::move(runtime)) {}

    // Answers later through `writer`: a stop waits for the session to end
    // (over a second for a child that ignores hang-ups) and must not hold
    // one of the lane's few workers meanwhile.
    std::optional<BranchResult> dispatch_async(std::string_view method, const json::value* params, json::value id,
                                               const transport::ConnectionWriter& writer) {
        if (method != "terminal.kill") return std::nullopt;
        auto p = decode<SessionIdParams>(params);
        if (!p) return std::unexpected(p.error());
        if (auto k = require_known(p->sessionId); !k) return std::unexpected(k.error());
        rt_->actor.stop_session_async(p->sessionId, [id = std::move(id), writer, registry = rt_->registry,
                                                     sid = p->sessionId](std::expected<void, std::string> r) {
            if (r) registry.forget_session(sid);
            auto response = r ? transport::jsonrpc_result_response(id, nullptr)
                              : transport::jsonrpc_error_response(id, terminal_failure_code, r.error());
            transport::queue_response(writer, std::move(response), transport::QueueWait::never);
        });
        return json::value(nullptr);
    }

    BranchResult dispatch(const DaemonState& state, std::string_view method, const json::value* params,
                          const RpcConnection& connection, bool& matched) {
        matched = true;
        if (method == "terminal.start") return start(state, params);
        if (method == "terminal.listSessions") return list_sessions(params);
        if (method == "terminal.getSessionInfo") return session_info(params);
        if (method == "terminal.write") return write(params);
        if (method == "terminal.resize") return resize(params);
        if (method == "terminal.kill") return kill(params);
        if (method == "terminal.shutdownAllSessions") return shutdown_all_terminal_sessions(*rt_);
        if (method == "terminal.getPtyCapacity") return pty_capacity();
        if (method == "terminal.getForegroundProcess") return foreground_process(params);
        if (method == "terminal.sessionListeningPorts") return listening_ports(params);
        if (method == "terminal.touchActivity" || method == "terminal.touchViewed") {
            if (auto p = decode<SessionIdParams>(params); !p) return std::unexpected(p.error());
            return json::value(nullptr);
        }
        if (method == "terminal.updateSenderIds") {
            if (auto p = decode<UpdateSenderIdsParams>(params); !p) return std::unexpected(p.error());
            return json::value(nullptr);
        }
        if (method == "terminal.setMeta") return set_meta(params);
        if (method == "terminal.allocateTaskEnv" || method == "terminal.getTaskEnv" ||
            method == "terminal.buildTaskEnvVars" || method == "terminal.releaseTaskEnv" ||
            method == "terminal.cleanupTaskEnv") {
            return task_env(method, params);
        }
        if (method == "terminal.cleanupAllTaskEnvs") return json::value(rt_->task_env->cleanup_all());
        if (method == "terminal.listTaskEnvs") return list_task_envs(state);
        if (method == "terminal.setPresentationState") return presentation_state(params);
        if (method == "terminal.captureOutputBarrier") return output_barrier(params);
        if (method == "terminal.resolveBinding") return resolve_binding(params);
        if (method == "terminal.lifecycleSnapshot") return lifecycle_snapshot_json(rt_->lifecycle->snapshot());
        if (method == "terminal.lifecycleAck") return lifecycle_ack(params, connection);
        if (method == "terminal.lifecycleSubscribe") return lifecycle_subscribe(params, connection);
        if (method == "terminal.lifecycleUnsubscribe") {
            return json::value(json::object{{"unsubscribed", rt_->lifecycle->unsubscribe(connection.id)}});
        }
        if (method == "terminal.subscribe") return session_subscribe(params, connection);
        if (method == "terminal.unsubscribe") return session_unsubscribe(params, connection);
        if (auto resident = dispatch_resident_terminal_request(method, params, resident_host(state), state->daemon_instance_id)) {
            if (!*resident) {
                if (is_environment_payload_method(method)) return std::unexpected(environment_error(std::move(resident->error())));
                return std::unexpected(message_error(std::move(resident->error())));
            }
            return std::move(**resident);
        }
        if (auto answer = dispatch_terminal_task_request(state, rt_, method, params)) {
            if (!*answer) return std::unexpected(message_error(std::move(*answer).error()));
            return std::move(**answer);
        }
        matched = false;
        return json::value(nullptr);
    }

private:
    static BranchError actor_error(std::string text) { return message_error(std::move(text)); }

    // Resident panes start like any terminal and are found by their slot.
    resident_terminal_runtime::ResidentSessionHost resident_host(const DaemonState& state) {
        resident_terminal_runtime::ResidentSessionHost host;
        host.start = [this, &state](const json::value& params) -> std::expected<std::string, std::string> {
            auto started = start(state, &params);
            if (!started) return std::unexpected(started.error().message);
            return std::string(started->as_string());
        };
        host.live_session = [this](const std::string& group, std::int32_t number) -> std::optional<std::string> {
            auto list = rt_->actor.read_session_snapshots();
            if (!list) return std::nullopt;
            for (const auto& s : *list) {
                if (s.state == TerminalSessionState::exited || !s.meta || s.meta->task_id) continue;
                if (s.meta->group_id == group && s.meta->instance_id.value_or(0) == number) return s.session_id;
            }
            return std::nullopt;
        };
        host.shell_state = [this](const std::string& session_id)
            -> std::expected<std::optional<resident_terminal_runtime::ResidentSessionHost::ShellState>, std::string> {
            auto snap = rt_->actor.session_snapshot(session_id);
            if (!snap) return std::unexpected(snap.error());
            if (!*snap || (*snap)->state == TerminalSessionState::exited) return std::nullopt;
            auto fg = foreground_of(**snap, false);
            if (!fg) return std::unexpected(fg.error().message);
            if (!fg->runtime) return std::nullopt;
            resident_terminal_runtime::ResidentSessionHost::ShellState state;
            state.busy = fg->has_process || fg->runtime->running_command.has_value();
            state.kind = shell_kind_of((*snap)->pid);
            return state;
        };
        host.type_input = [this](const std::string& session_id, std::string bytes) -> std::expected<void, std::string> {
            auto written = rt_->input.service->write_input(*rt_->input.gate, session_id, std::move(bytes));
            if (!written) return std::unexpected(written.error());
            return {};
        };
        return host;
    }

    // The kind of the shell a session runs, from its program's name.
    static ShellKind shell_kind_of(std::optional<std::int32_t> pid) {
        if (!pid) return ShellKind::posix;
        std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "pwsh" || name.starts_with("powershell")) return ShellKind::power_shell;
        if (name == "cmd.exe") return ShellKind::command_prompt;
        return ShellKind::posix;
    }

    // ------------------------------------------------ data plane

    static bool valid_data_session_id(std::string_view id) {
        return !id.empty() && id.size() <= 256 && !std::isspace(static_cast<unsigned char>(id.front())) &&
               !std::isspace(static_cast<unsigned char>(id.back()));
    }

    // Every failure, a decoding one included, carries the retry payload a
    // saturated data plane calls for.
    BranchResult presentation_state(const json::value* params) {
        auto p = decode<SetPresentationStateParams>(params);
        if (!p) return std::unexpected(payload_error(p.error().message));
        if (p->callerSenderId <= 0) {
            return std::unexpected(payload_error("terminal presentation requires a positive renderer sender ID"));
        }
        const auto generation = static_cast<std::uint64_t>(p->callerSenderId);
        const auto deadline = std::chrono::steady_clock::now() + data_plane_deadline;
        json::object o;
        if (*p->disconnectRenderer) {
            auto cleared = rt_->data_server->clear_focused_session(generation, deadline);
            if (!cleared) return std::unexpected(payload_error(cleared.error()));
            o["acceptedGeneration"] = *cleared ? 0 : p->rendererGeneration;
            o["effectiveFocusedSessionId"] = nullptr;
            o["normalizedFocus"] = false;
            return json::value(std::move(o));
        }
        auto& visible = *p->visibleSessionIds;
        if (visible.size() > max_visible_sessions) {
            return std::unexpected(payload_error("terminal presentation exceeds " + std::to_string(max_visible_sessions) +
                                                 " visible sessions"));
        }
        const bool ids_ok = (!p->focusedSessionId || valid_data_session_id(*p->focusedSessionId)) &&
                            std::all_of(visible.begin(), visible.end(), [](const auto& v) { return valid_data_session_id(v); });
        if (!ids_ok) return std::unexpected(payload_error("terminal presentation contains an invalid session ID"));
        auto focus = rt_->data_server->set_focused_session(generation, p->rendererGeneration, p->focusedSessionId,
                                                            std::move(visible), deadline);
        if (!focus) return std::unexpected(payload_error(focus.error()));
        o["acceptedGeneration"] = focus->revision;
        o["effectiveFocusedSessionId"] = focus->focused_session_id ? json::text_value(*focus->focused_session_id)
                                                                   : json::value(nullptr);
        o["normalizedFocus"] = focus->changed;
        return json::value(std::move(o));
    }

    BranchResult output_barrier(const json::value* params) {
        auto p = decode<SessionIdParams>(params);
        if (!p) return std::unexpected(payload_error(p.error().message));
        if (!valid_data_session_id(p->sessionId)) return std::unexpected(payload_error("invalid_session_id"));
        auto through = rt_->data_server->capture_output_barrier(p->sessionId,
                                                                 std::chrono::steady_clock::now() + data_plane_deadline);
        if (!through) return std::unexpected(payload_error(through.error()));
        return json::value(json::object{{"throughSequence", json::text_value(std::to_string(*through))}});
    }

    // ------------------------------------------------ bindings

    // The owner a terminal slot stands for: its task, else its group and
    // instance within its workspace or project.
    static std::string owner_key(const std::optional<OwnerMetadata>& meta) {
        auto text = [](const std::optional<std::string>& v) { return v ? trim(*v) : std::string(); };
        if (!meta) return "unknown::0";
        if (!text(meta->task_id).empty()) {
            auto scope = !text(meta->project_id).empty() ? text(meta->project_id)
                         : !text(meta->workspace_id).empty() ? text(meta->workspace_id) : std::string("unknown");
            return "task:" + scope + ":" + text(meta->task_id);
        }
        auto scope = !text(meta->workspace_id).empty() ? text(meta->workspace_id)
                     : !text(meta->project_id).empty() ? text(meta->project_id) : std::string("unknown");
        return scope + ":" + text(meta->group_id) + ":" + std::to_string(meta->instance_id.value_or(0));
    }

    // A new session of a terminal slot replaces the slot's other live
    // sessions: they are stopped (without waiting) and forgotten. A meta
    // that names no task, group or instance stands for no slot.
    void retire_superseded_sessions(const std::string& session_id, const OwnerMetadata& meta) {
        auto given_text = [](const std::optional<std::string>& v) { return v && !trim(*v).empty(); };
        if (!given_text(meta.task_id) && !given_text(meta.group_id) && !meta.instance_id) return;
        const auto key = owner_key(meta);
        auto list = rt_->actor.read_session_snapshots();
        if (!list) return;
        for (const auto& s : *list) {
            if (s.session_id == session_id || s.state == TerminalSessionState::exited || owner_key(s.meta) != key) continue;
            log::info("terminal session superseded by a new session of its slot",
                      {{"session_id", json::text_value(s.session_id)}, {"replaced_by", json::text_value(session_id)}});
            rt_->actor.stop_session_async(s.session_id, [registry = rt_->registry, sid = s.session_id](
                                                            std::expected<void, std::string>) { registry.forget_session(sid); });
        }
    }

    BranchResult resolve_binding(const json::value* params) {
        auto p = decode<ResolveBindingParams>(params);
        if (!p) return std::unexpected(p.error());
        const auto wanted_meta = owner_of(p->meta);
        const auto wanted = owner_key(wanted_meta);
        std::optional<TerminalSessionSnapshot> bound;
        if (auto id = p->terminalId ? trim(*p->terminalId) : std::string(); !id.empty()) {
            auto snap = rt_->actor.session_snapshot(id);
            if (!snap) return std::unexpected(actor_error(snap.error()));
            if (*snap && (*snap)->state != TerminalSessionState::exited && owner_key((*snap)->meta) == wanted) bound = **snap;
        }
        if (!bound) {
            // The owner's preferred live session: the latest touched.
            auto list = rt_->actor.read_session_snapshots();
            if (list) {
                for (const auto& s : *list) {
                    if (s.state == TerminalSessionState::exited || owner_key(s.meta) != wanted) continue;
                    auto better = [](const TerminalSessionSnapshot& a, const TerminalSessionSnapshot& b) {
                        return std::tie(a.updated_at_ms, a.created_at_ms) != std::tie(b.updated_at_ms, b.created_at_ms)
                                   ? std::tie(a.updated_at_ms, a.created_at_ms) > std::tie(b.updated_at_ms, b.created_at_ms)
                                   : a.session_id < b.session_id;
                    };
                    if (!bound || better(s, *bound)) bound = s;
                }
            }
        }
        json::object o;
        o["ptyProfile"] = json::object{{"backend", "posix"}};
        if (!bound) {
            o["meta"] = meta_json(wanted_meta);
            o["status"] = "missing";
            o["terminalId"] = nullptr;
            return json::value(std::move(o));
        }
        std::string status = "exited";
        if (bound->state != TerminalSessionState::exited) {
            auto runtime = rt_->actor.runtime_snapshot(bound->session_id);
            if (!runtime) return std::unexpected(actor_error(runtime.error()));
            const bool active = *runtime && ((*runtime)->shell_activity != "idle" || (*runtime)->foreground_differs);
            status = active ? "running" : "idle";
        }
        o["meta"] = meta_json(bound->meta);
        o["status"] = json::text_value(status);
        o["terminalId"] = json::text_value(bound->session_id);
        return json::value(std::move(o));
    }

    // ------------------------------------------------ lifecycle stream

    BranchResult lifecycle_ack(const json::value* params, const RpcConnection& connection) {
        auto p = decode<TerminalLifecycleAckParams>(params);
        if (!p) return std::unexpected(p.error());
        if (auto r = rt_->lifecycle->acknowledge(connection.id, p->daemonInstanceId, p->throughSeq); !r) {
            return std::unexpected(message_error(r.error()));
        }
        return json::value(json::object{{"acked", true}});
    }

    BranchResult lifecycle_subscribe(const json::value* params, const RpcConnection& connection) {
        auto p = decode<TerminalLifecycleSubscribeParams>(params);
        if (!p) return std::unexpected(p.error());
        // Notifications go on the connection's notification queue without
        // waiting; a full queue ends the connection (the client then
        // resubscribes and takes a snapshot).
        LifecycleConnection target{
            [writer = connection.writer](const std::shared_ptr<const std::string>& text) {
                return transport::queue_notification(
                    writer, transport::SerializedNotification{std::string(terminal_lifecycle_method), std::nullopt, text});
            },
            [writer = connection.writer] { transport::close_connection(writer); }};
        auto sub = rt_->lifecycle->subscribe(connection.id, std::move(target), p->daemonInstanceId, p->afterSeq.value_or(0));
        if (!sub) return std::unexpected(message_error(sub.error()));
        json::object o;
        o["daemonInstanceId"] = json::text_value(sub->daemon_instance_id);
        o["requiresSnapshot"] = sub->requires_snapshot;
        o["subscribed"] = true;
        o["throughSeq"] = sub->through_seq;
        return json::value(std::move(o));
    }

    BranchResult session_subscribe(const json::value* params, const RpcConnection& connection) {
        auto p = decode<SubscribeParams>(params);
        if (!p) return std::unexpected(p.error());
        auto r = rt_->registry.terminal_subscribe(p->sessionId, connection.id, p->senderId);
        if (!r) return std::unexpected(actor_error(r.error().message));
        if (!*r) return std::unexpected(message_error(std::string(terminal_subscriptions_full_text)));
        return json::value(json::object{{"subscribed", true}});
    }

    BranchResult session_unsubscribe(const json::value* params, const RpcConnection& connection) {
        auto p = decode<UnsubscribeParams>(params);
        if (!p) return std::unexpected(p.error());
        auto r = rt_->registry.terminal_unsubscribe(p->sessionId, connection.id, p->senderId);
        if (!r) return std::unexpected(actor_error(r.error().message));
        return json::value(json::object{{"unsubscribed", true}});
    }

    std::expected<void, BranchError> require_known(const std::string& id) {
        auto known = rt_->actor.contains_session(id);
        if (!known) return std::unexpected(actor_error(known.error()));
        if (!*known) return std::unexpected(message_error("Unknown terminal session"));
        return {};
    }

    BranchResult start(const DaemonState& state, const json::value* params) {
        auto p = decode<StartParams>(params);
        if (!p) return std::unexpected(p.error());
        // Kinds: declared by the profile, else what the command itself starts.
        std::string declared = p->sessionProfile ? lower(trim(p->sessionProfile->sessionType)) : "general";
        std::string effective = declared;
        if (declared == "general") {
            std::optional<std::string> agent;
            if (p->directExec) agent = classify_agent_command(p->directExec->command, *p->directExec->args);
            if (!agent && p->directShellCommand) agent = classify_agent_shell_command(*p->directShellCommand);
            if (!agent && p->initialCommands) {
                for (const auto& c : *p->initialCommands) {
                    if ((agent = classify_agent_shell_command(c))) break;
                }
            }
            effective = agent.value_or("shell");
        }
        // Working directory.
        std::string local_cwd;
        auto cwd = p->cwd ? std::optional<std::string>(trim(*p->cwd)) : std::nullopt;
        if (cwd && cwd->empty()) cwd.reset();
        if (p->sshConfig) local_cwd = usable_local_directory(home_directory());
        else if (cwd) local_cwd = usable_local_directory(cwd);
        else if (p->meta) local_cwd = usable_local_directory(meta_directory(state, *p->meta));
        else local_cwd = home_directory().value_or("/");
        std::string session_id = p->sessionId ? trim(*p->sessionId) : std::string();
        if (session_id.empty()) session_id = uuid::v4();
        if (auto refusal = check_terminal_scope_availability(state, p->meta)) return std::unexpected(message_error(*refusal));
        // Command.
        TerminalLaunchCommand command = LaunchShell{};
        if (p->sshConfig) {
            if (auto refusal = check_ssh_destination(*p->sshConfig)) return std::unexpected(message_error(*refusal));
            std::string remote_dir = cwd.value_or("");
            if (remote_dir.empty()) remote_dir = normalize_remote_directory(p->sshConfig->remotePath).value_or("/");
            std::optional<std::string> remote_command;
            if (p->directExec) {
                std::string c = "exec " + shell_single_quote(p->directExec->command);
                for (const auto& a : *p->directExec->args) c += " " + shell_single_quote(a);
                remote_command = c;
            } else if (p->directShellCommand && !trim(*p->directShellCommand).empty()) {
                remote_command = "exec " + trim(*p->directShellCommand);
            }
            command = LaunchShellCommand{ssh_terminal_command(*p->sshConfig, remote_dir, remote_command), false};
        } else if (p->directExec) {
            command = LaunchExec{p->directExec->command, *p->directExec->args, std::nullopt};
        } else if (p->directShellCommand && !trim(*p->directShellCommand).empty()) {
            command = LaunchShellCommand{trim(*p->directShellCommand), false};
        }
        // Environment: the daemon's, then the request's.
        TerminalLaunchRequest request;
        request.environment_id = rt_->environment_id;
        request.environment.entries = process_environment();
        if (p->env) {
            for (const auto& [k, v] : *p->env) request.environment.set(k, v);
        }
        request.explicit_cwd = local_cwd;
        request.command = std::move(command);
        request.purpose = declared == "general" ? TerminalLaunchPurpose::interactive : TerminalLaunchPurpose::agent;
        auto plan = build_terminal_launch_plan(std::move(request), filesystem_probe());
        if (!plan) return std::unexpected(start_error(terminal_spawn_error_json(plan.error())));
        // Admission; the reservation lives until the start is over.
        AdmissionRequest admission{p->meta && p->meta->taskId ? "task:" + *p->meta->taskId : "terminal:" + session_id, false,
                                   std::max<std::uint64_t>(1, params ? json::write(*params).size() : 1)};
        auto outcome = rt_->admission->admit_start(admission);
        std::shared_ptr<TerminalAdmissionReservation> reservation;
        if (auto* r = std::get_if<AdmissionRejected>(&outcome)) return std::unexpected(start_error(capacity_exceeded_message(*r)));
        if (auto* d = std::get_if<AdmissionDeferred>(&outcome)) {
            return std::unexpected(start_error(system_pressure_deferral_text(d->pressure)));
        }
        reservation = std::get<AdmissionAdmitted>(outcome).reservation;
        TerminalStartParams start;
        start.session_id = session_id;
        start.provider = effective;
        start.kind = effective;
        start.meta = owner_of(p->meta);
        start.plan = std::move(*plan);
        start.cols = std::max<std::uint16_t>(p->cols, 1);
        start.rows = std::max<std::uint16_t>(p->rows, 1);
        start.reservation = std::move(reservation);
        // Tracked from before the start, so that an early exit finds it.
        // A task's session is found again by its task when the task's terminal is recovered.
        std::optional<std::string> owner_task = p->meta ? p->meta->taskId : std::nullopt;
        if (auto added = rt_->registry.service_ext_add(session_id, local_cwd, std::move(owner_task)); !added || !*added) {
            log::warn("terminal session is not tracked by the session registry",
                      {{"session_id", json::text_value(session_id)},
                       {"error", json::text_value(added ? std::string("session registry is full") : added.error().message)}});
        }
        auto started = rt_->actor.start_session(std::move(start));
        if (!started) {
            rt_->registry.forget_session(session_id);
            return std::unexpected(start_error(started.error()));
        }
        if (started->meta) retire_superseded_sessions(started->session_id, *started->meta);
        if (p->initialCommands && !p->initialCommands->empty()) {
            // Typed on a thread of their own; the reply does not wait for them.
            auto spawned = rt_->initial_commands->spawn(
                [input = rt_->input, sid = started->session_id, commands = *p->initialCommands](std::stop_token stop) {
                    for (const auto& c : commands) {
                        if (stop.stop_requested()) return;
                        if (auto r = input.service->write_input(*input.gate, sid, c + "\r"); !r) {
                            log::warn("failed to type terminal initial command",
                                      {{"session_id", json::text_value(sid)}, {"error", json::text_value(r.error())}});
                            return;
                        }
                    }
                });
            if (!spawned) {
                (void)rt_->actor.stop_session(started->session_id);
                return std::unexpected(message_error("failed to spawn thread: " + spawned.error()));
            }
        }
        return json::text_value(started->session_id);
    }

    struct ForegroundSummary {
        std::string process;
        bool has_process = false;
        std::optional<TerminalRuntimeSnapshot> runtime;
    };

    // The foreground process of a session from its kind and a fresh probe:
    // agent sessions always have one; a shell has one while another process
    // group holds the terminal.
    std::expected<ForegroundSummary, BranchError> foreground_of(const TerminalSessionSnapshot& s, bool scan_ports) {
        ForegroundSummary out;
        if (s.state == TerminalSessionState::exited) return out;
        auto input = rt_->actor.probe_input(s.session_id);
        if (!input) return std::unexpected(actor_error(input.error()));
        if (*input) {
            (*input)->scan_ports = scan_ports;
            out.runtime = runtime_snapshot_probe(**input);
        }
        bool agent = is_managed_agent_provider(s.kind);
        out.has_process = agent || (out.runtime && out.runtime->foreground_differs);
        if (out.runtime && out.runtime->foreground_process && out.has_process) out.process = *out.runtime->foreground_process;
        else if (agent) out.process = s.kind;
        return out;
    }

    BranchResult list_sessions(const json::value* params) {
        if (auto p = decode<ListSessionsParams>(params); !p) return std::unexpected(p.error());
        auto list = rt_->actor.read_session_snapshots();
        if (!list) return std::unexpected(message_error(list.error()));
        json::array out;
        for (const auto& s : *list) {
            bool exited = s.state == TerminalSessionState::exited;
            auto fg = foreground_of(s, false);
            if (!fg) return std::unexpected(fg.error());
            json::object o;
            o["id"] = json::text_value(s.session_id);
            o["meta"] = meta_json(s.meta);
            o["conversationId"] = nullptr;
            o["provider"] = json::text_value(s.kind);
            o["status"] = exited ? "exited" : fg->has_process ? "running" : "idle";
            o["hasProcess"] = fg->has_process;
            o["foregroundProcess"] = fg->process.empty() ? json::value(nullptr) : json::text_value(fg->process);
            out.push_back(std::move(o));
        }
        return json::value(std::move(out));
    }

    static json::value port_details_json(const std::vector<services::task_env::ListeningPort>& ports) {
        json::array out;
        for (const auto& p : ports) {
            out.push_back(json::object{{"port", p.port},
                                       {"pid", p.pid},
                                       {"process", json::text_value(p.process)},
                                       {"address", json::text_value(p.address)}});
        }
        return out;
    }

    BranchResult foreground_process(const json::value* params) {
        auto p = decode<SessionIdParams>(params);
        if (!p) return std::unexpected(p.error());
        auto known = rt_->actor.contains_session(p->sessionId);
        if (!known) return std::unexpected(actor_error(known.error()));
        if (!*known) return json::value(nullptr);
        auto snap = rt_->actor.session_snapshot(p->sessionId);
        if (!snap) return std::unexpected(actor_error(snap.error()));
        if (!*snap) return json::value(nullptr);
        auto fg = foreground_of(**snap, true);
        if (!fg) return std::unexpected(fg.error());
        auto tracker = rt_->registry.service_ext_state(p->sessionId);
        if (!tracker) return std::unexpected(actor_error(tracker.error().message));
        auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::text_value(*v) : json::value(nullptr); };
        const std::optional<std::string> cwd = *tracker ? (*tracker)->cwd : std::nullopt;
        const std::optional<std::string> command = *tracker ? (*tracker)->last_command : std::nullopt;
        const std::optional<std::string> command_cwd = *tracker ? (*tracker)->last_command_cwd : std::nullopt;
        // The directory a session started in is no observation of its own:
        // with nothing running and nothing typed there is nothing to show.
        if (trim(fg->process).empty() && !fg->has_process && !command && !command_cwd) return json::value(nullptr);
        json::object o;
        o["process"] = json::text_value(fg->process);
        o["hasProcess"] = fg->has_process;
        o["startupAutosaveEligible"] = fg->has_process;
        o["status"] = fg->has_process ? "running" : "idle";
        o["cwd"] = text_or_null(cwd);
        o["command"] = text_or_null(command);
        o["commandCwd"] = text_or_null(command_cwd);
        json::array ports;
        if (fg->runtime) {
            for (auto port : fg->runtime->listening_ports) ports.push_back(port);
        }
        o["listeningPorts"] = std::move(ports);
        o["listeningPortDetails"] = fg->runtime ? port_details_json(fg->runtime->port_details) : json::value(json::array{});
        return json::value(std::move(o));
    }

    BranchResult listening_ports(const json::value* params) {
        auto p = decode<SessionIdParams>(params);
        if (!p) return std::unexpected(p.error());
        if (auto k = require_known(p->sessionId); !k) return std::unexpected(k.error());
        auto pid = rt_->actor.session_pid(p->sessionId);
        if (!pid) return std::unexpected(actor_error(pid.error()));
        if (!*pid) return json::value(json::array{});
        return port_details_json(services::task_env::listening_tcp_ports(**pid));
    }

    BranchResult session_info(const json::value* params) {
        auto p = decode<SessionIdParams>(params);
        if (!p) return std::unexpected(p.error());
        auto snap = rt_->actor.session_snapshot(p->sessionId);
        if (!snap) return std::unexpected(actor_error(snap.error()));
        if (!*snap) return json::value(nullptr);
        json::object o;
        o["id"] = json::text_value((*snap)->session_id);
        o["initialCwd"] = json::text_value((*snap)->initial_cwd);
        o["processType"] = json::text_value((*snap)->kind);
        o["conversationId"] = nullptr;
        return json::value(std::move(o));
    }

    BranchResult write(const json::value* params) {
        auto p = decode<WriteParams>(params);
        if (!p) return std::unexpected(p.error());
        const bool track = !p->skipTracking.value_or(false);
        std::string typed = track ? p->data : std::string();
        if (auto r = rt_->input.service->write_input(*rt_->input.gate, p->sessionId, std::move(p->data)); !r) {
            return std::unexpected(message_error(r.error()));
        }
        if (track) {
            if (auto commands = rt_->registry.service_ext_track_input(p->sessionId, std::move(typed))) {
                for (const auto& c : *commands) handle_tracked_command(rt_->registry, rt_->actor, p->sessionId, c);
            }
        }
        return json::value(nullptr);
    }

    BranchResult resize(const json::value* params) {
        auto p = decode<ResizeParams>(params);
        if (!p) return std::unexpected(p.error());
        if (auto k = require_known(p->sessionId); !k) return std::unexpected(k.error());
        if (auto r = rt_->actor.resize_session(p->sessionId, p->cols, p->rows); !r) return std::unexpected(message_error(r.error()));
        return json::value(nullptr);
    }

    BranchResult kill(const json::value* params) {
        auto p = decode<SessionIdParams>(params);
        if (!p) return std::unexpected(p.error());
        if (auto k = require_known(p->sessionId); !k) return std::unexpected(k.error());
        if (auto r = rt_->actor.stop_session(p->sessionId); !r) return std::unexpected(message_error(r.error()));
        return json::value(nullptr);
    }

    BranchResult pty_capacity() {
        auto list = rt_->actor.read_session_snapshots();
        if (!list) return std::unexpected(message_error(list.error()));
        std::int64_t current = static_cast<std::int64_t>(std::count_if(
            list->begin(), list->end(), [](const auto& s) { return s.state != TerminalSessionState::exited; }));
        std::int64_t max = std::max<std::int64_t>(rt_->system_pty_max, 1);
        json::object o;
        o["current"] = current;
        o["max"] = max;
        o["systemCurrent"] = -1;
        o["available"] = std::max<std::int64_t>(max - current, 0);
        o["utilizationPercent"] = static_cast<std::int64_t>(std::round(static_cast<double>(current) / static_cast<double>(max) * 100.0));
        return json::value(std::move(o));
    }

    static json::value task_env_json(const TaskEnvironmentAllocation& a) {
        json::object o;
        o["taskId"] = json::text_value(a.task_id);
        o["portBase"] = a.port_base;
        o["portCount"] = a.port_count;
        o["tmpdirPath"] = json::text_value(a.root);
        o["allocatedAtMs"] = static_cast<double>(a.created_at_ms);
        return o;
    }

    BranchResult task_env(std::string_view method, const json::value* params) {
        auto p = decode<TaskIdParams>(params);
        if (!p) return std::unexpected(p.error());
        auto id = trim(p->taskId);
        if (id.empty()) return std::unexpected(message_error("taskId is required"));
        auto& registry = *rt_->task_env;
        if (method == "terminal.allocateTaskEnv") {
            auto a = registry.allocate(id);
            if (!a) return std::unexpected(message_error(a.error()));
            return task_env_json(*a);
        }
        if (method == "terminal.getTaskEnv") {
            auto a = registry.get(id);
            return a ? task_env_json(*a) : json::value(nullptr);
        }
        if (method == "terminal.buildTaskEnvVars") {
            json::array out;
            if (auto vars = registry.env_vars(id)) {
                for (const auto& v : *vars) out.push_back(json::text_value(v));
            }
            return json::value(std::move(out));
        }
        if (method == "terminal.releaseTaskEnv") return json::value(registry.release(id));
        return json::value(registry.cleanup(id));
    }

    // The task environments the database records as held; never fails (no
    // database, or a failed query, lists nothing).
    static json::value list_task_envs(const DaemonState& state) {
        json::array out;
        auto db = state ? state->database() : std::nullopt;
        if (!db) return out;
        auto unread = [&](const std::string& error) {
            log::warn("task environments could not be listed", {{"error", json::text_value(error)}});
            return json::value(json::array{});
        };
        auto connection = db->get();
        if (!connection) return unread(connection.error().message);
        auto select = (*connection)->prepare(
            "SELECT task_id, port_base, port_count, tmpdir_path, allocated_at FROM TaskEnvironment WHERE released_at IS NULL");
        if (!select) return unread(select.error().message);
        while (true) {
            auto row = select->step();
            if (!row) return unread(row.error().message);
            if (!*row) break;
            out.push_back(json::object{{"taskId", json::text_value(select->column_text(0))},
                                       {"portBase", select->column_int(1)},
                                       {"portCount", select->column_int(2)},
                                       {"tmpdirPath", json::text_value(select->column_text(3))},
                                       {"allocatedAt", json::text_value(select->column_text(4))}});
        }
        return out;
    }

    BranchResult set_meta(const json::value* params) {
        auto p = decode<SetMetaParams>(params);
        if (!p) return std::unexpected(p.error());
        auto r = rt_->actor.update_meta(p->sessionId, owner_of(p->meta));
        if (!r) return std::unexpected(actor_error(r.error()));
        if (!*r) return std::unexpected(message_error("Unknown terminal session"));
        return json::value(nullptr);
    }

    std::shared_ptr<TerminalRuntime> rt_;
};

// The host of the daemon's terminal sessions: the PTY core's notices become
// transitions of the lifecycle stream; an exit also reaches the data plane
// and the session registry. Runs on the terminal actor's thread, one notice
// after the other.
class DaemonTerminalHost final : public TerminalRuntimeHost {
public:
    DaemonTerminalHost(std::shared_ptr<terminal_data::TerminalDataServer> data, SessionRegistryHandle registry,
                       std::shared_ptr<TerminalLifecycleJournal> lifecycle,
                       TerminalInputPlane input = {}, std::shared_ptr<IoReactor> reactor = nullptr)
        : data_(std::move(data)),
          registry_(std::move(registry)),
          lifecycle_(std::move(lifecycle)),
          input_(std::move(input)),
          reactor_(std::move(reactor)) {}
    void on_terminal_exit(const std::string& id, const TerminalLifecycleNotice& n) override {
        using Kind = TerminalLifecycleNotice::Kind;
        const auto current = lifecycle_->state_of(id);
        auto record = [&](TerminalLifecycleState state) {
            TerminalLifecycleRecord r;
            r.session_id = id;
            r.state = state;
            return r;
        };
        if (n.kind == Kind::state_changed && n.text == "exited") {
            if (current != TerminalLifecycleState::exited && current != TerminalLifecycleState::disposed) {
                if (input_.registry) input_.registry->remove_data_plane_sink(id);
                // Recorded before the data plane hears of the exit, so that
                // its finalization always finds the record to complete.
                auto r = record(TerminalLifecycleState::exited);
                r.exit_code = n.exit_code;
                lifecycle_->record(std::move(r));
                if (data_) data_->report_exit(id, terminal_data::ExitRecord{n.text, n.exit_code.value_or(0), 0});
                registry_.forget_session(id);
            } else if (n.exit_code) {
                // An exit code that arrives after the exit (the output ended
                // before the process was reaped) completes the record, which
                // keeps its error and final output sequence. A failed start
                // has recorded its exit with the error already.
                lifecycle_->record_exit(id, n.exit_code, std::nullopt);
            }
        } else if (n.kind == Kind::state_changed && (n.text == "starting" || n.text == "running")) {
            lifecycle_->record(record(n.text == "starting" ? TerminalLifecycleState::starting : TerminalLifecycleState::running));
        } else if (n.kind == Kind::start_failed) {
            auto r = record(TerminalLifecycleState::exited);
            r.error_code = "terminal_start_failed";
            lifecycle_->record(std::move(r));
            // The data plane registered the session for its start: it is
            // finalized (and forgotten) like any other exit.
            if (input_.registry) input_.registry->remove_data_plane_sink(id);
            if (data_) data_->report_exit(id, terminal_data::ExitRecord{n.text, 0, 0});
        } else if (n.kind == Kind::disposed && current && current != TerminalLifecycleState::disposed) {
            lifecycle_->record(record(TerminalLifecycleState::disposed));
        }
        static constexpr std::array<std::string_view, 5> kinds = {"state_changed", "start_failed", "output_drain_failed",
                                                                  "runtime_changed", "disposed"};
        log::debug("terminal lifecycle notice", {{"session_id", json::text_value(id)},
                                                 {"kind", json::text_value(kinds[static_cast<std::size_t>(n.kind)])},
                                                 {"detail", json::text_value(n.text)}});
    }
    void register_terminal_resources(const TerminalResourceMetadata& m) override {
        // The session takes input from here on (before its start is
        // answered): the PTY's writer is its sink, and its input service
        // entry exists until the data server classifies it.
        if (input_.registry && input_.service && reactor_) {
            input_.registry->install_data_plane_sink(m.session_id, make_pty_direct_writer(reactor_, m.session_id));
            terminal_data::TerminalInputSessionRegistration r;
            r.agent_active = m.provider.has_value();
            if (auto e = input_.service->register_session(m.session_id, r); !e) {
                log::warn("terminal session takes no input",
                          {{"session_id", json::text_value(m.session_id)}, {"error", json::text_value(e.error())}});
            }
        }
        if (data_) data_->register_session(m.session_id, data_plane_metadata(m));
    }
    void publish_terminal_closing(const std::string& id, bool) override {
        auto current = lifecycle_->state_of(id);
        if (current == TerminalLifecycleState::starting || current == TerminalLifecycleState::running) {
            TerminalLifecycleRecord r;
            r.session_id = id;
            r.state = TerminalLifecycleState::closing;
            lifecycle_->record(std::move(r));
        }
    }

private:
    std::shared_ptr<terminal_data::TerminalDataServer> data_;
    SessionRegistryHandle registry_;
    std::shared_ptr<TerminalLifecycleJournal> lifecycle_;
    TerminalInputPlane input_;
    std::shared_ptr<IoReactor> reactor_;
};

std::uint64_t count_open_fds() {
    std::uint64_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
        return n > 0 ? n - 1 : 0;  // the directory's own descriptor
    }
    return 0;
}

std::optional<std::uint64_t> read_number_file(const char* path) {
    std::ifstream in(path);
    std::uint64_t v = 0;
    if (in >> v) return v;
    return std::nullopt;
}

}  // namespace

OwnedThreads::~OwnedThreads() {
    std::vector<Entry> threads;
    {
        std::lock_guard lock(mutex_);
        threads = std::move(threads_);
    }
    for (auto& e : threads) e.thread.request_stop();
    threads.clear();  // joins
}

void OwnedThreads::reap_locked() {
    std::erase_if(threads_, [](Entry& e) { return e.done->load(); });  // a finished thread joins at once
}

std::size_t OwnedThreads::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.done->load(); }));
}

std::expected<void, std::string> OwnedThreads::spawn(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    reap_locked();
    if (threads_.size() >= limit_) return std::unexpected("too many " + name_ + " threads running");
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = thread::spawn(name_, [body = std::move(body), done](std::stop_token stop) {
        body(stop);
        done->store(true);
    });
    if (!t) return std::unexpected(t.error().message());
    threads_.push_back(Entry{std::move(done), std::move(*t)});
    return {};
}

json::value shutdown_all_terminal_sessions(const TerminalRuntime& runtime) {
    services::host_sleep_policy::release_for_shutdown();
    std::uint64_t sessions = 0, stopped = 0, failures = 0, killed = 0, escalated = 0, survivors = 0;
    std::vector<std::int32_t> survivor_pids;
    std::vector<std::string> survivor_sessions;
    auto report = runtime.actor.shutdown_all(std::chrono::seconds(3));
    if (report) {
        for (const auto& id : report->sessions) runtime.registry.forget_session(id);
        sessions = report->sessions.size();
        failures = report->stop_failures;
        stopped = sessions - std::min(sessions, failures);
        killed = report->killed;
        escalated = report->escalated;
        survivors = report->survivors;
        survivor_pids = report->survivor_pids;
        survivor_sessions = report->survivor_session_ids;
    } else {
        std::vector<std::string> active;
        if (auto list = runtime.actor.read_session_snapshots()) {
            for (const auto& s : *list) {
                if (s.state != TerminalSessionState::exited) active.push_back(s.session_id);
            }
        }
        auto registry = runtime.actor.registry();
        auto targets = registry ? registry->sweep_targets() : std::vector<TerminationTarget>{};
        auto result = ProcessTerminator::terminate_now(targets, std::chrono::milliseconds(500));
        sessions = result.sessions_swept;
        failures = 1;
        killed = result.killed;
        escalated = result.escalated;
        survivors = result.survivors;
        survivor_pids = result.survivor_pids;
        survivor_sessions = result.survivor_sessions;
        json::array ids;
        for (const auto& a : active) ids.push_back(json::text_value(a));
        log::error("terminal actor did not complete within its controlled shutdown allowance",
                   {{"event", "terminal_shutdown_actor_timeout"}, {"error", json::text_value(report.error())},
                    {"active_session_ids", std::move(ids)}});
    }
    if (failures != 0) {
        log::warn("one or more terminal runtimes reported a stop failure during shutdown", {{"failures", failures}});
    }
    std::sort(survivor_pids.begin(), survivor_pids.end());
    survivor_pids.erase(std::unique(survivor_pids.begin(), survivor_pids.end()), survivor_pids.end());
    if (survivor_pids.size() > 64) survivor_pids.resize(64);
    std::sort(survivor_sessions.begin(), survivor_sessions.end());
    survivor_sessions.erase(std::unique(survivor_sessions.begin(), survivor_sessions.end()), survivor_sessions.end());
    if (survivor_sessions.size() > 64) survivor_sessions.resize(64);
    json::array pids, sids;
    for (auto p : survivor_pids) pids.push_back(p);
    for (const auto& s : survivor_sessions) sids.push_back(json::text_value(s));
    const char* status = failures == 0 && survivors == 0 ? "stopped" : "incomplete";
    log::info("terminal shutdown finished", {{"event", "terminal_shutdown_complete"},
                                             {"status", status},
                                             {"process_sessions", sessions},
                                             {"stopped", stopped},
                                             {"stop_failures", failures},
                                             {"killed", killed},
                                             {"escalated", escalated},
                                             {"survivors", survivors}});
    json::object o;
    o["escalated"] = escalated;
    o["killed"] = killed;
    o["sessions"] = sessions;
    o["stopFailures"] = failures;
    o["stopped"] = stopped;
    o["survivorPids"] = std::move(pids);
    o["survivorSessionIds"] = std::move(sids);
    o["survivors"] = survivors;
    return o;
}

std::expected<std::shared_ptr<TerminalRuntime>, std::string> start_terminal_runtime(const DaemonState& state) {
    auto runtime = std::make_shared<TerminalRuntime>();
    runtime->environment_id = state->environment_id;
    runtime->system_pty_max = std::max<std::uint32_t>(state->capacity.system_pty_max, 1);
    auto reactor = IoReactor::start();
    if (!reactor) return std::unexpected(reactor.error());
    runtime->reactor = *reactor;
    auto terminator = ProcessTerminator::start();
    if (!terminator) return std::unexpected(terminator.error());
    runtime->terminator = *terminator;
    auto reaper = reaper_handle();
    if (!reaper) return std::unexpected(reaper.error());
    (*reaper)->set_stats_listener([](const ChildReaperStats& s) {
        child_reaper_counters().store(ChildReaperCounters{s.activeChildren, s.eventSourceRegistrations, s.eventSourceWakeups,
                                                          s.targetedTryWaitCalls, s.fallbackChildCount, s.fallbackPolls});
    });
    runtime->io_observations = std::make_shared<IoObservationChannel>();
    auto observer = thread::spawn("terminal-io-observer", [channel = runtime->io_observations](std::stop_token) {
        observer_thread(*channel, [](const TerminalIoObservation& o) {
            log::debug("terminal IO session removed", {{"session_id", json::text_value(o.session_id)}});
        });
    });
    if (!observer) return std::unexpected("spawn terminal IO observer: " + observer.error().message());
    runtime->io_observer = std::move(*observer);
    auto input_plane = start_terminal_input_plane(state);
    if (!input_plane) return std::unexpected(input_plane.error());
    runtime->input = *input_plane;
    runtime->lifecycle = std::make_shared<TerminalLifecycleJournal>(
        state->daemon_instance_id.empty() ? startup_daemon_instance_id() : state->daemon_instance_id);
    auto data_server = start_terminal_data_plane(state, runtime->lifecycle, &runtime->input);
    if (!data_server) return std::unexpected(data_server.error());
    runtime->data_server = *data_server;
    TerminalActorOptions options;
    runtime->registry = session_registry_actor_handle(state);
    auto session_events = TerminalSessionEvents::start(runtime->registry);
    if (!session_events) return std::unexpected(session_events.error());
    runtime->session_events = *session_events;
    // Input is activity: the event loop schedules a runtime probe.
    runtime->input.service->set_activity_hook([events = runtime->session_events](const std::string& sid) {
        events->post(TerminalSessionEvent{sid, 1, std::nullopt});
    });
    options.host = std::make_shared<DaemonTerminalHost>(runtime->data_server, runtime->registry, runtime->lifecycle,
                                                        runtime->input, runtime->reactor);
    options.sink_factory = [data = runtime->data_server, events = runtime->session_events](const std::string&) {
        return observe_session_output(make_terminal_output_sink(data), events);
    };
    options.io_observations = runtime->io_observations;
    auto actor = spawn_terminal_actor(std::move(options), runtime->reactor, *reaper, runtime->terminator);
    if (!actor) return std::unexpected(actor.error());
    runtime->actor = *actor;
    runtime->session_events->set_actor(runtime->actor);
    auto deletions = ResidentTerminalDeletions::start({runtime->actor, runtime->registry, state->daemon_instance_id});
    if (!deletions) return std::unexpected(deletions.error());
    state->keep_alive(*deletions);

    const auto& policy = state->admission_policy;
    auto config = terminal_admission_config(state->capacity.total_memory_bytes, state->capacity.usable_cores);
    config.estimated_start_memory_bytes = policy.estimated_start_memory_bytes ? policy.estimated_start_memory_bytes
                                                                              : config.estimated_start_memory_bytes;
    auto actor_handle = runtime->actor;
    const std::uint64_t pty_limit = runtime->system_pty_max;
    auto sampler = [actor_handle, pty_limit, data = runtime->data_server]() {
        terminal::TerminalResourceSample s;
        if (auto list = actor_handle.read_session_snapshots()) {
            std::uint64_t live = static_cast<std::uint64_t>(std::count_if(
                list->begin(), list->end(), [](const auto& x) { return x.state != TerminalSessionState::exited; }));
            s.ptys_in_use = std::max(live, read_number_file("/proc/sys/kernel/pty/nr").value_or(0));
        }
        s.pty_limit = pty_limit;
        s.fds_in_use = count_open_fds();
        struct ::rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            if (rl.rlim_cur == RLIM_INFINITY) s.fd_unlimited = true;
            else s.fd_limit = rl.rlim_cur;
        }
        s.replay_bytes_in_use = data->snapshot().replay_used;
        return s;
    };
    auto pressure_state = state->memory_pressure;
    auto pressure = [pressure_state]() {
        terminal::PressureSnapshot p;
        auto snap = pressure_state->snapshot();
        p.level = snap.level == MemoryPressureLevel::critical ? 2 : snap.level == MemoryPressureLevel::warning ? 1 : 0;
        p.generation = snap.generation;
        p.fresh = snap.observation_fresh;
        p.source = std::string(memory_pressure_source_name(snap.source));
        return p;
    };
    runtime->admission = std::make_shared<TerminalAdmissionState>(config, sampler, pressure);
    runtime->task_env = std::make_shared<TaskEnvironmentRegistry>();
    runtime->initial_commands = std::make_shared<OwnedThreads>("terminal-init-cmds", max_initial_command_threads);
    runtime->agent_inventory = std::make_shared<AgentInventoryCache>();
    install_terminal_task_broadcasts();

    register_shutdown_step(ShutdownStep{"terminal-sessions", "Stopping terminal sessions",
                                        [runtime](const DaemonState&, const ShutdownRequest&) {
                                            (void)shutdown_all_terminal_sessions(*runtime);
                                        }});
    // The sessions' threads run until the process ends.
    state->keep_alive(runtime);
    return runtime;
}

transport::FastPathHandler make_terminal_fast_path(std::shared_ptr<RequestDispatcher> dispatcher) {
    return [dispatcher](const DaemonState& state, std::uint64_t connection_id, const transport::ConnectionWriter& writer,
                        const transport::JsonRpcRequest& request) -> std::optional<transport::JsonRpcResponse> {
        static constexpr std::array<std::string_view, 5> never_waiting = {
            "terminal.getPtyCapacity", "terminal.lifecycleSnapshot", "terminal.touchActivity", "terminal.touchViewed",
            "terminal.updateSenderIds"};
        const auto method = request.method();
        if (std::find(never_waiting.begin(), never_waiting.end(), method) == never_waiting.end()) return std::nullopt;
        RequestContext context{std::chrono::steady_clock::now(), request.value(), connection_id, DomainId::terminal};
        return dispatch_domain_request(*dispatcher, state, DomainRouting{DomainId::terminal, domain_lane(DomainId::terminal)},
                                       RpcConnection{connection_id, writer}, context);
    };
}

void terminal_connection_gone(const TerminalRuntime& runtime, std::uint64_t connection_id) {
    if (runtime.lifecycle) runtime.lifecycle->unsubscribe(connection_id);
    (void)runtime.registry.session_remove_conn(connection_id);
}

RpcRequestHandler make_terminal_request_handler(std::shared_ptr<TerminalRuntime> runtime) {
    auto requests = std::make_shared<TerminalRequests>(std::move(runtime));
    return [requests](const DaemonState& state, const DomainRouting&, const RpcConnection& connection,
                      RequestContext& context) -> transport::JsonRpcResponse {
        const auto* request = context.request.if_object();
        json::value id = nullptr;
        std::string method;
        const json::value* params = nullptr;
        if (request) {
            if (const auto* v = json::find(*request, "id")) id = *v;
            if (const auto* m = json::find(*request, "method"); m && m->is_string()) method = std::string(m->get_string());
            params = json::find(*request, "params");
            if (params && params->is_null()) params = nullptr;
        }
        if (!is_classified(method)) {
            return transport::jsonrpc_error_response(std::move(id), terminal_failure_code,
                                                     "unclassified terminal RPC method: " + method);
        }
        if (auto later = requests->dispatch_async(method, params, id, connection.writer)) {
            if (*later) {
                transport::JsonRpcResponse deferred = transport::jsonrpc_result_response(std::move(id), nullptr);
                deferred.deferred = true;
                return deferred;
            }
            return transport::jsonrpc_error_response(std::move(id), terminal_failure_code, std::move(later->error().message));
        }
        bool matched = false;
        auto result = requests->dispatch(state, method, params, connection, matched);
        if (!matched) {
            if (!is_resident_method(method)) {
                return transport::jsonrpc_error_response(std::move(id), not_implemented_code,
                                                         "Method not implemented yet: " + method);
            }
            return transport::jsonrpc_error_response(std::move(id), method_not_found_code, "Method not found: " + method);
        }
        if (!result) {
            auto response = transport::jsonrpc_error_response(std::move(id), terminal_failure_code,
                                                              std::move(result.error().message));
            if (result.error().data) std::get<transport::JsonRpcError>(response.body).data = std::move(result.error().data);
            return response;
        }
        return transport::jsonrpc_result_response(std::move(id), std::move(*result));
    };
}

}  // namespace dovrel::daemon
