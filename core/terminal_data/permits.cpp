#include "core/terminal_data/permits.hpp"

#include "base/log.hpp"

#include <cstdlib>
#include <limits>

namespace dovrel::terminal_data {

namespace {
[[noreturn]] void broken(const char* what) {
    log::error("terminal byte permit invariant violated", {{"invariant", what}});
    log::flush();
    std::abort();
}
}  // namespace

BytePermit& BytePermit::operator=(BytePermit&& o) noexcept {
    if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        session_ = std::move(o.session_);
        bytes_ = o.bytes_;
        o.pool_.reset();
        o.bytes_ = 0;
    }
    return *this;
}

BytePermit BytePermit::split(std::uint64_t n) {
    if (n > bytes_) broken("split output bytes retain a split permit");
    BytePermit head;
    head.pool_ = pool_;
    head.session_ = session_;
    head.bytes_ = n;
    bytes_ -= n;
    return head;
}

void BytePermit::absorb(BytePermit&& other) {
    if (!other.pool_) return;
    if (!pool_) {
        *this = std::move(other);
        return;
    }
    if (other.pool_ != pool_ || other.session_ != session_) broken("merged permits share a session");
    bytes_ += other.bytes_;
    other.pool_.reset();
    other.bytes_ = 0;
}

void BytePermit::release() {
    if (!pool_) return;
    auto pool = std::move(pool_);
    pool_.reset();
    pool->give_back(session_, bytes_);
    bytes_ = 0;
}

std::expected<std::shared_ptr<BytePermitPool>, std::string> BytePermitPool::create(std::uint64_t total,
                                                                                   std::uint64_t per_session) {
    if (per_session > total) {
        return std::unexpected("terminal byte budget session limit " + std::to_string(per_session) +
                               " exceeds total limit " + std::to_string(total));
    }
    return std::make_shared<BytePermitPool>(total, per_session);
}

std::expected<BytePermit, PermitRefusal> BytePermitPool::acquire(const std::string& session_id, std::uint64_t bytes) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    {
        std::lock_guard lock(mutex_);
        auto it = usage_.find(session_id);
        const std::uint64_t u = it == usage_.end() ? 0 : it->second;
        if (bytes > max - u || u + bytes > per_session_) return std::unexpected(PermitRefusal::session_limit);
        if (bytes > max - used_ || used_ + bytes > total_) return std::unexpected(PermitRefusal::total_limit);
        used_ += bytes;
        if (it == usage_.end()) usage_.emplace(session_id, bytes);
        else it->second += bytes;
        if (used_ > high_water_) high_water_ = used_;
    }
    BytePermit p;
    p.pool_ = shared_from_this();
    p.session_ = session_id;
    p.bytes_ = bytes;
    return p;
}

void BytePermitPool::give_back(const std::string& session_id, std::uint64_t bytes) {
    std::function<void(const std::string&)> notify;
    {
        std::lock_guard lock(mutex_);
        auto it = usage_.find(session_id);
        if (it == usage_.end() || it->second < bytes || used_ < bytes) broken("released bytes were acquired by the session");
        it->second -= bytes;
        used_ -= bytes;
        if (it->second != 0) return;
        usage_.erase(it);
        if (!notify_ || !released_.insert(session_id).second) return;
        notify = notify_;
    }
    notify(session_id);
}

void BytePermitPool::install_released_notifier(std::function<void(const std::string&)> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

void BytePermitPool::take_released(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    released_.erase(session_id);
}

std::uint64_t BytePermitPool::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}
std::uint64_t BytePermitPool::high_water() const {
    std::lock_guard lock(mutex_);
    return high_water_;
}
std::uint64_t BytePermitPool::session_usage(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = usage_.find(session_id);
    return it == usage_.end() ? 0 : it->second;
}

}  // namespace dovrel::terminal_data
