#include "core/terminal_data/replay.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace dovrel::terminal_data {

namespace {

using namespace replay_error;
constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void broken(const char* what) {
    log::error("terminal replay invariant violated", {{"invariant", what}});
    log::flush();
    std::abort();
}

std::string n(std::uint64_t v) { return std::to_string(v); }

struct Printer {
    std::string operator()(const InvalidConfiguration& e) const {
        return "InvalidConfiguration { total_limit: " + n(e.total_limit) +
               ", reserved_per_session: " + n(e.reserved_per_session) + " }";
    }
    std::string operator()(const ReservationCapacity& e) const {
        return "ReservationCapacity { active_sessions: " + n(e.active_sessions) +
               ", reserved_per_session: " + n(e.reserved_per_session) + ", total_limit: " + n(e.total_limit) + " }";
    }
    std::string operator()(const UnknownSession& e) const { return "UnknownSession(\"" + e.session_id + "\")"; }
    std::string operator()(const ByteLimit& e) const {
        return "ByteLimit { current: " + n(e.current) + ", incoming: " + n(e.incoming) + ", limit: " + n(e.limit) + " }";
    }
    std::string operator()(const ReservedForOtherSessions& e) const {
        return "ReservedForOtherSessions { requested: " + n(e.requested) + ", available: " + n(e.available) +
               ", reserved_for_others: " + n(e.reserved_for_others) + " }";
    }
    std::string operator()(const ReleaseExceedsUsage& e) const {
        return "ReleaseExceedsUsage { session_id: \"" + e.session_id + "\", requested: " + n(e.requested) +
               ", used: " + n(e.used) + " }";
    }
    std::string operator()(const ArithmeticOverflow&) const { return "ArithmeticOverflow"; }
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > u64max - a ? u64max : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

}  // namespace

std::string ReplayBudgetError::debug() const { return std::visit(Printer{}, detail); }

std::expected<ReplayBudget, ReplayBudgetError> ReplayBudget::create(std::uint64_t total, std::uint64_t reserved) {
    if (total < reserved) return std::unexpected(ReplayBudgetError{InvalidConfiguration{total, reserved}});
    return ReplayBudget(total, reserved);
}

std::uint64_t ReplayBudget::usage(const std::string& id) const {
    auto it = usage_.find(id);
    return it == usage_.end() ? 0 : it->second;
}

std::expected<bool, ReplayBudgetError> ReplayBudget::register_session(const std::string& id) {
    if (usage_.contains(id)) return false;
    if (reserved_ > u64max - used_ || used_ + reserved_ > u64max - deficit_) {
        return std::unexpected(ReplayBudgetError{ArithmeticOverflow{}});
    }
    if (used_ + deficit_ + reserved_ > total_) {
        return std::unexpected(ReplayBudgetError{ReservationCapacity{usage_.size() + 1, reserved_, total_}});
    }
    usage_.emplace(id, 0);
    deficit_ += reserved_;
    return true;
}

std::expected<void, ReplayBudgetError> ReplayBudget::reserve(const std::string& id, std::uint64_t r) {
    auto it = usage_.find(id);
    if (it == usage_.end()) return std::unexpected(ReplayBudgetError{UnknownSession{id}});
    if (r > u64max - used_) return std::unexpected(ReplayBudgetError{ArithmeticOverflow{}});
    if (used_ + r > total_) return std::unexpected(ReplayBudgetError{ByteLimit{used_, r, total_}});
    const std::uint64_t u = it->second;
    const std::uint64_t own = unused_reservation(u);
    const std::uint64_t others = deficit_ - own;
    const std::uint64_t available = sat_sub(total_ - used_, others);
    if (total_ - used_ < others || available < r) {
        return std::unexpected(ReplayBudgetError{ReservedForOtherSessions{r, available, others}});
    }
    if (r > u64max - u) return std::unexpected(ReplayBudgetError{ArithmeticOverflow{}});
    it->second = u + r;
    deficit_ = others + unused_reservation(u + r);
    used_ += r;
    return {};
}

std::expected<void, ReplayBudgetError> ReplayBudget::release(const std::string& id, std::uint64_t a) {
    if (a == 0) return {};
    auto it = usage_.find(id);
    if (it == usage_.end()) return std::unexpected(ReplayBudgetError{UnknownSession{id}});
    const std::uint64_t u = it->second;
    if (a > u) return std::unexpected(ReplayBudgetError{ReleaseExceedsUsage{id, a, u}});
    if (u > used_) broken("session usage does not exceed total replay usage");
    const std::uint64_t before = unused_reservation(u);
    const std::uint64_t after = unused_reservation(u - a);
    if (after < before) broken("releasing bytes cannot reduce a session reservation deficit");
    deficit_ += after - before;
    it->second = u - a;
    used_ -= a;
    return {};
}

void ReplayBudget::unregister_session(const std::string& id) {
    auto it = usage_.find(id);
    if (it == usage_.end()) return;
    const std::uint64_t u = it->second;
    used_ -= std::min(used_, u);
    deficit_ -= std::min(deficit_, unused_reservation(u));
    usage_.erase(it);
}

std::uint64_t ReplayBudget::shortfall(const ReplayBudgetError& error, const std::string& id) const {
    if (const auto* e = error.as<ReservedForOtherSessions>()) return sat_sub(e->requested, e->available);
    if (const auto* e = error.as<ByteLimit>()) {
        const std::uint64_t others = sat_sub(deficit_, unused_reservation(usage(id)));
        return sat_sub(sat_add(sat_add(used_, e->incoming), others), total_);
    }
    if (error.as<ReservationCapacity>()) return sat_sub(sat_add(sat_add(used_, deficit_), reserved_), total_);
    return 0;
}

// ------------------------------------------------------------ session store

std::uint64_t ReplaySession::evictable_through() const {
    if (consumers.empty()) return retention_floor;
    std::uint64_t low = u64max;
    for (const auto& [id, c] : consumers) low = std::min(low, c.checkpoint);
    return low;
}

std::uint64_t ReplaySession::evict_front(std::uint64_t through, std::uint64_t wanted) {
    std::uint64_t storage = 0, payload = 0;
    while (storage < wanted && !chunks_.empty() && chunks_.front().sequence <= through) {
        auto& c = chunks_.front();
        storage += c.bytes.size() + replay_chunk_overhead;
        payload += c.bytes.size();
        evicted_through_ = c.sequence;
        chunks_.pop_front();
    }
    if (storage > retained_storage_ || payload > retained_payload_) broken("released replay bytes were reserved by the session");
    retained_storage_ -= storage;
    retained_payload_ -= payload;
    if (storage != 0 && chunks_.empty()) chunks_.shrink_to_fit();
    return storage;
}

std::uint64_t ReplaySession::push(std::string bytes) {
    if (next_sequence_ == 0) broken("replay push prevalidated before mutation");
    const std::uint64_t seq = next_sequence_;
    retained_storage_ += bytes.size() + replay_chunk_overhead;
    retained_payload_ += bytes.size();
    bytes.shrink_to_fit();
    chunks_.push_back(ReplayChunk{std::move(bytes), seq});
    next_sequence_ = seq == u64max ? 0 : seq + 1;
    return seq;
}

const ReplayChunk* ReplaySession::next_after(std::uint64_t cursor) const {
    if (chunks_.empty()) return nullptr;
    const std::uint64_t first = chunks_.front().sequence;
    if (cursor + 1 < first) return nullptr;  // evicted
    const std::uint64_t index = cursor + 1 - first;
    if (index >= chunks_.size()) return nullptr;
    return &chunks_[index];
}

bool ReplaySession::holds_after(std::uint64_t cursor) const {
    if (cursor >= last_sequence()) return true;
    return next_after(cursor) != nullptr;
}

std::uint64_t ReplaySession::range_bytes(std::uint64_t from, std::uint64_t to) const {
    std::uint64_t sum = 0;
    for (std::uint64_t c = from; c < to; ++c) {
        const auto* chunk = next_after(c);
        if (!chunk) break;
        if (chunk->bytes.size() > u64max - sum) broken("replay range bytes fit retained byte accounting");
        sum += chunk->bytes.size();
    }
    return sum;
}

}  // namespace dovrel::terminal_data
