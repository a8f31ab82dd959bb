// The data server end to end in process: real sockets, a client on one end,
// the server's connection thread on the other, output published as a PTY
// reader would.

#include "core/terminal_data/server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace dovrel::terminal_data {
namespace {

using namespace std::chrono_literals;
const std::string token = "secret-token";

class Client {
public:
    Client(TerminalDataServer& server, std::uint64_t id) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        fd_ = sv[0];
        reader_.emplace(fd_);
        thread_ = std::jthread([&server, id, fd = sv[1]] { server.serve_connection(id, fd, token); });
    }
    ~Client() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    void send(FrameType type, std::uint8_t flags, std::string_view sid, std::uint64_t seq, std::uint64_t cursor,
              std::string_view payload = {}) {
        auto f = *encode_frame(type, flags, sid, seq, cursor, payload);
        ASSERT_EQ(::send(fd_, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    }
    std::optional<Frame> next(std::chrono::milliseconds timeout = 5s) {
        if (reader_->buffered() == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        }
        auto f = reader_->read();
        if (!f || !*f) return std::nullopt;
        return std::move(**f);
    }
    void hello() {
        send(FrameType::Hello, 0, {}, 0, 0, token);
        auto f = next();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->frame_type, FrameType::HelloAccepted);
    }

private:
    int fd_ = -1;
    std::optional<FrameReader> reader_;
    std::jthread thread_;
};

// Publishes all of `bytes`, offering a refused chunk again as a PTY reader does.
void publish_all(TerminalDataServer& server, const std::string& sid, std::string_view bytes, std::size_t chunk = 32768) {
    while (!bytes.empty()) {
        auto part = bytes.substr(0, chunk);
        if (server.publish_output(sid, part)) {
            bytes.remove_prefix(part.size());
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
}

TEST(TerminalDataServer, BlockedOnReplayCapacityUntilACheckpoint) {
    ServerConfig config;
    config.replay_total_limit = 1000;
    config.replay_session_storage_limit = 1000;
    config.replay_reserved_per_session = 0;
    auto server = *TerminalDataServer::create(config, nullptr);
    server->register_session("s", {});
    Client c(*server, 1);
    c.hello();
    c.send(FrameType::Subscribe, 0, "s", 0, 0);
    c.send(FrameType::Credit, 0, "s", 0, 1 << 20);
    std::this_thread::sleep_for(20ms);

    publish_all(*server, "s", std::string(800, 'a'));
    auto first = c.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_EQ(first->payload.size(), 800u);

    // 2 x (800 + 128) passes the session's storage: held back, not dropped.
    publish_all(*server, "s", std::string(800, 'b'));
    auto notice = c.next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->frame_type, FrameType::Error);
    EXPECT_EQ(notice->payload, "CHECKPOINT_REQUIRED");
    EXPECT_FALSE(c.next(100ms));
    EXPECT_EQ(server->snapshot().output_permits_used, 800u);

    c.send(FrameType::ConsumedAck, 0, "s", 0, 1);
    c.send(FrameType::CheckpointAck, 0, "s", 0, 1);
    auto second = c.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frame_type, FrameType::Output);
    EXPECT_EQ(second->sequence, 2u);
    EXPECT_EQ(second->payload, std::string(800, 'b'));
    EXPECT_EQ(server->snapshot().replay_used, 928u);
}

TEST(TerminalDataServer, AClientThatNeverReadsStallsOnlyItself) {
    ServerConfig config;
    config.writer_queue_frame_capacity = 4;
    config.writer_queue_byte_limit = 300'000;
    auto server = *TerminalDataServer::create(config, nullptr);
    server->register_session("s", {});
    Client stuck(*server, 1), reader(*server, 2);
    stuck.hello();
    reader.hello();
    stuck.send(FrameType::Subscribe, 0, "s", 0, 0);
    stuck.send(FrameType::Credit, 1, "s", 0, UINT64_MAX);
    reader.send(FrameType::Subscribe, 0, "s", 0, 0);
    reader.send(FrameType::Credit, 1, "s", 0, UINT64_MAX);
    std::this_thread::sleep_for(20ms);

    std::string all;
    for (int i = 0; all.size() < (6u << 20); ++i) all += std::to_string(i) + std::string(1, '\0');
    std::jthread producer([&] { publish_all(*server, "s", all); });
    std::string got;
    std::uint64_t next_seq = 1;
    while (got.size() < all.size()) {
        auto f = reader.next();
        ASSERT_TRUE(f) << got.size();
        ASSERT_EQ(f->sequence, next_seq++);
        got += f->payload;
        if (f->sequence % 8 == 0) {
            // Checkpoints let the replay evict; the stuck client's do not move.
            reader.send(FrameType::ConsumedAck, 0, "s", 0, f->sequence);
            reader.send(FrameType::CheckpointAck, 0, "s", 0, f->sequence);
        }
    }
    EXPECT_EQ(got, all);
    EXPECT_GT(server->snapshot().writer_stalls, 0u);
}

TEST(TerminalDataServer, ExitFinalizesAfterDeliveryAndRetriesAFailingFinalizer) {
    struct Finalizer : LifecycleFinalizer {
        std::atomic<int> calls{0};
        std::atomic<std::uint64_t> last{0};
        std::expected<void, std::string> finalize_terminal(const std::string&, const ExitRecord&,
                                                           const std::optional<SessionMetadata>&, std::uint64_t seq,
                                                           std::uint8_t failure) override {
            last = seq;
            EXPECT_EQ(failure, 2);
            if (++calls < 3) return std::unexpected("journal busy");
            return {};
        }
    };
    auto finalizer = std::make_shared<Finalizer>();
    auto server = *TerminalDataServer::create(ServerConfig{}, finalizer);
    server->register_session("s", {});
    Client c(*server, 1);
    c.hello();
    c.send(FrameType::Subscribe, 0, "s", 0, 0);
    c.send(FrameType::Credit, 0, "s", 0, 100);
    std::this_thread::sleep_for(20ms);
    publish_all(*server, "s", "last words");
    server->report_exit("s", ExitRecord{"exited"});
    // The exit waits for the batch to be pushed and delivered.
    auto f = c.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "last words");
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (finalizer->calls < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finalizer->calls, 3);
    EXPECT_EQ(finalizer->last, 1u);
    // A late acknowledgement is ignored; anything else finds no route.
    c.send(FrameType::ConsumedAck, 0, "s", 0, 1);
    c.send(FrameType::Credit, 0, "s", 0, 1);
    auto answer = c.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, "ROUTE_NOT_FOUND");
    EXPECT_EQ(server->snapshot().replay_sessions, 0u);
}

TEST(TerminalDataServer, OutputBarrierAnswersTheSequenceOfEverythingPublishedBefore) {
    auto server = *TerminalDataServer::create(ServerConfig{}, nullptr);
    const auto soon = [] { return std::chrono::steady_clock::now() + 2s; };
    server->register_session("s", {});
    EXPECT_EQ(server->capture_output_barrier("s", soon()), 0u);  // nothing published yet
    publish_all(*server, "s", "first");
    publish_all(*server, "s", "second");
    // The barrier does not wait for the batching delay: both chunks are in one sequenced batch.
    auto through = server->capture_output_barrier("s", soon());
    ASSERT_TRUE(through.has_value()) << through.error();
    EXPECT_GE(*through, 1u);
    EXPECT_EQ(server->capture_output_barrier("s", soon()), through);
    EXPECT_EQ(server->capture_output_barrier("unknown", soon()).error(), "OutputBarrierRejected(session_missing)");
    EXPECT_EQ(server->capture_output_barrier(" s", soon()).error(), "OutputBarrierRejected(invalid_session_id)");
    server->stop();
    EXPECT_EQ(server->capture_output_barrier("s", soon()).error(), "OutputQueueClosed");
}

TEST(TerminalDataServer, OutputBarrierOfHeldBackOutputGivesUpAtItsDeadline) {
    ServerConfig config;
    config.replay_total_limit = 1000;
    config.replay_session_storage_limit = 1000;
    config.replay_reserved_per_session = 0;
    auto server = *TerminalDataServer::create(config, nullptr);
    server->register_session("s", {});
    publish_all(*server, "s", std::string(800, 'a'));
    publish_all(*server, "s", std::string(800, 'b'));  // held back: the store is full
    const auto begin = std::chrono::steady_clock::now();
    auto through = server->capture_output_barrier("s", begin + 200ms);
    EXPECT_EQ(through.error(), "OutputBarrierSaturated");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST(TerminalDataServer, FocusKeepsRegisteredSessionsAndIgnoresStaleRevisions) {
    auto server = *TerminalDataServer::create(ServerConfig{}, nullptr);
    const auto soon = [] { return std::chrono::steady_clock::now() + 2s; };
    server->register_session("a", {});
    server->register_session("b", {});
    auto first = server->set_focused_session(7, 2, "a", {"a", "gone"}, soon());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->revision, 2u);
    EXPECT_EQ(first->focused_session_id, "a");
    EXPECT_TRUE(first->changed);
    auto stale = server->set_focused_session(7, 1, "b", {}, soon());  // an older view of the same renderer
    EXPECT_EQ(stale->revision, 2u);
    EXPECT_EQ(stale->focused_session_id, "a");
    EXPECT_FALSE(stale->changed);
    auto unknown = server->set_focused_session(7, 3, "nope", {}, soon());
    EXPECT_FALSE(unknown->focused_session_id.has_value());
    EXPECT_TRUE(unknown->changed);
    EXPECT_EQ(server->clear_focused_session(8, soon()), false);  // another renderer's
    EXPECT_EQ(server->clear_focused_session(7, soon()), true);
    server->stop();
    EXPECT_EQ(server->set_focused_session(7, 4, "a", {}, soon()).error(), "ControlQueueClosed");
}

TEST(TerminalDataServer, TitlesAndProviderFailuresAreWatchedInTheStoredOutput) {
    struct Finalizer : LifecycleFinalizer {
        std::mutex mutex;
        std::map<std::string, int> failures;
        std::expected<void, std::string> finalize_terminal(const std::string& sid, const ExitRecord&,
                                                           const std::optional<SessionMetadata>&, std::uint64_t,
                                                           std::uint8_t f) override {
            std::lock_guard lock(mutex);
            failures[sid] = f;
            return {};
        }
        std::optional<int> failure(const std::string& sid) {
            std::lock_guard lock(mutex);
            auto it = failures.find(sid);
            return it == failures.end() ? std::nullopt : std::optional<int>(it->second);
        }
    };
    auto finalizer = std::make_shared<Finalizer>();
    auto server = *TerminalDataServer::create(ServerConfig{}, finalizer);
    const auto soon = [] { return std::chrono::steady_clock::now() + 2s; };
    // The same output from a codex session and from another agent's.
    server->register_session("codex", SessionMetadata{std::nullopt, std::nullopt, std::nullopt, "codex"});
    server->register_session("other", SessionMetadata{std::nullopt, std::nullopt, std::nullopt, "claude"});
    EXPECT_EQ(server->agent_title_status("codex", soon()).value(), std::nullopt);
    EXPECT_EQ(server->agent_title_status("nobody", soon()).value(), std::nullopt);

    for (const std::string sid : {"codex", "other"}) {
        publish_all(*server, sid, "\x1b]0;\xE2\x97\x90 Thinking\x07 error: thread already has an act");
        publish_all(*server, sid, "ive writer\r\n\x1b]0;\xE2\x9C\xB3 Claude\x07");
    }
    ASSERT_TRUE(server->wait_for_output_idle(soon()));
    EXPECT_EQ(server->agent_title_status("codex", soon()).value(), (AgentTitleStatus{1, TitleState::idle}));

    server->report_exit("codex", ExitRecord{"exited"});
    server->report_exit("other", ExitRecord{"exited"});
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while ((!finalizer->failure("codex") || !finalizer->failure("other")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(finalizer->failure("codex"), static_cast<int>(ProviderFailure::active_writer));
    EXPECT_EQ(finalizer->failure("other"), static_cast<int>(ProviderFailure::none));
    // Forgotten with its replay store: no status any more.
    EXPECT_EQ(server->agent_title_status("codex", soon()).value(), std::nullopt);
    server->stop();
    EXPECT_FALSE(server->wait_for_output_idle(soon()));
}

TEST(TerminalDataServer, TheProjectContextAndFocusShowInTheSnapshot) {
    auto server = *TerminalDataServer::create(ServerConfig{}, nullptr);
    const auto soon = [] { return std::chrono::steady_clock::now() + 2s; };
    server->register_session("a", SessionMetadata{"P", "W", std::nullopt, std::nullopt});
    server->register_session("b", SessionMetadata{"P", "V", std::nullopt, std::nullopt});
    server->set_project_context("P", "W");
    // Only a session of the current workspace can be focused.
    EXPECT_EQ(server->set_focused_session(1, 1, "b", {}, soon())->focused_session_id, std::nullopt);
    EXPECT_EQ(server->set_focused_session(1, 2, "a", {}, soon())->focused_session_id, "a");
    auto shown = server->snapshot();
    EXPECT_EQ(shown.project_id, "P");
    EXPECT_EQ(shown.workspace_id, "W");
    EXPECT_EQ(shown.focused_session_id, "a");
    std::this_thread::sleep_for(600ms);  // the counts are taken at each observation
    EXPECT_EQ(server->snapshot().active_sessions, 2u);
}

TEST(TerminalDataServer, HandshakeDeadlineCoversTheWholeHello) {
    auto server = *TerminalDataServer::create(ServerConfig{}, nullptr);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::jthread t([&] { server->serve_connection(1, sv[1], token); });
    // One byte every second never completes the header within 5 s.
    auto start = std::chrono::steady_clock::now();
    auto hello = *encode_frame(FrameType::Hello, 0, {}, 0, 0, token);
    FrameReader reader(sv[0]);
    for (std::size_t i = 0; i < 10; ++i) {
        pollfd p{sv[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) break;
        ASSERT_EQ(::send(sv[0], hello.data() + i, 1, MSG_NOSIGNAL), 1);
    }
    auto refusal = reader.read();
    ASSERT_TRUE(refusal && *refusal);
    EXPECT_EQ((*refusal)->payload, "AUTH_FAILED");
    auto took = std::chrono::steady_clock::now() - start;
    // A deadline per read would let the trickle run for 10 s and then wait
    // 5 s more; the whole-hello deadline ends it near 5 s, later only when
    // the machine is busy.
    EXPECT_LT(took, 12s);
    EXPECT_GE(took, 4500ms);
    t.join();
    EXPECT_EQ(server->snapshot().authentication_timeouts, 1u);
    ::close(sv[0]);
}

}  // namespace
}  // namespace dovrel::terminal_data
