#include "core/terminal/process_registry.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/services/process_tree_shutdown.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>

namespace dovrel::terminal {

namespace pts = services::process_tree_shutdown;

// ------------------------------------------------------------ registry

void ProcessRegistry::emit(std::vector<RegistryEvent>& out, const std::string& id, std::string event,
                           std::optional<std::string> source) {
    if (revision_ != UINT64_MAX) ++revision_;
    out.push_back(RegistryEvent{id, std::move(event), std::move(source), revision_});
}

void ProcessRegistry::deliver(const std::vector<RegistryEvent>& events) {
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (!observer) return;
    for (const auto& e : events) observer(e);
}

std::expected<void, std::string> ProcessRegistry::register_primary(const std::string& session_id,
                                                                   const ProcessRecord& record) {
    std::vector<RegistryEvent> events;
    {
        std::lock_guard lock(mutex_);
        if (auto it = owners_.find(record.identity); it != owners_.end() && it->second != session_id) {
            return std::unexpected("process " + std::to_string(record.identity.pid) + " is already owned by terminal " +
                                   it->second);
        }
        auto& entry = sessions_[session_id];
        if (entry.primary && entry.primary->identity != record.identity) {
            return std::unexpected("terminal " + session_id + " already has a different primary process root");
        }
        entry.primary = record;
        owners_[record.identity] = session_id;
        emit(events, session_id, "primary_registered", "terminal");
    }
    deliver(events);
    return {};
}

void ProcessRegistry::release_primary(const std::string& session_id) {
    std::vector<RegistryEvent> events;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end() || !it->second.primary) return;
        auto identity = it->second.primary->identity;
        it->second.primary.reset();
        if (!it->second.auxiliary.empty()) {
            if (it->second.cleanup == CleanupState::none) it->second.cleanup = CleanupState::pending;
        } else if (it->second.cleanup != CleanupState::failed) {
            owners_.erase(identity);
            if (it->second.cleanup == CleanupState::none) sessions_.erase(it);
        }
        emit(events, session_id, "primary_unregistered", "terminal");
    }
    deliver(events);
}

void ProcessRegistry::remove_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    for (auto it = owners_.begin(); it != owners_.end();) {
        if (it->second == session_id) it = owners_.erase(it);
        else ++it;
    }
    sessions_.erase(session_id);
}

std::vector<TerminationTarget> ProcessRegistry::stop_targets(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    std::vector<TerminationTarget> out;
    if (auto it = sessions_.find(session_id); it != sessions_.end() && it->second.primary) {
        out.push_back(TerminationTarget{session_id, it->second.primary->identity, it->second.primary->pgid});
    }
    return out;
}

std::vector<TerminationTarget> ProcessRegistry::sweep_targets() const {
    std::lock_guard lock(mutex_);
    std::vector<TerminationTarget> out;
    for (const auto& [id, entry] : sessions_) {
        if (entry.primary) out.push_back(TerminationTarget{id, entry.primary->identity, entry.primary->pgid});
    }
    return out;
}

std::map<std::string, SessionProcesses> ProcessRegistry::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::uint64_t ProcessRegistry::revision() const {
    std::lock_guard lock(mutex_);
    return revision_;
}

void ProcessRegistry::set_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// ------------------------------------------------------------ termination

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto check_interval = std::chrono::milliseconds(50);
constexpr auto kill_wait = std::chrono::milliseconds(100);

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_send(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u)); }

// One process held by a pidfd whose identity was checked after opening it.
struct HeldProcess {
    std::int32_t pid = 0;
    std::int32_t pgid = 0;
    std::string session_id;
    int fd = -1;

    HeldProcess() = default;
    HeldProcess(HeldProcess&& o) noexcept { *this = std::move(o); }
    HeldProcess& operator=(HeldProcess&& o) noexcept {
        std::swap(pid, o.pid);
        std::swap(pgid, o.pgid);
        std::swap(session_id, o.session_id);
        std::swap(fd, o.fd);
        return *this;
    }
    ~HeldProcess() {
        if (fd >= 0) ::close(fd);
    }
    bool alive() const {
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    void signal(int sig) const {
        if (alive()) pidfd_send(fd, sig);
    }
};

std::optional<HeldProcess> hold(std::int32_t pid, std::uint64_t start_ticks, const std::string& session) {
    if (pid <= 1 || pid == ::getpid()) return std::nullopt;
    int fd = pidfd_open(pid);
    if (fd < 0) return std::nullopt;
    auto entry = pts::read_process(pid);
    if (!entry || entry->start_ticks != start_ticks) {
        ::close(fd);
        return std::nullopt;
    }
    HeldProcess h;
    h.pid = pid;
    h.pgid = entry->pgid.value_or(0);
    h.session_id = session;
    h.fd = fd;
    return h;
}

bool group_signal_allowed(std::int32_t pgid) { return pgid > 1 && pgid != ::getpgrp(); }

class TerminationJob {
public:
    TerminationJob(std::vector<TerminationTarget> targets, std::chrono::milliseconds grace, ProcessTerminator::Done done)
        : done_(std::move(done)) {
        std::set<std::string> sessions;
        for (auto& t : targets) {
            sessions.insert(t.session_id);
            groups_.emplace(t.pgid, t.session_id);
            if (auto h = hold(t.identity.pid, t.identity.start_ticks, t.session_id)) {
                targets_.push_back(std::move(*h));
            } else {
                ++gone_targets_;
            }
        }
        result_.sessions_swept = sessions.size();
        // The tree as it is now: a child that dies first leaves its
        // descendants to init, where the later snapshot cannot find them.
        remember_tree();
        for (const auto& [pgid, session] : groups_) signal_group(pgid, SIGHUP);
        for (const auto& t : targets_) {
            if (t.pid == t.pgid) continue;
            auto now = pts::read_process(t.pid);
            if (!now || now->pgid != t.pgid) t.signal(SIGTERM);
        }
        deadline_ = Clock::now() + grace;
    }

    Clock::time_point next_wake() const { return std::min(deadline_, Clock::now() + check_interval); }

    // True when finished; `done` has run.
    bool step() {
        auto now = Clock::now();
        switch (phase_) {
            case Phase::grace:
                if (now < deadline_ && std::ranges::any_of(targets_, [](const auto& t) { return t.alive(); })) return false;
                escalate();
                return false;
            case Phase::first_kill:
                if (now < deadline_ && any_alive()) return false;
                for (const auto& p : escalation_) p.signal(SIGKILL);
                phase_ = Phase::second_kill;
                deadline_ = Clock::now() + kill_wait;
                return false;
            case Phase::second_kill:
                if (now < deadline_ && any_alive()) return false;
                finish();
                return true;
        }
        return true;
    }

private:
    enum class Phase { grace, first_kill, second_kill };

    void remember_tree() {
        auto table = pts::snapshot_process_table();
        if (!table) return;
        for (const auto& t : targets_) {
            for (auto pid : pts::descendants_of(*table, t.pid)) remembered_.emplace(pid, std::pair{table->at(pid).start_ticks, t.session_id});
        }
        for (const auto& [pgid, session] : groups_) {
            for (auto pid : pts::group_members(*table, pgid)) remembered_.emplace(pid, std::pair{table->at(pid).start_ticks, session});
        }
    }

    // A group signal goes to the group id only while its leader is one of
    // our held targets (so the id cannot have been reused); otherwise to the
    // members we saw, one by one through their pidfds.
    void signal_group(std::int32_t pgid, int sig) {
        if (!group_signal_allowed(pgid)) return;
        bool leader_held = std::ranges::any_of(targets_, [&](const auto& t) { return t.pid == pgid && t.alive(); });
        if (leader_held) {
            ::kill(-pgid, sig);
            return;
        }
        for (const auto& [pid, info] : remembered_) {
            if (auto h = hold(pid, info.first, info.second); h && h->pgid == pgid) h->signal(sig);
        }
    }

    bool any_alive() const {
        return std::ranges::any_of(escalation_, [](const auto& p) { return p.alive(); });
    }

    void escalate() {
        result_.killed = gone_targets_ + static_cast<std::uint64_t>(
                                             std::ranges::count_if(targets_, [](const auto& t) { return !t.alive(); }));
        std::map<std::int32_t, std::pair<std::uint64_t, std::string>> members = remembered_;
        if (auto table = pts::snapshot_process_table()) {
            for (const auto& t : targets_) {
                for (auto pid : pts::descendants_of(*table, t.pid)) members.emplace(pid, std::pair{table->at(pid).start_ticks, t.session_id});
            }
            for (const auto& [pgid, session] : groups_) {
                for (auto pid : pts::group_members(*table, pgid)) members.emplace(pid, std::pair{table->at(pid).start_ticks, session});
            }
        }
        std::set<std::int32_t> held;
        for (auto& t : targets_) {
            held.insert(t.pid);
            escalation_.push_back(std::move(t));
        }
        targets_.clear();
        for (const auto& [pid, info] : members) {
            if (held.contains(pid)) continue;
            if (auto h = hold(pid, info.first, info.second)) {
                held.insert(pid);
                escalation_.push_back(std::move(*h));
            }
        }
        result_.escalated = static_cast<std::uint64_t>(std::ranges::count_if(escalation_, [](const auto& p) { return p.alive(); }));
        for (const auto& [pgid, session] : groups_) {
            if (!group_signal_allowed(pgid)) continue;
            if (std::ranges::any_of(escalation_, [&](const auto& p) { return p.pid == pgid && p.alive(); })) ::kill(-pgid, SIGKILL);
        }
        for (const auto& p : escalation_) p.signal(SIGKILL);
        phase_ = Phase::first_kill;
        deadline_ = Clock::now() + kill_wait;
    }

    void finish() {
        std::set<std::int32_t> pids;
        std::set<std::string> sessions;
        for (const auto& p : escalation_) {
            if (!p.alive()) continue;
            pids.insert(p.pid);
            sessions.insert(p.session_id);
        }
        result_.survivors = pids.size();
        result_.survivor_pids.assign(pids.begin(), pids.end());
        result_.survivor_sessions.assign(sessions.begin(), sessions.end());
        if (done_) done_(result_);
    }

    ProcessTerminator::Done done_;
    std::vector<HeldProcess> targets_;
    std::vector<HeldProcess> escalation_;
    std::multimap<std::int32_t, std::string> groups_;
    std::map<std::int32_t, std::pair<std::uint64_t, std::string>> remembered_;
    std::uint64_t gone_targets_ = 0;
    Phase phase_ = Phase::grace;
    Clock::time_point deadline_{};
    TerminationResult result_;
};

}  // namespace

struct ProcessTerminator::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    struct Pending {
        std::vector<TerminationTarget> targets;
        std::chrono::milliseconds grace;
        Done done;
    };
    std::deque<Pending> incoming;
    std::size_t running = 0;  // jobs accepted and not finished
    bool stopping = false;
    thread::Thread thread;

    void run(std::stop_token stop) {
        std::vector<std::unique_ptr<TerminationJob>> jobs;
        while (true) {
            std::deque<Pending> arrived;
            {
                std::unique_lock lock(mutex);
                if (jobs.empty()) {
                    changed.wait(lock, [&] { return stopping || !incoming.empty(); });
                } else {
                    auto wake = jobs.front()->next_wake();
                    for (const auto& j : jobs) wake = std::min(wake, j->next_wake());
                    changed.wait_until(lock, wake, [&] { return stopping || !incoming.empty(); });
                }
                if (stopping && incoming.empty() && jobs.empty()) return;
                arrived.swap(incoming);
            }
            (void)stop;
            for (auto& p : arrived) {
                jobs.push_back(std::make_unique<TerminationJob>(std::move(p.targets), p.grace, std::move(p.done)));
            }
            std::size_t finished = 0;
            for (auto it = jobs.begin(); it != jobs.end();) {
                if ((*it)->step()) {
                    it = jobs.erase(it);
                    ++finished;
                } else {
                    ++it;
                }
            }
            if (finished) {
                std::lock_guard lock(mutex);
                running -= finished;
            }
        }
    }
};

ProcessTerminator::ProcessTerminator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<ProcessTerminator>, std::string> ProcessTerminator::start() {
    auto impl = std::make_unique<Impl>();
    auto* raw = impl.get();
    std::shared_ptr<ProcessTerminator> t(new ProcessTerminator(std::move(impl)));
    auto th = thread::spawn("terminal-terminator", [raw](std::stop_token stop) { raw->run(stop); });
    if (!th) return std::unexpected("spawn terminal process terminator: " + th.error().message());
    raw->thread = std::move(*th);
    return t;
}

ProcessTerminator::~ProcessTerminator() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<void, std::string> ProcessTerminator::submit(std::vector<TerminationTarget> targets,
                                                           std::chrono::milliseconds grace, Done done) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping || impl_->running >= max_jobs) {
            return std::unexpected(std::string("terminal process termination queue is full"));
        }
        ++impl_->running;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->incoming.push_back(Impl::Pending{std::move(targets), grace, std::move(done)});
    }
    impl_->changed.notify_all();
    return {};
}

TerminationResult ProcessTerminator::terminate_now(std::vector<TerminationTarget> targets,
                                                   std::chrono::milliseconds grace) {
    TerminationResult out;
    TerminationJob job(std::move(targets), grace, [&](TerminationResult r) { out = std::move(r); });
    while (!job.step()) std::this_thread::sleep_until(job.next_wake());
    return out;
}

}  // namespace dovrel::terminal
