#include "core/runtime/domain_events.hpp"

#include "base/log.hpp"
#include "base/time.hpp"

#include <boost/json/string_view.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <utility>

namespace dovrel::runtime {

namespace {

boost::json::value text(std::string_view s) { return boost::json::string_view(s.data(), s.size()); }

constexpr std::string_view deferred_failure_event = "deferred_domain_event_delivery_failed";

void log_failures(const DomainEvent& event, const DomainEventDelivery& delivery) {
    for (const auto& failure : delivery.failures) {
        log::warn(deferred_failure_event, {{"kind", text(record::to_string(event.kind()))},
                                           {"subscriber", text(failure.subscriber)},
                                           {"error", text(failure.error)}});
    }
}

}  // namespace

DomainEventKind kind_of(const DomainEventPayload& payload) {
    return static_cast<DomainEventKind>(payload.value.index());
}

DomainEvent make_domain_event(std::string source, std::optional<std::string> correlation_id,
                              DomainEventPayload payload) {
    static std::atomic<std::uint64_t> counter{0};
    DomainEvent event;
    event.eventId = "domain-event-" + std::to_string(counter.fetch_add(1) + 1);
    event.eventType = kind_of(payload);
    event.source = std::move(source);
    event.correlationId = std::move(correlation_id);
    event.occurredAt = time::rfc3339_utc(std::chrono::system_clock::now(), time::Precision::nanos);
    event.payload = std::move(payload);
    return event;
}

std::string to_json_text(const DomainEvent& event) { return record::to_text(event); }

std::expected<DomainEvent, record::DecodeError> domain_event_from_json(std::string_view text_in) {
    json::ReadOptions options;
    options.max_depth = 128;
    auto event = record::from_text<DomainEvent>(text_in, options);
    if (!event) return event;
    const auto payload_kind = kind_of(event->payload);
    if (event->eventType != payload_kind) {
        return std::unexpected(record::DecodeError{
            "eventType `" + std::string(record::to_string(event->eventType)) + "` does not match the payload's `" +
            std::string(record::to_string(payload_kind)) + "`"});
    }
    if (!time::parse_rfc3339(event->occurredAt)) {
        return std::unexpected(
            record::DecodeError{"invalid occurredAt `" + event->occurredAt + "`: expected an RFC 3339 date-time"});
    }
    return event;
}

// ------------------------------------------------------------ hub

// One delivery this thread owns on one hub, with what subscribers published
// during it.
struct DomainEventHub::Dispatch {
    const DomainEventHub* hub = nullptr;
    std::deque<DomainEvent> pending;
    std::size_t delivered = 0;
    std::size_t discarded = 0;
    bool overflow = false;
    bool closing = false;  // the overflow announcement is being delivered
    std::size_t nested = 0;  // plain publishes running inside this dispatch
};

namespace {

std::vector<void*>& thread_dispatches() {
    thread_local std::vector<void*> dispatches;
    return dispatches;
}

}  // namespace

DomainEventHub& DomainEventHub::global() {
    static DomainEventHub* const hub = new DomainEventHub();  // lives until the process ends
    return *hub;
}

std::uint64_t DomainEventHub::subscribe(std::string name, std::optional<DomainEventKind> filter,
                                        DomainEventCallback callback) {
    const std::uint64_t id = next_subscription_.fetch_add(1);
    std::lock_guard lock(mutex_);
    subscriptions_.emplace(
        id, Subscription{std::move(name), filter, std::make_shared<const DomainEventCallback>(std::move(callback))});
    return id;
}

bool DomainEventHub::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return subscriptions_.erase(id) != 0;
}

DomainEventDelivery DomainEventHub::deliver(const DomainEvent& event) {
    std::vector<Subscription> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, subscription] : subscriptions_) {
            if (!subscription.filter || *subscription.filter == event.kind()) matching.push_back(subscription);
        }
    }
    DomainEventDelivery delivery;
    for (const auto& subscription : matching) {
        std::optional<std::string> error;
        try {
            if (auto result = (*subscription.callback)(event); !result) error = std::move(result.error());
        } catch (const std::exception& e) {
            error = std::string("subscriber panicked: ") + e.what();
        } catch (...) {
            error = "subscriber panicked";
        }
        if (error) delivery.failures.push_back({subscription.name, std::move(*error)});
        else ++delivery.succeeded;
    }
    return delivery;
}

void DomainEventHub::deliver_logged(const DomainEvent& event) { log_failures(event, deliver(event)); }

void DomainEventHub::defer(Dispatch& dispatch, DomainEvent event) {
    if (dispatch.closing || dispatch.pending.size() >= deferred_limit) {
        dispatch.overflow = true;
        ++dispatch.discarded;
        return;
    }
    dispatch.pending.push_back(std::move(event));
}

DomainEventHub::Dispatch* DomainEventHub::owned_dispatch() const {
    for (void* p : thread_dispatches()) {
        auto* dispatch = static_cast<Dispatch*>(p);
        if (dispatch->hub == this) return dispatch;
    }
    return nullptr;
}

DomainEventDelivery DomainEventHub::publish(DomainEvent event) {
    Dispatch* dispatch = owned_dispatch();
    if (dispatch == nullptr) return dispatch_owned(event);
    // Nested in this thread's dispatch: delivered at once, with its own
    // result; the owner's queue is left alone. Subscribers that keep
    // publishing to each other would recurse without end, so past a fixed
    // depth the event waits in the owner's queue instead.
    if (dispatch->nested >= nested_publish_depth_limit) {
        log::warn("nested_domain_event_publish_deferred",
                  {{"kind", text(record::to_string(event.kind()))}, {"depth", dispatch->nested}});
        defer(*dispatch, std::move(event));
        DomainEventDelivery queued;
        queued.deferred = true;
        return queued;
    }
    ++dispatch->nested;
    struct Unnest {
        Dispatch& dispatch;
        ~Unnest() { --dispatch.nested; }
    } unnest{*dispatch};
    return deliver(event);
}

void DomainEventHub::publish_deferred(DomainEvent event) {
    if (Dispatch* dispatch = owned_dispatch()) {
        defer(*dispatch, std::move(event));
        return;
    }
    log_failures(event, dispatch_owned(event));
}

DomainEventDelivery DomainEventHub::dispatch_owned(const DomainEvent& event) {
    auto& active = thread_dispatches();
    Dispatch dispatch;
    dispatch.hub = this;
    active.push_back(&dispatch);
    struct Release {
        std::vector<void*>& active;
        void* dispatch;
        ~Release() { std::erase(active, dispatch); }
    } release{active, &dispatch};

    DomainEventDelivery delivery = deliver(event);
    while (!dispatch.pending.empty()) {
        if (dispatch.delivered >= deferred_limit) {
            dispatch.discarded += dispatch.pending.size();
            dispatch.pending.clear();
            dispatch.overflow = true;
            break;
        }
        DomainEvent next = std::move(dispatch.pending.front());
        dispatch.pending.pop_front();
        ++dispatch.delivered;
        deliver_logged(next);
    }
    if (dispatch.overflow) {
        log::error("domain_event_deferred_delivery_overflow",
                   {{"kind", text(record::to_string(event.kind()))},
                    {"delivered", dispatch.delivered},
                    {"discarded", dispatch.discarded}});
        // Announced once; anything published while it is delivered is dropped.
        dispatch.closing = true;
        deliver_logged(make_domain_event(std::string(hub_source), std::nullopt, DomainEventPayload{DeliveryOverflow{}}));
    }
    return delivery;
}

void publish_terminal_input_state_changed(
    DomainEventHub& hub, std::string task_id, std::string terminal_session_id, bool quiet,
    const std::function<void(std::string_view task_id, std::string_view reason)>& request_input_dispatch) {
    hub.publish_deferred(make_domain_event(
        std::string(terminal_input_gate_source), std::nullopt,
        DomainEventPayload{TaskTerminalInputStateChanged{task_id, std::move(terminal_session_id)}}));
    if (!quiet && request_input_dispatch) request_input_dispatch(task_id, terminal_input_ready_reason);
}

}  // namespace dovrel::runtime
