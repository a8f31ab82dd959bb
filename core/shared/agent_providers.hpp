#pragma once
// What every part of the daemon may rely on about the two agent providers,
// Claude Code ("claude") and Codex ("codex"): their ids, their capability
// records, and the shared writer through which a provider's terminal driver
// writes to the agent's PTY.
//
//   auto writer = SharedTerminalWriter::claude(std::make_unique<FdByteWriter>(pty_fd));
//   auto again = writer;                      // one more reference, the same mutex
//   DOVREL_TRY(writer.write_all("\x1b[200~hi\x1b[201~"));
//   DOVREL_TRY(writer.flush());               // "claude shared writer poisoned" after a holder failed

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::agent_providers {

inline constexpr std::string_view claude_provider_id = "claude";
inline constexpr std::string_view codex_provider_id = "codex";

// The ten capability flags in the provider interface's fixed order.
using ProviderCapabilities = std::array<bool, 10>;
inline constexpr ProviderCapabilities claude_capabilities = {true, true, true, true, true,
                                                             true, false, true, true, true};
inline constexpr ProviderCapabilities codex_capabilities = {true, true, true, true, false,
                                                            true, true,  true, true, true};
// The record of "claude" or "codex"; none for any other id.
const ProviderCapabilities* provider_capabilities(std::string_view provider_id);

struct IoError {
    std::string message;
};

// The ordinary byte writer the shared handle guards.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Some bytes written (at least one unless `bytes` is empty), or the error.
    virtual std::expected<std::size_t, IoError> write(std::string_view bytes) = 0;
    virtual std::expected<void, IoError> flush() = 0;
};

// Writes to a descriptor it does not own; flushing waits for nothing.
class FdByteWriter final : public ByteWriter {
public:
    explicit FdByteWriter(int fd) : fd_(fd) {}
    std::expected<std::size_t, IoError> write(std::string_view bytes) override;
    std::expected<void, IoError> flush() override { return {}; }

private:
    int fd_;
};

// A reference-counted handle on one mutex guarding one writer. The Codex
// handle may hold no writer (writes fail, flushes succeed doing nothing);
// the Claude Code handle always holds one. A holder that ends abnormally
// (an exception leaves `with_writer` while it holds the lock) poisons the
// handle: every later call fails with "<provider> shared writer poisoned".
class SharedTerminalWriter {
public:
    static SharedTerminalWriter codex(std::unique_ptr<ByteWriter> writer);  // may be null
    static SharedTerminalWriter claude(std::unique_ptr<ByteWriter> writer);

    std::expected<std::size_t, IoError> write(std::string_view bytes) const;
    std::expected<void, IoError> write_all(std::string_view bytes) const;
    // The buffers in order, as one write of their bytes.
    std::expected<void, IoError> write_vectored(const std::vector<std::string_view>& buffers) const;
    std::expected<void, IoError> flush() const;
    // Runs `fn` on the writer with the lock held.
    std::expected<void, IoError> with_writer(const std::function<std::expected<void, IoError>(ByteWriter*)>& fn) const;

    long use_count() const { return state_.use_count(); }

private:
    struct State {
        std::mutex mutex;
        bool poisoned = false;
        std::string_view provider;
        std::unique_ptr<ByteWriter> writer;
    };
    explicit SharedTerminalWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace dovrel::agent_providers
