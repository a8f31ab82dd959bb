#include "core/daemon/resident_terminal_deletion.hpp"

#include "base/log.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/daemon/resident_terminal_runtime.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/app_data_dir.hpp"
#include "core/services/terminal_snapshots.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace dovrel::daemon {
namespace {

namespace rt = resident_terminal_runtime;

constexpr std::string_view deleted_source_channel = "terminal:residentInstanceDeleted";

struct ResidentTerminalDeleted {
    std::string terminalInstanceId;
    services::terminals::ResidentTerminalScope scope;
    std::string terminalGroupId;
    std::uint32_t instanceNumber = 0;
};
DOVREL_RECORD(ResidentTerminalDeleted, (terminalInstanceId, scope, terminalGroupId, instanceNumber), .closed = false,
              .positional = true)

}  // namespace

std::expected<void, std::string> delete_resident_terminal(const ResidentDeletionContext& context,
                                                          std::string_view record_text) {
    auto value = json::read(record_text);
    if (!value) return std::unexpected(std::string("resident terminal deletion record is not JSON"));
    auto record = record::from_json<ResidentTerminalDeleted>(*value);
    if (!record) return std::unexpected(record.error().message);
    std::uint64_t generation = rt::active_resident_generation();
    if (const auto* o = value->if_object()) {
        if (const auto* g = json::find(*o, "activeContextGeneration"); g && g->is_uint64()) generation = g->get_uint64();
        else if (g && g->is_int64() && g->get_int64() >= 0) generation = static_cast<std::uint64_t>(g->get_int64());
    }
    auto id = services::terminal_snapshots::validate_terminal_instance_id(record->terminalInstanceId);
    if (!id) return std::unexpected(id.error());

    // The registry first, so that no restoration brings it back meanwhile.
    auto& registry = rt::resident_terminal_registry();
    std::set<std::string> sessions;
    if (auto runtime = registry.runtime(*id)) sessions.insert(runtime->session_id);
    registry.forget(*id);

    // Its live sessions: those bound to its slot.
    if (context.actor) {
        auto snapshots = context.actor.read_session_snapshots();
        if (!snapshots) {
            log::warn("resident terminal deletion could not scan live sessions",
                      {{"terminal_instance_id", json::text_value(*id)}, {"error", json::text_value(snapshots.error())}});
        } else {
            for (const auto& s : *snapshots) {
                if (s.state == terminal::TerminalSessionState::exited || !s.meta || s.meta->task_id) continue;
                const auto instance = std::max<std::int64_t>(s.meta->instance_id.value_or(0), 1);
                if (s.meta->group_id == record->terminalGroupId &&
                    instance == std::max<std::int64_t>(record->instanceNumber, 1)) {
                    sessions.insert(s.session_id);
                }
            }
        }
        for (const auto& session : sessions) {
            if (auto stopped = context.actor.stop_session(session); !stopped) {
                log::warn("resident terminal deletion found no stoppable live session",
                          {{"session_id", json::text_value(session)}, {"error", json::text_value(stopped.error())}});
            }
            context.registry.forget_session(session);
        }
    }

    if (auto root = services::auth_runtime::resolve_app_data_dir(); !root) {
        log::warn("resident terminal snapshot root unavailable during deletion", {{"error", json::text_value(root.error())}});
    } else if (auto removed = services::terminal_snapshots::delete_terminal_snapshot(*root, true, *id); !removed) {
        log::warn("resident terminal snapshot cleanup deferred to maintenance",
                  {{"terminal_instance_id", json::text_value(*id)}, {"error", json::text_value(removed.error().message)}});
    }

    if (text::trim(context.daemon_instance_id).empty()) {
        return std::unexpected(std::string("resident terminal daemon instance is unavailable"));
    }
    json::object payload;
    payload["terminalInstanceId"] = json::text_value(*id);
    payload["scope"] = record::to_json(record->scope);
    payload["terminalGroupId"] = json::text_value(record->terminalGroupId);
    payload["instanceId"] = std::max<std::uint32_t>(record->instanceNumber, 1);
    payload["daemonInstanceId"] = json::text_value(context.daemon_instance_id);
    payload["activeContextGeneration"] = generation;
    runtime::event_emitter::emit(std::string(rt::deleted_channel), json::write(payload));
    return {};
}

struct ResidentTerminalDeletions::State {
    ResidentDeletionContext context;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool closed = false;
    std::uint64_t listener = 0;
    thread::Thread thread;

    void capture(const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel != deleted_source_channel) return;
        auto value = json::read(e.payload);
        if (!value || !value->is_object()) return;
        auto captured = value->as_object();
        captured["activeContextGeneration"] = rt::active_resident_generation();
        std::lock_guard lock(mutex);
        if (closed) return;
        if (queue.size() >= max_pending_deletions) {
            log::warn("resident terminal deletion queue is full", {{"record", json::text_value(e.payload)}});
            return;
        }
        queue.push_back(json::write(captured));
        ready.notify_one();
    }

    void run(std::stop_token) {
        for (;;) {
            std::string record;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return closed || !queue.empty(); });
                if (queue.empty()) return;
                record = std::move(queue.front());
                queue.pop_front();
            }
            if (auto done = delete_resident_terminal(context, record); !done) {
                log::warn("failed to clean up deleted resident terminal", {{"error", json::text_value(done.error())}});
            }
        }
    }
};

std::expected<std::shared_ptr<ResidentTerminalDeletions>, std::string> ResidentTerminalDeletions::start(
    ResidentDeletionContext context) {
    auto out = std::shared_ptr<ResidentTerminalDeletions>(new ResidentTerminalDeletions());
    out->state_ = std::make_shared<State>();
    out->state_->context = std::move(context);
    auto spawned = thread::spawn("resident-terminal-deletion", [s = out->state_.get()](std::stop_token t) { s->run(t); });
    if (!spawned) return std::unexpected("spawn resident terminal deletion worker: " + spawned.error().message());
    out->state_->thread = std::move(*spawned);
    out->state_->listener = runtime::event_emitter::emitter().add_listener(
        [weak = std::weak_ptr<State>(out->state_)](const runtime::event_emitter::EmittedEvent& e) {
            if (auto s = weak.lock()) s->capture(e);
        });
    return out;
}

ResidentTerminalDeletions::~ResidentTerminalDeletions() {
    if (!state_) return;
    runtime::event_emitter::emitter().remove_listener(state_->listener);
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->ready.notify_all();
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace dovrel::daemon
