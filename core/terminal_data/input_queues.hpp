#pragma once
// Input queues of terminals shown here that run in a secondary environment:
// each such session has a registration whose queued input a small pool of
// IO worker threads writes to the remote session's input route. One focused
// worker serves sessions that are not pressure-limited, two fallback workers
// the pressure-limited ones, so a flood into background terminals never
// delays the focused one. A registration is written by one worker at a time
// (its input keeps its order); across registrations of one kind items leave
// in arrival order.

#include "core/terminal_data/input_service.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.hpp"

namespace dovrel::terminal_data {

inline constexpr std::uint64_t data_plane_queue_capacity = 256;

// The remote session's input route (the environment proxy's side).
class RemoteTerminalInputRoute {
public:
    virtual ~RemoteTerminalInputRoute() = default;
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

struct DataPlaneInputItem {
    std::string bytes;
    std::optional<BytePermit> permit;  // released once written or dropped
    bool pressure_limited = true;
    std::uint64_t order = 0;
};

class DataPlaneInputQueues : public std::enable_shared_from_this<DataPlaneInputQueues> {
public:
    // Limits from `capacity` n (at least 1): n items per registration, 2n for
    // all pressure-limited ones, 3n in all. With `workers`, starts the three
    // IO workers. Error: "spawn focused terminal input worker: <e>" or
    // "spawn shared terminal fallback IO worker: <e>".
    static std::expected<std::shared_ptr<DataPlaneInputQueues>, std::string> start(std::uint64_t capacity,
                                                                                  bool workers = true);
    ~DataPlaneInputQueues();
    DataPlaneInputQueues(const DataPlaneInputQueues&) = delete;
    DataPlaneInputQueues& operator=(const DataPlaneInputQueues&) = delete;

    // A new registration (pressure-limited until told otherwise). Error:
    // "terminal input registration token exhausted".
    std::expected<std::uint64_t, std::string> add_registration(std::shared_ptr<RemoteTerminalInputRoute> route);
    // Queued, full or not registered; a refused item's permit is released.
    InputQueueOutcome queue(std::uint64_t token, DataPlaneInputItem item);
    void set_pressure(std::uint64_t token, bool pressure_limited);
    // No new items; the registration goes once its queue is drained.
    void withdraw(std::uint64_t token);
    // Stops the workers; nothing is queued afterwards.
    void close();
    std::size_t registrations() const;

    DataPlaneInputQueues(std::uint64_t capacity) : n_(std::max<std::uint64_t>(capacity, 1)) {}

private:
    struct Registration {
        std::shared_ptr<RemoteTerminalInputRoute> route;
        std::shared_ptr<std::mutex> route_mutex = std::make_shared<std::mutex>();
        bool pressure_limited = true;
        bool registered = true;
        bool in_flight = false;
        std::deque<DataPlaneInputItem> queue;
    };
    void run_worker(bool focused);
    std::uint64_t limit(std::uint64_t times) const;

    const std::uint64_t n_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Registration> registrations_;
    std::uint64_t queued_total_ = 0;
    std::uint64_t next_order_ = 0;
    std::uint64_t next_token_ = 1;
    bool closed_ = false;
    std::vector<thread::Thread> workers_;
};

// The sink installed for a remote session: its registration in the queues.
// Dropping it withdraws the registration.
class DataPlaneRegistrationHandle final : public DataPlaneInputSink {
public:
    DataPlaneRegistrationHandle(std::shared_ptr<DataPlaneInputQueues> queues, std::uint64_t token)
        : queues_(std::move(queues)), token_(token) {}
    ~DataPlaneRegistrationHandle() override { queues_->withdraw(token_); }
    InputQueueOutcome queue_input(std::string bytes, std::optional<BytePermit> permit) override;
    void set_pressure_limited(bool pressure_limited) override;

private:
    std::shared_ptr<DataPlaneInputQueues> queues_;
    std::uint64_t token_;
    bool pressure_limited_ = true;
};

// The daemon's place for the queues: empty until the first remote route.
struct DataPlaneInputQueuesSlot {
    std::mutex mutex;
    std::shared_ptr<DataPlaneInputQueues> queues;
};

// Ties a remote session's input route into the input service and the
// session registry. Errors: "remote terminal input session was not
// registered: <id>", "remote terminal input route was not installed: <id>",
// "failed to open remote terminal route: <error>" (the workers could not start).
std::expected<void, std::string> open_remote_terminal_route(const TerminalInputService& service,
                                                            DataPlaneSessionRegistry& registry,
                                                            DataPlaneInputQueuesSlot& slot, const std::string& session_id,
                                                            std::shared_ptr<RemoteTerminalInputRoute> route);

}  // namespace dovrel::terminal_data
