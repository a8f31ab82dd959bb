#include "core/terminal_data/writer.hpp"

namespace dovrel::terminal_data {

WriterSendResult WriterQueue::try_send(std::string frame) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return WriterSendResult::Closed;
        if (frames_.size() >= frames_cap_ || bytes_ + frame.size() > byte_limit_) {
            full_ = true;
            notice_wanted_ = true;
            return WriterSendResult::Full;
        }
        bytes_ += frame.size();
        frames_.push_back(std::move(frame));
    }
    cv_.notify_one();
    return WriterSendResult::Sent;
}

std::optional<std::string> WriterQueue::next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !frames_.empty(); });
    if (frames_.empty()) return std::nullopt;
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

void WriterQueue::frame_written(std::size_t bytes) {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        bytes_ -= std::min<std::uint64_t>(bytes_, bytes);
        // Room for a frame of the largest size a session can queue again.
        if (notice_wanted_ && frames_.size() < frames_cap_ && bytes_ <= byte_limit_ / 2) {
            notice_wanted_ = false;
            notify = true;
        }
    }
    if (notify && notify_) notify_();
}

void WriterQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool WriterQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void WriterQueue::clear_full() {
    std::lock_guard lock(mutex_);
    full_ = false;
}

void WriterQueue::request_drained_notice() {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        if (frames_.size() < frames_cap_ && bytes_ <= byte_limit_ / 2) notify = true;
        else notice_wanted_ = true;
    }
    if (notify && notify_) notify_();
}

}  // namespace dovrel::terminal_data
