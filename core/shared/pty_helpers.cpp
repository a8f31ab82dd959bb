#include "core/shared/pty_helpers.hpp"

#include <unistd.h>

#include <cerrno>

namespace dovrel::shared::pty_helpers {

bool PtyReadChannel::send(PtyReadEvent event) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return receiver_closed_ || queue_.size() < capacity_; });
    if (receiver_closed_) return false;
    queue_.push_back(std::move(event));
    cv_.notify_all();
    return true;
}

std::optional<PtyReadEvent> PtyReadChannel::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || sender_closed_; });
    if (queue_.empty()) return std::nullopt;
    auto e = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return e;
}

void PtyReadChannel::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
    cv_.notify_all();
}

void PtyReadChannel::close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    cv_.notify_all();
}

bool PtyReadChannel::sender_closed() const {
    std::lock_guard lock(mutex_);
    return sender_closed_;
}

void pty_reader_loop(int fd, PtyReadChannel& channel) {
    char buf[pty_read_chunk];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            if (!channel.send(PtyData{std::string(buf, static_cast<std::size_t>(n))})) break;
            continue;
        }
        if (n == 0) channel.send(PtyEof{});
        else channel.send(PtyError{errno});
        break;
    }
    channel.close_sender();
}

const std::regex& trust_folder_pattern() {
    static const std::regex re(R"(trust\s*this\s*folder)", std::regex::icase);
    return re;
}
const std::regex& enter_to_confirm_pattern() {
    static const std::regex re(R"(Enter\s*to\s*confirm)", std::regex::icase);
    return re;
}
const std::regex& try_hint_pattern() {
    static const std::regex re(R"(Try\s*")");
    return re;
}
const std::regex& version_number_pattern() {
    static const std::regex re(R"(\d+\.\d+)");
    return re;
}

}  // namespace dovrel::shared::pty_helpers
