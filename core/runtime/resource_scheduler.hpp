#pragma once
// A cost-based scheduler for queued work that competes for one outlet (a
// stream writer, start slots). Every work item belongs to a resource owner
// and carries a cost; the scheduler bounds what may wait per owner, per work
// kind and in total, and serves waiting work by a two-level deficit round
// robin: between five priority classes that follow the user's active
// context, and between the owners inside a class. A caller-supplied budget
// (stream credit, for example) can hold an item back without losing its
// place.
//
// The scheduler holds no lock: each user keeps its instance inside its own
// mutex-protected state and calls every operation with that mutex held.
//
//   ResourceScheduler<Frame> scheduler;
//   scheduler.enqueue({.owner_id = "term-1", .metadata = m,
//                      .priority_class = classify(scheduler.active_context(), m),
//                      .kind = WorkKind::TerminalOutput, .cost = bytes, .payload = frame});
//   while (auto work = scheduler.select_next([&](const auto& w) { return credit_for(w); })) ...

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace dovrel::runtime {

// ------------------------------------------------------------ classes and kinds

enum class PriorityClass : std::uint8_t {
    focused = 0,           // the owner's workspace and focus key both equal the active context's
    currentWorkspace = 1,  // same workspace, another or no focus key
    currentProject = 2,    // same project, another workspace
    background = 3,        // any other owner
    maintenance = 4,       // only ever set by a user; served when the other classes yield nothing
};
inline constexpr std::size_t priority_class_count = 5;

// "focused", "currentWorkspace", ... (keys of statistics).
std::string_view priority_class_name(PriorityClass c);

enum class WorkKind : std::uint8_t {
    TerminalOutput = 0,
    TerminalInput = 1,
    ChatDelta = 2,
    TerminalStart = 3,
    AgentStart = 4,
    Probe = 5,
    Checkpoint = 6,
    Persistence = 7,
    Diagnostic = 8,
};
inline constexpr std::size_t work_kind_count = 9;

// "TerminalOutput" (used in capacity messages).
std::string_view work_kind_display_name(WorkKind kind);
// "terminalOutput" (keys of statistics and metric labels).
std::string_view work_kind_key_name(WorkKind kind);

// What an owner is compared with the active context by. Absent equals absent.
struct ResourceOwnerMetadata {
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> focus_key;
    friend bool operator==(const ResourceOwnerMetadata&, const ResourceOwnerMetadata&) = default;
};

// The classification policy; replaced as a whole by `reclassify_work`.
struct SchedulerActiveContext {
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> focus_key;
    friend bool operator==(const SchedulerActiveContext&, const SchedulerActiveContext&) = default;
};

PriorityClass classify(const SchedulerActiveContext& context, const ResourceOwnerMetadata& metadata);

// True when `text` is empty or only white space (Unicode White_Space).
bool is_blank_owner_id(std::string_view text);

// ------------------------------------------------------------ work and configuration

template <class Payload>
struct ScheduledWork {
    std::string owner_id;  // must contain a character other than white space; used unchanged
    ResourceOwnerMetadata metadata;
    PriorityClass priority_class = PriorityClass::background;
    WorkKind kind = WorkKind::TerminalOutput;
    std::uint64_t cost = 0;  // non-zero
    Payload payload{};
};

struct ResourceSchedulerConfig {
    std::array<std::uint64_t, priority_class_count> quantum_by_class{65536, 32768, 12288, 4096, 2048};
    std::uint64_t owner_capacity = 2097152;
    std::uint64_t work_kind_capacity = 8388608;
    std::uint64_t global_capacity = 8388608;
};

// ------------------------------------------------------------ rejections

namespace rejection {
struct EmptyOwnerId {};
struct ZeroCost {};
struct OwnerMetadataConflict {
    std::string owner_id;
};
struct OwnerCapacity {
    std::string owner_id;
    std::uint64_t queued = 0;
    std::uint64_t incoming = 0;
    std::uint64_t limit = 0;
};
struct WorkKindCapacity {
    WorkKind kind = WorkKind::TerminalOutput;
    std::uint64_t queued = 0;
    std::uint64_t incoming = 0;
    std::uint64_t limit = 0;
};
struct GlobalCapacity {
    std::uint64_t queued = 0;
    std::uint64_t incoming = 0;
    std::uint64_t limit = 0;
};
}  // namespace rejection

// Why `enqueue` refused a work item; the scheduler is unchanged.
struct ScheduleRejection {
    std::variant<rejection::EmptyOwnerId, rejection::ZeroCost, rejection::OwnerMetadataConflict,
                 rejection::OwnerCapacity, rejection::WorkKindCapacity, rejection::GlobalCapacity>
        detail;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(detail);
    }
    std::string message() const;
};

namespace detail {

// Ends the process: a broken scheduler invariant (a counter that would wrap
// after validation, a vanished owner) is a programming error.
[[noreturn]] void scheduler_invariant_violated(std::string_view what);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) scheduler_invariant_violated("queued cost counter overflow");
    return a + b;
}
inline std::uint64_t checked_sub(std::uint64_t a, std::uint64_t b) {
    if (b > a) scheduler_invariant_violated("queued cost counter underflow");
    return a - b;
}
// A capacity check: `queued + incoming > limit`, an overflow counting as over.
inline bool exceeds(std::uint64_t queued, std::uint64_t incoming, std::uint64_t limit) {
    return incoming > std::numeric_limits<std::uint64_t>::max() - queued || queued + incoming > limit;
}

struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace detail

// ------------------------------------------------------------ the scheduler

template <class Payload>
class ResourceScheduler {
public:
    using Work = ScheduledWork<Payload>;

    // One per owner id with queued work.
    struct Owner {
        std::string id;
        ResourceOwnerMetadata metadata;
        PriorityClass priority_class = PriorityClass::background;
        std::deque<Work> queue;
        std::uint64_t deficit = 0;        // current allowance
        std::uint64_t saved_deficit = 0;  // allowance before the first visit of the current round
        std::uint64_t round_stamp = 0;    // that round's number
        std::uint64_t queued_cost = 0;

    private:
        friend class ResourceScheduler;
        // Links of the owner's class queue (an intrusive list, so removing an
        // owner from the middle is constant time).
        Owner* prev = nullptr;
        Owner* next = nullptr;
    };

    explicit ResourceScheduler(ResourceSchedulerConfig config = {}) : config_(config) {}
    ResourceScheduler(const ResourceScheduler&) = delete;
    ResourceScheduler& operator=(const ResourceScheduler&) = delete;

    const ResourceSchedulerConfig& config() const { return config_; }
    const SchedulerActiveContext& active_context() const { return context_; }

    // Checks and queues one item; on rejection nothing changes.
    std::expected<void, ScheduleRejection> enqueue(Work work) { return insert(std::move(work), false); }

    // Puts an item that was just served back at the front of its owner's
    // queue, so a delivery that could not be completed does not overtake
    // the owner's later items. Same checks as `enqueue`.
    std::expected<void, ScheduleRejection> requeue_front(Work work) { return insert(std::move(work), true); }

    // Serves one item or nothing. `budget_of(const Work&)` returns the budget
    // available now for an item (it is servable only when the budget is at
    // least its cost); it runs under the user's lock and must not take it.
    template <class BudgetOf>
    std::optional<Work> select_next(BudgetOf&& budget_of);

    // Installs a new active context and re-sorts every owner into its class.
    void reclassify_work(SchedulerActiveContext context);

    // Drops an owner and all its queued work; returns the items in queue order.
    std::vector<Work> remove_owner(std::string_view owner_id);

    // ---- read access for statistics

    std::size_t owner_count() const { return owners_.size(); }
    const Owner* find_owner(std::string_view owner_id) const {
        auto it = owners_.find(owner_id);
        return it == owners_.end() ? nullptr : &it->second;
    }
    template <class Fn>
    void for_each_owner(Fn&& fn) const {
        for (const auto& [id, owner] : owners_) fn(owner);
    }
    // The owner ids of one class, front to back.
    std::vector<std::string> class_queue(PriorityClass c) const {
        std::vector<std::string> ids;
        for (const Owner* o = classes_[index(c)].head; o; o = o->next) ids.push_back(o->id);
        return ids;
    }
    std::size_t class_queue_length(PriorityClass c) const { return classes_[index(c)].size; }
    std::uint64_t queued_cost_of_kind(WorkKind k) const { return kind_cost_[static_cast<std::size_t>(k)]; }
    std::uint64_t queued_cost_of(PriorityClass c, WorkKind k) const {
        return class_kind_cost_[index(c) * work_kind_count + static_cast<std::size_t>(k)];
    }
    std::uint64_t total_queued_cost() const { return total_cost_; }
    std::uint64_t class_deficit(PriorityClass c) const { return class_deficit_[index(c)]; }
    bool granted(PriorityClass c) const { return granted_[index(c)]; }
    PriorityClass cursor() const { return static_cast<PriorityClass>(cursor_); }
    std::uint64_t round() const { return round_; }

    // Sets the selection round counter; lets diagnostics and tests reach the
    // counter's wrap-around.
    void set_round(std::uint64_t round) { round_ = round; }

private:
    struct ClassQueue {
        Owner* head = nullptr;
        Owner* tail = nullptr;
        std::size_t size = 0;

        void push_back(Owner* o) {
            o->prev = tail;
            o->next = nullptr;
            if (tail) tail->next = o;
            else head = o;
            tail = o;
            ++size;
        }
        Owner* pop_front() {
            Owner* o = head;
            unlink(o);
            return o;
        }
        void unlink(Owner* o) {
            if (o->prev) o->prev->next = o->next;
            else head = o->next;
            if (o->next) o->next->prev = o->prev;
            else tail = o->prev;
            o->prev = o->next = nullptr;
            --size;
        }
    };

    static std::size_t index(PriorityClass c) {
        auto i = static_cast<std::size_t>(c);
        if (i >= priority_class_count) detail::scheduler_invariant_violated("priority class index out of range");
        return i;
    }

    std::expected<void, ScheduleRejection> insert(Work work, bool front);
    template <class BudgetOf>
    std::optional<Work> pop_class(std::size_t c, BudgetOf& budget_of, bool& progress);
    void erase_owner(Owner* o);
    void subtract_costs(std::size_t c, WorkKind kind, std::uint64_t cost);
    void finish_served(std::size_t c);

    ResourceSchedulerConfig config_;
    SchedulerActiveContext context_;
    std::unordered_map<std::string, Owner, detail::TransparentHash, std::equal_to<>> owners_;
    std::array<ClassQueue, priority_class_count> classes_{};
    std::array<std::uint64_t, work_kind_count> kind_cost_{};
    std::array<std::uint64_t, priority_class_count * work_kind_count> class_kind_cost_{};
    std::uint64_t total_cost_ = 0;
    std::array<std::uint64_t, priority_class_count> class_deficit_{};
    std::array<bool, priority_class_count> granted_{};
    std::size_t cursor_ = 0;
    std::uint64_t round_ = 0;
    // Owners stamped with the current round: exactly those whose allowance a
    // fruitless round must restore, so the undo never scans every owner.
    std::vector<Owner*> touched_;
};

// ------------------------------------------------------------ definitions

template <class Payload>
std::expected<void, ScheduleRejection> ResourceScheduler<Payload>::insert(Work work, bool front) {
    using namespace rejection;
    if (is_blank_owner_id(work.owner_id)) return std::unexpected(ScheduleRejection{EmptyOwnerId{}});
    if (work.cost == 0) return std::unexpected(ScheduleRejection{ZeroCost{}});
    const std::size_t c = index(work.priority_class);
    const auto k = static_cast<std::size_t>(work.kind);
    if (k >= work_kind_count) detail::scheduler_invariant_violated("work kind index out of range");

    auto it = owners_.find(std::string_view(work.owner_id));
    if (it != owners_.end() &&
        (it->second.metadata != work.metadata || it->second.priority_class != work.priority_class)) {
        return std::unexpected(ScheduleRejection{OwnerMetadataConflict{work.owner_id}});
    }
    const std::uint64_t queued = it == owners_.end() ? 0 : it->second.queued_cost;
    if (detail::exceeds(queued, work.cost, config_.owner_capacity)) {
        return std::unexpected(ScheduleRejection{OwnerCapacity{work.owner_id, queued, work.cost, config_.owner_capacity}});
    }
    if (detail::exceeds(kind_cost_[k], work.cost, config_.work_kind_capacity)) {
        return std::unexpected(
            ScheduleRejection{WorkKindCapacity{work.kind, kind_cost_[k], work.cost, config_.work_kind_capacity}});
    }
    if (detail::exceeds(total_cost_, work.cost, config_.global_capacity)) {
        return std::unexpected(ScheduleRejection{GlobalCapacity{total_cost_, work.cost, config_.global_capacity}});
    }

    if (it == owners_.end()) {
        it = owners_.try_emplace(work.owner_id).first;
        Owner& o = it->second;
        o.id = work.owner_id;
        o.metadata = work.metadata;
        o.priority_class = work.priority_class;
        classes_[c].push_back(&o);
    }
    Owner& o = it->second;
    const std::uint64_t cost = work.cost;
    o.queued_cost = detail::checked_add(o.queued_cost, cost);
    kind_cost_[k] = detail::checked_add(kind_cost_[k], cost);
    class_kind_cost_[c * work_kind_count + k] = detail::checked_add(class_kind_cost_[c * work_kind_count + k], cost);
    total_cost_ = detail::checked_add(total_cost_, cost);
    if (front) o.queue.push_front(std::move(work));
    else o.queue.push_back(std::move(work));
    return {};
}

template <class Payload>
void ResourceScheduler<Payload>::erase_owner(Owner* o) {
    auto it = owners_.find(std::string_view(o->id));
    if (it == owners_.end()) detail::scheduler_invariant_violated("resource owner vanished from the owner map");
    owners_.erase(it);
}

template <class Payload>
void ResourceScheduler<Payload>::subtract_costs(std::size_t c, WorkKind kind, std::uint64_t cost) {
    const auto k = static_cast<std::size_t>(kind);
    kind_cost_[k] = detail::checked_sub(kind_cost_[k], cost);
    class_kind_cost_[c * work_kind_count + k] = detail::checked_sub(class_kind_cost_[c * work_kind_count + k], cost);
    total_cost_ = detail::checked_sub(total_cost_, cost);
}

template <class Payload>
template <class BudgetOf>
std::optional<typename ResourceScheduler<Payload>::Work> ResourceScheduler<Payload>::pop_class(std::size_t c,
                                                                                               BudgetOf& budget_of,
                                                                                               bool& progress) {
    ClassQueue& queue = classes_[c];
    if (queue.size == 0) {
        class_deficit_[c] = 0;
        granted_[c] = false;
        return std::nullopt;
    }
    const std::uint64_t q = std::max<std::uint64_t>(config_.quantum_by_class[c], 1);
    const std::uint64_t cap = q >= (std::uint64_t{1} << 62) ? std::numeric_limits<std::uint64_t>::max() : 4 * q;
    if (!granted_[c]) {
        class_deficit_[c] = std::min(cap, detail::saturating_add(class_deficit_[c], q));
        granted_[c] = true;
    }

    const std::size_t n = queue.size;
    for (std::size_t visit = 0; visit < n; ++visit) {
        Owner* o = queue.pop_front();
        const bool first_visit = o->round_stamp != round_;
        if (first_visit) {
            o->saved_deficit = o->deficit;
            o->round_stamp = round_;
        }
        const std::uint64_t h_allow = detail::saturating_add(o->deficit, q);
        o->deficit = std::min(cap, h_allow);
        if (o->queue.empty()) {
            // Owners exist only while they have work; tolerate it all the same.
            erase_owner(o);
            continue;
        }
        if (first_visit) touched_.push_back(o);

        const Work& front = o->queue.front();
        const std::uint64_t h = front.cost;
        const std::uint64_t b = budget_of(std::as_const(front));
        if (b >= h) progress = true;
        const bool servable =
            b >= h && class_deficit_[c] != 0 && (h <= o->deficit || (h > cap && h_allow >= cap));
        if (!servable) {
            queue.push_back(o);
            continue;
        }

        Work work = std::move(o->queue.front());
        o->queue.pop_front();
        o->queued_cost = detail::checked_sub(o->queued_cost, h);
        o->deficit = h > cap ? 0 : o->deficit - h;
        if (o->queue.empty()) {
            // No undo follows a served item; `select_next` drops `touched_`.
            erase_owner(o);
        } else {
            queue.push_back(o);
        }
        class_deficit_[c] = h >= class_deficit_[c] ? 0 : class_deficit_[c] - h;
        subtract_costs(c, work.kind, h);
        return work;
    }
    return std::nullopt;
}

template <class Payload>
void ResourceScheduler<Payload>::finish_served(std::size_t c) {
    if (classes_[c].size == 0) {
        class_deficit_[c] = 0;
        granted_[c] = false;
    } else if (class_deficit_[c] == 0) {
        granted_[c] = false;
    }
}

template <class Payload>
template <class BudgetOf>
std::optional<typename ResourceScheduler<Payload>::Work> ResourceScheduler<Payload>::select_next(BudgetOf&& budget_of) {
    ++round_;
    if (round_ == 0) {
        for (auto& [id, owner] : owners_) owner.round_stamp = 0;
        round_ = 1;
    }
    const auto saved_deficits = class_deficit_;
    const auto saved_granted = granted_;
    const std::size_t saved_cursor = cursor_;
    bool progress = false;
    touched_.clear();

    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::size_t c = cursor_;
        if (auto work = pop_class(c, budget_of, progress)) {
            const bool move_on = classes_[c].size == 0 || class_deficit_[c] == 0;
            finish_served(c);
            if (move_on) cursor_ = (c + 1) % 4;
            touched_.clear();
            return work;
        }
        granted_[c] = false;
        if (classes_[c].size == 0) class_deficit_[c] = 0;
        cursor_ = (c + 1) % 4;
    }

    constexpr std::size_t maintenance = static_cast<std::size_t>(PriorityClass::maintenance);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (auto work = pop_class(maintenance, budget_of, progress)) {
            finish_served(maintenance);
            touched_.clear();
            return work;
        }
        granted_[maintenance] = false;
        if (classes_[maintenance].size == 0) {
            class_deficit_[maintenance] = 0;
            break;
        }
    }

    if (!progress) {
        // Only work held back by its budget (or none): leave every allowance
        // as it was before the call.
        for (Owner* o : touched_) o->deficit = o->saved_deficit;
        class_deficit_ = saved_deficits;
        granted_ = saved_granted;
        cursor_ = saved_cursor;
    }
    touched_.clear();
    return std::nullopt;
}

template <class Payload>
void ResourceScheduler<Payload>::reclassify_work(SchedulerActiveContext context) {
    context_ = std::move(context);
    std::vector<Owner*> order;
    order.reserve(owners_.size());
    for (auto& queue : classes_) {
        while (queue.size) order.push_back(queue.pop_front());
    }
    class_deficit_.fill(0);
    granted_.fill(false);
    cursor_ = 0;
    class_kind_cost_.fill(0);
    touched_.clear();
    for (Owner* o : order) {
        const PriorityClass next = o->priority_class == PriorityClass::maintenance ? PriorityClass::maintenance
                                                                                  : classify(context_, o->metadata);
        const std::size_t c = index(next);
        o->priority_class = next;
        o->deficit = 0;
        o->saved_deficit = 0;
        o->round_stamp = 0;
        for (auto& work : o->queue) {
            work.priority_class = next;
            auto& counter = class_kind_cost_[c * work_kind_count + static_cast<std::size_t>(work.kind)];
            counter = detail::checked_add(counter, work.cost);
        }
        classes_[c].push_back(o);
    }
}

template <class Payload>
std::vector<typename ResourceScheduler<Payload>::Work> ResourceScheduler<Payload>::remove_owner(std::string_view owner_id) {
    auto it = owners_.find(owner_id);
    if (it == owners_.end()) return {};
    Owner& o = it->second;
    const std::size_t c = index(o.priority_class);
    classes_[c].unlink(&o);
    if (classes_[c].size == 0) {
        class_deficit_[c] = 0;
        granted_[c] = false;
    }
    std::vector<Work> items;
    items.reserve(o.queue.size());
    for (auto& work : o.queue) {
        subtract_costs(c, work.kind, work.cost);
        items.push_back(std::move(work));
    }
    owners_.erase(it);
    return items;
}

}  // namespace dovrel::runtime
