#pragma once
// Start admission: before a PTY is spawned, decides whether the daemon may
// start one more terminal now. It protects PTY devices, file descriptors,
// the data plane's replay budget and start concurrency, throttles automatic
// starts under memory pressure, and queues starts that only lack a free
// starting slot, in arrival order, until a slot frees or their deadline
// passes. An admitted start holds a reservation (one slot and a fixed amount
// of memory) until it finishes; the memory stays counted for a settle period.

#include "core/runtime/resource_scheduler.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace dovrel::terminal {

enum class TerminalCapacityResource : std::uint8_t {
    pty = 0,
    file_descriptors,
    memory,
    memory_observation,
    replay,
    start_workers,
    start_queue,
};
std::string_view capacity_resource_name(TerminalCapacityResource resource);

struct TerminalAdmissionConfig {
    std::uint64_t total_system_memory_bytes = 17'179'869'184ull;
    std::uint64_t fd_reserve = 256;
    std::uint64_t minimum_available_memory_bytes = 0;
    std::uint64_t maximum_process_tree_rss_bytes = 0;
    std::uint64_t foreground_memory_reserve_bytes = 0;
    std::uint32_t max_background_managed_processes = 4;
    std::uint64_t estimated_start_memory_bytes = 536'870'912ull;
    std::uint32_t max_starting_slots = 1;
    std::uint32_t max_queued_starts = 128;
    std::uint64_t max_queued_bytes = 8'388'608ull;
    std::chrono::milliseconds settle_timeout{5000};
    std::chrono::milliseconds queue_deadline{5000};
};
// The policy from the total memory (none, or not above 1 GiB: 16 GiB) and
// the number of CPUs.
TerminalAdmissionConfig terminal_admission_config(std::optional<std::uint64_t> total_memory_bytes,
                                                  std::optional<std::uint32_t> cpus);

inline constexpr std::uint64_t replay_limit_bytes = 134'217'728ull;

// Taken outside the admission lock. None: the figure could not be read.
struct TerminalResourceSample {
    std::optional<std::uint64_t> ptys_in_use;
    std::uint64_t pty_limit = 1;
    std::optional<std::uint64_t> fds_in_use;
    std::optional<std::uint64_t> fd_limit;  // 0 when unlimited
    bool fd_unlimited = false;
    std::optional<std::uint64_t> replay_bytes_in_use;
};

struct PressureSnapshot {
    std::uint8_t level = 0;  // 0, 1 or 2
    std::string source;
    std::uint64_t generation = 0;
    bool fresh = false;
};

class TerminalAdmissionState;

// One starting slot and its memory; released once, when the start is over.
class TerminalAdmissionReservation {
public:
    TerminalAdmissionReservation(std::shared_ptr<TerminalAdmissionState> state, std::uint64_t bytes);
    ~TerminalAdmissionReservation();
    TerminalAdmissionReservation(const TerminalAdmissionReservation&) = delete;
    TerminalAdmissionReservation& operator=(const TerminalAdmissionReservation&) = delete;
    void release();

private:
    std::shared_ptr<TerminalAdmissionState> state_;
    std::uint64_t bytes_;
    bool released_ = false;
};

struct AdmissionAdmitted {
    std::shared_ptr<TerminalAdmissionReservation> reservation;  // none from a preflight
};
struct AdmissionDeferred {
    std::string reason;
    PressureSnapshot pressure;
};
struct AdmissionRejected {
    TerminalCapacityResource resource = TerminalCapacityResource::pty;
    bool retryable = true;
    bool queue_deadline_exceeded = false;
};
using AdmissionOutcome = std::variant<AdmissionAdmitted, AdmissionDeferred, AdmissionRejected>;

// "terminal_capacity_exceeded resource=<r> retryable=<b> retryAfterMs=1000 queueDeadlineExceeded=<b>"
std::string capacity_exceeded_message(const AdmissionRejected& rejection);

struct AdmissionRequest {
    std::string owner_key;
    bool automatic = false;
    std::uint64_t cost = 1;
};

struct AdmissionCounters {
    std::uint64_t scheduler_queued_cost = 0;
    std::uint64_t starting = 0;
    std::uint64_t reserved_memory = 0;
    std::uint64_t queued = 0;
    std::uint64_t queued_bytes = 0;
    std::map<TerminalCapacityResource, std::uint64_t> rejections;
};

class TerminalAdmissionState : public std::enable_shared_from_this<TerminalAdmissionState> {
public:
    using Sampler = std::function<TerminalResourceSample()>;
    using PressureSource = std::function<PressureSnapshot()>;

    TerminalAdmissionState(TerminalAdmissionConfig config, Sampler sampler, PressureSource pressure);

    // May block the caller while queued, at most until the queue deadline.
    AdmissionOutcome admit_start(const AdmissionRequest& request);
    // The same question without reserving anything.
    AdmissionOutcome start_preflight(const AdmissionRequest& request);
    AdmissionCounters counters() const;
    const TerminalAdmissionConfig& config() const { return config_; }

private:
    friend class TerminalAdmissionReservation;
    enum class Check { admit, queue };
    using CheckResult = std::variant<Check, AdmissionDeferred, AdmissionRejected>;
    struct Ticket {
        std::string owner;
        std::uint64_t cost = 0;
        std::chrono::steady_clock::time_point deadline;
        std::optional<AdmissionOutcome> completed;
    };

    CheckResult check_capacity(const TerminalResourceSample& sample, bool owns_slot, bool automatic,
                               const PressureSnapshot& pressure) const;  // under mutex_
    std::optional<AdmissionDeferred> pressure_throttle(bool automatic, const PressureSnapshot& pressure) const;
    void expire_settled(std::chrono::steady_clock::time_point now);  // under mutex_
    void process_queue(std::chrono::steady_clock::time_point now);   // under mutex_
    void remove_ticket(std::uint64_t ticket);                         // under mutex_
    void unschedule(std::uint64_t ticket, const std::string& owner);  // under mutex_
    void release(std::uint64_t bytes);
    AdmissionOutcome count(AdmissionOutcome outcome);                 // under mutex_

    const TerminalAdmissionConfig config_;
    Sampler sampler_;
    PressureSource pressure_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t starting_ = 0;
    std::uint64_t reserved_memory_ = 0;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> settle_;
    std::uint64_t next_ticket_ = 1;
    std::uint64_t queued_bytes_ = 0;
    std::set<std::uint64_t> waiting_;
    std::map<std::uint64_t, Ticket> tickets_;
    std::optional<std::uint64_t> validating_;
    // Queued starts are also accounted with the resource scheduler, which
    // bounds them per owner, per work kind and in total.
    runtime::ResourceScheduler<std::uint64_t> scheduler_;
    std::map<TerminalCapacityResource, std::uint64_t> rejections_;
};

}  // namespace dovrel::terminal
