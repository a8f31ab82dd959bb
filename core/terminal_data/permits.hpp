#pragma once
// Byte permits: published terminal output (and, later, input) is admitted
// against a pool with a total and a per-session limit. A permit travels with
// its bytes and gives them back when released or destroyed; a session whose
// last byte is given back is reported once to the installed notifier.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace dovrel::terminal_data {

enum class PermitRefusal : std::uint8_t { session_limit, total_limit };

class BytePermitPool;

class BytePermit {
public:
    BytePermit() = default;
    BytePermit(BytePermit&& o) noexcept { *this = std::move(o); }
    BytePermit& operator=(BytePermit&& o) noexcept;
    BytePermit(const BytePermit&) = delete;
    BytePermit& operator=(const BytePermit&) = delete;
    ~BytePermit() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    const std::string& session_id() const { return session_; }
    // Takes the first `n` bytes into a permit of their own.
    BytePermit split(std::uint64_t n);
    // Merges another permit of the same session and pool into this one.
    void absorb(BytePermit&& other);
    void release();

private:
    friend class BytePermitPool;
    std::shared_ptr<BytePermitPool> pool_;
    std::string session_;
    std::uint64_t bytes_ = 0;
};

class BytePermitPool : public std::enable_shared_from_this<BytePermitPool> {
public:
    // Error: "terminal byte budget session limit <s> exceeds total limit <t>".
    static std::expected<std::shared_ptr<BytePermitPool>, std::string> create(std::uint64_t total_limit,
                                                                              std::uint64_t per_session_limit);
    std::expected<BytePermit, PermitRefusal> acquire(const std::string& session_id, std::uint64_t bytes);

    // Called (outside the pool's lock) with a session whose last byte went
    // back and that is not yet waiting in the notifier's set.
    void install_released_notifier(std::function<void(const std::string&)> notify);
    // The server takes a reported session out of the set.
    void take_released(const std::string& session_id);

    std::uint64_t used() const;
    std::uint64_t high_water() const;
    std::uint64_t session_usage(const std::string& session_id) const;
    std::uint64_t total_limit() const { return total_; }
    std::uint64_t per_session_limit() const { return per_session_; }

    BytePermitPool(std::uint64_t total, std::uint64_t per_session) : total_(total), per_session_(per_session) {}

private:
    friend class BytePermit;
    void give_back(const std::string& session_id, std::uint64_t bytes);

    const std::uint64_t total_;
    const std::uint64_t per_session_;
    mutable std::mutex mutex_;
    std::uint64_t used_ = 0;
    std::uint64_t high_water_ = 0;
    std::unordered_map<std::string, std::uint64_t> usage_;
    std::function<void(const std::string&)> notify_;
    std::set<std::string> released_;
};

}  // namespace dovrel::terminal_data
