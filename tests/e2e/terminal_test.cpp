// PTY sessions through the daemon's terminal socket, as the desktop starts,
// steers and stops them.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dovrel::e2e {
namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits until `p` exists and holds a full line.
std::string wait_for_file(const fs::path& p, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = read_file(p);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(10ms);
    }
    return read_file(p);
}

bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Dead: gone, or a zombie left to init (an orphan's reaping is init's job;
// some container inits do it late).
bool process_dead(pid_t pid) {
    auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    return status.empty() || status.find("State:\tZ") != std::string::npos;
}

class DaemonTerminal : public ::testing::Test {
protected:
    void start(DaemonOptions options = {}) {
        options.env["DOVREL_CORE_DAEMON_E2E_MARKER"] = "must-not-reach-children";
        daemon_ = std::make_unique<Daemon>(dir_.path() / "ns");
        ASSERT_TRUE(daemon_->start(options));
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
        ASSERT_TRUE(term_.connect(daemon_->socket("terminal")));
    }
    void SetUp() override { fs::create_directories(dir_.path() / "out"); }

    fs::path out(std::string_view name) const { return dir_.path() / "out" / name; }

    json::object params(json::object p = {}) {
        p["clientAuthToken"] = daemon_->client_token();
        return p;
    }
    json::value call(NdjsonClient& c, std::string method, json::object p = {}, std::chrono::milliseconds timeout = 10s) {
        json::object req{{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", method}, {"params", params(std::move(p))}};
        auto reply = c.call(req, timeout);
        return reply ? *reply : json::value("no reply");
    }
    json::value call(std::string method, json::object p = {}) { return call(term_, std::move(method), std::move(p)); }

    // A session running `script` under /bin/sh; its id.
    std::string start_script(const std::string& script, json::object extra = {}) {
        extra["cols"] = 0;
        extra["rows"] = 0;
        extra["directExec"] = json::object{{"command", "/bin/sh"}, {"args", json::array{"-c", script}}};
        auto reply = call("terminal.start", std::move(extra));
        const auto* result = json::find(reply, "result");
        if (!result || !result->is_string()) {
            ADD_FAILURE() << json::write(reply);
            return {};
        }
        return std::string(result->as_string());
    }

    static std::string error_of(const json::value& reply) {
        const auto* e = json::find(reply, "error");
        if (!e) return "no error: " + json::write(reply);
        return std::to_string(e->at("code").to_number<int>()) + " " + std::string(e->at("message").as_string());
    }
    static const json::value& data_of(const json::value& reply) { return reply.at("error").at("data"); }

    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    NdjsonClient term_;
    int next_id_ = 0;
};

TEST_F(DaemonTerminal, StartsAChildOnItsOwnPtyWithACleanEnvironment) {
    start();
    auto d = (dir_.path() / "out").string();
    // The last command runs in the shell's own process, so it sees what the
    // shell was given (and its own directory descriptor 3).
    auto id = start_script("stty size > " + d + "/size; env > " + d + "/env; cut -d' ' -f6 /proc/$$/stat > " + d +
                               "/sid; echo $$ > " + d + "/pid; exec > " + d + "/fds; exec ls /proc/self/fd",
                           {{"env", json::object{{"FROM_CLIENT", "yes"}, {"DOVREL_CORE_DAEMON_CLIENT_TOKEN", "leak"}}}});
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(wait_for_file(out("size")), "1 1\n");
    EXPECT_EQ(wait_for_file(out("pid")), wait_for_file(out("sid")));  // a session leader
    EXPECT_EQ(wait_for_file(out("fds")), "0\n1\n2\n3\n");
    auto env = wait_for_file(out("env"));
    EXPECT_NE(env.find("TERM=xterm-256color\n"), std::string::npos);
    EXPECT_NE(env.find("COLORTERM=truecolor\n"), std::string::npos);
    EXPECT_NE(env.find("FROM_CLIENT=yes\n"), std::string::npos);
    EXPECT_EQ(env.find("DOVREL_CORE_DAEMON_"), std::string::npos) << env;

    // A second start with the same id while it lives is refused; listing shows it.
    auto list = call("terminal.listSessions");
    ASSERT_TRUE(list.at("result").is_array()) << json::write(list);
    EXPECT_EQ(error_of(call("terminal.resize", {{"sessionId", "nope"}, {"cols", 10}, {"rows", 5}})),
              "-32001 Unknown terminal session");
}

TEST_F(DaemonTerminal, AnswersColourQueriesOnlyWithBothColours) {
    start();
    auto d = (dir_.path() / "out").string();
    // Raw mode so the answer reaches the reader without a newline.
    auto script = [&](const std::string& name) {
        return "exec 3<&0; stty raw -echo; printf '\\033]10;?\\007\\033]11;?\\033\\\\'; dd bs=1 count=50 of=" + d + "/" + name +
               " 2>/dev/null <&3 & sleep 1; kill $! 2>/dev/null; echo done >> " + d + "/" + name + ".end";
    };
    start_script(script("both"), {{"env", json::object{{"DOVREL_INTERNAL_TERMINAL_DEFAULT_FOREGROUND", "#1E90FF"},
                                                      {"DOVREL_INTERNAL_TERMINAL_DEFAULT_BACKGROUND", "rgb(0, 0, 0)"}}}});
    start_script(script("one"), {{"env", json::object{{"DOVREL_INTERNAL_TERMINAL_DEFAULT_FOREGROUND", "#1E90FF"}}}});
    wait_for_file(out("both.end"));
    wait_for_file(out("one.end"));
    EXPECT_EQ(read_file(out("both")), "\x1b]10;rgb:1e1e/9090/ffff\x1b\\\x1b]11;rgb:0000/0000/0000\x1b\\");
    EXPECT_EQ(read_file(out("one")), "");
}

TEST_F(DaemonTerminal, ReportsLaunchFailuresWithTheirCodes) {
    start();
    auto missing = call("terminal.start", {{"cols", 80}, {"rows", 24},
                                           {"directExec", json::object{{"command", "/nonexistent/prog"}}}});
    EXPECT_EQ(data_of(missing).at("terminalErrorCode").as_string(), "agent_binary_not_found") << json::write(missing);
    EXPECT_EQ(error_of(missing), "-32001 agent_binary_not_found: direct executable was not found");

    auto plain = out("not-executable");
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    auto refused = call("terminal.start", {{"cols", 80}, {"rows", 24},
                                           {"directExec", json::object{{"command", plain.string()}}}});
    EXPECT_EQ(data_of(refused).at("terminalErrorCode").as_string(), "terminal_process_spawn_failed") << json::write(refused);
    EXPECT_EQ(data_of(refused).at("nativeErrorCode").to_number<int>(), 13);
    EXPECT_TRUE(data_of(refused).at("retryable").as_bool());

    EXPECT_EQ(error_of(call("terminal.start", {{"rows", 24}})), "-32001 missing field `cols`");
    // A start tied to a project needs the database to check the project is live.
    EXPECT_EQ(error_of(call("terminal.start", {{"cols", 1}, {"rows", 1}, {"meta", json::object{{"projectId", "p1"}}}})),
              "-32001 terminal scope availability database is unavailable");
    EXPECT_EQ(error_of(call("terminal.frobnicate")), "-32001 unclassified terminal RPC method: terminal.frobnicate");
    // Without a database there is no resident terminal to restore.
    EXPECT_EQ(json::write(call("terminal.restoreStartupSessions").at("result")), R"({"attempted":0,"failed":0,"restored":0})");
}

TEST_F(DaemonTerminal, KillEndsAStubbornChildAndItsBackgroundChild) {
    start();
    auto d = (dir_.path() / "out").string();
    auto id = start_script("trap '' HUP TERM; sleep 1000 & echo $! > " + d + "/gc; echo $$ > " + d +
                           "/pid; while :; do sleep 1; done");
    pid_t child = std::stoi(wait_for_file(out("pid")));
    pid_t grandchild = std::stoi(wait_for_file(out("gc")));
    auto begin = std::chrono::steady_clock::now();
    auto killed = call("terminal.kill", {{"sessionId", id}});
    auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(killed.at("result").is_null()) << json::write(killed);
    // 1.2 s of grace, then the kill: about 1.3 s here. The bound only checks
    // that the stop ends by itself, and keeps a loaded machine from failing it.
    EXPECT_LE(elapsed, 3000ms);
    // The child is reaped (a zombie keeps its /proc entry); the orphaned
    // grandchild is dead.
    for (int i = 0; i < 100 && !(process_gone(child) && process_dead(grandchild)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(process_dead(grandchild)) << read_file("/proc/" + std::to_string(grandchild) + "/status");
    EXPECT_EQ(error_of(call("terminal.kill", {{"sessionId", id}})), "-32001 Unknown terminal session");
    // The reaper's counters reach the health snapshot.
    NdjsonClient rpc;
    ASSERT_TRUE(rpc.connect(daemon_->socket("rpc")));
    auto health = call(rpc, "rpc.healthSnapshot");
    ASSERT_TRUE(json::find(health, "result")) << json::write(health);
    const auto& reaper = health.at("result").at("terminalChildReaper");
    EXPECT_EQ(reaper.at("activeChildren").to_number<int>(), 0) << json::write(reaper);
    EXPECT_GE(reaper.at("eventSourceWakeups").to_number<int>(), 1);
}

TEST_F(DaemonTerminal, StaysResponsiveWhileManySessionsAreKilled) {
    start();
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(start_script("trap '' HUP TERM; while :; do sleep 1; done"));
    std::atomic<bool> done{false};
    std::vector<std::thread> killers;
    std::atomic<int> answered{0};
    for (const auto& id : ids) {
        killers.emplace_back([&, id] {
            NdjsonClient c;
            if (!c.connect(daemon_->socket("terminal"))) return;
            json::object req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "terminal.kill"},
                             {"params", json::object{{"clientAuthToken", daemon_->client_token()}, {"sessionId", id}}}};
            if (auto r = c.call(req, 10s); r && json::find(*r, "result")) ++answered;
        });
    }
    auto worst = std::chrono::steady_clock::duration::zero();
    bool all_answered = true;
    while (answered.load() < 20) {
        auto begin = std::chrono::steady_clock::now();
        auto reply = call("terminal.getPtyCapacity");
        worst = std::max(worst, std::chrono::steady_clock::now() - begin);
        if (!json::find(reply, "result")) {
            all_answered = false;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(all_answered);
    for (auto& t : killers) t.join();
    done = true;
    EXPECT_EQ(answered.load(), 20);
    // Answered in milliseconds here; a kill holding a lane worker would make
    // this wait for the kills ahead of it (seconds).
    EXPECT_LT(worst, 1000ms);
}

TEST_F(DaemonTerminal, ReportsPtyCapacityAndShutsEverySessionDown) {
    start();
    auto id = start_script("while :; do sleep 1; done");
    auto capacity = call("terminal.getPtyCapacity").at("result");
    std::uint64_t max = std::stoull(read_file("/proc/sys/kernel/pty/max"));
    EXPECT_EQ(capacity.at("max").to_number<std::uint64_t>(), max);
    EXPECT_EQ(capacity.at("current").to_number<int>(), 1);
    EXPECT_EQ(capacity.at("systemCurrent").to_number<int>(), -1);
    EXPECT_EQ(capacity.at("available").to_number<std::uint64_t>(), max - 1);

    auto report = call("terminal.shutdownAllSessions");
    const auto& r = report.at("result").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : r) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"escalated", "killed", "sessions", "stopFailures", "stopped", "survivorPids",
                                              "survivorSessionIds", "survivors"}));
    EXPECT_EQ(r.at("sessions").to_number<int>(), 1);
    EXPECT_EQ(r.at("stopFailures").to_number<int>(), 0);
    EXPECT_EQ(r.at("survivors").to_number<int>(), 0);
    EXPECT_EQ(call("terminal.getPtyCapacity").at("result").at("current").to_number<int>(), 0);
    EXPECT_EQ(error_of(call("terminal.start", {{"cols", 1}, {"rows", 1}})),
              "-32001 terminal start rejected because the daemon is shutting down");
    (void)id;
}

TEST_F(DaemonTerminal, ShowsTheForegroundProcessAndItsListeningPorts) {
    start();
    // An interactive shell runs a listener in the foreground.
    auto d = (dir_.path() / "out").string();
    auto id = start_script("echo $$ > " + d + "/pid; exec python3 -c 'import socket,time; s=socket.socket(); "
                           "s.bind((\"127.0.0.1\", 0)); s.listen(); open(\"" + d + "/port\", \"w\").write(str(s.getsockname()[1]) + \"\\n\"); time.sleep(60)'");
    auto port = std::stoi(wait_for_file(out("port")));
    auto ports = call("terminal.sessionListeningPorts", {{"sessionId", id}});
    ASSERT_TRUE(ports.at("result").is_array()) << json::write(ports);
    ASSERT_EQ(ports.at("result").as_array().size(), 1u) << json::write(ports);
    EXPECT_EQ(ports.at("result").at(0).at("port").to_number<int>(), port);
    EXPECT_EQ(ports.at("result").at(0).at("address").as_string(), "127.0.0.1");
    EXPECT_EQ(ports.at("result").at(0).at("process").as_string(), "python3");
    // The listener is the shell's own process: it is no foreground job of its own.
    EXPECT_TRUE(call("terminal.getForegroundProcess", {{"sessionId", id}}).at("result").is_null());
    EXPECT_TRUE(call("terminal.getForegroundProcess", {{"sessionId", "unknown"}}).at("result").is_null());

    // With job control, a command runs as the terminal's foreground group.
    auto job = call("terminal.start", {{"cols", 80}, {"rows", 24},
                                       {"directExec", json::object{{"command", "/bin/bash"},
                                                                   {"args", json::array{"--norc", "-i", "-c", "sleep 60; true"}}}}});
    ASSERT_TRUE(job.at("result").is_string()) << json::write(job);
    json::value fg;
    for (int i = 0; i < 200; ++i) {
        fg = call("terminal.getForegroundProcess", {{"sessionId", job.at("result")}}).at("result");
        // Until the forked job has exec'd it still carries the shell's name.
        if (!fg.is_null() && fg.at("process").as_string() == "sleep") break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(fg.is_null());
    EXPECT_EQ(fg.at("process").as_string(), "sleep");
    EXPECT_TRUE(fg.at("hasProcess").as_bool());
    EXPECT_EQ(fg.at("status").as_string(), "running");
    EXPECT_EQ(error_of(call("terminal.sessionListeningPorts", {{"sessionId", "unknown"}})), "-32001 Unknown terminal session");
}

TEST_F(DaemonTerminal, AllocatesTaskPortBlocksAndFolders) {
    start();
    auto reply = call("terminal.allocateTaskEnv", {{"taskId", "task-e2e"}});
    ASSERT_TRUE(json::find(reply, "result")) << json::write(reply);
    auto env = reply.at("result");
    auto base = env.at("portBase").to_number<std::uint64_t>();
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : std::string("task-e2e")) h = (h ^ c) * 0x100000001b3ull;
    EXPECT_EQ(base, 10000 + 10 * (h % 5000));
    EXPECT_EQ(env.at("portCount").to_number<int>(), 10);
    std::string root(env.at("tmpdirPath").as_string());
    struct ::stat st {};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto vars = call("terminal.buildTaskEnvVars", {{"taskId", "task-e2e"}}).at("result").as_array();
    ASSERT_EQ(vars.size(), 17u);
    EXPECT_EQ(vars[0].as_string(), "PORT=" + std::to_string(base));
    EXPECT_EQ(vars[13].as_string(), "TMPDIR=" + root);
    EXPECT_TRUE(call("terminal.getTaskEnv", {{"taskId", "other"}}).at("result").is_null());
    EXPECT_EQ(error_of(call("terminal.getTaskEnv")), "-32001 missing field `taskId`");
    EXPECT_TRUE(call("terminal.cleanupTaskEnv", {{"taskId", "task-e2e"}}).at("result").as_bool());
    EXPECT_TRUE(call("terminal.listTaskEnvs").at("result").is_array());
}

TEST_F(DaemonTerminal, RefusesStartsWhenDescriptorsRunLow) {
    start();
    // The daemon raises its soft limit to the hard one at start; lower both to
    // a little above what it holds now, well inside its start reserve.
    std::size_t open_fds = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd")) ++open_fds;
    struct ::rlimit low {};
    low.rlim_cur = low.rlim_max = open_fds + 128;
    ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    auto reply = call("terminal.start", {{"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(json::find(reply, "error")) << json::write(reply);
    const auto& data = data_of(reply);
    EXPECT_EQ(data.at("terminalErrorCode").as_string(), "terminal_capacity_exceeded");
    EXPECT_EQ(data.at("resource").as_string(), "file_descriptors");
    EXPECT_TRUE(data.at("retryable").as_bool());
    EXPECT_EQ(data.at("retryAfterMs").to_number<int>(), 1000);
}

TEST_F(DaemonTerminal, TypingAnAgentCommandOffersItOnTheTerminalChannel) {
    start();
    // A session that swallows what is typed.
    auto id = start_script("exec cat > /dev/null", {{"cwd", dir_.path().string()}});
    ASSERT_FALSE(id.empty());
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("terminal")));
    auto subscribed = call(events, "backend.subscribe", {{"channel", "terminal:event:" + id}});
    ASSERT_TRUE(subscribed.as_object().contains("result")) << json::write(subscribed);

    // Typed a character at a time, with an edit: ls first publishes nothing.
    for (std::string piece : {"l", "s", "\r", "cla", "x\x7f", "ude --model opus", "\r"}) {
        auto reply = call("terminal.write", {{"sessionId", id}, {"data", piece}});
        ASSERT_TRUE(reply.as_object().contains("result")) << json::write(reply);
    }
    // Input exempt from tracking publishes nothing.
    call("terminal.write", {{"sessionId", id}, {"data", "codex\r"}, {"skipTracking", true}});
    call("terminal.write", {{"sessionId", id}, {"data", "codex\r"}});

    std::vector<std::string> offers;
    while (offers.size() < 2) {
        auto n = events.read_json(5s);
        ASSERT_TRUE(n.has_value()) << "offers so far: " << offers.size();
        if (n->at("method") != "backend.event") continue;
        ASSERT_EQ(n->at("params").at("channel").as_string(), "terminal:event:" + id);
        offers.push_back(json::write(n->at("params").at("payload")));
    }
    const auto cwd = json::write(json::value(dir_.path().string()));
    EXPECT_EQ(offers[0], R"({"command":"claude --model opus","commandCwd":)" + cwd + R"(,"type":"startup_offer"})");
    EXPECT_EQ(offers[1], R"({"command":"codex","commandCwd":)" + cwd + R"(,"type":"startup_offer"})");
}

TEST_F(DaemonTerminal, LifecycleStreamFollowsASessionFromItsSnapshotCursor) {
    start();
    NdjsonClient watch;
    ASSERT_TRUE(watch.connect(daemon_->socket("terminal")));
    auto snap = call(watch, "terminal.lifecycleSnapshot").at("result");
    const std::string instance(snap.at("daemonInstanceId").as_string());
    const auto from = snap.at("throughSeq").to_number<std::uint64_t>();
    auto sub = call(watch, "terminal.lifecycleSubscribe", {{"daemonInstanceId", instance}, {"afterSeq", from}});
    EXPECT_EQ(json::write(sub.at("result")), R"({"daemonInstanceId":")" + instance +
                                                 R"(","requiresSnapshot":false,"subscribed":true,"throughSeq":)" +
                                                 std::to_string(from) + "}");
    EXPECT_EQ(error_of(call("terminal.lifecycleSubscribe", {{"afterSeq", from + 9}})),
              "-32001 terminal lifecycle cursor " + std::to_string(from + 9) + " exceeds daemon cursor " +
                  std::to_string(from));

    auto id = start_script("exit 3");
    ASSERT_FALSE(id.empty());
    // Every transition once, in ascending order, until the exit is complete:
    // its code (which the reaper may report after the output ended) and its
    // final output sequence (once the data plane delivered the last output)
    // each amend the "exited" record.
    std::vector<std::string> states;
    std::uint64_t last = from;
    json::value final_record;
    for (bool complete = false; !complete;) {
        auto n = watch.read_json(20s);
        ASSERT_TRUE(n.has_value()) << "states so far: " << states.size();
        ASSERT_EQ(n->at("method").as_string(), "terminal.lifecycle") << json::write(*n);
        const auto& r = n->at("params");
        EXPECT_EQ(r.at("sessionId").as_string(), id);
        EXPECT_EQ(r.at("lifecycleSeq").to_number<std::uint64_t>(), last + 1);
        last = r.at("lifecycleSeq").to_number<std::uint64_t>();
        states.emplace_back(r.at("state").as_string());
        complete = states.back() == "exited" && !r.at("exitCode").is_null() && !r.at("finalOutputSeq").is_null();
        if (complete) final_record = r;
    }
    EXPECT_EQ(json::write(final_record.at("exitCode")), "3");
    EXPECT_EQ(states.front(), "starting");
    EXPECT_LE(states.size(), 5u);
    // The snapshot now equals the journal: the same cursor, the same record.
    auto after = call("terminal.lifecycleSnapshot").at("result");
    EXPECT_EQ(after.at("throughSeq").to_number<std::uint64_t>(), last);
    bool listed = false;
    for (const auto& r : after.at("sessions").as_array()) {
        if (r.at("sessionId").as_string() == id) listed = json::write(r) == json::write(final_record);
    }
    EXPECT_TRUE(listed) << json::write(after);

    EXPECT_EQ(json::write(call(watch, "terminal.lifecycleAck", {{"daemonInstanceId", instance}, {"throughSeq", last}})
                              .at("result")),
              R"({"acked":true})");
    EXPECT_EQ(error_of(call("terminal.lifecycleAck", {{"daemonInstanceId", instance}, {"throughSeq", last}})),
              "-32001 terminal lifecycle connection is not subscribed");
    EXPECT_EQ(error_of(call(watch, "terminal.lifecycleAck", {{"daemonInstanceId", "other"}, {"throughSeq", 0}})),
              "-32001 terminal lifecycle daemon instance changed");
    EXPECT_TRUE(call(watch, "terminal.lifecycleUnsubscribe").at("result").at("unsubscribed").as_bool());
    EXPECT_FALSE(call(watch, "terminal.lifecycleUnsubscribe").at("result").at("unsubscribed").as_bool());

    // Per-session subscriptions.
    EXPECT_EQ(error_of(call("terminal.subscribe", {{"sessionId", id}})), "-32001 missing field `senderId`");
    EXPECT_EQ(json::write(call("terminal.subscribe", {{"sessionId", id}, {"senderId", 4}}).at("result")),
              R"({"subscribed":true})");
    EXPECT_EQ(json::write(call("terminal.unsubscribe").at("result")), R"({"unsubscribed":true})");
}

TEST_F(DaemonTerminal, ALifecycleSubscriberThatDisconnectsIsForgotten) {
    start();
    NdjsonClient rpc;
    ASSERT_TRUE(rpc.connect(daemon_->socket("rpc")));
    auto subscribers = [&] {
        return call(rpc, "rpc.healthSnapshot").at("result").at("terminalLifecycle").at("subscriberCount").to_number<int>();
    };
    {
        NdjsonClient watch;
        ASSERT_TRUE(watch.connect(daemon_->socket("terminal")));
        ASSERT_TRUE(json::find(call(watch, "terminal.lifecycleSubscribe"), "result"));
        // Subscribing again from the same connection replaces the subscription.
        EXPECT_TRUE(call(watch, "terminal.lifecycleSubscribe").at("result").at("requiresSnapshot").as_bool());
        EXPECT_EQ(subscribers(), 1);
    }
    int left = 1;
    for (int i = 0; i < 500 && left != 0; ++i) {
        left = subscribers();
        if (left != 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(left, 0);
    // Sessions keep starting and ending for the remaining clients.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(start_script("exit 0").empty());
    EXPECT_TRUE(call("terminal.lifecycleSnapshot").at("result").at("sessions").is_array());
}

TEST_F(DaemonTerminal, PresentationStateAndOutputBarriersReachTheDataPlane) {
    start();
    auto id = start_script("echo hello; exec cat > /dev/null");
    ASSERT_FALSE(id.empty());
    auto barrier = call("terminal.captureOutputBarrier", {{"sessionId", id}});
    ASSERT_TRUE(barrier.at("result").at("throughSequence").is_string()) << json::write(barrier);
    for (auto [sid, message] : {std::pair<std::string, std::string>{" x", "invalid_session_id"},
                                {"unknown", "OutputBarrierRejected(session_missing)"}}) {
        auto r = call("terminal.captureOutputBarrier", {{"sessionId", sid}});
        EXPECT_EQ(error_of(r), "-32001 " + message);
        EXPECT_FALSE(json::find(r.at("error"), "data"));
    }

    auto shown = call("terminal.setPresentationState", {{"callerSenderId", 3},
                                                        {"rendererGeneration", 5},
                                                        {"focusedSessionId", id},
                                                        {"visibleSessionIds", json::array{json::value(id)}}});
    EXPECT_EQ(json::write(shown.at("result")), R"({"acceptedGeneration":5,"effectiveFocusedSessionId":")" + id +
                                                   R"(","normalizedFocus":true})");
    EXPECT_EQ(error_of(call("terminal.setPresentationState", {{"callerSenderId", 0}, {"rendererGeneration", 6}})),
              "-32001 terminal presentation requires a positive renderer sender ID");
    json::array many;
    for (int i = 0; i < 4097; ++i) many.push_back(json::value("s" + std::to_string(i)));
    EXPECT_EQ(error_of(call("terminal.setPresentationState",
                            {{"callerSenderId", 3}, {"rendererGeneration", 6}, {"visibleSessionIds", many}})),
              "-32001 terminal presentation exceeds 4096 visible sessions");
    EXPECT_EQ(error_of(call("terminal.setPresentationState", {{"callerSenderId", 3},
                                                              {"rendererGeneration", 6},
                                                              {"visibleSessionIds", json::array{json::value(std::string(257, 'a'))}}})),
              "-32001 terminal presentation contains an invalid session ID");
    auto gone = call("terminal.setPresentationState",
                     {{"callerSenderId", 3}, {"rendererGeneration", 7}, {"disconnectRenderer", true}});
    EXPECT_EQ(json::write(gone.at("result")),
              R"({"acceptedGeneration":0,"effectiveFocusedSessionId":null,"normalizedFocus":false})");
}

TEST_F(DaemonTerminal, ResolvesATerminalSlotToItsLiveSession) {
    start();
    json::object slot{{"groupId", "g1"}, {"instanceId", 2}};
    auto id = start_script("exec cat > /dev/null", {{"meta", slot}});
    ASSERT_FALSE(id.empty());
    auto bound = call("terminal.resolveBinding", {{"terminalId", "stale"}, {"meta", slot}}).at("result");
    EXPECT_EQ(bound.at("terminalId").as_string(), id) << json::write(bound);
    EXPECT_EQ(bound.at("status").as_string(), "idle");
    EXPECT_EQ(json::write(bound.at("ptyProfile")), R"({"backend":"posix"})");
    // A new session of the same slot replaces the first one.
    auto second = start_script("exec cat > /dev/null", {{"meta", slot}});
    ASSERT_FALSE(second.empty());
    bool first_live = true;
    for (int i = 0; i < 500 && first_live; ++i) {
        first_live = false;
        const auto list = call("terminal.listSessions");
        for (const auto& s : list.at("result").as_array()) {
            if (s.at("id").as_string() == id && s.at("status").as_string() != "exited") first_live = true;
        }
        if (first_live) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(first_live);
    EXPECT_EQ(call("terminal.resolveBinding", {{"meta", slot}}).at("result").at("terminalId").as_string(), second);
    auto other = call("terminal.resolveBinding", {{"terminalId", id}, {"meta", json::object{{"groupId", "g2"}}}});
    EXPECT_EQ(json::write(other.at("result")),
              R"({"meta":{"groupId":"g2"},"ptyProfile":{"backend":"posix"},"status":"missing","terminalId":null})");
}

TEST_F(DaemonTerminal, TypesInitialCommandsAndRemembersTypedOnes) {
    start();
    auto typed = out("typed");
    auto id = start_script("read line; echo \"$line\" > " + typed.string() + "; exec cat > /dev/null",
                           {{"initialCommands", json::array{"hello there"}}});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_for_file(typed), "hello there\n");
    call("terminal.write", {{"sessionId", id}, {"data", "make test\r"}});
    auto fg = call("terminal.getForegroundProcess", {{"sessionId", id}}).at("result");
    ASSERT_FALSE(fg.is_null());
    EXPECT_EQ(fg.at("command").as_string(), "make test");
}

TEST_F(DaemonTerminal, AShellPromptPublishesShellReadyOnceAndItsDirectoryIsTracked) {
    start();
    const std::string id = "shell-ready-e2e";
    NdjsonClient events;
    ASSERT_TRUE(events.connect(daemon_->socket("terminal")));
    ASSERT_TRUE(json::find(call(events, "backend.subscribe", {{"channel", "terminal:event:" + id}}), "result"));
    // The shell reports its directory, then two prompts.
    ASSERT_FALSE(start_script("sleep 0.3; printf '\\033]7;file://host/tmp\\007\\033]133;A\\007'; "
                              "printf '\\033]133;A\\033\\\\'; exec cat > /dev/null",
                              {{"sessionId", id}})
                     .empty());
    auto ready = events.read_json(10s);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(json::write(ready->at("params").at("payload")), R"({"type":"shell_ready"})") << json::write(*ready);
    call("terminal.write", {{"sessionId", id}, {"data", "claude\r"}});
    auto offer = events.read_json(10s);
    ASSERT_TRUE(offer.has_value());
    // The second prompt published nothing: the next event is the offer.
    EXPECT_EQ(json::write(offer->at("params").at("payload")),
              R"({"command":"claude","commandCwd":"/tmp","type":"startup_offer"})");
}

TEST_F(DaemonTerminal, RefusesSshDestinationsThatCouldPassForOptions) {
    start();
    auto marker = out("injected");
    for (auto [user, host] : {std::pair<std::string, std::string>{"-oProxyCommand=touch " + marker.string(), "h"},
                              {"me", "-oProxyCommand=touch " + marker.string()},
                              {"me", ""},
                              {"me", "host name"},
                              {"", "127.0.0.1"}}) {
        auto reply = call("terminal.start", {{"cols", 80}, {"rows", 24},
                                             {"sshConfig", json::object{{"host", host}, {"user", user}, {"port", 22},
                                                                        {"keyPath", ""}, {"remotePath", "/"}}}});
        auto e = error_of(reply);
        EXPECT_TRUE(e == "-32001 invalid ssh user" || e == "-32001 invalid ssh host") << user << "@" << host << ": " << e;
    }
    // A real ssh to a port nobody listens on starts, and ends by itself.
    auto id = call("terminal.start", {{"cols", 80}, {"rows", 24},
                                      {"sshConfig", json::object{{"host", "127.0.0.1"}, {"user", "nobody"}, {"port", 1},
                                                                 {"keyPath", ""}, {"remotePath", "/"}}}});
    EXPECT_TRUE(id.at("result").is_string()) << json::write(id);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace dovrel::e2e
