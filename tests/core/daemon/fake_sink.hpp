#pragma once
// A subscriber of the backend event actor that records what reaches it and
// can be made full, closed, failing or stuck.

#include "core/daemon/subscription_sink.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::daemon::testing {

class FakeSink final : public SubscriptionNotificationSink {
public:
    explicit FakeSink(std::uint64_t id) : id_(id) {}

    std::uint64_t connection_id() const override { return id_; }
    bool writer_closed() const override { return closed; }

    bool offer_notification(const SharedNotification& n) override {
        if (closed || full) return false;
        std::lock_guard lock(m_);
        best_effort.push_back(*n.text);
        texts.push_back(n.text.get());
        kinds.push_back(n.channel_kind);
        return true;
    }
    bool send_reliable_notification(const SharedNotification& n) override {
        if (block_reliable) block_reliable();
        if (closed || fail_reliable) return false;
        std::lock_guard lock(m_);
        reliable.push_back(*n.text);
        return true;
    }
    std::shared_ptr<FlushAcknowledgement> offer_flush_marker() override {
        if (closed || refuse_flush) return nullptr;
        return std::make_shared<Ack>(acknowledge_flush);
    }

    std::vector<std::string> events() {
        std::lock_guard lock(m_);
        return best_effort;
    }
    std::vector<std::string> retained() {
        std::lock_guard lock(m_);
        return reliable;
    }

    std::atomic<bool> closed{false};
    std::atomic<bool> full{false};
    std::atomic<bool> fail_reliable{false};
    std::atomic<bool> refuse_flush{false};
    bool acknowledge_flush = true;
    std::function<void()> block_reliable;
    std::vector<const std::string*> texts;
    std::vector<std::string> kinds;

private:
    struct Ack final : FlushAcknowledgement {
        explicit Ack(bool ok) : ok(ok) {}
        bool wait_until(std::chrono::steady_clock::time_point deadline) override {
            if (!ok) std::this_thread::sleep_until(deadline);
            return ok;
        }
        bool ok;
    };
    std::uint64_t id_;
    std::mutex m_;
    std::vector<std::string> best_effort;
    std::vector<std::string> reliable;
};

}  // namespace dovrel::daemon::testing
