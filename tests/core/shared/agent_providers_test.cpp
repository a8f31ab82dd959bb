// The providers' capability records and the shared terminal writer.

#include "core/shared/agent_providers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace dovrel::agent_providers {
namespace {

class RecordingWriter final : public ByteWriter {
public:
    std::string* out;
    int* flushes;
    std::size_t chunk;  // at most this many bytes per write
    RecordingWriter(std::string* o, int* f, std::size_t c = 4096) : out(o), flushes(f), chunk(c) {}
    std::expected<std::size_t, IoError> write(std::string_view bytes) override {
        auto n = std::min(chunk, bytes.size());
        out->append(bytes.substr(0, n));
        return n;
    }
    std::expected<void, IoError> flush() override {
        ++*flushes;
        return {};
    }
};

TEST(AgentProviders, CapabilityRecordsByPosition) {
    ASSERT_NE(provider_capabilities("claude"), nullptr);
    EXPECT_FALSE((*provider_capabilities("claude"))[6]);
    EXPECT_TRUE((*provider_capabilities("claude"))[4]);
    EXPECT_FALSE((*provider_capabilities("codex"))[4]);
    EXPECT_TRUE((*provider_capabilities("codex"))[6]);
    EXPECT_EQ(provider_capabilities("Claude"), nullptr);
    EXPECT_EQ(std::count(claude_capabilities.begin(), claude_capabilities.end(), true), 9);
    EXPECT_EQ(std::count(codex_capabilities.begin(), codex_capabilities.end(), true), 9);
}

TEST(SharedTerminalWriter, WritesWholeBuffersThroughEveryReference) {
    std::string out;
    int flushes = 0;
    auto writer = SharedTerminalWriter::claude(std::make_unique<RecordingWriter>(&out, &flushes, 3));
    auto other = writer;
    EXPECT_EQ(writer.use_count(), 2);
    ASSERT_TRUE(writer.write_all("\x1b[200~hello\x1b[201~"));
    ASSERT_TRUE(other.write_vectored({"a", "bcdef", "\r"}));
    ASSERT_TRUE(other.flush());
    EXPECT_EQ(out, "\x1b[200~hello\x1b[201~abcdef\r");
    EXPECT_EQ(flushes, 1);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto piped = SharedTerminalWriter::codex(std::make_unique<FdByteWriter>(fds[1]));
    ASSERT_TRUE(piped.write_all("typed"));
    char buf[8] = {};
    ASSERT_EQ(::read(fds[0], buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf), "typed");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(SharedTerminalWriter, ACodexHandleWithoutWriterFlushesNothing) {
    auto writer = SharedTerminalWriter::codex(nullptr);
    EXPECT_TRUE(writer.flush());
    EXPECT_FALSE(writer.write_all("x"));
}

TEST(SharedTerminalWriter, AHolderThatFailsPoisonsEveryLaterCall) {
    for (auto [make, text] : {std::pair{&SharedTerminalWriter::codex, "codex shared writer poisoned"},
                              std::pair{&SharedTerminalWriter::claude, "claude shared writer poisoned"}}) {
        std::string out;
        int flushes = 0;
        auto writer = make(std::make_unique<RecordingWriter>(&out, &flushes, 4096));
        auto other = writer;
        EXPECT_THROW((void)writer.with_writer([](ByteWriter*) -> std::expected<void, IoError> {
            throw std::runtime_error("driver task failed");
        }),
                     std::runtime_error);
        auto flushed = other.flush();
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error().message, text);
        EXPECT_EQ(writer.write_all("x").error().message, text);
        EXPECT_EQ(flushes, 0);
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace dovrel::agent_providers
