#include "core/shared/agent_providers.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <exception>

namespace dovrel::agent_providers {

const ProviderCapabilities* provider_capabilities(std::string_view provider_id) {
    if (provider_id == claude_provider_id) return &claude_capabilities;
    if (provider_id == codex_provider_id) return &codex_capabilities;
    return nullptr;
}

std::expected<std::size_t, IoError> FdByteWriter::write(std::string_view bytes) {
    if (bytes.empty()) return 0;
    while (true) {
        auto n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return std::unexpected(IoError{"failed to write whole buffer"});
        return std::unexpected(IoError{std::strerror(errno)});
    }
}

SharedTerminalWriter SharedTerminalWriter::codex(std::unique_ptr<ByteWriter> writer) {
    auto state = std::make_shared<State>();
    state->provider = codex_provider_id;
    state->writer = std::move(writer);
    return SharedTerminalWriter(std::move(state));
}

SharedTerminalWriter SharedTerminalWriter::claude(std::unique_ptr<ByteWriter> writer) {
    auto state = std::make_shared<State>();
    state->provider = claude_provider_id;
    state->writer = std::move(writer);
    return SharedTerminalWriter(std::move(state));
}

std::expected<void, IoError> SharedTerminalWriter::with_writer(
    const std::function<std::expected<void, IoError>(ByteWriter*)>& fn) const {
    std::lock_guard lock(state_->mutex);
    if (state_->poisoned) return std::unexpected(IoError{std::string(state_->provider) + " shared writer poisoned"});
    try {
        return fn(state_->writer.get());
    } catch (...) {
        // The holder ended abnormally: what it wrote is unknown from here on.
        state_->poisoned = true;
        throw;
    }
}

namespace {
std::expected<void, IoError> write_all_to(ByteWriter* writer, std::string_view bytes) {
    if (!writer) return std::unexpected(IoError{"no terminal writer"});
    while (!bytes.empty()) {
        auto n = writer->write(bytes);
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) return std::unexpected(IoError{"failed to write whole buffer"});
        bytes.remove_prefix(std::min(*n, bytes.size()));
    }
    return {};
}
}  // namespace

std::expected<std::size_t, IoError> SharedTerminalWriter::write(std::string_view bytes) const {
    std::size_t written = 0;
    auto r = with_writer([&](ByteWriter* w) -> std::expected<void, IoError> {
        if (!w) return std::unexpected(IoError{"no terminal writer"});
        auto n = w->write(bytes);
        if (!n) return std::unexpected(std::move(n).error());
        written = *n;
        return {};
    });
    if (!r) return std::unexpected(std::move(r).error());
    return written;
}

std::expected<void, IoError> SharedTerminalWriter::write_all(std::string_view bytes) const {
    return with_writer([&](ByteWriter* w) { return write_all_to(w, bytes); });
}

std::expected<void, IoError> SharedTerminalWriter::write_vectored(const std::vector<std::string_view>& buffers) const {
    return with_writer([&](ByteWriter* w) -> std::expected<void, IoError> {
        for (auto b : buffers) {
            if (auto r = write_all_to(w, b); !r) return r;
        }
        return {};
    });
}

std::expected<void, IoError> SharedTerminalWriter::flush() const {
    return with_writer([&](ByteWriter* w) -> std::expected<void, IoError> {
        if (!w) {
            if (state_->provider == codex_provider_id) return {};  // a Codex handle without a writer
            return std::unexpected(IoError{"no terminal writer"});
        }
        return w->flush();
    });
}

}  // namespace dovrel::agent_providers
