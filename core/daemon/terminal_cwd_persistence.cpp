#include "core/daemon/terminal_cwd_persistence.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/daemon/shutdown.hpp"
#include "base/text.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/resident_terminals.hpp"
#include "core/sqlite/connection.hpp"
#include "core/terminal/actor.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

namespace dovrel::daemon {
namespace {

using Clock = std::chrono::steady_clock;

struct FlushReply {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<TerminalCwdFlushReport> report;
};

struct FlushRequest {
    Clock::time_point deadline;
    std::shared_ptr<FlushReply> reply;
};

using Message = std::variant<TerminalCwdUpdate, FlushRequest, TerminalCommandAppend>;

std::string_view namespace_name(TerminalCwdUpdate::Namespace ns) {
    return ns == TerminalCwdUpdate::Namespace::resident ? "resident" : "environment";
}

}  // namespace

std::string TerminalCwdUpdate::key() const {
    if (terminal_id.empty()) return std::string(namespace_name(ns)) + ":" + group_id + "#" + std::to_string(instance_number);
    return std::string(namespace_name(ns)) + ":" + terminal_id;
}

struct TerminalCwdPersistence::State {
    CwdPersistFn persist;
    CommandAppendFn append;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;  // updates bounded by cwd_queue_capacity
    std::size_t queued_updates = 0;
    std::map<std::string, TerminalCwdUpdate> overflow;  // newest per key, bounded by cwd_overflow_capacity
    bool closed = false;
    std::atomic<std::uint64_t> pending{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> writes{0};
    thread::Thread thread;

    // Worker-owned.
    std::map<std::string, std::pair<TerminalCwdUpdate, Clock::time_point>> waiting;
    std::optional<Clock::time_point> last_failure_log;

    bool write(const TerminalCwdUpdate& u) {
        auto r = persist(u);
        pending.fetch_sub(1);
        if (r) {
            writes.fetch_add(1);
            return true;
        }
        const auto now = Clock::now();
        if (!last_failure_log || now - *last_failure_log >= cwd_failure_log_interval) {
            last_failure_log = now;
            log::warn("terminal CWD persistence failed", {{"namespace", json::text_value(namespace_name(u.ns))},
                                                         {"terminal_instance_id", json::text_value(u.terminal_id)},
                                                         {"error", json::text_value(r.error())}});
        }
        return false;
    }

    void take(TerminalCwdUpdate u, Clock::time_point now) {
        auto key = u.key();
        auto [it, inserted] = waiting.try_emplace(std::move(key), std::move(u), now + cwd_settle_delay);
        if (!inserted) {
            it->second = {std::move(u), now + cwd_settle_delay};
            pending.fetch_sub(1);  // the superseded one
        }
    }

    TerminalCwdFlushReport flush(Clock::time_point deadline) {
        TerminalCwdFlushReport report;
        while (!waiting.empty() && Clock::now() < deadline) {
            auto node = waiting.extract(waiting.begin());
            if (write(node.mapped().first)) ++report.written;
            else ++report.failed;
        }
        report.pending = pending.load();
        return report;
    }

    void run(std::stop_token) {
        for (;;) {
            auto now = Clock::now();
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (it->second.second <= now) {
                    auto u = std::move(it->second.first);
                    it = waiting.erase(it);
                    write(u);
                } else {
                    ++it;
                }
            }
            std::deque<Message> messages;
            std::map<std::string, TerminalCwdUpdate> overflowed;
            {
                std::unique_lock lock(mutex);
                auto ready = [&] { return closed || !queue.empty() || !overflow.empty(); };
                if (waiting.empty()) {
                    wake.wait(lock, ready);
                } else {
                    Clock::time_point earliest = Clock::time_point::max();
                    for (const auto& [_, w] : waiting) earliest = std::min(earliest, w.second);
                    wake.wait_until(lock, earliest, ready);
                }
                if (closed && queue.empty() && overflow.empty()) return;
                messages.swap(queue);
                overflowed.swap(overflow);
                queued_updates = 0;
            }
            now = Clock::now();
            // Queued messages are older than anything in the overflow map.
            for (auto& m : messages) {
                if (auto* u = std::get_if<TerminalCwdUpdate>(&m)) {
                    take(std::move(*u), now);
                    continue;
                }
                if (auto* c = std::get_if<TerminalCommandAppend>(&m)) {
                    if (!append) continue;
                    if (auto r = append(*c); !r) {
                        log::warn("terminal command log append failed",
                                  {{"group_id", json::text_value(c->group_id)}, {"error", json::text_value(r.error())}});
                    }
                    continue;
                }
                for (auto& [_, u] : overflowed) take(std::move(u), now);
                overflowed.clear();
                auto& f = std::get<FlushRequest>(m);
                auto report = flush(f.deadline);
                std::lock_guard reply_lock(f.reply->mutex);
                f.reply->report = report;
                f.reply->done.notify_all();
            }
            for (auto& [_, u] : overflowed) take(std::move(u), now);
        }
    }
};

std::expected<std::shared_ptr<TerminalCwdPersistence>, std::string> TerminalCwdPersistence::start(CwdPersistFn persist,
                                                                                                 CommandAppendFn append) {
    auto out = std::shared_ptr<TerminalCwdPersistence>(new TerminalCwdPersistence());
    out->state_ = std::make_shared<State>();
    out->state_->persist = std::move(persist);
    out->state_->append = std::move(append);
    auto spawned = thread::spawn("terminal-cwd-persistence", [s = out->state_.get()](std::stop_token t) { s->run(t); });
    if (!spawned) return std::unexpected("spawn terminal CWD persistence worker: " + spawned.error().message());
    out->state_->thread = std::move(*spawned);
    return out;
}

TerminalCwdPersistence::~TerminalCwdPersistence() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->wake.notify_all();
    if (state_->thread.joinable()) state_->thread.join();
}

void TerminalCwdPersistence::queue(TerminalCwdUpdate update) {
    auto& s = *state_;
    s.pending.fetch_add(1);
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) {
            s.pending.fetch_sub(1);
            s.dropped.fetch_add(1);
            return;
        }
        if (s.queued_updates < cwd_queue_capacity) {
            s.queue.emplace_back(std::move(update));
            ++s.queued_updates;
        } else {
            auto key = update.key();
            if (auto it = s.overflow.find(key); it != s.overflow.end()) {
                it->second = std::move(update);
                s.pending.fetch_sub(1);  // the superseded one
            } else if (s.overflow.size() < cwd_overflow_capacity) {
                s.overflow.emplace(std::move(key), std::move(update));
            } else {
                s.pending.fetch_sub(1);
                s.dropped.fetch_add(1);
                return;
            }
        }
    }
    s.wake.notify_one();
}

void TerminalCwdPersistence::queue_command(TerminalCommandAppend command) {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || s.queued_updates >= cwd_queue_capacity) {
            s.dropped.fetch_add(1);
            return;
        }
        s.queue.emplace_back(std::move(command));
        ++s.queued_updates;
    }
    s.wake.notify_one();
}

TerminalCwdFlushReport TerminalCwdPersistence::flush(Clock::time_point deadline) {
    auto& s = *state_;
    auto reply = std::make_shared<FlushReply>();
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || Clock::now() >= deadline) return {0, 0, s.pending.load()};
        s.queue.emplace_back(FlushRequest{deadline, reply});
    }
    s.wake.notify_one();
    std::unique_lock lock(reply->mutex);
    if (!reply->done.wait_until(lock, deadline, [&] { return reply->report.has_value(); })) {
        return {0, 0, s.pending.load()};
    }
    return *reply->report;
}

std::uint64_t TerminalCwdPersistence::pending() const { return state_->pending.load(); }
std::uint64_t TerminalCwdPersistence::dropped() const { return state_->dropped.load(); }
std::uint64_t TerminalCwdPersistence::writes() const { return state_->writes.load(); }

namespace {

// The resident instance in slot `number` of `group`, with its owner; none
// when the slot is not a resident terminal.
std::expected<std::optional<std::pair<std::string, services::terminals::ResidentTerminalScope>>, std::string>
resident_slot(sqlite::Connection& c, const std::string& group, std::int32_t number) {
    auto select = c.prepare(
        "SELECT ti.id, tg.scope, tg.project_id, tg.workspace_id, w.project_id FROM TerminalInstance ti "
        "JOIN TerminalGroup tg ON tg.id = ti.terminal_group_id LEFT JOIN Workspace w ON w.id = tg.workspace_id "
        "WHERE tg.id = ?1 AND ti.instance_number = ?2 AND tg.kind = 'resident'");
    if (!select) return std::unexpected(select.error().message);
    sqlite::Result<void> bound = select->bind_text(1, group);
    if (bound) bound = select->bind_int(2, number);
    if (!bound) return std::unexpected(bound.error().message);
    auto row = select->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return std::nullopt;
    services::terminals::ResidentTerminalScope scope;
    if (select->column_text(1) == "workspace") {
        scope.value = services::terminals::ResidentWorkspaceScope{select->column_text(4), select->column_text(3)};
    } else {
        scope.value = services::terminals::ResidentProjectScope{select->column_text(2)};
    }
    return std::pair{select->column_text(0), std::move(scope)};
}

}  // namespace

std::expected<void, std::string> persist_terminal_cwd(const TerminalCwdUpdate& update) {
    if (update.ns != TerminalCwdUpdate::Namespace::resident) {
        return std::unexpected(std::string("environment terminal records are not served by this daemon"));
    }
    auto pool = services::db_lifecycle::current_database();
    if (!pool) return std::unexpected(std::string("terminal CWD persistence database is unavailable"));
    auto connection = pool->get();
    if (!connection) return std::unexpected(connection.error().message);
    if (!update.terminal_id.empty()) {
        return services::terminals::update_resident_terminal_cwd(**connection, update.terminal_id, update.scope,
                                                                 update.cwd);
    }
    auto slot = resident_slot(**connection, update.group_id, update.instance_number);
    if (!slot) return std::unexpected(slot.error());
    if (!*slot) return {};  // not a resident terminal: nothing to keep
    return services::terminals::update_resident_terminal_cwd(**connection, (*slot)->first, (*slot)->second, update.cwd);
}

std::expected<void, std::string> append_terminal_command(const TerminalCommandAppend& command) {
    auto pool = services::db_lifecycle::current_database();
    if (!pool) return std::unexpected(std::string("terminal command log database is unavailable"));
    auto connection = pool->get();
    if (!connection) return std::unexpected(connection.error().message);
    auto appended = services::terminals::append_instance_command_log(**connection, command.group_id,
                                                                     command.instance_number, command.command, command.cwd);
    if (!appended) return std::unexpected(appended.error().message);
    return {};
}

namespace {

std::optional<std::pair<std::string, std::int32_t>> session_slot(const terminal::TerminalActorHandle& actor,
                                                                 const std::string& session_id) {
    if (!actor) return std::nullopt;
    auto snapshot = actor.session_snapshot(session_id);
    if (!snapshot || !*snapshot || !(*snapshot)->meta) return std::nullopt;
    const auto& meta = *(*snapshot)->meta;
    if (!meta.group_id || text::trim(*meta.group_id).empty() || !meta.instance_id || *meta.instance_id <= 0) {
        return std::nullopt;
    }
    if (meta.task_id) return std::nullopt;  // task terminals keep no layout slot
    return std::pair{std::string(text::trim(*meta.group_id)), *meta.instance_id};
}

}  // namespace

void note_session_cwd(const terminal::TerminalActorHandle& actor, const std::string& session_id, const std::string& cwd) {
    auto slot = session_slot(actor, session_id);
    if (!slot) return;
    auto worker = terminal_cwd_persistence_worker();
    if (!worker) return;
    TerminalCwdUpdate update;
    update.group_id = slot->first;
    update.instance_number = slot->second;
    update.cwd = cwd;
    worker->queue(std::move(update));
}

void note_session_command(const terminal::TerminalActorHandle& actor, const std::string& session_id,
                          const std::string& command, const std::optional<std::string>& cwd) {
    auto slot = session_slot(actor, session_id);
    if (!slot) return;
    auto worker = terminal_cwd_persistence_worker();
    if (!worker) return;
    worker->queue_command(TerminalCommandAppend{slot->first, slot->second, command, cwd});
}

std::shared_ptr<TerminalCwdPersistence> terminal_cwd_persistence_worker() {
    static std::mutex mutex;
    // Never freed: the shutdown flush may run while the process exits.
    static auto& worker = *new std::shared_ptr<TerminalCwdPersistence>();
    std::lock_guard lock(mutex);
    if (worker) return worker;
    auto started = TerminalCwdPersistence::start(persist_terminal_cwd, append_terminal_command);
    if (!started) {
        log::warn("terminal CWD persistence worker did not start", {{"error", json::text_value(started.error())}});
        return nullptr;
    }
    worker = *started;
    register_shutdown_step(ShutdownStep{"flush-terminal-cwd", "Flushing terminal working directories",
                                        [w = worker](const DaemonState&, const ShutdownRequest&) {
                                            auto report = w->flush(Clock::now() + cwd_shutdown_flush);
                                            if (report.failed > 0 || report.pending > 0) {
                                                log::warn("terminal CWD flush incomplete",
                                                          {{"written", report.written},
                                                           {"failed", report.failed},
                                                           {"pending", report.pending}});
                                            }
                                        }});
    return worker;
}

}  // namespace dovrel::daemon
