// The terminal input service with a recording sink, and the input socket's
// connection server over a socket pair.

#include "core/terminal_data/input_frame.hpp"
#include "core/terminal_data/input_server.hpp"
#include "core/terminal_data/input_service.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace dovrel::terminal_data {
namespace {

using namespace std::chrono_literals;

// Takes input up to `room` items and keeps the bytes (with their permits).
struct RecordingSink : DataPlaneInputSink {
    std::size_t room = 1000;
    std::vector<std::string> written;
    std::vector<BytePermit> permits;
    InputQueueOutcome queue_input(std::string bytes, std::optional<BytePermit> permit) override {
        if (written.size() >= room) return InputQueueOutcome::full;
        written.push_back(std::move(bytes));
        if (permit) permits.push_back(std::move(*permit));
        return InputQueueOutcome::queued;
    }
};

struct SwitchingGate : TaskTerminalInputGate {
    TaskTerminalInputCheck answer = TaskTerminalInputCheck::agent_switching;
    int settled_applied = 0, settled_dropped = 0;
    TaskTerminalInputDecision check(const std::string&, const std::string&, std::string_view, bool) override {
        TaskTerminalInputDecision d;
        d.outcome = answer;
        d.message = "task terminal is switching agents";
        if (answer == TaskTerminalInputCheck::admitted) d.settle = [this](bool applied) { ++(applied ? settled_applied : settled_dropped); };
        return d;
    }
    void detach_task_terminal_session(const std::string&, const std::string&) override {}
};

struct Fixture {
    std::shared_ptr<DataPlaneSessionRegistry> registry = std::make_shared<DataPlaneSessionRegistry>();
    std::shared_ptr<TerminalInputService> service;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    TaskTerminalInputGateHolder gate;
    std::shared_ptr<InputResultQueue> route;

    explicit Fixture(std::uint64_t total = 8 << 20, std::uint64_t per_session = 512 << 10) {
        service = *TerminalInputService::create(registry, total, per_session);
        route = *service->register_input_route("terminal-input:1", 64);
        add("s", sink, false);
    }
    void add(const std::string& sid, std::shared_ptr<DataPlaneInputSink> s, bool pressure_limited,
             std::optional<std::string> key = std::nullopt) {
        registry->install_data_plane_sink(sid, std::move(s));
        ASSERT_TRUE(service->register_session(sid, {std::move(key), false, pressure_limited}));
    }
    TerminalInputResult submit(std::uint64_t seq, std::string bytes = "x", const std::string& sid = "s") {
        auto back = service->submit_terminal_input(gate, {"terminal-input:1", sid, std::move(bytes), seq, false});
        if (back) return *back;
        auto r = route->try_pop();
        if (!r) ADD_FAILURE() << "no result";
        return r.value_or(TerminalInputResult{});
    }
};

std::string shown(const TerminalInputResult& r) {
    if (r.accepted) return "accepted " + std::to_string(r.sequence) + (r.duplicate ? " duplicate" : "");
    return r.code + " " + std::to_string(r.sequence) + (r.retryable ? " retry" : "");
}

TEST(TerminalInputService, SequencesAcceptOnceAndRecogniseDuplicates) {
    Fixture f;
    const std::vector<std::pair<std::uint64_t, std::string>> steps = {
        {1, "accepted 1"},
        {1, "accepted 1 duplicate"},
        {3, "INPUT_SEQUENCE_OUT_OF_ORDER 3"},
        {0, "INPUT_SEQUENCE_OUT_OF_ORDER 0"},
        {2, "accepted 2"},
        {3, "accepted 3"},
        {4, "accepted 4"},
        {5, "accepted 5"},
        {3, "accepted 5 duplicate"},  // the session's last accepted, not the resent one
        {6, "accepted 6"},
    };
    for (const auto& [seq, want] : steps) EXPECT_EQ(shown(f.submit(seq, "k" + std::to_string(seq))), want) << seq;
    EXPECT_EQ(f.sink->written, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5", "k6"}));
    auto c = f.service->counters();
    EXPECT_EQ(c.accepted_inputs, 6u);
    EXPECT_EQ(c.duplicates, 2u);
    EXPECT_EQ(c.out_of_order, 2u);
    EXPECT_EQ(f.service->last_accepted_sequence("s"), 6u);
}

TEST(TerminalInputService, RefusalsNameTheirCodeAndOnlyConsumedOnesAdvance) {
    Fixture f;
    // Unknown route: straight back to the caller.
    auto back = f.service->submit_terminal_input(f.gate, {"terminal-input:9", "s", "x", 1, false});
    ASSERT_TRUE(back);
    EXPECT_EQ(shown(*back), "INPUT_CAPACITY 1 retry");
    EXPECT_EQ(shown(f.submit(1, "x", "nobody")), "SESSION_NOT_REGISTERED 1");
    // In the session table but without a sink.
    ASSERT_TRUE(f.service->register_session("bare", {}));
    EXPECT_EQ(shown(f.submit(1, "x", "bare")), "SESSION_NOT_REGISTERED 1");

    // A full writer queue is retryable and the same sequence goes through later.
    f.sink->room = 0;
    EXPECT_EQ(shown(f.submit(1)), "WRITER_PRESSURE 1 retry");
    f.sink->room = 10;
    EXPECT_EQ(shown(f.submit(1)), "accepted 1");

    // A task terminal switching agents consumes the sequence.
    auto gate = std::make_shared<SwitchingGate>();
    f.gate.install(gate);
    f.add("task", std::make_shared<RecordingSink>(), false, "task-key");
    gate->answer = TaskTerminalInputCheck::admitted;
    ASSERT_EQ(shown(f.submit(1, "x", "task")), "accepted 1");
    gate->answer = TaskTerminalInputCheck::agent_switching;
    EXPECT_EQ(shown(f.submit(2, "x", "task")), "TASK_AGENT_SWITCHING 2");
    EXPECT_EQ(shown(f.submit(2, "x", "task")), "accepted 2 duplicate");
    gate->answer = TaskTerminalInputCheck::internal_input_busy;
    EXPECT_EQ(shown(f.submit(3, "x", "task")), "INPUT_CAPACITY 3 retry");
    gate->answer = TaskTerminalInputCheck::owned_by_other_session;
    EXPECT_EQ(shown(f.submit(3, "x", "task")), "SESSION_NOT_REGISTERED 3");
    gate->answer = TaskTerminalInputCheck::admitted;
    EXPECT_EQ(shown(f.submit(3, "x", "task")), "accepted 3");
    EXPECT_EQ(gate->settled_applied, 2);
    // Sessions without a key never ask the gate.
    gate->answer = TaskTerminalInputCheck::agent_switching;
    EXPECT_EQ(shown(f.submit(2)), "accepted 2");
}

TEST(TerminalInputService, PressureLimitedSessionsLeaveTheLastShareOfTheBudget) {
    // Total 100, per session 40: pressure-limited sessions together hold at most 60.
    Fixture f(100, 40);
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    f.add("a", a, true);
    f.add("b", b, true);
    EXPECT_EQ(shown(f.submit(1, std::string(40, 'a'), "a")), "accepted 1");
    EXPECT_EQ(shown(f.submit(1, std::string(15, 'b'), "b")), "accepted 1");
    EXPECT_EQ(shown(f.submit(2, std::string(10, 'b'), "b")), "WRITER_PRESSURE 2 retry");
    EXPECT_EQ(f.service->counters().headroom, 1u);
    EXPECT_EQ(shown(f.submit(2, std::string(5, 'b'), "b")), "accepted 2");
    // The focused session ("s", not limited) still has its share.
    EXPECT_EQ(shown(f.submit(1, std::string(40, 's'))), "accepted 1");
    // Written bytes give their permits back: the limited sessions have room again.
    a->permits.clear();
    EXPECT_EQ(shown(f.submit(3, std::string(10, 'b'), "b")), "accepted 3");
    // The per-session limit holds for any session.
    EXPECT_EQ(shown(f.submit(2, "x")), "WRITER_PRESSURE 2 retry");
}

TEST(TerminalInputService, TypedLinesFindAnAgentCliOnce) {
    struct Case {
        std::string start, bytes, line;
        std::optional<std::string> agent;
    };
    const std::vector<Case> cases = {
        {"", "abc\x15" "claude\r", "", "claude"},
        {"", "cla\x15ls\r", "", std::nullopt},
        {"git commit  ", "\x17", "git ", std::nullopt},
        {"", "ls\rcodex --full-auto\rvim\r", "", "codex"},
        {"", "claude\rcodex\r", "", "claude"},
        {"cod", "ex", "codex", std::nullopt},
        {"ab", "\x7f\x1b[A\x03" "x\x08y", "y", std::nullopt},
        {"", "\xe9", "\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = track_input_line(c.start, c.bytes);
        EXPECT_EQ(t.line, c.line) << c.bytes;
        EXPECT_EQ(t.agent, c.agent) << c.bytes;
    }
}

TEST(TerminalInputService, WriteInputReportsTheAgentAndStopsTracking) {
    Fixture f;
    auto r = f.service->write_input(f.gate, "s", "cd /tmp && claude\r");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "claude");
    EXPECT_TRUE(f.service->agent_active("s"));
    auto again = f.service->write_input(f.gate, "s", "codex\r");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_EQ(f.sink->written.size(), 2u);
    EXPECT_EQ(f.service->write_input(f.gate, "x", "a").error(), "terminal input session is not registered: x");
    f.registry->remove_data_plane_sink("s");
    EXPECT_EQ(f.service->write_input(f.gate, "s", "a").error(), "terminal session is not registered in data plane: s");
    EXPECT_EQ(write_data_plane_input(*f.registry, "s", "a").error(), "terminal session is not registered in data plane");
}

TEST(TerminalInputService, AFullRouteHandsTheResultBackAndRoutesAreBounded) {
    Fixture f;
    auto small = *f.service->register_input_route("terminal-input:2", 1);
    EXPECT_FALSE(f.service->submit_terminal_input(f.gate, {"terminal-input:2", "s", "a", 1, false}));
    auto back = f.service->submit_terminal_input(f.gate, {"terminal-input:2", "s", "b", 2, false});
    ASSERT_TRUE(back);
    EXPECT_EQ(shown(*back), "accepted 2");
    EXPECT_EQ(shown(*small->try_pop()), "accepted 1");
    EXPECT_EQ(f.service->register_input_route("  ", 4).error(), "terminal input route ID cannot be empty");
    EXPECT_EQ(f.service->register_session(" ", {}).error(), "terminal input session ID cannot be empty");
    for (std::size_t i = 0; i < max_input_routes; ++i) (void)f.service->register_input_route("r" + std::to_string(i), 1);
    EXPECT_EQ(f.service->register_input_route("one-more", 1).error(), "terminal input route table is full");
}

// ---------------------------------------------------------------- the socket server

class InputClient {
public:
    explicit InputClient(Fixture& f, std::string token = "tok", std::uint64_t id = 7) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        fd_ = sv[0];
        TerminalInputConnection c{sv[1], std::make_shared<const std::string>(std::move(token)), f.service,
                                  std::shared_ptr<TaskTerminalInputGateHolder>(&f.gate, [](auto*) {}), id};
        thread_ = std::jthread([c] { serve_terminal_input_connection(c); });
    }
    ~InputClient() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    void send_raw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void send(TerminalInputFrameType t, std::uint8_t flags, std::string_view sid, std::uint64_t seq, std::string_view payload) {
        send_raw(*encode_terminal_input_frame(t, flags, sid, seq, payload));
    }
    // The next frame, or none at the end of the stream (or after 10 s).
    std::optional<TerminalInputFrame> next() {
        pollfd p{fd_, POLLIN, 0};
        if (buffer_.empty() && ::poll(&p, 1, 10'000) <= 0) return std::nullopt;
        auto f = read_terminal_input_frame(fd_, buffer_);
        if (!f || !*f) return std::nullopt;
        return **f;
    }
    void join() { thread_.join(); }

private:
    int fd_ = -1;
    std::string buffer_;
    std::jthread thread_;
};

std::string frame_text(const std::optional<TerminalInputFrame>& f) {
    if (!f) return "closed";
    std::string out(input_frame_type_name(f->frame_type));
    if (!f->session_id.empty()) out += " " + f->session_id + "#" + std::to_string(f->sequence);
    if (!f->payload.empty()) out += " " + f->payload;
    if (f->flags) out += " flags=" + std::to_string(f->flags);
    return out;
}

TEST(TerminalInputServer, HandshakeRefusesAnythingButTheExactToken) {
    Fixture f;
    const std::vector<std::string> refused_tokens = {"tox", "to", "tokk", ""};
    for (const auto& t : refused_tokens) {
        InputClient c(f);
        c.send(TerminalInputFrameType::Hello, 0, {}, 0, t);
        EXPECT_EQ(frame_text(c.next()), "Error AUTH_FAILED") << t;
        EXPECT_EQ(frame_text(c.next()), "closed");
    }
    {
        InputClient c(f);
        c.send(TerminalInputFrameType::Input, 0, "s", 1, "x");
        EXPECT_EQ(frame_text(c.next()), "Error AUTH_FAILED");
    }
    {
        InputClient c(f, "");  // an empty expected token matches nothing
        c.send(TerminalInputFrameType::Hello, 0, {}, 0, "");
        EXPECT_EQ(frame_text(c.next()), "Error AUTH_FAILED");
    }
    EXPECT_TRUE(f.sink->written.empty());
}

TEST(TerminalInputServer, AnswersEveryInputInOrderAndClosesOnASecondHello) {
    Fixture f;
    f.gate.install(std::make_shared<SwitchingGate>());
    f.add("task", std::make_shared<RecordingSink>(), false, "k");
    InputClient c(f);
    c.send(TerminalInputFrameType::Hello, 0, {}, 0, "tok");
    EXPECT_EQ(frame_text(c.next()), "HelloAccepted");
    // Two inputs in one write, then a duplicate, a gap and a consumed refusal.
    c.send_raw(*encode_terminal_input_frame(TerminalInputFrameType::Input, 0, "s", 1, "ab") +
               *encode_terminal_input_frame(TerminalInputFrameType::Input, 1, "s", 2, "\x1b[0n"));
    EXPECT_EQ(frame_text(c.next()), "InputAccepted s#1");
    EXPECT_EQ(frame_text(c.next()), "InputAccepted s#2");
    c.send(TerminalInputFrameType::Input, 0, "s", 1, "ab");
    EXPECT_EQ(frame_text(c.next()), "InputAccepted s#2 flags=1");
    c.send(TerminalInputFrameType::Input, 0, "s", 9, "z");
    EXPECT_EQ(frame_text(c.next()), "Error s#9 INPUT_SEQUENCE_OUT_OF_ORDER");
    c.send(TerminalInputFrameType::Input, 0, "task", 1, "z");
    EXPECT_EQ(frame_text(c.next()), "Error task#1 TASK_AGENT_SWITCHING");  // the connection stays open
    f.sink->room = 2;
    c.send(TerminalInputFrameType::Input, 0, "s", 3, "c");
    EXPECT_EQ(frame_text(c.next()), "Error s#3 WRITER_PRESSURE flags=1");
    c.send(TerminalInputFrameType::Hello, 0, {}, 0, "tok");
    EXPECT_EQ(frame_text(c.next()), "Error INVALID_FRAME");
    EXPECT_EQ(frame_text(c.next()), "closed");
    EXPECT_EQ(f.sink->written, (std::vector<std::string>{"ab", "\x1b[0n"}));
}

TEST(TerminalInputServer, AClientLeavingMidFrameGetsNothingAndItsRouteGoes) {
    Fixture f;
    auto c = std::make_unique<InputClient>(f, "tok", 42);
    c->send(TerminalInputFrameType::Hello, 0, {}, 0, "tok");
    EXPECT_EQ(frame_text(c->next()), "HelloAccepted");
    auto frame = *encode_terminal_input_frame(TerminalInputFrameType::Input, 0, "s", 1, "abc");
    c->send_raw(frame.substr(0, 10));
    c.reset();
    auto back = f.service->submit_terminal_input(f.gate, {"terminal-input:42", "s", "x", 1, false});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, "INPUT_CAPACITY");
    EXPECT_TRUE(f.sink->written.empty());
}

TEST(TerminalInputServer, AHelloThatNeverCompletesIsRefusedAtTheDeadline) {
    Fixture f;
    InputClient c(f);
    c.send_raw(encode_terminal_input_frame(TerminalInputFrameType::Hello, 0, {}, 0, "tok")->substr(0, 10));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(frame_text(c.next()), "Error AUTH_FAILED");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace dovrel::terminal_data
