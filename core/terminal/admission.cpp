#include "core/terminal/admission.hpp"

#include "base/json.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <array>

namespace dovrel::terminal {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::array<std::string_view, 7> resource_names = {"pty",    "file_descriptors", "memory",     "memory_observation",
                                                            "replay", "start_workers",    "start_queue"};
constexpr std::uint64_t gib = 1ull << 30;
constexpr std::uint64_t mib = 1ull << 20;

const char* decision_name(const AdmissionOutcome& o) {
    if (std::holds_alternative<AdmissionAdmitted>(o)) return "admitted";
    if (std::holds_alternative<AdmissionDeferred>(o)) return "deferred";
    return "rejected";
}

}  // namespace

std::string_view capacity_resource_name(TerminalCapacityResource r) { return resource_names[static_cast<std::size_t>(r)]; }

TerminalAdmissionConfig terminal_admission_config(std::optional<std::uint64_t> total, std::optional<std::uint32_t> cpus) {
    TerminalAdmissionConfig c;
    std::uint64_t t = (total && *total > gib) ? *total : 17'179'869'184ull;
    c.total_system_memory_bytes = t;
    c.minimum_available_memory_bytes = std::min(std::max(t / 10, 512 * mib), 4 * gib);
    std::uint64_t rss = (t > UINT64_MAX / 3) ? 32 * gib : std::min(std::max(t * 3 / 5, gib), 32 * gib);
    c.maximum_process_tree_rss_bytes = rss;
    c.foreground_memory_reserve_bytes = std::min({std::max(t / 16, 512 * mib), rss - 512 * mib, 2 * gib});
    if (cpus && *cpus > 0) {
        c.max_background_managed_processes = std::min<std::uint32_t>(std::max<std::uint32_t>(*cpus - 1, 2), 12);
        c.max_starting_slots = std::min<std::uint32_t>((*cpus + 3) / 4, 8);
    } else {
        c.max_background_managed_processes = 4;
        c.max_starting_slots = 1;
    }
    return c;
}

std::string capacity_exceeded_message(const AdmissionRejected& r) {
    return "terminal_capacity_exceeded resource=" + std::string(capacity_resource_name(r.resource)) +
           " retryable=" + (r.retryable ? "true" : "false") +
           " retryAfterMs=1000 queueDeadlineExceeded=" + (r.queue_deadline_exceeded ? "true" : "false");
}

// ------------------------------------------------------------ reservation

TerminalAdmissionReservation::TerminalAdmissionReservation(std::shared_ptr<TerminalAdmissionState> state,
                                                           std::uint64_t bytes)
    : state_(std::move(state)), bytes_(bytes) {}

TerminalAdmissionReservation::~TerminalAdmissionReservation() { release(); }

void TerminalAdmissionReservation::release() {
    if (released_ || !state_) return;
    released_ = true;
    state_->release(bytes_);
}

// ------------------------------------------------------------ state

TerminalAdmissionState::TerminalAdmissionState(TerminalAdmissionConfig config, Sampler sampler, PressureSource pressure)
    : config_(config), sampler_(std::move(sampler)), pressure_(std::move(pressure)) {}

std::optional<AdmissionDeferred> TerminalAdmissionState::pressure_throttle(bool automatic,
                                                                           const PressureSnapshot& pressure) const {
    if (!automatic) return std::nullopt;
    if (pressure.level >= 2) return AdmissionDeferred{"automatic_system_memory_pressure", pressure};
    if (pressure.level == 1 && starting_ > 0) return AdmissionDeferred{"automatic_memory_pressure_start_throttled", pressure};
    return std::nullopt;
}

TerminalAdmissionState::CheckResult TerminalAdmissionState::check_capacity(const TerminalResourceSample& s, bool owns_slot,
                                                                           bool automatic,
                                                                           const PressureSnapshot& pressure) const {
    using R = TerminalCapacityResource;
    if (!s.ptys_in_use) return AdmissionRejected{R::pty, true, false};
    if (!s.fds_in_use || (!s.fd_limit && !s.fd_unlimited)) return AdmissionRejected{R::file_descriptors, true, false};
    if (!s.replay_bytes_in_use) return AdmissionRejected{R::replay, true, false};
    std::uint64_t starting = starting_ - (owns_slot && starting_ > 0 ? 1 : 0);
    if (starting + *s.ptys_in_use >= std::max<std::uint64_t>(s.pty_limit, 1)) return AdmissionRejected{R::pty, true, false};
    if (!s.fd_unlimited && (*s.fd_limit == 0 || *s.fds_in_use + config_.fd_reserve >= *s.fd_limit)) {
        return AdmissionRejected{R::file_descriptors, true, false};
    }
    if (*s.replay_bytes_in_use >= replay_limit_bytes) return AdmissionRejected{R::replay, true, false};
    if (auto d = pressure_throttle(automatic, pressure)) return *d;
    if (queued_bytes_ >= config_.max_queued_bytes) return AdmissionRejected{R::start_queue, true, false};
    if (starting < config_.max_starting_slots) return Check::admit;
    if (waiting_.size() < config_.max_queued_starts) return Check::queue;
    return AdmissionRejected{R::start_workers, true, false};
}

void TerminalAdmissionState::expire_settled(Clock::time_point now) {
    while (!settle_.empty() && settle_.front().first <= now) {
        reserved_memory_ -= std::min(reserved_memory_, settle_.front().second);
        settle_.pop_front();
    }
}

void TerminalAdmissionState::unschedule(std::uint64_t ticket, const std::string& owner) {
    // The scheduler drops owners whole; the owner's other tickets go back in order.
    for (auto& work : scheduler_.remove_owner(owner)) {
        if (work.payload != ticket) (void)scheduler_.enqueue(std::move(work));
    }
}

void TerminalAdmissionState::remove_ticket(std::uint64_t ticket) {
    if (auto it = tickets_.find(ticket); it != tickets_.end()) {
        if (waiting_.erase(ticket)) {
            queued_bytes_ -= std::min(queued_bytes_, it->second.cost);
            unschedule(ticket, it->second.owner);
        }
        tickets_.erase(it);
    }
}

void TerminalAdmissionState::process_queue(Clock::time_point now) {
    for (auto ticket : std::set<std::uint64_t>(waiting_)) {
        auto& t = tickets_.at(ticket);
        if (t.deadline > now || validating_ == ticket) continue;
        waiting_.erase(ticket);
        queued_bytes_ -= std::min(queued_bytes_, t.cost);
        unschedule(ticket, t.owner);
        t.completed = count(AdmissionRejected{TerminalCapacityResource::start_workers, true, true});
    }
    wake_.notify_all();
}

AdmissionOutcome TerminalAdmissionState::count(AdmissionOutcome outcome) {
    if (auto* r = std::get_if<AdmissionRejected>(&outcome)) ++rejections_[r->resource];
    return outcome;
}

void TerminalAdmissionState::release(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    expire_settled(now);
    if (starting_ > 0) --starting_;
    if (config_.settle_timeout.count() > 0) settle_.emplace_back(now + config_.settle_timeout, bytes);
    else reserved_memory_ -= std::min(reserved_memory_, bytes);
    process_queue(now);
}

AdmissionOutcome TerminalAdmissionState::admit_start(const AdmissionRequest& request) {
    auto pressure = pressure_ ? pressure_() : PressureSnapshot{};
    auto decide = [&]() -> AdmissionOutcome {
        std::unique_lock lock(mutex_);
        expire_settled(Clock::now());
        // Fast path.
        if (waiting_.empty() && !validating_ && starting_ < config_.max_starting_slots) {
            lock.unlock();
            auto sample = sampler_();
            lock.lock();
            expire_settled(Clock::now());
            auto result = check_capacity(sample, false, request.automatic, pressure);
            if (auto* c = std::get_if<Check>(&result); c && *c == Check::admit) {
                ++starting_;
                reserved_memory_ += config_.estimated_start_memory_bytes;
                return AdmissionAdmitted{std::make_shared<TerminalAdmissionReservation>(
                    shared_from_this(), config_.estimated_start_memory_bytes)};
            }
            if (auto* d = std::get_if<AdmissionDeferred>(&result)) return *d;
            if (auto* r = std::get_if<AdmissionRejected>(&result)) return count(*r);
        } else if (auto d = pressure_throttle(request.automatic, pressure)) {
            return *d;
        }
        // Queue.
        using R = TerminalCapacityResource;
        if (queued_bytes_ + request.cost < queued_bytes_ || waiting_.size() >= config_.max_queued_starts ||
            queued_bytes_ + request.cost > config_.max_queued_bytes || request.owner_key.empty() || request.cost == 0) {
            return count(AdmissionRejected{R::start_queue, true, false});
        }
        auto ticket = next_ticket_++;
        runtime::ScheduledWork<std::uint64_t> work;
        work.owner_id = request.owner_key;
        work.priority_class = runtime::classify(scheduler_.active_context(), work.metadata);
        work.kind = runtime::WorkKind::TerminalStart;
        work.cost = request.cost;
        work.payload = ticket;
        if (auto accepted = scheduler_.enqueue(std::move(work)); !accepted) {
            return count(AdmissionRejected{R::start_queue, true, true});
        }
        tickets_[ticket] = Ticket{request.owner_key, request.cost, Clock::now() + config_.queue_deadline, std::nullopt};
        waiting_.insert(ticket);
        queued_bytes_ += request.cost;
        process_queue(Clock::now());
        for (;;) {
            auto& t = tickets_.at(ticket);
            if (!t.completed && wake_.wait_until(lock, t.deadline) == std::cv_status::timeout) process_queue(Clock::now());
            if (t.completed) {
                auto out = std::move(*t.completed);
                tickets_.erase(ticket);
                return out;
            }
            if (!waiting_.empty() && *waiting_.begin() == ticket && !validating_) {
                validating_ = ticket;
                ++starting_;
                lock.unlock();
                auto sample = sampler_();
                lock.lock();
                expire_settled(Clock::now());
                validating_.reset();
                auto result = check_capacity(sample, true, request.automatic, pressure);
                // Still no free slot: the ticket keeps its place until its
                // deadline (every arrival wakes the queue; that alone must
                // not refuse the head).
                if (auto* c = std::get_if<Check>(&result); c && *c == Check::queue && Clock::now() < tickets_.at(ticket).deadline) {
                    --starting_;
                    continue;
                }
                remove_ticket(ticket);
                if (auto* c = std::get_if<Check>(&result); c && *c == Check::admit) {
                    reserved_memory_ += config_.estimated_start_memory_bytes;
                    process_queue(Clock::now());
                    return AdmissionAdmitted{std::make_shared<TerminalAdmissionReservation>(
                        shared_from_this(), config_.estimated_start_memory_bytes)};
                }
                --starting_;
                process_queue(Clock::now());
                if (auto* d = std::get_if<AdmissionDeferred>(&result)) return *d;
                if (auto* r = std::get_if<AdmissionRejected>(&result)) return count(*r);
                return count(AdmissionRejected{R::start_workers, true, false});
            }
        }
    };
    auto outcome = decide();
    log::debug("terminal admission decision", {{"decision", decision_name(outcome)},
                                               {"owner_class", json::text_value(request.owner_key)},
                                               {"pressure_level", pressure.level}});
    return outcome;
}

AdmissionOutcome TerminalAdmissionState::start_preflight(const AdmissionRequest& request) {
    auto pressure = pressure_ ? pressure_() : PressureSnapshot{};
    auto sample = sampler_();
    std::lock_guard lock(mutex_);
    expire_settled(Clock::now());
    auto result = check_capacity(sample, false, request.automatic, pressure);
    if (std::holds_alternative<Check>(result)) return AdmissionAdmitted{};
    if (auto* d = std::get_if<AdmissionDeferred>(&result)) return *d;
    return std::get<AdmissionRejected>(result);
}

AdmissionCounters TerminalAdmissionState::counters() const {
    std::lock_guard lock(mutex_);
    return AdmissionCounters{scheduler_.total_queued_cost(), starting_, reserved_memory_, waiting_.size(), queued_bytes_,
                             rejections_};
}

}  // namespace dovrel::terminal
