#pragma once
// Helpers for PTYs read outside the IO reactor: a blocking reader loop for
// short-lived sessions read by a plain thread (an agent CLI run in a private
// PTY to capture a screen), and the patterns that recognise agent CLI
// prompts in PTY output.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <chrono>

namespace dovrel::shared::pty_helpers {

inline constexpr std::size_t pty_read_chunk = 4096;

struct PtyData {
    std::string bytes;  // at most 4096
};
struct PtyEof {};
struct PtyError {
    int error = 0;  // errno of the failed read
};
using PtyReadEvent = std::variant<PtyData, PtyEof, PtyError>;

// One reader and one receiver. A send fails once the receiver is gone; the
// queue holds at most `capacity` events (the reader waits for room).
class PtyReadChannel {
public:
    explicit PtyReadChannel(std::size_t capacity = 64) : capacity_(capacity) {}
    bool send(PtyReadEvent event);
    // None on timeout, or once the reader finished and everything was taken.
    std::optional<PtyReadEvent> receive(std::chrono::milliseconds timeout);
    void close_receiver();
    void close_sender();
    bool sender_closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<PtyReadEvent> queue_;
    std::size_t capacity_;
    bool receiver_closed_ = false;
    bool sender_closed_ = false;
};

// Reads `fd` until end of file, an error or the receiver closing: Data per
// read, then exactly one Eof or Error. Closes the sending side at the end.
void pty_reader_loop(int fd, PtyReadChannel& channel);

// "Trust this folder" in any case and spacing; "Enter to confirm"; the word
// Try followed by a double quote; a version's first two numbers.
const std::regex& trust_folder_pattern();
const std::regex& enter_to_confirm_pattern();
const std::regex& try_hint_pattern();
const std::regex& version_number_pattern();

}  // namespace dovrel::shared::pty_helpers
