#include "core/terminal_data/input_service.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/shared/command_parsing.hpp"

#include <limits>

namespace dovrel::terminal_data {

namespace {

void bump(std::uint64_t& counter, std::uint64_t by = 1) {
    counter = counter > std::numeric_limits<std::uint64_t>::max() - by ? std::numeric_limits<std::uint64_t>::max()
                                                                        : counter + by;
}

std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

TerminalInputResult accepted(const std::string& sid, std::uint64_t sequence, bool duplicate) {
    TerminalInputResult r;
    r.accepted = true;
    r.terminal_session_id = sid;
    r.sequence = sequence;
    r.duplicate = duplicate;
    return r;
}

TerminalInputResult rejected(const std::string& sid, std::string_view code, std::uint64_t sequence, bool retryable) {
    TerminalInputResult r;
    r.terminal_session_id = sid;
    r.code = std::string(code);
    r.sequence = sequence;
    r.retryable = retryable;
    return r;
}

// The kind and final byte of a control sequence, for the debug log only.
std::pair<std::string_view, std::string> control_of(std::string_view bytes) {
    if (bytes.size() < 2) return {"escape", {}};
    const char intro = bytes[1];
    std::string_view kind = intro == '[' ? "csi" : intro == ']' ? "osc" : intro == 'O' ? "ss3" : "escape";
    std::size_t i = intro == '[' || intro == 'O' ? 2 : 1;
    if (intro == '[') {
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x20 && static_cast<unsigned char>(bytes[i]) < 0x40) ++i;
    }
    return {kind, i < bytes.size() ? std::string(1, bytes[i]) : std::string()};
}

}  // namespace

// ---------------------------------------------------------------- result queue

bool InputResultQueue::try_push(TerminalInputResult& result) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(result));
    return true;
}

std::optional<TerminalInputResult> InputResultQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    auto r = std::move(items_.front());
    items_.pop_front();
    return r;
}

void InputResultQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

// ---------------------------------------------------------------- data plane registry

void DataPlaneSessionRegistry::install_data_plane_sink(const std::string& session_id,
                                                       std::shared_ptr<DataPlaneInputSink> sink) {
    std::shared_ptr<DataPlaneInputSink> old;
    {
        std::unique_lock lock(mutex_);
        auto& slot = sinks_[session_id];
        old = std::move(slot);
        slot = std::move(sink);
    }
}

void DataPlaneSessionRegistry::remove_data_plane_sink(const std::string& session_id) {
    std::shared_ptr<DataPlaneInputSink> old;
    {
        std::unique_lock lock(mutex_);
        auto it = sinks_.find(session_id);
        if (it == sinks_.end()) return;
        old = std::move(it->second);
        sinks_.erase(it);
    }
}

std::shared_ptr<DataPlaneInputSink> DataPlaneSessionRegistry::sink_of(const std::string& session_id) const {
    std::shared_lock lock(mutex_);
    auto it = sinks_.find(session_id);
    return it == sinks_.end() ? nullptr : it->second;
}

bool DataPlaneSessionRegistry::is_registered_in_data_plane(const std::string& session_id) const {
    std::shared_lock lock(mutex_);
    return sinks_.contains(session_id);
}

void DataPlaneSessionRegistry::set_data_plane_pressure(const std::string& session_id, bool pressure_limited) const {
    if (auto sink = sink_of(session_id)) sink->set_pressure_limited(pressure_limited);
}

std::size_t DataPlaneSessionRegistry::size() const {
    std::shared_lock lock(mutex_);
    return sinks_.size();
}

InputQueueOutcome enqueue_data_plane_input(const DataPlaneSessionRegistry& registry, const std::string& session_id,
                                           std::string bytes) {
    auto sink = registry.sink_of(session_id);
    if (!sink) return InputQueueOutcome::not_registered;
    return sink->queue_input(std::move(bytes), std::nullopt);
}

std::expected<void, std::string> write_data_plane_input(const DataPlaneSessionRegistry& registry,
                                                        const std::string& session_id, std::string bytes) {
    switch (enqueue_data_plane_input(registry, session_id, std::move(bytes))) {
        case InputQueueOutcome::queued: return {};
        case InputQueueOutcome::full: return std::unexpected(std::string(data_plane_queue_full_text));
        case InputQueueOutcome::not_registered: break;
    }
    return std::unexpected(std::string(data_plane_not_registered_text));
}

// ---------------------------------------------------------------- task terminal gate

void TaskTerminalInputGateHolder::install(std::shared_ptr<TaskTerminalInputGate> gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
}

std::shared_ptr<TaskTerminalInputGate> TaskTerminalInputGateHolder::gate() const {
    std::lock_guard lock(mutex_);
    return gate_;
}

TaskTerminalInputDecision check_task_terminal_input(const TaskTerminalInputGateHolder& holder,
                                                    const std::optional<std::string>& task_terminal_key,
                                                    const std::string& terminal_session_id, std::string_view bytes,
                                                    bool protocol_reply) {
    if (!task_terminal_key) return {};
    auto gate = holder.gate();
    if (!gate) return {};
    return gate->check(*task_terminal_key, terminal_session_id, bytes, protocol_reply);
}

// ---------------------------------------------------------------- line tracking

TrackedLine track_input_line(std::string line, std::string_view bytes) {
    TrackedLine out;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == 0x03 || b == 0x15) {
            line.clear();
        } else if (b == 0x08 || b == 0x7F) {
            // The line holds the bytes' characters as UTF-8: drop one character.
            while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
            if (!line.empty()) line.pop_back();
        } else if (b == 0x17) {
            while (!line.empty() && is_space(line.back())) line.pop_back();
            while (!line.empty() && !is_space(line.back())) line.pop_back();
        } else if (b == 0x0A || b == 0x0D) {
            if (!out.agent && !text::is_blank(line)) out.agent = cli::command_parsing::detect_agent_cli_command(text::trim(line));
            line.clear();
        } else if (b >= 0x80) {
            // The character U+0080..U+00FF, kept as UTF-8.
            line.push_back(static_cast<char>(0xC0 | (b >> 6)));
            line.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        } else if (b >= 0x20) {
            line.push_back(ch);
        }
        if (line.size() > max_pending_line_bytes) line.erase(0, line.size() - max_pending_line_bytes);
    }
    out.line = std::move(line);
    return out;
}

// ---------------------------------------------------------------- the service

std::expected<std::shared_ptr<TerminalInputService>, std::string> TerminalInputService::create(
    std::shared_ptr<DataPlaneSessionRegistry> registry, std::uint64_t budget_total, std::uint64_t budget_per_session) {
    auto pool = BytePermitPool::create(budget_total, budget_per_session);
    if (!pool) return std::unexpected(pool.error());
    return std::make_shared<TerminalInputService>(std::move(registry), std::move(*pool));
}

std::expected<std::shared_ptr<InputResultQueue>, std::string> TerminalInputService::register_input_route(
    const std::string& route_id, std::size_t capacity) {
    if (text::is_blank(route_id)) return std::unexpected(std::string(empty_route_id_text));
    auto queue = std::make_shared<InputResultQueue>(std::max<std::size_t>(capacity, 1));
    std::shared_ptr<InputResultQueue> old;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(route_id);
        if (it == routes_.end() && routes_.size() >= max_input_routes) {
            return std::unexpected(std::string(route_table_full_text));
        }
        if (it != routes_.end()) old = std::move(it->second);
        routes_[route_id] = queue;
    }
    if (old) old->close();
    return queue;
}

void TerminalInputService::unregister_input_route(const std::string& route_id) {
    std::shared_ptr<InputResultQueue> old;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(route_id);
        if (it == routes_.end()) return;
        old = std::move(it->second);
        routes_.erase(it);
    }
    old->close();
}

void TerminalInputService::send(const std::string& route_id, TerminalInputResult result,
                                std::optional<TerminalInputResult>& back) {
    auto it = routes_.find(route_id);
    if (it != routes_.end() && it->second->try_push(result)) return;
    back = std::move(result);
}

std::uint64_t TerminalInputService::headroom_locked() const {
    std::uint64_t unlimited = 0;
    for (const auto& [sid, e] : sessions_) {
        if (!e.pressure_limited) unlimited += budget_->session_usage(sid);
    }
    return less(less(budget_->total_limit(), budget_->per_session_limit()), less(budget_->used(), unlimited));
}

std::optional<TerminalInputResult> TerminalInputService::submit_terminal_input(const TaskTerminalInputGateHolder& gate,
                                                                               TerminalInputRequest request) {
    const std::string& sid = request.terminal_session_id;
    const std::uint64_t seq = request.sequence;
    if (!request.payload.empty() && request.payload.front() == '\x1b') {
        auto [kind, code] = control_of(request.payload);
        log::debug("terminal control input received",
                   {{"terminal_session_id", json::text_value(sid)},
                    {"route_id", json::text_value(request.route_id)},
                    {"sequence", seq},
                    {"protocol_reply", request.protocol_reply},
                    {"payload_bytes", static_cast<std::uint64_t>(request.payload.size())},
                    {"control_kind", json::text_value(kind)},
                    {"control_code", json::text_value(code)}});
    }

    std::lock_guard lock(mutex_);
    std::optional<TerminalInputResult> back;
    if (!routes_.contains(request.route_id)) return rejected(sid, "INPUT_CAPACITY", seq, true);

    auto reject = [&](std::string_view code, bool retryable) {
        bump(counters_.rejected);
        send(request.route_id, rejected(sid, code, seq, retryable), back);
        return back;
    };
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return reject("SESSION_NOT_REGISTERED", false);
    Entry& entry = it->second;

    const std::uint64_t last = entry.last_accepted_sequence;
    if (seq != 0 && seq <= last) {
        bump(counters_.duplicates);
        send(request.route_id, accepted(sid, last, true), back);
        return back;
    }
    if (seq == 0 || last == std::numeric_limits<std::uint64_t>::max() || seq != last + 1) {
        bump(counters_.out_of_order);
        return reject("INPUT_SEQUENCE_OUT_OF_ORDER", false);
    }
    if (!registry_->is_registered_in_data_plane(sid)) return reject("SESSION_NOT_REGISTERED", false);

    auto decision = check_task_terminal_input(gate, entry.task_terminal_key, sid, request.payload, request.protocol_reply);
    switch (decision.outcome) {
        case TaskTerminalInputCheck::agent_switching:
            entry.last_accepted_sequence = seq;
            return reject("TASK_AGENT_SWITCHING", false);
        case TaskTerminalInputCheck::internal_input_busy: return reject("INPUT_CAPACITY", true);
        case TaskTerminalInputCheck::owned_by_other_session: return reject("SESSION_NOT_REGISTERED", false);
        case TaskTerminalInputCheck::admitted:
        case TaskTerminalInputCheck::not_task_terminal: break;
    }
    auto settle = [&](bool applied) {
        if (decision.settle) decision.settle(applied);
    };

    const bool tracking = !entry.agent_active->load();
    TrackedLine tracked;
    if (tracking) tracked = track_input_line(entry.pending_line, request.payload);
    const bool raised = tracking && tracked.agent.has_value();
    if (raised) entry.agent_active->store(true);
    auto undo = [&] {
        if (raised) entry.agent_active->store(false);
        settle(false);
    };

    const std::size_t length = request.payload.size();
    if (entry.pressure_limited && headroom_locked() < length) {
        undo();
        bump(counters_.writer_pressure);
        bump(counters_.headroom);
        return reject("WRITER_PRESSURE", true);
    }
    auto permit = budget_->acquire(sid, length);
    if (!permit) {
        undo();
        bump(counters_.writer_pressure);
        return reject("WRITER_PRESSURE", true);
    }

    if (activity_) activity_(sid);
    InputQueueOutcome outcome = InputQueueOutcome::not_registered;
    if (auto sink = registry_->sink_of(sid)) {
        sink->set_pressure_limited(entry.pressure_limited);
        outcome = sink->queue_input(std::move(request.payload), std::move(*permit));
    }
    if (outcome != InputQueueOutcome::queued) {
        undo();
        if (outcome == InputQueueOutcome::full && registry_->is_registered_in_data_plane(sid)) {
            bump(counters_.writer_pressure);
            return reject("WRITER_PRESSURE", true);
        }
        return reject("SESSION_NOT_REGISTERED", false);
    }
    entry.last_accepted_sequence = seq;
    if (tracking) entry.pending_line = std::move(tracked.line);
    bump(counters_.accepted_inputs);
    bump(counters_.accepted_bytes, length);
    if (!entry.pressure_limited) {
        bump(counters_.accepted_unlimited_inputs);
        bump(counters_.accepted_unlimited_bytes, length);
    }
    settle(true);
    send(request.route_id, accepted(sid, seq, false), back);
    return back;
}

std::expected<std::optional<std::string>, std::string> TerminalInputService::write_input(
    const TaskTerminalInputGateHolder& gate, const std::string& terminal_session_id, std::string bytes) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(terminal_session_id);
    if (it == sessions_.end()) return std::unexpected("terminal input session is not registered: " + terminal_session_id);
    if (!registry_->is_registered_in_data_plane(terminal_session_id)) {
        return std::unexpected(std::string(data_plane_not_registered_text) + ": " + terminal_session_id);
    }
    Entry& entry = it->second;
    const bool tracking = !entry.agent_active->load();
    TrackedLine tracked;
    if (tracking) tracked = track_input_line(entry.pending_line, bytes);
    auto decision = check_task_terminal_input(gate, entry.task_terminal_key, terminal_session_id, bytes, false);
    if (decision.outcome != TaskTerminalInputCheck::admitted && decision.outcome != TaskTerminalInputCheck::not_task_terminal) {
        return std::unexpected(decision.message);
    }
    const bool raised = tracking && tracked.agent.has_value();
    if (raised) entry.agent_active->store(true);
    auto outcome = enqueue_data_plane_input(*registry_, terminal_session_id, std::move(bytes));
    if (outcome != InputQueueOutcome::queued) {
        if (raised) entry.agent_active->store(false);
        if (decision.settle) decision.settle(false);
        return std::unexpected(std::string(outcome == InputQueueOutcome::full ? data_plane_queue_full_text
                                                                              : data_plane_not_registered_text));
    }
    if (activity_) activity_(terminal_session_id);
    if (tracking) entry.pending_line = std::move(tracked.line);
    if (decision.settle) decision.settle(true);
    return tracked.agent;
}

std::expected<void, std::string> TerminalInputService::register_session(const std::string& session_id,
                                                                        const TerminalInputSessionRegistration& r) {
    if (text::is_blank(session_id)) return std::unexpected(std::string(empty_session_id_text));
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) {
            if (sessions_.size() >= max_input_sessions) return std::unexpected(std::string(session_table_full_text));
            it = sessions_.emplace(session_id, Entry{}).first;
        }
        it->second.task_terminal_key = r.task_terminal_key;
        it->second.pressure_limited = r.pressure_limited;
        if (r.agent_active) it->second.agent_active->store(true);
    }
    registry_->set_data_plane_pressure(session_id, r.pressure_limited);
    return {};
}

std::optional<std::optional<std::string>> TerminalInputService::forget_session(const std::string& session_id) {
    std::optional<std::optional<std::string>> key;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return std::nullopt;
        key = it->second.task_terminal_key;
        sessions_.erase(it);
    }
    registry_->set_data_plane_pressure(session_id, true);
    return key;
}

void TerminalInputService::set_session_pressure(const std::string& session_id, bool pressure_limited) {
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return;
        it->second.pressure_limited = pressure_limited;
    }
    registry_->set_data_plane_pressure(session_id, pressure_limited);
}

bool TerminalInputService::has_session(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(session_id);
}

std::uint64_t TerminalInputService::last_accepted_sequence(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? 0 : it->second.last_accepted_sequence;
}

bool TerminalInputService::agent_active(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return it != sessions_.end() && it->second.agent_active->load();
}

void TerminalInputService::set_activity_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    activity_ = std::move(hook);
}

TerminalInputCounters TerminalInputService::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

}  // namespace dovrel::terminal_data
