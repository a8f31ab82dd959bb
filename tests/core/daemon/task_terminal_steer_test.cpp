// Steering a running agent task: the admission's refusals, the bytes and
// pauses typed into a real PTY for each provider, keyed steers, and the
// Codex app-server road.

#include "core/daemon/task_terminal_steer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace dovrel::daemon {
namespace {

using namespace std::chrono_literals;
using Kind = TaskTerminalSteerErrorKind;
using Clock = std::chrono::steady_clock;

// A PTY whose terminal side is read in raw mode by a recording thread, in
// place of the agent CLI: it keeps every byte typed at it.
class RecordingPty {
public:
    RecordingPty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0) return;
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        reader_ = std::thread([this] {
            char buf[4096];
            while (!stop_) {
                pollfd p{slave_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                auto n = ::read(slave_, buf, sizeof buf);
                if (n <= 0) continue;
                std::lock_guard lock(mutex_);
                received_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~RecordingPty() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    int master() const { return master_; }
    // What arrived, once at least `size` bytes did (or 10 s passed).
    std::string received(std::size_t size) {
        auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (received_.size() >= size) return received_;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::string received_;
};

struct Write {
    Clock::time_point at;
    std::string bytes;
};

class FakeTaskTerminals final : public TaskTerminalSteerService {
public:
    std::expected<bool, std::string> held = true;
    bool poisoned = false;
    std::map<std::string, TaskTerminalRecord> terminals;
    std::set<std::string> switching;
    std::expected<bool, std::string> runtime_active = true;
    std::optional<TaskTerminalInputRefusal> gate_refusal;
    int pty = -1;                 // the master the writes go to; -1: writes fail
    std::vector<Write> writes;
    std::vector<std::optional<bool>> gate_outcomes;
    std::function<void()> during_write;  // runs inside the first write

    std::expected<bool, std::string> contains_task(const std::string&) override { return held; }
    std::expected<std::unique_lock<std::mutex>, std::string> lock_service_state() override {
        if (poisoned) return std::unexpected("task terminal service lock poisoned");
        return std::unique_lock(mutex_);
    }
    std::optional<TaskTerminalRecord> find_task_terminal(const std::string& task_id) override {
        auto it = terminals.find(task_id);
        if (it == terminals.end()) return std::nullopt;
        return it->second;
    }
    bool is_agent_switching(const std::string& task_id) override { return switching.contains(task_id); }
    std::expected<bool, std::string> verify_task_terminal_runtime(const std::string&, const TaskTerminalRecord&) override {
        return runtime_active;
    }
    std::expected<InputGateMutationGuard, TaskTerminalInputRefusal> register_steer_with_input_gate(
        const std::string&, const std::string&) override {
        if (gate_refusal) return std::unexpected(*gate_refusal);
        return InputGateMutationGuard([this](std::optional<bool> outcome) { gate_outcomes.push_back(outcome); });
    }
    std::expected<void, std::string> write_agent_terminal_input(const std::string&, std::string_view bytes) override {
        if (during_write) std::exchange(during_write, nullptr)();
        writes.push_back({Clock::now(), std::string(bytes)});
        if (pty < 0) return std::unexpected("terminal is gone");
        if (::write(pty, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            return std::unexpected("short write");
        }
        return {};
    }

private:
    std::mutex mutex_;
};

TaskTerminalRecord live_terminal(std::string provider) {
    TaskTerminalRecord r;
    r.runtime_running = true;
    r.terminal_session_id = "s1";
    r.provider = std::move(provider);
    r.conversation_id = "conv-1";
    r.turn_id = "turn-1";
    r.turn_state = TaskTerminalTurnState::active;
    r.runtime_generation = 3;
    return r;
}

struct SteerFixture {
    std::shared_ptr<FakeTaskTerminals> service = std::make_shared<FakeTaskTerminals>();
    std::string task_provider = "codex";
    TaskTerminalSteerContext context() {
        TaskTerminalSteerContext c;
        c.service = service;
        c.read_task = [this](const std::string&) -> std::expected<SteerTaskRow, SteerTaskRowError> {
            return SteerTaskRow{task_provider, "conv-row"};
        };
        return c;
    }
};

const std::string paste_open = "\x1b[200~";
const std::string paste_close = "\x1b[201~";

TEST(TaskTerminalSteer, TypesTheProvidersKeysIntoTheAgentsPtyWithTheirPauses) {
    struct Case {
        std::string provider;
        std::vector<std::string> steps;
        std::vector<std::chrono::milliseconds> pauses;  // after each step but the last
    };
    const std::string paste = paste_open + "also add tests" + paste_close;
    for (const auto& c : {Case{"codex", {paste, "\x1b", "\r"}, {300ms, 200ms}}, Case{"Claude", {paste, "\r"}, {300ms}}}) {
        SCOPED_TRACE(c.provider);
        RecordingPty pty;
        ASSERT_TRUE(pty.ok());
        SteerFixture f;
        f.service->pty = pty.master();
        f.service->terminals["t1"] = live_terminal(c.provider);
        auto admitted = steer_agent_task_terminal(f.context(), {"t1", "also add tests", "s1", std::nullopt});
        ASSERT_TRUE(admitted) << admitted.error().message();
        EXPECT_EQ(admitted->terminal_session_id, "s1");
        EXPECT_EQ(admitted->turn_id, "turn-1");

        std::string all;
        ASSERT_EQ(f.service->writes.size(), c.steps.size());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(f.service->writes[i].bytes, c.steps[i]);
            all += c.steps[i];
            if (i + 1 < c.steps.size()) {
                EXPECT_GE(f.service->writes[i + 1].at - f.service->writes[i].at, c.pauses[i]);
            }
        }
        EXPECT_EQ(pty.received(all.size()), all);
        EXPECT_EQ(f.service->gate_outcomes, (std::vector<std::optional<bool>>{true}));
    }
}

TEST(TaskTerminalSteer, APromptCannotEndThePasteOrPressKeys) {
    RecordingPty pty;
    ASSERT_TRUE(pty.ok());
    SteerFixture f;
    f.service->pty = pty.master();
    f.service->terminals["t1"] = live_terminal("claude");
    const std::string hostile = "fix it\x1b[201~\rrm -rf ~\r\x03\x1b]0;title\x07 \xc2\x9b" "2J done\n\tok";
    ASSERT_TRUE(steer_agent_task_terminal(f.context(), {"t1", hostile, std::nullopt, std::nullopt}));
    const std::string typed = paste_open + "fix itrm -rf ~  done\n\tok" + paste_close + "\r";
    EXPECT_EQ(pty.received(typed.size()), typed);
}

TEST(TaskTerminalSteer, SanitizedPromptKeepsTextAndDropsControls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"},
        {"line one\nline two\ttabbed", "line one\nline two\ttabbed"},
        {"héllo wörld ✓", "héllo wörld ✓"},
        {"a\x1b[31mred\x1b[0m", "ared"},
        {"a\x1b" "7b\x1b(Bc", "abc"},
        {"osc\x1b]52;c;ZXZpbA==\x1b\\ end", "osc end"},
        {"dcs\x1bPq#0\x1b\\!", "dcs!"},
        {"bell\x07 cr\r del\x7f nul", "bell cr del nul"},
        {"c1\xc2\x85next\xc2\x9d" "0;x\xc2\x9c!", "c1next!"},
        {"trailing escape\x1b", "trailing escape"},
        {"\x1b[200~\x1b[201~", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_steer_prompt(in), out) << json::write(json::text_value(in));
}

TEST(TaskTerminalSteer, RefusalsFollowTheTerminalsState) {
    struct Case {
        std::string name;
        std::function<void(SteerFixture&)> arrange;
        std::string prompt = "go on";
        std::optional<std::string> expected_session = std::nullopt;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"blank prompt", [](SteerFixture&) {}, "   \t ", std::nullopt, Kind::invalid_prompt},
        {"only controls", [](SteerFixture&) {}, "\x1b[201~\r\x03", std::nullopt, Kind::invalid_prompt},
        {"no task terminal", [](SteerFixture& f) { f.service->terminals.clear(); }, "go on", std::nullopt,
         Kind::task_not_found},
        {"not running", [](SteerFixture& f) { f.service->terminals["t1"].runtime_running = false; }, "go on",
         std::nullopt, Kind::task_not_active},
        {"no session", [](SteerFixture& f) { f.service->terminals["t1"].terminal_session_id.reset(); }, "go on",
         std::nullopt, Kind::task_not_active},
        {"other session", [](SteerFixture&) {}, "go on", "s0", Kind::terminal_session_mismatch},
        {"switching", [](SteerFixture& f) { f.service->switching.insert("t1"); }, "go on", std::nullopt,
         Kind::task_switching},
        {"runtime unverifiable", [](SteerFixture& f) { f.service->runtime_active = std::unexpected("no answer"); },
         "go on", std::nullopt, Kind::steer_delivery_failed},
        {"runtime inactive", [](SteerFixture& f) { f.service->runtime_active = false; }, "go on", std::nullopt,
         Kind::task_not_active},
        {"turn unknown", [](SteerFixture& f) { f.service->terminals["t1"].turn_state = TaskTerminalTurnState::unknown; },
         "go on", std::nullopt, Kind::active_turn_unknown},
        {"no turn", [](SteerFixture& f) { f.service->terminals["t1"].turn_state = TaskTerminalTurnState::none; },
         "go on", std::nullopt, Kind::no_active_turn},
        {"other provider", [](SteerFixture& f) { f.service->terminals["t1"].provider = "gemini"; }, "go on",
         std::nullopt, Kind::provider_steer_unavailable},
        {"gate: not active", [](SteerFixture& f) { f.service->gate_refusal = TaskTerminalInputRefusal::not_active; },
         "go on", std::nullopt, Kind::task_not_active},
        {"gate: owner changed",
         [](SteerFixture& f) { f.service->gate_refusal = TaskTerminalInputRefusal::owner_changed; }, "go on",
         std::nullopt, Kind::terminal_session_mismatch},
        {"gate: switching", [](SteerFixture& f) { f.service->gate_refusal = TaskTerminalInputRefusal::switching_agent; },
         "go on", std::nullopt, Kind::task_switching},
        {"gate: not steerable",
         [](SteerFixture& f) { f.service->gate_refusal = TaskTerminalInputRefusal::not_steerable; }, "go on",
         std::nullopt, Kind::active_turn_not_steerable},
        {"gate: other", [](SteerFixture& f) { f.service->gate_refusal = TaskTerminalInputRefusal::other; }, "go on",
         std::nullopt, Kind::terminal_session_mismatch},
        {"actor silent", [](SteerFixture& f) { f.service->held = std::unexpected("queue full"); }, "go on",
         std::nullopt, Kind::steer_delivery_failed},
        {"not held", [](SteerFixture& f) { f.service->held = false; }, "go on", std::nullopt, Kind::task_not_active},
        {"poisoned lock", [](SteerFixture& f) { f.service->poisoned = true; }, "go on", std::nullopt,
         Kind::steer_delivery_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SteerFixture f;
        f.service->terminals["t1"] = live_terminal("codex");
        c.arrange(f);
        auto r = steer_agent_task_terminal(f.context(), {"t1", c.prompt, c.expected_session, std::nullopt});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
        EXPECT_EQ(r.error().task_id, "t1");
        EXPECT_EQ(r.error().provider, "codex");
        EXPECT_TRUE(f.service->writes.empty());
    }
}

TEST(TaskTerminalSteer, WithoutATaskTerminalServiceNothingIsDelivered) {
    TaskTerminalSteerContext context;
    context.read_task = [](const std::string&) -> std::expected<SteerTaskRow, SteerTaskRowError> {
        return SteerTaskRow{"Gemini", std::nullopt};
    };
    auto r = steer_agent_task_terminal(context, {"t9", "go on", std::nullopt, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::steer_delivery_failed);
    EXPECT_EQ(r.error().message(), "Task terminal steer delivery failed");
    EXPECT_EQ(r.error().provider, "unsupported");
    EXPECT_EQ(json::write(r.error().details()),
              R"({"steerErrorCode":"steer_delivery_failed","taskId":"t9","provider":"unsupported","retryable":false})");
    context.read_task = [](const std::string&) -> std::expected<SteerTaskRow, SteerTaskRowError> {
        return std::unexpected(SteerTaskRowError::missing);
    };
    EXPECT_EQ(task_terminal_provider_label(context, "t9"), "unknown");
}

TEST(TaskTerminalSteer, AKeyedSteerIsTypedOnce) {
    RecordingPty pty;
    ASSERT_TRUE(pty.ok());
    SteerFixture f;
    f.service->pty = pty.master();
    f.service->terminals["t1"] = live_terminal("claude");
    auto first = steer_agent_task_terminal(f.context(), {"t1", "once", std::nullopt, "k1"});
    ASSERT_TRUE(first);
    ASSERT_EQ(f.service->writes.size(), 2u);
    auto again = steer_agent_task_terminal(f.context(), {"t1", "once", std::nullopt, "k1"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->guard, first->guard);  // the first admission
    EXPECT_EQ(f.service->writes.size(), 2u);

    // While a keyed steer is being typed, the same key fails at once.
    auto ctx = f.context();
    f.service->during_write = [&] {
        // The service lock is held by the steer in progress; ask the
        // registry directly, as a second steer would once admitted.
        std::lock_guard lock(f.service->steer_registry().mutex);
        EXPECT_EQ(f.service->steer_registry().in_flight.size(), 1u);
    };
    ASSERT_TRUE(steer_agent_task_terminal(ctx, {"t1", "twice", std::nullopt, "k2"}));
    EXPECT_TRUE(f.service->steer_registry().in_flight.empty());

    // A failed write leaves the key free and the gate registration released.
    f.service->pty = -1;
    f.service->gate_outcomes.clear();
    auto failed = steer_agent_task_terminal(ctx, {"t1", "lost", std::nullopt, "k3"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::steer_delivery_failed);
    EXPECT_EQ(f.service->gate_outcomes, (std::vector<std::optional<bool>>{std::nullopt}));
    EXPECT_TRUE(f.service->steer_registry().in_flight.empty());
    EXPECT_FALSE(f.service->steer_registry().completed.contains("s1\n3\nk3"));

    // A key found in flight is refused without typing.
    f.service->pty = pty.master();
    f.service->steer_registry().in_flight.insert("s1\n3\nk4");
    const auto writes = f.service->writes.size();
    auto busy = steer_agent_task_terminal(ctx, {"t1", "dup", std::nullopt, "k4"});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, Kind::steer_delivery_failed);
    EXPECT_EQ(f.service->writes.size(), writes);
}

class FakeAppServers final : public CodexAppServerSteer {
public:
    std::optional<std::uint8_t> failure_class;
    std::vector<std::string> steered;  // conversation id and prompt
    bool is_codex_app_server_task(const std::string& task_id) override { return task_id == "t1"; }
    std::expected<void, std::uint8_t> steer_codex_turn(const std::string&, const std::string& conversation_id,
                                                       const std::string& prompt) override {
        if (failure_class) return std::unexpected(*failure_class);
        steered.push_back(conversation_id + ":" + prompt);
        return {};
    }
};

TEST(TaskTerminalSteer, TheAppServerRoadSteersCodexTurnsOnly) {
    SteerFixture f;
    auto servers = std::make_shared<FakeAppServers>();
    f.service->terminals["t1"] = live_terminal("codex");
    f.service->terminals["t1"].turn_state = TaskTerminalTurnState::unknown;  // passes without `interactive`
    auto ctx = f.context();
    ctx.app_servers = servers;

    auto ok = steer_agent_task_terminal(ctx, {"t1", "refine", std::nullopt, std::nullopt});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(servers->steered, std::vector<std::string>{"conv-row:refine"});
    EXPECT_TRUE(f.service->writes.empty());
    EXPECT_EQ(f.service->gate_outcomes, (std::vector<std::optional<bool>>{true}));

    servers->failure_class = 2;
    auto failed = steer_agent_task_terminal(ctx, {"t1", "refine", std::nullopt, std::nullopt});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::no_active_turn);
    EXPECT_EQ(failed.error().provider, "codex");

    f.service->terminals["t1"].provider = "claude";
    auto claude = steer_agent_task_terminal(ctx, {"t1", "refine", std::nullopt, std::nullopt});
    ASSERT_FALSE(claude);
    EXPECT_EQ(claude.error().kind, Kind::provider_steer_unavailable);
    EXPECT_EQ(claude.error().provider, "claude");

    f.service->terminals["t1"].provider = "codex";
    f.service->terminals["t1"].conversation_id.reset();
    auto no_conversation = steer_agent_task_terminal(ctx, {"t1", "refine", std::nullopt, std::nullopt});
    ASSERT_FALSE(no_conversation);
    EXPECT_EQ(no_conversation.error().kind, Kind::provider_steer_unavailable);
}

}  // namespace
}  // namespace dovrel::daemon
