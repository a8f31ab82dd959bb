#pragma once
// Steering: an extra prompt delivered to an agent task while its agent
// (Claude Code or Codex) works on a turn. The steer is admitted against the
// live state of the task's terminal, then delivered through the task's Codex
// app server when one serves it, or typed into the agent CLI's terminal as a
// bracketed paste followed by the keys that submit it.
//
//   auto admitted = steer_agent_task_terminal(state, {.task_id = id, .prompt = "also add tests"});
//   if (!admitted) reply(admitted.error().message());  // "Task terminal is not active", ...
//
// The task terminal service, the Codex app servers and attachment ownership
// are reached through the small interfaces below; their owners install them
// (`install_task_terminal_steer_service`, ...). Without a task terminal
// service nobody can confirm the task's terminal, and every steer fails
// with "Task terminal steer delivery failed"; a steer is never reported as
// delivered unless it was.

#include "base/json.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon {

enum class TaskTerminalSteerErrorKind : std::uint8_t {
    invalid_prompt = 0,
    task_not_found = 1,
    task_not_active = 2,
    task_switching = 3,
    terminal_session_mismatch = 4,
    active_turn_unknown = 5,
    no_active_turn = 6,
    active_turn_not_steerable = 7,
    provider_steer_unavailable = 8,
    steer_delivery_failed = 9,
};
std::string_view steer_error_message(TaskTerminalSteerErrorKind kind);  // "Task terminal was not found", ...
std::string_view steer_error_code(TaskTerminalSteerErrorKind kind);     // "task_not_found", ...

struct TaskTerminalSteerRequest {
    std::string task_id;
    std::string prompt;
    std::optional<std::string> expected_terminal_session_id;
    std::optional<std::string> request_key;  // makes a terminal-road steer idempotent
};

struct TaskTerminalSteerError {
    std::string task_id;
    std::string provider;  // "codex", "claude", "unsupported" or "unknown"
    TaskTerminalSteerErrorKind kind = TaskTerminalSteerErrorKind::steer_delivery_failed;
    std::string_view message() const { return steer_error_message(kind); }
    // {"steerErrorCode", "taskId", "provider", "retryable": false}
    json::object details() const;
};

enum class SteerProviderKind : std::uint8_t { codex, claude, other };
// The terminal's provider name, lower-cased: "codex", "claude", anything else.
SteerProviderKind steer_provider_kind(std::string_view provider_name);

enum class TaskTerminalTurnState : std::uint8_t { unknown, none, active };

// What the task terminal service knows of one task's terminal.
struct TaskTerminalRecord {
    bool runtime_running = false;  // in one of the runtime's two running states
    std::optional<std::string> terminal_session_id;
    std::string provider;
    std::optional<std::string> agent_id;
    std::optional<std::string> conversation_id;  // the agent's conversation
    std::optional<std::string> turn_id;
    TaskTerminalTurnState turn_state = TaskTerminalTurnState::unknown;
    std::uint64_t runtime_generation = 0;
};

// The registration of a steer with the task terminal's input gate: settled
// once with the steer's outcome; dropped unsettled, it is released.
class InputGateMutationGuard {
public:
    // `finish(outcome)`: true delivered, false failed, none released unsettled.
    explicit InputGateMutationGuard(std::function<void(std::optional<bool>)> finish) : finish_(std::move(finish)) {}
    InputGateMutationGuard(InputGateMutationGuard&& other) noexcept : finish_(std::exchange(other.finish_, nullptr)) {}
    InputGateMutationGuard& operator=(InputGateMutationGuard&&) = delete;
    InputGateMutationGuard(const InputGateMutationGuard&) = delete;
    ~InputGateMutationGuard() {
        if (finish_) finish_(std::nullopt);
    }
    void settle(bool delivered) {
        if (auto f = std::exchange(finish_, nullptr)) f(delivered);
    }
    bool settled() const { return !finish_; }

private:
    std::function<void(std::optional<bool>)> finish_;
};

// Why the input gate refused a steer: the first four map to kinds 2, 4, 3
// and 7; any other to kind 4.
enum class TaskTerminalInputRefusal : std::uint8_t { not_active, owner_changed, switching_agent, not_steerable, other };

struct TaskTerminalSteerAdmission {
    std::string task_id;
    std::string terminal_session_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> conversation_id;
    std::string provider;
    std::optional<std::string> turn_id;
    std::uint64_t runtime_generation = 0;
    SteerProviderKind provider_kind = SteerProviderKind::other;
    TaskTerminalTurnState turn_state = TaskTerminalTurnState::unknown;
    std::shared_ptr<InputGateMutationGuard> guard;
    json::object to_json() const;
};

// Keyed steers of one task terminal service: the completed ones (at most
// `max_completed`, the oldest forgotten first) and those in flight.
class SteerRegistry {
public:
    static constexpr std::size_t max_completed = 1024;
    std::mutex mutex;
    std::map<std::string, TaskTerminalSteerAdmission> completed;
    std::deque<std::string> completion_order;
    std::set<std::string> in_flight;
    void complete(const std::string& key, TaskTerminalSteerAdmission admission);  // with `mutex` held
};

// The task terminal service as the steer sees it.
class TaskTerminalSteerService {
public:
    virtual ~TaskTerminalSteerService() = default;
    // The task terminal actor's `contains_task`; an error when it does not answer.
    virtual std::expected<bool, std::string> contains_task(const std::string& task_id) = 0;
    // The one lock over every task terminal; "task terminal service lock poisoned".
    virtual std::expected<std::unique_lock<std::mutex>, std::string> lock_service_state() = 0;
    // The calls below run with that lock held.
    virtual std::optional<TaskTerminalRecord> find_task_terminal(const std::string& task_id) = 0;
    virtual bool is_agent_switching(const std::string& task_id) = 0;
    // Whether the terminal's runtime is active; an error when the actor does not answer.
    virtual std::expected<bool, std::string> verify_task_terminal_runtime(const std::string& task_id,
                                                                          const TaskTerminalRecord& record) = 0;
    virtual std::expected<InputGateMutationGuard, TaskTerminalInputRefusal> register_steer_with_input_gate(
        const std::string& task_id, const std::string& terminal_session_id) = 0;
    virtual std::expected<void, std::string> write_agent_terminal_input(const std::string& terminal_session_id,
                                                                        std::string_view bytes) = 0;
    SteerRegistry& steer_registry() { return registry_; }

private:
    SteerRegistry registry_;
};

// The Codex task app servers as the steer sees them.
class CodexAppServerSteer {
public:
    virtual ~CodexAppServerSteer() = default;
    // Registered as an app server's owner, or served by a live app server.
    virtual bool is_codex_app_server_task(const std::string& task_id) = 0;
    // Sends the steer and waits for the answer; a failure class 0 to 5.
    virtual std::expected<void, std::uint8_t> steer_codex_turn(const std::string& task_id,
                                                               const std::string& conversation_id,
                                                               const std::string& prompt) = 0;
};

// What the steer reads of the task row.
struct SteerTaskRow {
    std::string provider;
    std::optional<std::string> codex_conversation_id;
};
enum class SteerTaskRowError : std::uint8_t { no_database, unreachable, missing };

struct TaskTerminalSteerContext {
    std::shared_ptr<TaskTerminalSteerService> service;  // none: no task terminal actor to ask
    std::shared_ptr<CodexAppServerSteer> app_servers;    // none: no app server serves any task
    std::function<std::expected<SteerTaskRow, SteerTaskRowError>(const std::string& task_id)> read_task;
    // Records the managed attachments the prompt references as owned by
    // the task, in context "steer-prompt".
    std::function<std::expected<void, std::string>(const std::string& task_id, std::string_view prompt)>
        record_attachments;
};

// The prompt as it may be typed: control characters other than line feed
// and tab, and escape sequences (CSI, OSC, DCS and the like, 7- and 8-bit),
// removed, so the prompt cannot end the bracketed paste or send keys.
std::string sanitize_steer_prompt(std::string_view prompt);

// The bytes and pauses typed for `provider` (Codex: paste, 300 ms, ESC,
// 200 ms, CR; Claude: paste, 300 ms, CR); none for any other provider.
struct SteerInputStep {
    std::string bytes;
    std::chrono::milliseconds pause{0};
};
std::optional<std::vector<SteerInputStep>> steer_input_steps(SteerProviderKind provider, std::string_view prompt);

// The label for errors: "codex"/"claude" from the task row, "unsupported"
// for another provider, "unknown" when the task cannot be read.
std::string task_terminal_provider_label(const TaskTerminalSteerContext& context, const std::string& task_id);

// Called with the service state locked.
std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerErrorKind> admit_task_terminal_steer(
    TaskTerminalSteerService& service, const std::string& task_id,
    const std::optional<std::string>& expected_terminal_session_id, std::string_view prompt, bool interactive);

std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerError> steer_agent_task_terminal(
    const TaskTerminalSteerContext& context, const TaskTerminalSteerRequest& request);
// The same with the daemon's installed services and its active database.
std::expected<TaskTerminalSteerAdmission, TaskTerminalSteerError> steer_agent_task_terminal(
    const DaemonState& state, const TaskTerminalSteerRequest& request);

void install_task_terminal_steer_service(std::shared_ptr<TaskTerminalSteerService> service);
void install_codex_app_server_steer(std::shared_ptr<CodexAppServerSteer> app_servers);
TaskTerminalSteerContext daemon_task_terminal_steer_context();

}  // namespace dovrel::daemon
