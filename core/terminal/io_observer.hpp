#pragma once
// The terminal IO observation channel and the body of the
// "terminal-io-observer" thread, which hands every observation to the
// observer callback in order until every sender has gone.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dovrel::terminal {

struct TerminalIoObservation {
    enum class Kind : std::uint8_t { session_removed } kind = Kind::session_removed;
    std::string session_id;
};

// Unbounded; many senders, one receiver. Posting never blocks the actor.
class IoObservationChannel {
public:
    void post(TerminalIoObservation observation);
    std::optional<TerminalIoObservation> receive();  // none once closed and empty
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<TerminalIoObservation> queue_;
    bool closed_ = false;
};

using IoObserver = std::function<void(const TerminalIoObservation&)>;

// Runs until the channel is closed and drained.
void observer_thread(IoObservationChannel& channel, const IoObserver& observer);

}  // namespace dovrel::terminal
