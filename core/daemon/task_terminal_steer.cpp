#include "core/daemon/task_terminal_steer.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/tasks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

namespace dovrel::daemon {

namespace {

using Kind = TaskTerminalSteerErrorKind;

constexpr std::array<std::string_view, 10> messages = {
    "Task terminal steer prompt is invalid",
    "Task terminal was not found",
    "Task terminal is not active",
    "Task terminal is switching providers",
    "Task terminal session no longer matches",
    "Task terminal active turn could not be resolved",
    "Task terminal has no active turn",
    "Task terminal active turn is not steerable",
    "Task terminal provider does not support steering",
    "Task terminal steer delivery failed",
};
constexpr std::array<std::string_view, 10> codes = {
    "invalid_prompt",  "task_not_found", "task_not_active",           "task_switching",
    "terminal_session_mismatch", "active_turn_unknown", "no_active_turn", "active_turn_not_steerable",
    "provider_steer_unavailable", "steer_delivery_failed",
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view turn_state_name(TaskTerminalTurnState s) {
    switch (s) {
        case TaskTerminalTurnState::none: return "none";
        case TaskTerminalTurnState::active: return "active";
        case TaskTerminalTurnState::unknown: break;
    }
    return "unknown";
}

std::string_view provider_kind_name(SteerProviderKind k) {
    switch (k) {
        case SteerProviderKind::codex: return "codex";
        case SteerProviderKind::claude: return "claude";
        case SteerProviderKind::other: break;
    }
    return "other";
}

json::value optional_text(const std::optional<std::string>& v) { return v ? json::text_value(*v) : json::value(nullptr); }

}  // namespace

std::string_view steer_error_message(TaskTerminalSteerErrorKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < messages.size() ? messages[i] : messages.back();
}

std::string_view steer_error_code(TaskTerminalSteerErrorKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < codes.size() ? codes[i] : codes.back();
}

json::object TaskTerminalSteerError::details() const {
    return json::object{{"steerErrorCode", json::text_value(steer_error_code(kind))},
                        {"taskId", json::text_value(task_id)},
                        {"provider", json::text_value(provider.empty() ? std::string("unknown") : provider)},
                        {"retryable", false}};
}

SteerProviderKind steer_provider_kind(std::string_view provider_name) {
    auto name = lower(provider_name);
    if (name == "codex") return SteerProviderKind::codex;
    if (name == "claude") return SteerProviderKind::claude;
    return SteerProviderKind::other;
}

json::object TaskTerminalSteerAdmission::to_json() const {
    return json::object{{"taskId", json::text_value(task_id)},
                        {"terminalSessionId", json::text_value(terminal_session_id)},
                        {"agentId", optional_text(agent_id)},
                        {"conversationId", optional_text(conversation_id)},
                        {"provider", json::text_value(provider)},
                        {"providerKind", json::text_value(provider_kind_name(provider_kind))},
                        {"turnId", optional_text(turn_id)},
                        {"turnState", json::text_value(turn_state_name(turn_state))},
                        {"runtimeGeneration", runtime_generation},
                        {"steered", true}};
}

void SteerRegistry::complete(const std::string& key, TaskTerminalSteerAdmission admission) {
    in_flight.erase(key);
    if (completed.insert_or_assign(key, std::move(admission)).second) completion_order.push_back(key);
    while (completed.size() > max_completed && !completion_order.empty()) {
        completed.erase(completion_order.front());
        completion_order.pop_front();
    }
}

// ------------------------------------------------------------ the prompt

std::string sanitize_steer_prompt(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto n = in.size();
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    // Skips a control string (OSC, DCS, SOS, PM, APC) from `i` through its
    // terminator: BEL, ESC \, or the 8-bit string terminator.
    auto skip_string = [&](std::size_t i) {
        while (i < n) {
            auto c = byte(i);
            if (c == 0x07) return i + 1;
            if (c == 0x1B && i + 1 < n && in[i + 1] == '\\') return i + 2;
            if (c == 0xC2 && i + 1 < n && byte(i + 1) == 0x9C) return i + 2;
            ++i;
        }
        return n;
    };
    // Skips a control sequence's parameters and intermediates through its final byte.
    auto skip_csi = [&](std::size_t i) {
        while (i < n && byte(i) >= 0x20 && byte(i) <= 0x3F) ++i;
        if (i < n && byte(i) >= 0x40 && byte(i) <= 0x7E) ++i;
        return i;
    };
    std::size_t i = 0;
    while (i < n) {
        const auto c = byte(i);
        if (c == 0x1B) {
            if (i + 1 >= n) break;
            const auto next = byte(i + 1);
            if (next == '[') {
                i = skip_csi(i + 2);
            } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
                i = skip_string(i + 2);
            } else if (next >= 0x20 && next <= 0x2F) {
                i += 2;
                while (i < n && byte(i) >= 0x20 && byte(i) <= 0x2F) ++i;
                if (i < n && byte(i) >= 0x30 && byte(i) <= 0x7E) ++i;
            } else if (next >= 0x30 && next <= 0x7E) {
                i += 2;
            } else {
                i += 1;
            }
            continue;
        }
        // C1 controls written as UTF-8 (U+0080 to U+009F).
        if (c == 0xC2 && i + 1 < n && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
            const auto c1 = byte(i + 1);
            if (c1 == 0x9B) {
                i = skip_csi(i + 2);
            } else if (c1 == 0x9D || c1 == 0x90 || c1 == 0x98 || c1 == 0x9E || c1 == 0x9F) {
                i = skip_string(i + 2);
            } else {
                i += 2;
            }
            continue;
        }
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

std::optional<std::vector<SteerInputStep>> steer_input_steps(SteerProviderKind provider, std::string_view prompt) {
    using namespace std::chrono_literals;
    std::string paste = "\x1b[200~";
    paste.append(prompt);
    paste.append("\x1b[201~");
    switch (provider) {
        case SteerProviderKind::codex:
            return std::vector<SteerInputStep>{{std::move(paste), 300ms}, {"\x1b", 200ms}, {"\r", 0ms}};
        case SteerProviderKind::claude: return std::vector<SteerInputStep>{{std::move(paste), 300ms}, {"\r", 0ms}};
        case SteerProviderKind::other: break;
    }
    return std::nullopt;
}

// ------------------------------------------------------------ admission

std::string task_terminal_provider_label(const TaskTerminalSteerContext& context, const std::string& task_id) {
    if (!context.read_task) return "unknown";
    auto row = context.read_task(task_id);
    if (!row) return "unknown";
    auto provider = lower(row->provider);
    if (provider == "codex" || provider == "claude") return provider;
    return "unsupported";
}

std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerErrorKind> admit_task_terminal_steer(
    TaskTerminalSteerService& service, const std::string& task_id,
    const std::optional<std::string>& expected_terminal_session_id, std::string_view prompt, bool interactive) {
    if (text::trim(prompt).empty()) return std::unexpected(Kind::invalid_prompt);
    auto record = service.find_task_terminal(task_id);
    if (!record) return std::unexpected(Kind::task_not_found);
    if (!record->runtime_running) return std::unexpected(Kind::task_not_active);
    if (!record->terminal_session_id || record->terminal_session_id->empty()) {
        return std::unexpected(Kind::task_not_active);
    }
    if (expected_terminal_session_id && *expected_terminal_session_id != *record->terminal_session_id) {
        return std::unexpected(Kind::terminal_session_mismatch);
    }
    if (service.is_agent_switching(task_id)) return std::unexpected(Kind::task_switching);
    auto active = service.verify_task_terminal_runtime(task_id, *record);
    if (!active) return std::unexpected(Kind::steer_delivery_failed);
    if (!*active) return std::unexpected(Kind::task_not_active);
    if (record->turn_state == TaskTerminalTurnState::unknown && interactive) {
        return std::unexpected(Kind::active_turn_unknown);
    }
    if (record->turn_state == TaskTerminalTurnState::none) return std::unexpected(Kind::no_active_turn);
    const auto provider_kind = steer_provider_kind(record->provider);
    if (interactive && provider_kind == SteerProviderKind::other) {
        return std::unexpected(Kind::provider_steer_unavailable);
    }
    auto guard = service.register_steer_with_input_gate(task_id, *record->terminal_session_id);
    if (!guard) {
        switch (guard.error()) {
            case TaskTerminalInputRefusal::not_active: return std::unexpected(Kind::task_not_active);
            case TaskTerminalInputRefusal::owner_changed: return std::unexpected(Kind::terminal_session_mismatch);
            case TaskTerminalInputRefusal::switching_agent: return std::unexpected(Kind::task_switching);
            case TaskTerminalInputRefusal::not_steerable: return std::unexpected(Kind::active_turn_not_steerable);
            case TaskTerminalInputRefusal::other: break;
        }
        return std::unexpected(Kind::terminal_session_mismatch);
    }
    TaskTerminalSteerAdmission admission;
    admission.task_id = task_id;
    admission.terminal_session_id = *record->terminal_session_id;
    admission.agent_id = record->agent_id;
    admission.conversation_id = record->conversation_id;
    admission.provider = record->provider;
    admission.turn_id = record->turn_id;
    admission.runtime_generation = record->runtime_generation;
    admission.provider_kind = provider_kind;
    admission.turn_state = record->turn_state;
    admission.guard = std::make_shared<InputGateMutationGuard>(std::move(*guard));
    return admission;
}

// ------------------------------------------------------------ the steer

namespace {

std::unexpected<TaskTerminalSteerError> fail(const std::string& task_id, std::string provider, Kind kind) {
    return std::unexpected(TaskTerminalSteerError{task_id, std::move(provider), kind});
}

std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerError> steer_through_app_server(
    const TaskTerminalSteerContext& context, TaskTerminalSteerService& service, const TaskTerminalSteerRequest& request,
    const std::string& prompt, const std::string& label) {
    const auto& task_id = request.task_id;
    std::expected<TaskTerminalSteerAdmission, Kind> admitted = std::unexpected(Kind::steer_delivery_failed);
    {
        auto lock = service.lock_service_state();
        if (!lock) return fail(task_id, label, Kind::steer_delivery_failed);
        admitted = admit_task_terminal_steer(service, task_id, request.expected_terminal_session_id, prompt, false);
    }
    if (!admitted) return fail(task_id, label, admitted.error());
    if (context.record_attachments && !context.record_attachments(task_id, prompt)) {
        return fail(task_id, label, Kind::steer_delivery_failed);
    }
    if (admitted->provider_kind != SteerProviderKind::codex) {
        return fail(task_id, admitted->provider_kind == SteerProviderKind::claude ? "claude" : "unsupported",
                    Kind::provider_steer_unavailable);
    }
    if (!admitted->conversation_id || admitted->conversation_id->empty()) {
        return fail(task_id, "codex", Kind::provider_steer_unavailable);
    }
    if (!context.read_task) return fail(task_id, "codex", Kind::provider_steer_unavailable);
    auto row = context.read_task(task_id);
    if (!row) {
        return fail(task_id, "codex",
                    row.error() == SteerTaskRowError::no_database ? Kind::provider_steer_unavailable
                                                                  : Kind::steer_delivery_failed);
    }
    if (lower(row->provider) != "codex" || !row->codex_conversation_id || row->codex_conversation_id->empty()) {
        return fail(task_id, "codex", Kind::provider_steer_unavailable);
    }
    auto sent = context.app_servers->steer_codex_turn(task_id, *row->codex_conversation_id, prompt);
    if (!sent) {
        auto cls = std::min<std::uint8_t>(sent.error(), 5);
        return fail(task_id, "codex", static_cast<Kind>(cls + 4));
    }
    admitted->guard->settle(true);
    return std::move(*admitted);
}

// Takes the key out of the in-flight set when the steer leaves early.
struct InFlightKey {
    SteerRegistry* registry = nullptr;
    std::string key;
    ~InFlightKey() {
        if (!registry) return;
        std::lock_guard lock(registry->mutex);
        registry->in_flight.erase(key);
    }
};

std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerError> steer_through_terminal(
    const TaskTerminalSteerContext& context, TaskTerminalSteerService& service, const TaskTerminalSteerRequest& request,
    const std::string& prompt, const std::string& label) {
    const auto& task_id = request.task_id;
    auto lock = service.lock_service_state();
    if (!lock) return fail(task_id, label, Kind::steer_delivery_failed);
    auto admitted = admit_task_terminal_steer(service, task_id, request.expected_terminal_session_id, prompt, true);
    if (!admitted) return fail(task_id, label, admitted.error());

    auto& registry = service.steer_registry();
    InFlightKey in_flight;
    if (request.request_key) {
        auto key = admitted->terminal_session_id + "\n" + std::to_string(admitted->runtime_generation) + "\n" +
                   *request.request_key;
        std::lock_guard registry_lock(registry.mutex);
        if (auto done = registry.completed.find(key); done != registry.completed.end()) return done->second;
        if (registry.in_flight.contains(key)) return fail(task_id, label, Kind::steer_delivery_failed);
        registry.in_flight.insert(key);
        in_flight.registry = &registry;
        in_flight.key = std::move(key);
    }

    auto steps = steer_input_steps(admitted->provider_kind, prompt);
    if (!steps) return fail(task_id, label, Kind::provider_steer_unavailable);
    if (context.record_attachments && !context.record_attachments(task_id, prompt)) {
        return fail(task_id, label, Kind::steer_delivery_failed);
    }
    for (const auto& step : *steps) {
        if (auto written = service.write_agent_terminal_input(admitted->terminal_session_id, step.bytes); !written) {
            log::warn("task terminal steer write failed",
                      {{"taskId", json::text_value(task_id)}, {"error", json::text_value(written.error())}});
            return fail(task_id, label, Kind::steer_delivery_failed);  // the guard is released unsettled
        }
        if (step.pause.count() > 0) std::this_thread::sleep_for(step.pause);
    }
    admitted->guard->settle(true);
    if (in_flight.registry) {
        std::lock_guard registry_lock(registry.mutex);
        registry.complete(in_flight.key, *admitted);
        in_flight.registry = nullptr;
    }
    return std::move(*admitted);
}

}  // namespace

std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerError> steer_agent_task_terminal(
    const TaskTerminalSteerContext& context, const TaskTerminalSteerRequest& request) {
    const auto& task_id = request.task_id;
    // What is typed must not end the paste or press keys of its own.
    const auto prompt = sanitize_steer_prompt(request.prompt);
    if (!context.service) {
        return fail(task_id, task_terminal_provider_label(context, task_id), Kind::steer_delivery_failed);
    }
    auto held = context.service->contains_task(task_id);
    if (!held) return fail(task_id, task_terminal_provider_label(context, task_id), Kind::steer_delivery_failed);
    const auto label = task_terminal_provider_label(context, task_id);
    if (!*held) return fail(task_id, label, Kind::task_not_active);
    if (context.app_servers && context.app_servers->is_codex_app_server_task(task_id)) {
        return steer_through_app_server(context, *context.service, request, prompt, label);
    }
    return steer_through_terminal(context, *context.service, request, prompt, label);
}

// ------------------------------------------------------------ the daemon's services

namespace {
std::mutex installed_mutex;
std::shared_ptr<TaskTerminalSteerService> installed_service;
std::shared_ptr<CodexAppServerSteer> installed_app_servers;

std::expected<SteerTaskRow, SteerTaskRowError> read_task_from_active_database(const std::string& task_id) {
    auto pool = services::db_lifecycle::current_database();
    if (!pool) return std::unexpected(SteerTaskRowError::no_database);
    auto task = services::tasks::find_task_by_id_pooled(*pool, task_id);
    if (!task) return std::unexpected(SteerTaskRowError::unreachable);
    if (!*task) return std::unexpected(SteerTaskRowError::missing);
    return SteerTaskRow{(*task)->agent_id, (*task)->conversation_id};
}
}  // namespace

void install_task_terminal_steer_service(std::shared_ptr<TaskTerminalSteerService> service) {
    std::lock_guard lock(installed_mutex);
    installed_service = std::move(service);
}

void install_codex_app_server_steer(std::shared_ptr<CodexAppServerSteer> app_servers) {
    std::lock_guard lock(installed_mutex);
    installed_app_servers = std::move(app_servers);
}

TaskTerminalSteerContext daemon_task_terminal_steer_context() {
    TaskTerminalSteerContext context;
    {
        std::lock_guard lock(installed_mutex);
        context.service = installed_service;
        context.app_servers = installed_app_servers;
    }
    context.read_task = read_task_from_active_database;
    return context;
}

std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerError> steer_agent_task_terminal(
    const DaemonState&, const TaskTerminalSteerRequest& request) {
    return steer_agent_task_terminal(daemon_task_terminal_steer_context(), request);
}

}  // namespace dovrel::daemon
