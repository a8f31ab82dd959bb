#pragma once
// A data connection's writer queue: a bounded ring of encoded frames with a
// byte limit, filled by the server thread without waiting and drained onto
// the socket by the connection's writer thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dovrel::terminal_data {

enum class WriterSendResult : std::uint8_t { Sent, Full, Closed };

class WriterQueue {
public:
    WriterQueue(std::uint64_t frame_capacity, std::uint64_t byte_limit) : frames_cap_(frame_capacity), byte_limit_(byte_limit) {}

    WriterSendResult try_send(std::string frame);
    // Blocks for the next frame; none once closed and empty.
    std::optional<std::string> next();
    // After a frame went out: when a send found the queue full, tells
    // `on_drained` once that there is room again.
    void frame_written(std::size_t bytes);
    void close();
    bool closed() const;
    // The server clears the full mark when it handles the drained notice;
    // `rearm` asks for another notice once the queue has room.
    void clear_full();
    void request_drained_notice();
    void set_drained_notifier(std::function<void()> notify) { notify_ = std::move(notify); }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    std::uint64_t bytes_ = 0;  // queued and being written
    std::uint64_t frames_cap_, byte_limit_;
    bool closed_ = false;
    bool full_ = false;
    bool notice_wanted_ = false;
    std::function<void()> notify_;
};

}  // namespace dovrel::terminal_data
