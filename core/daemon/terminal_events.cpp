#include "core/daemon/terminal_events.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/daemon/backend_subscriptions.hpp"
#include "core/daemon/terminal_cwd_persistence.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/shared/command_parsing.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace dovrel::daemon {

std::string terminal_event_channel(std::string_view session_id) { return std::string(terminal_event_prefix) + std::string(session_id); }

void publish_terminal_event(std::string_view session_id, const json::object& payload) {
    runtime::event_emitter::emit(terminal_event_channel(session_id), json::write(payload));
}

void handle_tracked_command(const SessionRegistryHandle& registry, const terminal::TerminalActorHandle& actor,
                            const std::string& session_id, const TrackedCommand& command) {
    if (command.command == ctrl_c_command) {
        (void)registry.service_ext_clear_command(session_id);
        return;
    }
    (void)registry.service_ext_record_command(session_id, command.command, command.cwd);
    (void)actor.mark_command_prompt_submission(session_id, command.command, command.cwd);
    note_session_command(actor, session_id, command.command, command.cwd);
    auto provider = cli::command_parsing::detect_agent_cli_command(command.command);
    if (!provider) return;
    (void)actor.update_provider(session_id, *provider);
    json::object offer;
    offer["command"] = json::text_value(command.command);
    offer["commandCwd"] = command.cwd ? json::text_value(*command.cwd) : json::value(nullptr);
    offer["type"] = "startup_offer";
    publish_terminal_event(session_id, offer);
}

// ------------------------------------------------------------ markers

namespace {

constexpr std::size_t max_escape_bytes = 4096;

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned v = 0;
        if (s[i] == '%' && i + 2 < s.size() &&
            std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
            out.push_back(static_cast<char>(v));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<ShellMarker> marker_of(std::string_view osc) {
    if (osc.starts_with("133;")) {
        auto rest = osc.substr(4);
        if (rest.empty()) return std::nullopt;
        switch (rest.front()) {
            case 'A': return ShellMarker{ShellMarker::Kind::prompt, std::nullopt, std::nullopt};
            case 'B':
            case 'C': return ShellMarker{ShellMarker::Kind::command_start, std::nullopt, std::nullopt};
            case 'D': {
                ShellMarker m{ShellMarker::Kind::command_end, std::nullopt, std::nullopt};
                if (rest.size() > 2 && rest[1] == ';') {
                    std::int32_t code = 0;
                    auto digits = rest.substr(2);
                    if (auto r = std::from_chars(digits.data(), digits.data() + digits.size(), code); r.ec == std::errc()) {
                        m.exit_code = code;
                    }
                }
                return m;
            }
            default: return std::nullopt;
        }
    }
    if (osc.starts_with("7;file://")) {
        auto rest = osc.substr(9);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        auto path = percent_decoded(rest.substr(slash));
        if (text::trim(path).empty()) return std::nullopt;
        return ShellMarker{ShellMarker::Kind::cwd, std::string(text::trim(path)), std::nullopt};
    }
    return std::nullopt;
}

}  // namespace

std::vector<ShellMarker> ShellMarkerScanner::feed(std::string_view chunk) {
    std::vector<ShellMarker> out;
    auto finish = [&] {
        if (!overlong_) {
            if (auto m = marker_of(osc_)) out.push_back(std::move(*m));
        }
        osc_.clear();
        overlong_ = false;
        state_ = State::text;
    };
    for (char c : chunk) {
        switch (state_) {
            case State::text:
                if (c == '\x1b') state_ = State::escape;
                break;
            case State::escape:
                state_ = c == ']' ? State::osc : c == '\x1b' ? State::escape : State::text;
                break;
            case State::osc:
                if (c == '\x07') {
                    finish();
                } else if (c == '\x1b') {
                    state_ = State::osc_escape;
                } else if (osc_.size() < max_escape_bytes) {
                    osc_.push_back(c);
                } else {
                    overlong_ = true;
                }
                break;
            case State::osc_escape:
                if (c == '\\') {
                    finish();
                } else {
                    // Not a string terminator: the sequence was cut off.
                    osc_.clear();
                    overlong_ = false;
                    state_ = c == ']' ? State::osc : State::text;
                }
                break;
        }
    }
    return out;
}

// ------------------------------------------------------------ the event loop

struct TerminalSessionEvents::State {
    SessionRegistryHandle registry;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<TerminalSessionEvent> queue;
    std::size_t capacity = 4096;
    bool closed = false;
    terminal::TerminalActorHandle actor;
    thread::Thread thread;

    void handle(const TerminalSessionEvent& e, const terminal::TerminalActorHandle& actor_handle) {
        if (e.output_bytes > 0 && actor_handle) (void)actor_handle.schedule_runtime_probe_burst(e.session_id);
        if (!e.marker) return;
        const auto& m = *e.marker;
        using Kind = ShellMarker::Kind;
        if (m.kind == Kind::prompt) {
            if (auto marked = registry.service_ext_mark_shell_ready(e.session_id); marked && *marked) {
                json::object payload;
                payload["type"] = "shell_ready";
                publish_terminal_event(e.session_id, payload);
            }
        }
        if (m.kind == Kind::cwd && m.cwd) {
            (void)registry.service_ext_track_cwd(e.session_id, *m.cwd);
            note_session_cwd(actor_handle, e.session_id, *m.cwd);
            return;
        }
        if (!actor_handle) return;
        terminal::ShellIntegrationEvent event;
        event.kind = m.kind == Kind::prompt          ? terminal::ShellIntegrationEvent::Kind::prompt
                     : m.kind == Kind::command_start ? terminal::ShellIntegrationEvent::Kind::command_start
                                                     : terminal::ShellIntegrationEvent::Kind::command_end;
        event.exit_code = m.exit_code;
        (void)actor_handle.apply_shell_integration_event(e.session_id, std::move(event));
    }

    void run(std::stop_token stop) {
        for (;;) {
            TerminalSessionEvent e;
            terminal::TerminalActorHandle actor_handle;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return closed || stop.stop_requested() || !queue.empty(); });
                if (queue.empty()) return;
                e = std::move(queue.front());
                queue.pop_front();
                actor_handle = actor;
            }
            handle(e, actor_handle);
        }
    }
};

std::expected<std::shared_ptr<TerminalSessionEvents>, std::string> TerminalSessionEvents::start(
    SessionRegistryHandle registry, std::size_t capacity) {
    auto events = std::make_shared<TerminalSessionEvents>();
    auto state = std::make_shared<State>();
    state->registry = std::move(registry);
    state->capacity = std::max<std::size_t>(capacity, 1);
    auto t = thread::spawn("terminal-session-events", [raw = state.get()](std::stop_token stop) { raw->run(stop); });
    if (!t) return std::unexpected("spawn terminal session events: " + t.error().message());
    state->thread = std::move(*t);
    events->state_ = std::move(state);
    return events;
}

TerminalSessionEvents::~TerminalSessionEvents() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->queue.clear();
    }
    state_->ready.notify_all();
    if (state_->thread.joinable()) state_->thread.join();
}

void TerminalSessionEvents::set_actor(terminal::TerminalActorHandle actor) {
    std::lock_guard lock(state_->mutex);
    state_->actor = std::move(actor);
}

bool TerminalSessionEvents::post(TerminalSessionEvent event) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->queue.size() >= state_->capacity) {
            dropped_.fetch_add(1);
            return false;
        }
        state_->queue.push_back(std::move(event));
    }
    state_->ready.notify_one();
    return true;
}

namespace {

class ObservingOutputSink final : public terminal::TerminalOutputSink {
public:
    ObservingOutputSink(std::shared_ptr<terminal::TerminalOutputSink> inner, std::shared_ptr<TerminalSessionEvents> events)
        : inner_(std::move(inner)), events_(std::move(events)) {}

    terminal::PublishResult publish(std::string_view session_id, std::string_view chunk) override {
        auto r = inner_ ? inner_->publish(session_id, chunk) : terminal::PublishResult::accepted;
        if (r != terminal::PublishResult::accepted || !events_) return r;
        const std::string sid(session_id);
        for (auto& m : scanner_.feed(chunk)) events_->post(TerminalSessionEvent{sid, 0, std::move(m)});
        pending_bytes_ += chunk.size();
        const auto now = std::chrono::steady_clock::now();
        if (pending_bytes_ > 0 && now - last_output_ >= std::chrono::milliseconds(250)) {
            if (events_->post(TerminalSessionEvent{sid, pending_bytes_, std::nullopt})) pending_bytes_ = 0;
            last_output_ = now;
        }
        return r;
    }
    void report_lost_output(std::string_view session_id, std::string_view reason) override {
        if (inner_) inner_->report_lost_output(session_id, reason);
    }

private:
    std::shared_ptr<terminal::TerminalOutputSink> inner_;
    std::shared_ptr<TerminalSessionEvents> events_;
    ShellMarkerScanner scanner_;
    std::uint64_t pending_bytes_ = 0;
    std::chrono::steady_clock::time_point last_output_{};
};

}  // namespace

std::shared_ptr<terminal::TerminalOutputSink> observe_session_output(std::shared_ptr<terminal::TerminalOutputSink> inner,
                                                                     std::shared_ptr<TerminalSessionEvents> events) {
    return std::make_shared<ObservingOutputSink>(std::move(inner), std::move(events));
}

std::string agent_resume_command(std::string_view command, std::string_view agent_session_id) {
    const std::string trimmed(text::trim(command));
    if (trimmed.empty()) return trimmed;
    const bool id_ok = !agent_session_id.empty() && agent_session_id.size() <= 128 &&
                       std::all_of(agent_session_id.begin(), agent_session_id.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                       });
    if (!id_ok) return trimmed;
    auto agent = cli::command_parsing::detect_agent_command(trimmed);
    if (!agent) return trimmed;
    const std::string id(agent_session_id);
    if (agent->provider == "codex") {
        std::size_t i = 0;
        while (i < trimmed.size()) {
            while (i < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[i]))) ++i;
            auto j = i;
            while (j < trimmed.size() && !std::isspace(static_cast<unsigned char>(trimmed[j]))) ++j;
            if (trimmed.substr(i, j - i) == "resume") return trimmed;
            i = j;
        }
        auto prefix = trimmed.substr(0, agent->word_begin);
        auto word = trimmed.substr(agent->word_begin, agent->word_end - agent->word_begin);
        auto rest = std::string(text::trim(std::string_view(trimmed).substr(agent->word_end)));
        if (!rest.empty()) return prefix + word + " " + rest + " resume " + id;
        return prefix + word + " resume " + id;
    }
    if (trimmed.find("--resume ") != std::string::npos || trimmed.ends_with("--resume")) return trimmed;
    return trimmed + " --resume " + id;
}

}  // namespace dovrel::daemon
