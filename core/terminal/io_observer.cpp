#include "core/terminal/io_observer.hpp"

namespace dovrel::terminal {

void IoObservationChannel::post(TerminalIoObservation observation) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(observation));
    }
    cv_.notify_one();
}

std::optional<TerminalIoObservation> IoObservationChannel::receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto o = std::move(queue_.front());
    queue_.pop_front();
    return o;
}

void IoObservationChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

void observer_thread(IoObservationChannel& channel, const IoObserver& observer) {
    while (auto o = channel.receive()) {
        if (observer) observer(*o);
    }
}

}  // namespace dovrel::terminal
