#include "core/domains/task_presentation/presentation_state.hpp"

#include "base/log.hpp"
#include "base/record.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "core/domains/task_presentation/presentation_data.hpp"
#include "core/runtime/event_emitter.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

namespace dovrel::domains::task_presentation {

// ------------------------------------------------------------ argument records

struct RegisterHostInput {
    std::string hostId;
    std::string surfaceId;
    std::string surfaceGeneration;
    std::optional<std::string> projectId;
    std::optional<std::string> workspaceId;
    std::optional<std::string> taskId;
    std::optional<std::string> sessionId;
    friend bool operator==(const RegisterHostInput&, const RegisterHostInput&) = default;
};
DOVREL_RECORD(RegisterHostInput, (hostId, surfaceId, surfaceGeneration, projectId, workspaceId, taskId, sessionId))

struct TaskPresentationHostInput {
    std::string hostId;
};
DOVREL_RECORD(TaskPresentationHostInput, (hostId))

struct TaskPresentationOpenInput {
    std::string hostId;
    std::string taskId;
    std::optional<std::string> environmentId;
    std::optional<std::string> idempotencyKey;
};
DOVREL_RECORD(TaskPresentationOpenInput, (hostId, taskId, environmentId, idempotencyKey))

struct TaskPresentationIntent {
    std::string hostId;
    std::string generation;
    std::string presentationId;
};
DOVREL_RECORD(TaskPresentationIntent, (hostId, generation, presentationId))

struct AcknowledgeInput {
    std::string hostId;
    std::string generation;
    std::string presentationId;
    std::uint64_t revision = 0;
    std::string outcome;
    std::optional<std::string> message;
};
DOVREL_RECORD(AcknowledgeInput, (hostId, generation, presentationId, revision, outcome, message))

struct TaskPresentationSearchInput {
    std::string hostId;
    std::string query;
    std::optional<std::string> projectId;
    std::optional<std::string> workspaceId;
    std::optional<std::string> status;
    std::optional<std::int64_t> limit;
};
DOVREL_RECORD(TaskPresentationSearchInput, (hostId, query, projectId, workspaceId, status, limit))

namespace {

using Clock = std::chrono::steady_clock;
using Failure = std::unexpected<std::string>;

Failure fail(std::string_view c) { return Failure(presentation_error(c)); }

inline constexpr std::string_view timeout_message = "The task view did not acknowledge presentation before the deadline.";
inline constexpr std::string_view renderer_failed_message = "The task view could not be displayed.";
inline constexpr std::string_view task_moved_message = "The task moved while its view was being displayed.";
inline constexpr std::string_view request_expired_message = "The presentation request expired.";

struct ErrorInfo {
    std::string code;
    std::string message;
};

struct Presentation {
    bool focusUnderlying = false;
    std::string presentationId;
    std::string requestId;
    json::object task;
    std::string mode;
    std::string phase;
    std::vector<std::string> allowedActions;
    json::object conversation;
    std::optional<std::string> terminalSessionId;
    std::optional<ErrorInfo> error;

    std::optional<std::string> task_text(std::string_view key) const {
        if (const auto* v = json::find(task, key); v && v->is_string()) return std::string(v->get_string());
        return std::nullopt;
    }
};

struct Reservation {
    std::string origin;
    std::string key;
    std::string taskId;
    std::optional<std::string> environmentId;
};

struct Host {
    RegisterHostInput registration;
    std::string generation;
    std::uint64_t revision = 0;
    std::optional<Presentation> presentation{};
    std::optional<Reservation> reservation{};
    std::uint64_t epoch = 0;
};

struct Outcome {
    std::string state;
    std::optional<ErrorInfo> error;
};

struct Request {
    std::string requestId;
    std::string presentationId;
    std::string hostId;
    std::string origin;
    std::optional<std::string> key;
    std::string taskId;
    std::optional<std::string> environmentId;
    bool focused = false;
    std::uint64_t revision = 0;
    Clock::time_point deadline;
    std::optional<Outcome> outcome{};
    Clock::time_point completedAt{};
};

std::vector<std::string> allowed_actions(bool can_continue, std::string_view availability) {
    std::vector<std::string> out{"dismiss", "refresh"};
    if (can_continue && availability == "available") out.emplace_back("continue");
    return out;
}

void drop_continue(std::vector<std::string>& actions) { std::erase(actions, std::string("continue")); }

json::value error_json(const std::optional<ErrorInfo>& error) {
    if (!error) return nullptr;
    json::object out;
    out["code"] = json::text_value(error->code);
    out["message"] = json::text_value(error->message);
    return out;
}

json::object snapshot_of(const std::string& host_id, const Host& host) {
    json::object out;
    out["generation"] = json::text_value(host.generation);
    out["revision"] = host.revision;
    out["hostId"] = json::text_value(host_id);
    if (!host.presentation) {
        out["presentation"] = nullptr;
        return out;
    }
    const auto& p = *host.presentation;
    json::object presentation;
    presentation["focusUnderlying"] = p.focusUnderlying;
    presentation["presentationId"] = json::text_value(p.presentationId);
    presentation["requestId"] = json::text_value(p.requestId);
    presentation["task"] = p.task;
    presentation["mode"] = json::text_value(p.mode);
    presentation["phase"] = json::text_value(p.phase);
    json::array actions;
    for (const auto& a : p.allowedActions) actions.emplace_back(json::text_value(a));
    presentation["allowedActions"] = std::move(actions);
    presentation["conversation"] = p.conversation;
    presentation["terminalSessionId"] =
        p.terminalSessionId ? json::text_value(*p.terminalSessionId) : json::value(nullptr);
    presentation["error"] = error_json(p.error);
    out["presentation"] = std::move(presentation);
    return out;
}

struct Snapshot {
    std::string host_id;
    std::string text;
};

void publish(const Snapshot& snapshot) {
    runtime::event_emitter::emit_retained(std::string(snapshot_channel), snapshot.host_id, snapshot.text);
}

class State {
public:
    State() {
        // Both outlive the state: they are built first, so they are torn down last.
        (void)runtime::event_emitter::emitter();
        (void)runtime::DomainEventHub::global();
    }
    ~State() {
        if (subscription_) runtime::DomainEventHub::global().unsubscribe(subscription_);
        worker_.request_stop();
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    // Takes the state lock and sweeps expired and old requests.
    std::unique_lock<std::mutex> lock() {
        std::unique_lock guard(mutex_);
        sweep();
        return guard;
    }

    Host* find_host(std::string_view id) {
        auto it = std::ranges::find_if(hosts_, [&](const auto& h) { return h.first == id; });
        return it == hosts_.end() ? nullptr : &it->second;
    }

    Snapshot snapshot_locked(const std::string& host_id) {
        return {host_id, json::write(json::value(snapshot_of(host_id, *find_host(host_id))))};
    }

    void complete_request(const std::string& request_id, std::string state, std::optional<ErrorInfo> error) {
        auto it = requests_.find(request_id);
        if (it == requests_.end() || it->second.outcome) return;
        it->second.outcome = Outcome{std::move(state), std::move(error)};
        it->second.completedAt = Clock::now();
        completed_.notify_all();
    }

    void cancel_host_requests(std::string_view host_id, std::string_view reason) {
        for (auto& [id, request] : requests_)
            if (request.hostId == host_id && !request.outcome)
                complete_request(id, "cancelled", ErrorInfo{std::string(reason), std::string(reason)});
    }

    void sweep() {
        const auto now = Clock::now();
        for (auto& [id, request] : requests_) {
            if (request.outcome || request.deadline > now) continue;
            complete_request(id, "failed",
                             ErrorInfo{std::string(code::presentation_timeout), std::string(timeout_message)});
            if (Host* host = find_host(request.hostId); host && host->presentation && host->presentation->requestId == id) {
                host->presentation.reset();
                ++host->revision;
                dirty_.insert(request.hostId);
            }
        }
        std::deque<std::string> kept;
        for (auto& id : order_) {
            auto it = requests_.find(id);
            if (it == requests_.end()) continue;
            if (it->second.outcome && now - it->second.completedAt >= completed_request_ttl) {
                requests_.erase(it);
                continue;
            }
            kept.push_back(std::move(id));
        }
        order_ = std::move(kept);
        while (requests_.size() > completed_requests_kept) {
            auto oldest = std::ranges::find_if(order_, [&](const std::string& id) { return requests_.at(id).outcome.has_value(); });
            if (oldest == order_.end()) break;
            requests_.erase(*oldest);
            order_.erase(oldest);
        }
    }

    // Host present, generation current, presentation current; the revision seen.
    std::expected<std::uint64_t, std::string> validate_intent_locked(const TaskPresentationIntent& intent) {
        Host* host = find_host(intent.hostId);
        if (!host) return fail(code::host_unavailable);
        if (intent.generation != process_generation() || !host->presentation ||
            host->presentation->presentationId != intent.presentationId)
            return fail(code::stale_presentation);
        return host->revision;
    }

    void queue_refresh(std::vector<TaskPresentationIntent> intents) {
        std::lock_guard guard(queue_mutex_);
        for (auto& intent : intents) {
            auto key = intent.hostId;
            refresh_queue_.insert_or_assign(std::move(key), std::move(intent));
        }
    }

    void start_worker() {
        std::call_once(worker_once_, [this] {
            subscription_ = runtime::DomainEventHub::global().subscribe(
                std::string(domain_subscriber_name), std::nullopt,
                [](const runtime::DomainEvent& event) -> std::expected<void, std::string> {
                    refresh_for_domain_event(event);
                    return {};
                });
            auto spawned = thread::spawn(std::string(worker_thread_name), [this](std::stop_token stop) { run(stop); });
            if (spawned) worker_ = std::move(*spawned);
            else log::warn("task presentation worker could not start", {{"error", json::text_value(spawned.error().message())}});
        });
    }

    void run(std::stop_token stop) {
        std::mutex sleep_mutex;
        while (!stop.stop_requested()) {
            {
                std::unique_lock guard(sleep_mutex);
                wake_.wait_for(guard, stop, worker_interval, [] { return false; });
            }
            if (stop.stop_requested()) return;
            std::vector<Snapshot> snapshots;
            {
                auto guard = lock();
                for (const auto& id : dirty_)
                    if (find_host(id)) snapshots.push_back(snapshot_locked(id));
                dirty_.clear();
            }
            for (const auto& s : snapshots) publish(s);
            std::map<std::string, TaskPresentationIntent> intents;
            {
                std::lock_guard guard(queue_mutex_);
                intents.swap(refresh_queue_);
            }
            for (const auto& [host, intent] : intents) {
                {
                    auto guard = lock();
                    if (!validate_intent_locked(intent)) continue;
                }
                (void)handle_command("refresh", record::to_text(intent));
            }
        }
    }

    std::mutex mutex_;  // before queue_mutex_ when both are held
    std::condition_variable completed_;
    std::vector<std::pair<std::string, Host>> hosts_;  // registration order
    std::map<std::string, Request, std::less<>> requests_;
    std::deque<std::string> order_;
    std::set<std::string> dirty_;
    Clock::duration timeout_ = acknowledgement_timeout;

    std::mutex queue_mutex_;
    std::map<std::string, TaskPresentationIntent> refresh_queue_;

private:
    std::once_flag worker_once_;
    std::condition_variable_any wake_;
    std::uint64_t subscription_ = 0;
    thread::Thread worker_;
};

State& state() {
    static State s;
    return s;
}

template <class T>
std::expected<T, std::string> decode(std::string_view params) {
    auto decoded = record::from_text<T>(params);
    if (!decoded) return Failure(std::string(invalid_arguments_prefix) + decoded.error().message);
    return std::move(*decoded);
}

std::expected<void, std::string> check_identities(std::initializer_list<std::string_view> ids) {
    for (auto id : ids)
        if (auto valid = validate_identity(id); !valid) return Failure(valid.error());
    return {};
}

std::string write_text(json::object value) { return json::write(json::value(std::move(value))); }

// ------------------------------------------------------------ verbs

std::expected<std::string, std::string> register_host(std::string_view params) {
    auto input = decode<RegisterHostInput>(params);
    if (!input) return Failure(input.error());
    if (auto ok = check_identities({input->hostId, input->surfaceId, input->surfaceGeneration}); !ok)
        return Failure(ok.error());
    auto& s = state();
    Snapshot snapshot;
    {
        auto guard = s.lock();
        Host* host = s.find_host(input->hostId);
        if (!host) {
            if (s.hosts_.size() >= max_hosts) return fail(code::host_capacity);
            s.hosts_.emplace_back(input->hostId, Host{.registration = *input, .generation = process_generation()});
        } else if (!(host->registration == *input)) {
            s.cancel_host_requests(input->hostId, code::origin_changed);
            host->reservation.reset();
            host->presentation.reset();
            ++host->epoch;
            ++host->revision;
            host->registration = *input;
        }
        snapshot = s.snapshot_locked(input->hostId);
    }
    publish(snapshot);
    return snapshot.text;
}

std::expected<std::string, std::string> unregister_host(std::string_view params) {
    auto input = decode<TaskPresentationHostInput>(params);
    if (!input) return Failure(input.error());
    auto& s = state();
    {
        auto guard = s.lock();
        s.cancel_host_requests(input->hostId, "host_disconnected");
        std::erase_if(s.hosts_, [&](const auto& h) { return h.first == input->hostId; });
        s.dirty_.erase(input->hostId);
    }
    {
        std::lock_guard guard(s.queue_mutex_);
        s.refresh_queue_.erase(input->hostId);
    }
    runtime::event_emitter::clear_retained(snapshot_channel, input->hostId);
    return std::string("null");
}

std::expected<std::string, std::string> host_snapshot(std::string_view params) {
    auto input = decode<TaskPresentationHostInput>(params);
    if (!input) return Failure(input.error());
    auto& s = state();
    auto guard = s.lock();
    if (!s.find_host(input->hostId)) return fail(code::host_unavailable);
    return s.snapshot_locked(input->hostId).text;
}

bool same_place(const Presentation& p, const ResolvedTask& r) {
    return p.task_text("taskId") == r.optional_text("taskId") &&
           p.task_text("environmentId") == r.optional_text("environmentId");
}

std::expected<std::string, std::string> open(std::string_view params, const CommandCaller& caller) {
    auto input = decode<TaskPresentationOpenInput>(params);
    if (!input) return Failure(input.error());
    auto& s = state();
    const std::string origin = caller.origin.value_or(input->hostId);
    std::uint64_t epoch = 0;
    RegisterHostInput registration;
    {
        auto guard = s.lock();
        if (auto ok = check_identities({input->taskId}); !ok) return Failure(ok.error());
        if (input->idempotencyKey) {
            if (auto ok = check_identities({*input->idempotencyKey}); !ok) return Failure(ok.error());
            for (const auto& [id, r] : s.requests_) {
                if (r.origin != origin || r.key != input->idempotencyKey) continue;
                if (r.hostId != input->hostId || r.taskId != input->taskId || r.environmentId != input->environmentId)
                    return fail(code::idempotency_conflict);
                if (!s.find_host(input->hostId)) return fail(code::host_unavailable);
                return s.snapshot_locked(input->hostId).text;
            }
        }
        Host* host = s.find_host(input->hostId);
        if (!host) return fail(code::host_unavailable);
        if (!input->idempotencyKey) {
            ++host->epoch;
            host->reservation.reset();
        } else if (!host->reservation || host->reservation->origin != origin ||
                   host->reservation->key != *input->idempotencyKey) {
            ++host->epoch;
            host->reservation = Reservation{origin, *input->idempotencyKey, input->taskId, input->environmentId};
        } else if (host->reservation->taskId != input->taskId ||
                   host->reservation->environmentId != input->environmentId) {
            return fail(code::idempotency_conflict);
        }
        epoch = host->epoch;
        registration = host->registration;
    }

    auto resolved = resolve_task(input->taskId, input->environmentId, caller.permitted_project_id);
    if (!resolved) return Failure(resolved.error());

    Snapshot snapshot;
    {
        auto guard = s.lock();
        Host* host = s.find_host(input->hostId);
        if (!host || host->epoch != epoch || !(host->registration == registration)) return fail(code::superseded);
        if (s.requests_.size() >= max_requests) return fail(code::request_capacity);
        s.cancel_host_requests(input->hostId, code::superseded);

        Presentation p;
        const bool again = host->presentation && same_place(*host->presentation, *resolved);
        if (again) {
            p.presentationId = host->presentation->presentationId;
            p.terminalSessionId = host->presentation->terminalSessionId;
        } else {
            p.presentationId = uuid::v4();
        }
        p.requestId = uuid::v4();
        p.allowedActions = allowed_actions(resolved->canContinue, resolved->text("availability"));
        if (p.terminalSessionId) drop_continue(p.allowedActions);
        p.mode = p.terminalSessionId ? "interactive" : "inspect";
        p.phase = "presenting";
        p.focusUnderlying = registration.taskId == input->taskId;
        p.task = std::move(resolved->task);
        p.conversation = std::move(resolved->conversation);

        ++host->revision;
        Request request{.requestId = p.requestId,
                        .presentationId = p.presentationId,
                        .hostId = input->hostId,
                        .origin = origin,
                        .key = input->idempotencyKey,
                        .taskId = input->taskId,
                        .environmentId = input->environmentId,
                        .focused = p.focusUnderlying || again,
                        .revision = host->revision,
                        .deadline = Clock::now() + s.timeout_};
        s.order_.push_back(p.requestId);
        s.requests_.emplace(p.requestId, std::move(request));
        host->presentation = std::move(p);
        snapshot = s.snapshot_locked(input->hostId);
    }
    publish(snapshot);
    return snapshot.text;
}

std::expected<std::string, std::string> acknowledge(std::string_view params) {
    auto input = decode<AcknowledgeInput>(params);
    if (!input) return Failure(input.error());
    auto& s = state();
    std::string task_id;
    std::optional<std::string> environment_id, project_id, workspace_id;
    {
        auto guard = s.lock();
        Host* host = s.find_host(input->hostId);
        if (!host) return fail(code::host_unavailable);
        if (!host->presentation || host->presentation->presentationId != input->presentationId ||
            input->generation != process_generation() || input->revision != host->revision ||
            (input->outcome != "presented" && input->outcome != "failed"))
            return fail(code::stale_acknowledgement);
        task_id = host->presentation->task_text("taskId").value_or("");
        environment_id = host->presentation->task_text("environmentId");
        project_id = host->presentation->task_text("projectId");
        workspace_id = host->presentation->task_text("workspaceId");
    }

    std::optional<ErrorInfo> forced;
    if (input->outcome == "presented") {
        auto again = resolve_task_presentation(task_id, environment_id, std::nullopt, false, true);
        if (!again) forced = ErrorInfo{std::string(code::task_unavailable), again.error()};
        else if (again->optional_text("projectId") != project_id || again->optional_text("workspaceId") != workspace_id ||
                 again->optional_text("environmentId") != environment_id)
            forced = ErrorInfo{std::string(code::task_moved), std::string(task_moved_message)};
    }

    Snapshot snapshot;
    {
        auto guard = s.lock();
        Host* host = s.find_host(input->hostId);
        if (!host) return fail(code::host_unavailable);
        if (!host->presentation || host->presentation->presentationId != input->presentationId)
            return fail(code::stale_acknowledgement);
        auto& p = *host->presentation;
        auto request = s.requests_.find(p.requestId);
        if (request == s.requests_.end()) return fail(code::request_expired);
        Outcome outcome;
        if (forced) outcome = {"failed", forced};
        else if (input->outcome == "presented") outcome = {request->second.focused ? "focused" : "opened", std::nullopt};
        else
            outcome = {"failed", ErrorInfo{std::string(code::renderer_failed),
                                           input->message.value_or(std::string(renderer_failed_message))}};
        s.complete_request(request->first, outcome.state, outcome.error);
        p.phase = outcome.error ? "failed" : "presented";
        p.error = outcome.error;
        if (outcome.error) {
            p.allowedActions = {"dismiss", "refresh"};
            p.terminalSessionId.reset();
            p.mode = "inspect";
            if (forced) p.task["availability"] = "unavailable";
        }
        if (p.focusUnderlying && p.phase == "presented") host->presentation.reset();
        ++host->revision;
        snapshot = s.snapshot_locked(input->hostId);
    }
    publish(snapshot);
    return snapshot.text;
}

std::expected<std::string, std::string> dismiss(std::string_view params) {
    auto input = decode<TaskPresentationIntent>(params);
    if (!input) return Failure(input.error());
    auto& s = state();
    Snapshot snapshot;
    {
        auto guard = s.lock();
        if (auto ok = s.validate_intent_locked(*input); !ok) return Failure(ok.error());
        Host* host = s.find_host(input->hostId);
        s.cancel_host_requests(input->hostId, "dismissed");
        ++host->epoch;
        host->reservation.reset();
        host->presentation.reset();
        ++host->revision;
        snapshot = s.snapshot_locked(input->hostId);
    }
    publish(snapshot);
    return snapshot.text;
}

std::expected<std::string, std::string> refresh_or_continue(std::string_view params, bool is_continue,
                                                            const CommandCaller& caller) {
    auto input = decode<TaskPresentationIntent>(params);
    if (!input) return Failure(input.error());
    auto& s = state();
    std::uint64_t seen = 0;
    std::string task_id;
    std::optional<std::string> environment_id, project_id, workspace_id;
    {
        auto guard = s.lock();
        auto valid = s.validate_intent_locked(*input);
        if (!valid) return Failure(valid.error());
        seen = *valid;
        const auto& p = *s.find_host(input->hostId)->presentation;
        if (is_continue && std::ranges::find(p.allowedActions, "continue") == p.allowedActions.end())
            return fail(code::continuation_unavailable);
        task_id = p.task_text("taskId").value_or("");
        environment_id = p.task_text("environmentId");
        project_id = p.task_text("projectId");
        workspace_id = p.task_text("workspaceId");
    }

    auto resolved = resolve_task(task_id, environment_id, caller.permitted_project_id);
    if (is_continue) {
        if (!resolved) return Failure(resolved.error());
        if (resolved->optional_text("taskId") != task_id || resolved->optional_text("workspaceId") != workspace_id ||
            resolved->optional_text("projectId") != project_id ||
            resolved->optional_text("environmentId") != environment_id)
            return fail(code::task_moved);
        if (!resolved->canContinue || resolved->text("availability") != "available")
            return fail(code::continuation_unavailable);
        {
            auto guard = s.lock();
            if (auto ok = s.validate_intent_locked(*input); !ok) return Failure(ok.error());
        }
        // Continuing runs the task through the presentation backend of the
        // environment that owns it; this daemon registers none.
        return fail(code::execution_unavailable);
    }

    Snapshot snapshot;
    {
        auto guard = s.lock();
        Host* host = s.find_host(input->hostId);
        if (!host) return fail(code::host_unavailable);
        if (!host->presentation || host->presentation->presentationId != input->presentationId)
            return fail(code::stale_presentation);
        auto& p = *host->presentation;
        if (host->revision != seen) {
            {
                std::lock_guard queue(s.queue_mutex_);
                s.refresh_queue_.insert_or_assign(input->hostId, *input);
            }
            return s.snapshot_locked(input->hostId).text;
        }
        if (!resolved) {
            p.allowedActions = {"dismiss", "refresh"};
            p.task["availability"] = "unavailable";
            p.mode = "inspect";
            p.terminalSessionId.reset();
            p.error = ErrorInfo{std::string(code::task_unavailable), resolved.error()};
        } else {
            if (resolved->optional_text("taskId") != p.task_text("taskId")) return fail(code::task_identity_mismatch);
            if (resolved->optional_text("projectId") != p.task_text("projectId") ||
                resolved->optional_text("workspaceId") != p.task_text("workspaceId") ||
                resolved->optional_text("environmentId") != p.task_text("environmentId")) {
                p.terminalSessionId.reset();
                p.mode = "inspect";
            }
            p.allowedActions = allowed_actions(resolved->canContinue, resolved->text("availability"));
            if (p.terminalSessionId) drop_continue(p.allowedActions);
            p.task = std::move(resolved->task);
            p.conversation = std::move(resolved->conversation);
            p.error.reset();
        }
        ++host->revision;
        if (p.phase == "presenting")
            if (auto r = s.requests_.find(p.requestId); r != s.requests_.end()) r->second.revision = host->revision;
        snapshot = s.snapshot_locked(input->hostId);
    }
    publish(snapshot);
    return snapshot.text;
}

std::expected<std::string, std::string> search(std::string_view params) {
    auto input = decode<TaskPresentationSearchInput>(params);
    if (!input) return Failure(input.error());
    auto found = search_tasks({input->query, input->projectId, input->workspaceId, input->status, input->limit});
    if (!found) return Failure(found.error());
    return json::write(json::value(std::move(*found)));
}

std::expected<json::value, std::string> read_object(std::string_view params) {
    auto value = json::read(params);
    if (!value || !value->is_object())
        return Failure(std::string(invalid_arguments_prefix) + "invalid type: expected an object");
    return std::move(*value);
}

std::expected<std::string, std::string> resolve_task_command(std::string_view params, const CommandCaller& caller) {
    auto args = read_object(params);
    if (!args) return Failure(args.error());
    const auto* task = json::find(*args, "taskId");
    if (!task || !task->is_string()) return fail(code::task_required);
    bool history = true;
    if (const auto* v = json::find(*args, "includeHistory"); v && v->is_bool()) history = v->get_bool();
    auto text_arg = [&](std::string_view key) -> std::optional<std::string> {
        if (const auto* v = json::find(*args, key); v && v->is_string()) return std::string(v->get_string());
        return std::nullopt;
    };
    auto permitted = caller.permitted_project_id ? caller.permitted_project_id : text_arg("permittedProjectId");
    auto resolved = resolve_task_presentation(task->get_string(), text_arg("environmentId"), permitted, history, true);
    if (!resolved) return Failure(resolved.error());
    return write_text(resolved->to_json());
}

std::expected<std::string, std::string> search_tasks_command(std::string_view params) {
    auto args = read_object(params);
    if (!args) return Failure(args.error());
    auto found = search_tasks_local(*args);
    if (!found) return Failure(found.error());
    return json::write(json::value(std::move(*found)));
}

bool names_presented_task(const Presentation& p, const std::vector<std::string>& ids) {
    auto id = p.task_text("taskId");
    return id && std::ranges::find(ids, *id) != ids.end();
}

std::optional<std::string> event_task_id(const json::value& payload) {
    if (const auto* v = json::find(payload, "taskId"); v && v->is_string()) return std::string(v->get_string());
    if (const auto* task = json::find(payload, "task"); task && task->is_object())
        if (const auto* v = json::find(*task, "id"); v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

void queue_for_hosts(const std::function<bool(const Presentation&)>& qualifies) {
    auto& s = state();
    std::vector<TaskPresentationIntent> intents;
    {
        auto guard = s.lock();
        for (const auto& [id, host] : s.hosts_)
            if (host.presentation && qualifies(*host.presentation))
                intents.push_back({id, host.generation, host.presentation->presentationId});
    }
    s.queue_refresh(std::move(intents));
}

}  // namespace

const std::string& process_generation() {
    static const std::string generation = uuid::v4();
    return generation;
}

std::expected<std::string, std::string> handle_command(std::string_view command, std::string_view params,
                                                       const CommandCaller& caller) {
    if (command.starts_with(command_prefix)) command.remove_prefix(command_prefix.size());
    state().start_worker();
    if (command == "registerHost") return register_host(params);
    if (command == "unregisterHost") return unregister_host(params);
    if (command == "snapshot") return host_snapshot(params);
    if (command == "open") return open(params, caller);
    if (command == "acknowledge") return acknowledge(params);
    if (command == "dismiss") return dismiss(params);
    if (command == "refresh") return refresh_or_continue(params, false, caller);
    if (command == "continue") return refresh_or_continue(params, true, caller);
    if (command == "search") return search(params);
    if (command == "resolveTask") return resolve_task_command(params, caller);
    if (command == "searchTasks") return search_tasks_command(params);
    return fail(code::unknown_command);
}

RequestOutcome await_request_outcome(std::string_view request_id, std::string_view presentation_id) {
    auto& s = state();
    auto guard = s.lock();
    auto expired = [&] {
        return RequestOutcome{std::string(request_id), std::string(presentation_id), "failed",
                              std::string(code::request_expired), std::string(request_expired_message),
                              std::unexpected(presentation_error(code::request_expired))};
    };
    for (;;) {
        auto it = s.requests_.find(request_id);
        if (it == s.requests_.end()) return expired();
        if (it->second.outcome) break;
        const auto left = it->second.deadline - Clock::now();
        s.completed_.wait_for(guard, std::clamp<Clock::duration>(left, Clock::duration::zero(), wait_recheck));
        s.sweep();
    }
    const auto& request = s.requests_.find(request_id)->second;
    RequestOutcome out{request.requestId, request.presentationId, request.outcome->state, std::nullopt, std::nullopt,
                       std::unexpected(presentation_error(code::host_unavailable))};
    if (request.outcome->error) {
        out.error_code = request.outcome->error->code;
        out.error_message = request.outcome->error->message;
    }
    if (s.find_host(request.hostId)) out.snapshot = s.snapshot_locked(request.hostId).text;
    return out;
}

void refresh_for_backend_event(const std::optional<std::string>& source_environment, std::string_view channel,
                               const json::value& payload) {
    if (!channel.starts_with("task:") && channel != "chatSessionRuntime:delta" && channel != "workspace:dataChanged" &&
        channel != "environment:lifecycle")
        return;
    const auto task_id = event_task_id(payload);
    queue_for_hosts([&](const Presentation& p) {
        if (p.task_text("environmentId") != source_environment) return false;
        return !task_id || p.task_text("taskId") == task_id;
    });
}

void refresh_for_domain_event(const runtime::DomainEvent& event) {
    std::vector<std::string> ids;
    if (const auto* hook = std::get_if<runtime::AgentHookReceived>(&event.payload.value)) ids = {hook->task_id};
    else if (const auto* turn = std::get_if<runtime::AgentTurnCompleted>(&event.payload.value)) ids = {turn->task_id};
    else if (const auto* mutation = std::get_if<runtime::TaskMutationCommitted>(&event.payload.value)) ids = mutation->task_ids;
    else return;
    queue_for_hosts([&](const Presentation& p) { return names_presented_task(p, ids); });
}

namespace detail {

void set_acknowledgement_timeout(std::chrono::milliseconds timeout) {
    auto& s = state();
    std::lock_guard guard(s.mutex_);
    s.timeout_ = timeout;
}

std::size_t refresh_queue_size() {
    auto& s = state();
    std::lock_guard guard(s.queue_mutex_);
    return s.refresh_queue_.size();
}

void reset_state() {
    auto& s = state();
    {
        std::lock_guard guard(s.mutex_);
        s.hosts_.clear();
        s.requests_.clear();
        s.order_.clear();
        s.dirty_.clear();
        s.timeout_ = acknowledgement_timeout;
    }
    std::lock_guard guard(s.queue_mutex_);
    s.refresh_queue_.clear();
}

}  // namespace detail

}  // namespace dovrel::domains::task_presentation
