#include "core/terminal_data/input_queues.hpp"

#include "base/json.hpp"
#include "base/log.hpp"

#include <limits>

namespace dovrel::terminal_data {

std::expected<std::shared_ptr<DataPlaneInputQueues>, std::string> DataPlaneInputQueues::start(std::uint64_t capacity,
                                                                                             bool workers) {
    auto queues = std::make_shared<DataPlaneInputQueues>(capacity);
    if (!workers) return queues;
    DataPlaneInputQueues* raw = queues.get();
    auto focused = thread::spawn("terminal-io-focused-0", [raw](std::stop_token) { raw->run_worker(true); });
    if (!focused) return std::unexpected("spawn focused terminal input worker: " + focused.error().message());
    queues->workers_.push_back(std::move(*focused));
    for (int i = 0; i < 2; ++i) {
        auto fallback = thread::spawn("terminal-io-fallback-" + std::to_string(i), [raw](std::stop_token) { raw->run_worker(false); });
        if (!fallback) {
            queues->close();
            return std::unexpected("spawn shared terminal fallback IO worker: " + fallback.error().message());
        }
        queues->workers_.push_back(std::move(*fallback));
    }
    return queues;
}

DataPlaneInputQueues::~DataPlaneInputQueues() { close(); }

void DataPlaneInputQueues::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
}

std::uint64_t DataPlaneInputQueues::limit(std::uint64_t times) const {
    return n_ > std::numeric_limits<std::uint64_t>::max() / times ? std::numeric_limits<std::uint64_t>::max() : n_ * times;
}

std::expected<std::uint64_t, std::string> DataPlaneInputQueues::add_registration(std::shared_ptr<RemoteTerminalInputRoute> route) {
    std::lock_guard lock(mutex_);
    if (next_token_ == 0) return std::unexpected(std::string("terminal input registration token exhausted"));
    const std::uint64_t token = next_token_++;
    Registration r;
    r.route = std::move(route);
    registrations_.emplace(token, std::move(r));
    return token;
}

InputQueueOutcome DataPlaneInputQueues::queue(std::uint64_t token, DataPlaneInputItem item) {
    {
        std::lock_guard lock(mutex_);
        auto it = registrations_.find(token);
        if (closed_ || it == registrations_.end() || !it->second.registered) return InputQueueOutcome::not_registered;
        Registration& r = it->second;
        std::uint64_t limited = 0;
        for (const auto& [t, other] : registrations_) {
            if (other.pressure_limited) limited += other.queue.size();
        }
        if (r.queue.size() >= n_ || queued_total_ >= limit(3) || (r.pressure_limited && limited >= limit(2))) {
            return InputQueueOutcome::full;
        }
        if (next_order_ == std::numeric_limits<std::uint64_t>::max()) {
            log::error("terminal data plane invariant violated", {{"invariant", "terminal input dispatch order exhausted"}});
            return InputQueueOutcome::full;
        }
        item.order = ++next_order_;
        item.pressure_limited = r.pressure_limited;
        r.queue.push_back(std::move(item));
        ++queued_total_;
    }
    cv_.notify_all();
    return InputQueueOutcome::queued;
}

void DataPlaneInputQueues::set_pressure(std::uint64_t token, bool pressure_limited) {
    {
        std::lock_guard lock(mutex_);
        auto it = registrations_.find(token);
        if (it == registrations_.end() || it->second.pressure_limited == pressure_limited) return;
        it->second.pressure_limited = pressure_limited;
    }
    cv_.notify_all();
}

void DataPlaneInputQueues::withdraw(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(token);
    if (it == registrations_.end()) return;
    it->second.registered = false;
    if (it->second.queue.empty() && !it->second.in_flight) registrations_.erase(it);
}

std::size_t DataPlaneInputQueues::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

void DataPlaneInputQueues::run_worker(bool focused) {
    const bool serves_limited = !focused;
    for (;;) {
        std::uint64_t token = 0;
        DataPlaneInputItem item;
        std::shared_ptr<RemoteTerminalInputRoute> route;
        std::shared_ptr<std::mutex> route_mutex;
        {
            std::unique_lock lock(mutex_);
            auto chosen = registrations_.end();
            cv_.wait(lock, [&] {
                if (closed_) return true;
                chosen = registrations_.end();
                for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
                    const auto& r = it->second;
                    if (r.in_flight || r.queue.empty() || r.pressure_limited != serves_limited) continue;
                    if (chosen == registrations_.end() || r.queue.front().order < chosen->second.queue.front().order) chosen = it;
                }
                return chosen != registrations_.end();
            });
            if (closed_) return;
            token = chosen->first;
            chosen->second.in_flight = true;
            item = std::move(chosen->second.queue.front());
            chosen->second.queue.pop_front();
            --queued_total_;
            route = chosen->second.route;
            route_mutex = chosen->second.route_mutex;
        }
        std::expected<void, std::string> written;
        {
            std::lock_guard write_lock(*route_mutex);
            written = route ? route->write(item.bytes) : std::unexpected(std::string("terminal input route is gone"));
        }
        if (!written) {
            log::warn("terminal data-plane writer rejected queued input",
                      {{"terminal_input_registration", token},
                       {"worker_lane", focused ? "Focused" : "Background"},
                       {"error", json::text_value(written.error())}});
        }
        item.permit.reset();
        {
            std::lock_guard lock(mutex_);
            auto it = registrations_.find(token);
            if (it != registrations_.end()) {
                it->second.in_flight = false;
                if (!it->second.registered && it->second.queue.empty()) registrations_.erase(it);
            }
        }
        cv_.notify_all();
    }
}

InputQueueOutcome DataPlaneRegistrationHandle::queue_input(std::string bytes, std::optional<BytePermit> permit) {
    return queues_->queue(token_, DataPlaneInputItem{std::move(bytes), std::move(permit), pressure_limited_, 0});
}

void DataPlaneRegistrationHandle::set_pressure_limited(bool pressure_limited) {
    pressure_limited_ = pressure_limited;
    queues_->set_pressure(token_, pressure_limited);
}

std::expected<void, std::string> open_remote_terminal_route(const TerminalInputService& service,
                                                            DataPlaneSessionRegistry& registry,
                                                            DataPlaneInputQueuesSlot& slot, const std::string& session_id,
                                                            std::shared_ptr<RemoteTerminalInputRoute> route) {
    if (!service.has_session(session_id)) return std::unexpected("remote terminal input session was not registered: " + session_id);
    if (!route) return std::unexpected("remote terminal input route was not installed: " + session_id);
    std::shared_ptr<DataPlaneInputQueues> queues;
    {
        std::lock_guard lock(slot.mutex);
        if (!slot.queues) {
            // A worker that cannot start fails this route, not the daemon.
            auto started = DataPlaneInputQueues::start(data_plane_queue_capacity);
            if (!started) return std::unexpected("failed to open remote terminal route: " + started.error());
            slot.queues = std::move(*started);
        }
        queues = slot.queues;
    }
    auto token = queues->add_registration(std::move(route));
    if (!token) return std::unexpected(token.error());
    registry.install_data_plane_sink(session_id, std::make_shared<DataPlaneRegistrationHandle>(queues, *token));
    return {};
}

}  // namespace dovrel::terminal_data
