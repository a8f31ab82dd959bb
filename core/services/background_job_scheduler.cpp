#include "core/services/background_job_scheduler.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <exception>
#include <limits>

namespace dovrel::services::background_job_scheduler {
namespace {

// A text as a log field value.
json::value field_text(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

using background_jobs::TicketState;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto permit_poll_interval = std::chrono::milliseconds(25);
constexpr std::string_view shut_down_error = "background job scheduler has shut down";

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t millis_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return static_cast<std::uint64_t>(ms);
}

std::string dashed(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), ':', '-');
    return out;
}

ThreadSpawner default_spawner() {
    return [](std::string name, std::function<void()> body) {
        return thread::spawn(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
    };
}

std::string join_texts(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += "; ";
        out += t;
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------ cancellation and metrics

void BackgroundCancelToken::cancel(std::optional<std::string> reason) {
    {
        std::lock_guard lock(mutex_);
        reason_ = std::move(reason);
    }
    cancelled_.store(true, std::memory_order_release);
}

std::optional<std::string> BackgroundCancelToken::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

std::string BackgroundCancelToken::cancellation_text() const {
    std::lock_guard lock(mutex_);
    return reason_ ? *reason_ : std::string(default_cancel_text);
}

void BackgroundJobMetrics::record_permit(BackgroundResource resource, std::uint64_t waited_ms) {
    std::string name(background_job_capacity::resource_name(resource));
    std::lock_guard lock(mutex_);
    auto& wait = wait_ms_[name];
    wait = wait > max_u64 - waited_ms ? max_u64 : wait + waited_ms;
    auto& count = permits_[name];
    if (count < max_u64) ++count;
}

std::map<std::string, std::uint64_t> BackgroundJobMetrics::resource_wait_ms() const {
    std::lock_guard lock(mutex_);
    return wait_ms_;
}

std::map<std::string, std::uint64_t> BackgroundJobMetrics::resource_permits_acquired() const {
    std::lock_guard lock(mutex_);
    return permits_;
}

void BackgroundJobMetrics::fill(BackgroundJobStatus& status) const {
    std::lock_guard lock(mutex_);
    status.resource_wait_ms = wait_ms_;
    status.resource_permits_acquired = permits_;
}

// ------------------------------------------------------------ context and runner

std::uint64_t BackgroundJobContext::queue_wait_ms() const { return millis_between(enqueued_at, dispatched_at); }

std::uint64_t BackgroundJobContext::elapsed_ms() const { return millis_between(enqueued_at, Clock::now()); }

BackgroundJobStatus BackgroundJobContext::status(std::string_view status, std::optional<std::string> reason) const {
    auto s = background_jobs::job_status_from_job(job, status, queue_wait_ms(), elapsed_ms(), std::move(reason));
    if (metrics) metrics->fill(s);
    return s;
}

std::optional<BackgroundJobOutcome> MissingBodyJobRunner::run(const BackgroundJobContext& context) {
    if (!publisher_) return std::nullopt;
    if (context.token && context.token->is_cancelled()) {
        publisher_->publish_job_status(
            context.status(background_jobs::status_cancelled, context.token->cancellation_text()));
    } else {
        std::string reason(missing_body_reason_prefix);
        reason += background_jobs::kind_name(context.job.kind);
        publisher_->publish_job_status(context.status(background_jobs::status_skipped, std::move(reason)));
    }
    return std::nullopt;
}

// ------------------------------------------------------------ resource permits

BackgroundResourcePermit::BackgroundResourcePermit(BackgroundResourcePermit&& other) noexcept
    : limiter_(std::move(other.limiter_)),
      resource_(other.resource_),
      released_(std::exchange(other.released_, true)) {}

BackgroundResourcePermit& BackgroundResourcePermit::operator=(BackgroundResourcePermit&& other) noexcept {
    if (this != &other) {
        release();
        limiter_ = std::move(other.limiter_);
        resource_ = other.resource_;
        released_ = std::exchange(other.released_, true);
    }
    return *this;
}

void BackgroundResourcePermit::release() {
    if (released_) return;
    released_ = true;
    if (auto limiter = std::move(limiter_)) limiter->release(resource_);
}

std::shared_ptr<BackgroundResourceLimiter> BackgroundResourceLimiter::create(const Limits& limits) {
    return std::make_shared<BackgroundResourceLimiter>(limits);
}

std::uint64_t BackgroundResourceLimiter::permit_limit(BackgroundResource resource) const {
    return limits_[static_cast<std::size_t>(resource)].value_or(max_u64);
}

bool BackgroundResourceLimiter::is_first_in_line(const Waiter& me) const {
    for (const auto& w : waiters_) {
        if (w.ticket == me.ticket || w.resource != me.resource) continue;
        if (w.priority < me.priority || (w.priority == me.priority && w.ticket < me.ticket)) return false;
    }
    return true;
}

void BackgroundResourceLimiter::remove_waiter(std::uint64_t ticket) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it != waiters_.end()) waiters_.erase(it);
}

std::expected<AcquiredPermit, std::string> BackgroundResourceLimiter::acquire(BackgroundResource resource,
                                                                              BackgroundPriority priority,
                                                                              const BackgroundCancelToken& token) {
    const auto index = static_cast<std::size_t>(resource);
    std::unique_lock lock(mutex_);
    const Waiter me{next_ticket_, resource, priority};
    if (next_ticket_ < max_u64) ++next_ticket_;
    // Nobody ahead and a permit free: taken at once, nothing waited.
    if (!token.is_cancelled() && in_use_[index] < permit_limit(resource) &&
        std::none_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.resource == resource; })) {
        ++in_use_[index];
        lock.unlock();
        return AcquiredPermit{BackgroundResourcePermit(shared_from_this(), resource), 0};
    }
    const auto started = Clock::now();
    waiters_.push_back(me);
    for (;;) {
        if (token.is_cancelled()) {
            remove_waiter(me.ticket);
            lock.unlock();
            changed_.notify_all();
            return std::unexpected(token.cancellation_text());
        }
        if (in_use_[index] < permit_limit(resource) && is_first_in_line(me)) {
            remove_waiter(me.ticket);
            ++in_use_[index];
            // The next in line may fit as well; without a word it would
            // notice only at its next poll.
            bool others_may_fit = in_use_[index] < permit_limit(resource) &&
                                  std::any_of(waiters_.begin(), waiters_.end(),
                                              [&](const Waiter& w) { return w.resource == resource; });
            lock.unlock();
            if (others_may_fit) changed_.notify_all();
            return AcquiredPermit{BackgroundResourcePermit(shared_from_this(), resource),
                                  millis_between(started, Clock::now())};
        }
        changed_.wait_for(lock, permit_poll_interval);
    }
}

void BackgroundResourceLimiter::release(BackgroundResource resource) {
    bool waiting;
    {
        std::lock_guard lock(mutex_);
        auto& count = in_use_[static_cast<std::size_t>(resource)];
        if (count > 0) --count;
        waiting = !waiters_.empty();
    }
    if (waiting) changed_.notify_all();
}

std::uint64_t BackgroundResourceLimiter::in_use(BackgroundResource resource) const {
    std::lock_guard lock(mutex_);
    return in_use_[static_cast<std::size_t>(resource)];
}

std::size_t BackgroundResourceLimiter::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

std::expected<AcquiredPermit, std::string> acquire_background_permit(const BackgroundJobContext& context,
                                                                     BackgroundResource resource) {
    static const BackgroundCancelToken never_cancelled;
    std::expected<AcquiredPermit, std::string> acquired;
    if (const auto& limiter = context.policy.resource_limiter) {
        acquired = limiter->acquire(resource, context.job.priority, context.token ? *context.token : never_cancelled);
    } else {
        if (context.token && context.token->is_cancelled()) {
            return std::unexpected(context.token->cancellation_text());
        }
        acquired = AcquiredPermit{};
    }
    if (acquired && context.metrics) context.metrics->record_permit(resource, acquired->waited_ms);
    return acquired;
}

void release_background_permit(BackgroundResourcePermit& permit) { permit.release(); }

// ------------------------------------------------------------ threads

// The threads the scheduler started: joined once they end (by whoever
// starts the next one) and all at shutdown.
class BackgroundJobScheduler::OwnedThreads {
public:
    explicit OwnedThreads(ThreadSpawner spawner) : spawner_(std::move(spawner)) {}
    ~OwnedThreads() { join_all(); }

    std::expected<void, std::error_code> spawn(std::string name, std::function<void()> body) {
        reap();
        std::lock_guard lock(mutex_);
        const auto id = next_id_++;
        auto started = spawner_(std::move(name), [this, id, body = std::move(body)] {
            body();
            std::lock_guard done(mutex_);
            finished_.push_back(id);
        });
        if (!started) return std::unexpected(started.error());
        live_.emplace(id, std::move(*started));
        return {};
    }

    void join_all() {
        for (;;) {
            std::map<std::uint64_t, thread::Thread> joining;
            {
                std::lock_guard lock(mutex_);
                joining.swap(live_);
                finished_.clear();
            }
            if (joining.empty()) return;
            joining.clear();  // joins
        }
    }

private:
    void reap() {
        std::vector<thread::Thread> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto id : finished_) {
                if (auto it = live_.find(id); it != live_.end()) {
                    ended.push_back(std::move(it->second));
                    live_.erase(it);
                }
            }
            finished_.clear();
        }
        // Each has finished its body; joining only waits for it to return.
    }

    ThreadSpawner spawner_;
    std::mutex mutex_;
    std::map<std::uint64_t, thread::Thread> live_;
    std::vector<std::uint64_t> finished_;
    std::uint64_t next_id_ = 0;
};

std::string job_thread_name(BackgroundJobKind kind) {
    return "background-" + dashed(background_jobs::kind_name(kind));
}

std::string retry_thread_name(std::string_view job_id) { return "background-retry-" + dashed(job_id); }

std::uint64_t follow_up_queue_limit(const BackgroundCapacityPolicy& policy) {
    return policy.queue_limit > max_u64 / 2 ? max_u64 : policy.queue_limit * 2;
}

// ------------------------------------------------------------ scheduler

std::shared_ptr<BackgroundJobScheduler> BackgroundJobScheduler::create(
    BackgroundCapacityPolicy policy, std::shared_ptr<const BackgroundJobStatusPublisher> publisher,
    std::shared_ptr<BackgroundJobRunner> runner, BackgroundSchedulerHooks hooks) {
    return std::make_shared<BackgroundJobScheduler>(std::move(policy), std::move(publisher), std::move(runner),
                                                    std::move(hooks));
}

namespace {

BackgroundCapacityPolicy bare_policy(BackgroundCapacityPolicy policy) {
    policy.global_concurrency = std::max<std::uint64_t>(policy.global_concurrency, 1);
    policy.queue_limit = std::max<std::uint64_t>(policy.queue_limit, 1);
    policy.resource_limiter.reset();
    policy.scheduler_state.reset();
    return policy;
}

std::shared_ptr<const BackgroundJobStatusPublisher> publisher_or_silent(
    std::shared_ptr<const BackgroundJobStatusPublisher> publisher) {
    if (publisher) return publisher;
    return std::make_shared<const BackgroundJobStatusPublisher>(nullptr, nullptr, nullptr);
}

}  // namespace

BackgroundJobScheduler::BackgroundJobScheduler(BackgroundCapacityPolicy policy,
                                               std::shared_ptr<const BackgroundJobStatusPublisher> publisher,
                                               std::shared_ptr<BackgroundJobRunner> runner,
                                               BackgroundSchedulerHooks hooks)
    : policy_(bare_policy(std::move(policy))),
      publisher_(publisher_or_silent(std::move(publisher))),
      runner_(runner ? std::move(runner) : std::make_shared<MissingBodyJobRunner>(publisher_)),
      hooks_(std::move(hooks)),
      limiter_(BackgroundResourceLimiter::create(policy_.resource_limits)),
      threads_(std::make_unique<OwnedThreads>(hooks_.spawn_thread ? hooks_.spawn_thread : default_spawner())) {}

BackgroundJobScheduler::~BackgroundJobScheduler() = default;

BackgroundCapacityPolicy BackgroundJobScheduler::policy() {
    BackgroundCapacityPolicy p = policy_;
    p.resource_limiter = limiter_;
    p.scheduler_state = shared_from_this();
    return p;
}

std::uint64_t BackgroundJobScheduler::take_sequence() {
    auto s = next_sequence_;
    if (next_sequence_ < max_u64) ++next_sequence_;
    return s;
}

std::uint64_t BackgroundJobScheduler::pending_locked() const {
    auto queued = static_cast<std::uint64_t>(queue_.size());
    auto delayed = static_cast<std::uint64_t>(delayed_.size());
    return queued > max_u64 - delayed ? max_u64 : queued + delayed;
}

void BackgroundJobScheduler::forget_token(const std::string& job_id,
                                          const std::shared_ptr<BackgroundCancelToken>& token) {
    if (auto it = tokens_.find(job_id); it != tokens_.end() && it->second == token) tokens_.erase(it);
}

std::vector<SubmitFailure> BackgroundJobScheduler::submit_jobs(std::vector<BackgroundJob> jobs) {
    {
        std::lock_guard lock(mutex_);
        if (accepting_) {
            std::weak_ptr<BackgroundJobScheduler> weak = weak_from_this();
            waker_ = [weak] {
                if (auto self = weak.lock()) self->dispatch_and_report(false);
            };
        }
    }
    std::vector<SubmitFailure> failures;
    for (auto& job : jobs) {
        if (enqueue(job) != EnqueueResult::queue_full) continue;
        std::string text(queue_full_prefix);
        text += std::to_string(policy_.queue_limit);
        report_queue_full(job, text);
        failures.push_back(SubmitFailure{std::move(job), std::move(text)});
    }
    if (auto dispatched = dispatch_jobs(false); !dispatched) {
        report_spawn_failure(dispatched.error());
        failures.push_back(SubmitFailure{dispatched.error().job, dispatched.error().error});
    }
    return failures;
}

EnqueueResult BackgroundJobScheduler::enqueue_job(BackgroundJob job) { return enqueue(job); }

EnqueueResult BackgroundJobScheduler::enqueue(BackgroundJob& job) {
    std::lock_guard lock(mutex_);
    if (!accepting_) {
        // Work submitted after sign-out never runs for the next account,
        // whether or not the submitter keeps a ticket.
        if (job.ticket) job.ticket->cancel();
        return EnqueueResult::consumed;
    }
    if (job.ticket && !job.ticket->claim()) return EnqueueResult::consumed;
    if (pending_locked() >= policy_.queue_limit) {
        if (job.ticket) job.ticket->reject();
        return EnqueueResult::queue_full;
    }
    auto token = std::make_shared<BackgroundCancelToken>();
    tokens_[job.job_id] = token;
    queue_.push_back(QueuedJob{std::move(job), std::move(token), Clock::now(), take_sequence(), 0});
    return EnqueueResult::queued;
}

std::expected<std::size_t, SpawnFailure> BackgroundJobScheduler::dispatch_jobs(bool restricted) {
    std::size_t started = 0;
    for (;;) {
        QueuedJob picked;
        Clock::time_point dispatched_at;
        {
            std::lock_guard lock(mutex_);
            if (running_ >= policy_.global_concurrency) break;
            auto best = queue_.end();
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (restricted && !background_jobs::is_active_workspace_kind(it->job.kind)) continue;
                auto lane = lane_running_.find(it->job.lane);
                auto in_lane = lane == lane_running_.end() ? 0 : lane->second;
                if (in_lane >= policy_.lane_limit(it->job.lane)) continue;
                if (best == queue_.end() || it->job.priority < best->job.priority ||
                    (it->job.priority == best->job.priority && it->sequence < best->sequence)) {
                    best = it;
                }
            }
            if (best == queue_.end()) break;
            picked = std::move(*best);
            queue_.erase(best);
            ++running_;
            ++lane_running_[picked.job.lane];
            dispatched_at = Clock::now();
        }

        AccountWorkspaceLookup account =
            hooks_.current_account_workspace ? hooks_.current_account_workspace() : AccountWorkspaceLookup();
        if (!account) {
            if (picked.job.ticket) picked.job.ticket->cancel();
            picked.token->cancel(std::string(account_closing_reason));
            release_slot(picked.job.job_id, picked.job.lane, picked.token, false);
            continue;
        }

        BackgroundJobContext context;
        context.job = picked.job;
        context.token = picked.token;
        context.ticket = picked.job.ticket;
        context.policy = policy();
        context.account_workspace = *account;
        context.enqueued_at = picked.enqueued_at;
        context.dispatched_at = dispatched_at;
        context.restricted = restricted;
        context.marker = picked.marker;
        context.runner = runner_;
        context.metrics = std::make_shared<BackgroundJobMetrics>();

        auto thread_started =
            start_thread(job_thread_name(picked.job.kind), [self = shared_from_this(), context]() mutable {
                self->run_job(std::move(context));
            });
        if (thread_started) {
            ++started;
            continue;
        }

        const bool ticket_started = picked.job.ticket && picked.job.ticket->state() == TicketState::started;
        release_slot(picked.job.job_id, picked.job.lane, picked.token, ticket_started);
        const auto queue_wait = millis_between(picked.enqueued_at, dispatched_at);
        const auto elapsed = millis_between(picked.enqueued_at, Clock::now());
        if (ticket_started) {
            // A started ticket is a retry of a job that already ran: keep it
            // for the next dispatch.
            bool requeued = false;
            {
                std::lock_guard lock(mutex_);
                auto it = tokens_.find(picked.job.job_id);
                if (accepting_ && !picked.token->is_cancelled() && it != tokens_.end() && it->second == picked.token) {
                    QueuedJob again = picked;
                    again.sequence = take_sequence();
                    again.enqueued_at = Clock::now();
                    queue_.push_back(std::move(again));
                    requeued = true;
                } else {
                    forget_token(picked.job.job_id, picked.token);
                }
            }
            if (!requeued) picked.job.ticket->cancel();
        } else if (picked.job.ticket) {
            picked.job.ticket->reject();
        }
        if (background_jobs::is_active_workspace_kind(picked.job.kind)) {
            log::warn("background spawn failure retained for admission retry",
                      {{"job", field_text(background_jobs::kind_name(picked.job.kind))},
                       {"generation", picked.job.generation},
                       {"error", field_text(thread_started.error())}});
        }
        return std::unexpected(SpawnFailure{std::move(picked.job), thread_started.error(), queue_wait, elapsed});
    }
    return started;
}

void BackgroundJobScheduler::release_slot(const std::string& job_id, BackgroundLane lane,
                                          const std::shared_ptr<BackgroundCancelToken>& token, bool keep_retry) {
    std::lock_guard lock(mutex_);
    running_ = sat_sub(running_, 1);
    if (auto it = lane_running_.find(lane); it != lane_running_.end()) {
        if (it->second <= 1) lane_running_.erase(it);
        else --it->second;
    }
    if (!keep_retry || token->is_cancelled()) forget_token(job_id, token);
}

std::expected<void, std::string> BackgroundJobScheduler::start_thread(std::string name, std::function<void()> body) {
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) return std::unexpected(std::string(shut_down_error));
    }
    if (auto started = threads_->spawn(std::move(name), std::move(body)); !started) {
        return std::unexpected(started.error().message());
    }
    return {};
}

void BackgroundJobScheduler::run_job(BackgroundJobContext context) {
    const auto& job = context.job;
    const bool active = background_jobs::is_active_workspace_kind(job.kind);
    if (context.ticket && !context.ticket->start()) {
        release_slot(job.job_id, job.lane, context.token, false);
        if (context.restricted || active) wake_scheduler();
        return;
    }

    std::optional<BackgroundJobOutcome> outcome;
    try {
        outcome = runner_->run(context);
    } catch (const std::exception& e) {
        log::error("background job runner failed", {{"job", field_text(background_jobs::kind_name(job.kind))}, {"error", field_text(e.what())}});
    } catch (...) {
        log::error("background job runner failed", {{"job", field_text(background_jobs::kind_name(job.kind))}, {"error", "<unknown>"}});
    }
    const bool has_retry = outcome && outcome->retry;
    if (!has_retry && context.ticket) context.ticket->finish();
    release_slot(job.job_id, job.lane, context.token, has_retry);

    if (outcome) {
        const bool still_current = !context.account_workspace || !hooks_.account_workspace_is_current ||
                                   hooks_.account_workspace_is_current(*context.account_workspace);
        if (!still_current) {
            // Work of an account workspace that is gone does not carry over.
            if (has_retry) {
                std::lock_guard lock(mutex_);
                forget_token(job.job_id, context.token);
            }
        } else {
            queue_follow_ups(context, std::move(outcome->follow_ups));
            if (outcome->retry) schedule_retry(context, std::move(*outcome->retry));
        }
    }

    if (context.restricted) {
        wake_scheduler();
    } else if (active && wake_scheduler()) {
        return;
    } else {
        dispatch_and_report(false);
    }
}

void BackgroundJobScheduler::queue_follow_ups(const BackgroundJobContext& context,
                                              std::vector<BackgroundJob> follow_ups) {
    const auto limit = follow_up_queue_limit(policy_);
    for (auto& job : follow_ups) {
        {
            std::lock_guard lock(mutex_);
            if (!accepting_) {
                if (job.ticket) job.ticket->cancel();
                continue;
            }
            if (job.ticket && !job.ticket->claim()) continue;
            if (pending_locked() < limit) {
                auto token = std::make_shared<BackgroundCancelToken>();
                tokens_[job.job_id] = token;
                queue_.push_back(QueuedJob{std::move(job), std::move(token), Clock::now(), take_sequence(), 0});
                continue;
            }
            if (job.ticket) job.ticket->reject();
        }
        std::string text(queue_full_prefix);
        text += std::to_string(limit);
        log::warn("background follow-up job dropped: queue full",
                  {{"job", field_text(background_jobs::kind_name(job.kind))},
                   {"parent", field_text(background_jobs::kind_name(context.job.kind))},
                   {"limit", limit}});
        report_queue_full(job, text);
    }
}

void BackgroundJobScheduler::schedule_retry(const BackgroundJobContext& context, BackgroundJobRetry retry) {
    const std::string job_id = context.job.job_id;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = tokens_.find(job_id);
        const bool stored = it != tokens_.end() && it->second == context.token;
        if (retry.job.job_id != job_id || !stored || !accepting_ || context.token->is_cancelled()) {
            if (stored) tokens_.erase(it);
            return;
        }
        auto token = std::make_shared<BackgroundCancelToken>();
        it->second = token;
        sequence = take_sequence();
        const auto now = Clock::now();
        delayed_.insert_or_assign(
            job_id, DelayedRetry{QueuedJob{std::move(retry.job), std::move(token), now, sequence, retry.marker},
                                 now + retry.delay});
    }
    // A retry it replaced stops waiting.
    retry_changed_.notify_all();

    const bool restricted = context.restricted;
    auto started = start_thread(retry_thread_name(job_id), [self = shared_from_this(), job_id, sequence, restricted] {
        self->run_delayed_retry(job_id, sequence, restricted);
    });
    if (!started) {
        log::warn("background retry timer could not be started; retrying at once",
                  {{"job_id", field_text(job_id)}, {"error", field_text(started.error())}});
        if (promote_retry(job_id, sequence)) dispatch_and_report(restricted);
    }
}

void BackgroundJobScheduler::run_delayed_retry(const std::string& job_id, std::uint64_t sequence, bool restricted) {
    {
        std::unique_lock lock(mutex_);
        auto it = delayed_.find(job_id);
        if (it == delayed_.end() || it->second.queued.sequence != sequence) return;
        const auto due = it->second.due_at;
        retry_changed_.wait_until(lock, due, [&] {
            if (shut_down_) return true;
            auto current = delayed_.find(job_id);
            return current == delayed_.end() || current->second.queued.sequence != sequence;
        });
    }
    if (promote_retry(job_id, sequence)) dispatch_and_report(restricted);
}

bool BackgroundJobScheduler::promote_retry(const std::string& job_id, std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    auto it = delayed_.find(job_id);
    if (it == delayed_.end() || it->second.queued.sequence != sequence) return false;
    auto& queued = it->second.queued;
    if (queued.token->is_cancelled() || !accepting_) {
        // It can never run: let the scheduler drain.
        if (queued.job.ticket) queued.job.ticket->cancel();
        forget_token(job_id, queued.token);
        delayed_.erase(it);
        return false;
    }
    QueuedJob promoted = std::move(queued);
    delayed_.erase(it);
    promoted.enqueued_at = Clock::now();
    queue_.push_back(std::move(promoted));
    return true;
}

void BackgroundJobScheduler::report_queue_full(const BackgroundJob& job, const std::string& text) {
    auto status = background_jobs::job_status_from_job(job, background_jobs::status_dropped_queue_full, std::nullopt,
                                                       std::nullopt, text);
    if (!background_jobs::is_active_workspace_kind(job.kind)) {
        publisher_->actor().deliver(background_jobs::BackgroundMarkDroppedQueueFull{job, text});
        publisher_->actor().publish_app_startup_snapshot();
    }
    publisher_->publish_job_status(status);
}

void BackgroundJobScheduler::report_spawn_failure(const SpawnFailure& failure) {
    // An active-workspace job stays with the app runtime actor, which admits
    // it again; nothing is reported for it.
    if (background_jobs::is_active_workspace_kind(failure.job.kind)) return;
    publisher_->actor().deliver(background_jobs::BackgroundMarkScheduleFailed{failure.job, failure.error});
    publisher_->actor().publish_app_startup_snapshot();
    publisher_->publish_job_status(background_jobs::start_failure_status(failure.job, failure.queue_wait_ms,
                                                                         failure.elapsed_ms, failure.error));
}

void BackgroundJobScheduler::dispatch_and_report(bool restricted) {
    if (auto dispatched = dispatch_jobs(restricted); !dispatched) report_spawn_failure(dispatched.error());
}

std::vector<std::string> BackgroundJobScheduler::cancel_all_background_jobs(std::string_view reason) {
    std::set<std::string> affected;
    std::function<void()> old_waker;
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
        old_waker = std::move(waker_);
        waker_ = nullptr;
        for (auto& [id, token] : tokens_) {
            token->cancel(std::string(reason));
            affected.insert(id);
        }
        for (auto& q : queue_) {
            if (q.job.ticket) q.job.ticket->cancel();
            affected.insert(q.job.job_id);
            forget_token(q.job.job_id, q.token);
        }
        for (auto& [id, d] : delayed_) {
            if (d.queued.job.ticket) d.queued.job.ticket->cancel();
            affected.insert(id);
            forget_token(id, d.queued.token);
        }
        queue_.clear();
        delayed_.clear();
    }
    retry_changed_.notify_all();
    return {affected.begin(), affected.end()};
}

std::vector<std::string> BackgroundJobScheduler::cancel_background_jobs(const std::set<std::string>& job_ids,
                                                                        std::string_view reason) {
    std::set<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& id : job_ids) {
            if (auto it = tokens_.find(id); it != tokens_.end()) it->second->cancel(std::string(reason));
        }
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (!job_ids.contains(it->job.job_id)) {
                ++it;
                continue;
            }
            if (it->job.ticket) it->job.ticket->cancel();
            forget_token(it->job.job_id, it->token);
            removed.insert(it->job.job_id);
            it = queue_.erase(it);
        }
        for (auto it = delayed_.begin(); it != delayed_.end();) {
            if (!job_ids.contains(it->first)) {
                ++it;
                continue;
            }
            if (it->second.queued.job.ticket) it->second.queued.job.ticket->cancel();
            forget_token(it->first, it->second.queued.token);
            removed.insert(it->first);
            it = delayed_.erase(it);
        }
    }
    retry_changed_.notify_all();
    return {removed.begin(), removed.end()};
}

std::expected<void, std::string> BackgroundJobScheduler::resume_background_work() {
    std::lock_guard lock(mutex_);
    if (shut_down_) return std::unexpected(std::string(shut_down_error));
    if (running_ > 0 || !queue_.empty() || !delayed_.empty()) return std::unexpected(std::string(still_stopping_error));
    accepting_ = true;
    return {};
}

std::uint64_t BackgroundJobScheduler::pending_background_job_count() const {
    std::lock_guard lock(mutex_);
    return pending_locked();
}

std::uint64_t BackgroundJobScheduler::running_count() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::uint64_t BackgroundJobScheduler::lane_running(BackgroundLane lane) const {
    std::lock_guard lock(mutex_);
    auto it = lane_running_.find(lane);
    return it == lane_running_.end() ? 0 : it->second;
}

bool BackgroundJobScheduler::accepting() const {
    std::lock_guard lock(mutex_);
    return accepting_;
}

bool BackgroundJobScheduler::wake_scheduler() {
    std::function<void()> waker;
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) return true;
        if (!waker_) return false;
        waker = waker_;
    }
    waker();
    return true;
}

void BackgroundJobScheduler::shutdown(std::string_view reason) {
    cancel_all_background_jobs(reason);
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
    }
    retry_changed_.notify_all();
    threads_->join_all();
}

// ------------------------------------------------------------ start

BackgroundJobSystem start_background_jobs(BackgroundJobSystemOptions options) {
    BackgroundJobSystem system;
    system.capacity = options.capacity ? std::move(*options.capacity)
                                       : background_job_capacity::compute_background_capacity_policy();
    system.actor = std::make_shared<background_jobs::AppRuntimeActorLink>();
    system.publisher = std::make_shared<const BackgroundJobStatusPublisher>(
        std::move(options.publish), std::move(options.read_projection), system.actor);
    auto runner = options.runner ? std::move(options.runner) : std::make_shared<MissingBodyJobRunner>(system.publisher);
    system.scheduler = BackgroundJobScheduler::create(system.capacity.policy, system.publisher, std::move(runner),
                                                      std::move(options.hooks));
    system.capacity.policy = system.scheduler->policy();
    system.catalogue = background_jobs::build_background_job_catalogue();
    return system;
}

// ------------------------------------------------------------ task restore preparation

std::size_t task_restore_prepare_width(const BackgroundJobContext* context, std::size_t item_count) {
    if (item_count == 0) return 0;
    if (!context) return 1;
    const auto resource = BackgroundResource::task_restore_prepare;
    const std::uint64_t limit = context->policy.resource_limiter
                                    ? context->policy.resource_limiter->permit_limit(resource)
                                    : context->policy.resource_limit(resource).value_or(max_u64);
    std::uint64_t width = std::min(context->policy.global_concurrency, limit);
    width = std::max<std::uint64_t>(width, 1);
    width = std::min<std::uint64_t>(width, item_count);
    return static_cast<std::size_t>(width);
}

std::expected<std::uint64_t, std::string> run_task_restore_prepare_workers(
    const BackgroundJobContext* context, std::size_t item_count,
    const std::function<TaskRestorePrepareResult(std::size_t index)>& prepare_at, const ThreadSpawner& spawn) {
    if (item_count == 0) return 0;
    const auto width = task_restore_prepare_width(context, item_count);

    std::mutex queue_mutex;
    std::size_t next_item = 0;
    auto take = [&]() -> std::optional<std::size_t> {
        std::lock_guard lock(queue_mutex);
        if (next_item >= item_count) return std::nullopt;
        return next_item++;
    };

    struct WorkerResult {
        std::uint64_t prepared = 0;
        std::vector<std::string> errors;
        std::optional<std::string> panic;
    };
    auto work = [&](WorkerResult& out) {
        try {
            while (auto index = take()) {
                auto result = prepare_at(*index);
                if (result) out.prepared += *result;
                else out.errors.push_back(std::move(result.error()));
            }
        } catch (const std::exception& e) {
            out.panic = std::string(restore_worker_panic_prefix) + e.what();
        } catch (...) {
            out.panic = std::string(restore_worker_panic_prefix) + "<unknown>";
        }
    };

    std::vector<WorkerResult> results(width);
    std::vector<thread::Thread> workers;
    std::vector<std::string> errors;
    std::uint64_t total = 0;
    const ThreadSpawner spawner = spawn ? spawn : default_spawner();

    for (std::size_t i = 0; i < width; ++i) {
        auto started = spawner("task-restore-prepare-worker-" + std::to_string(i), [&work, &results, i] {
            work(results[i]);
        });
        if (started) {
            workers.push_back(std::move(*started));
            continue;
        }
        std::string text(restore_worker_spawn_failure_prefix);
        text += started.error().message();
        log::warn("task restore prepare worker spawn failed; draining the shared queue synchronously",
                  {{"error", json::value(boost::json::string_view(text.data(), text.size()))}});
        WorkerResult mine;
        work(mine);
        total += mine.prepared;
        if (mine.panic) errors.push_back(*mine.panic);
        else if (!mine.errors.empty()) errors.push_back(join_texts(mine.errors));
        break;
    }

    for (auto& w : workers) w.join();
    for (std::size_t i = 0; i < workers.size(); ++i) {
        auto& r = results[i];
        if (r.panic) {
            errors.push_back(*r.panic);
            continue;
        }
        total += r.prepared;
        if (!r.errors.empty()) errors.push_back(join_texts(r.errors));
    }
    if (!errors.empty()) return std::unexpected(join_texts(errors));
    return total;
}

}  // namespace dovrel::services::background_job_scheduler
