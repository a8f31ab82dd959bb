// Keystroke latency through the terminal input road against the plain
// system calls, interleaved keystroke by keystroke.
//
// KeystrokeLatency: one byte from a client's write to the moment `cat`,
// reading the PTY slave in raw mode, has written it into a pipe the
// benchmark reads. The measured side is a `TBTI` `Input` frame on a Unix
// socket served by the input connection server, the terminal input service
// and the PTY's writer on the IO reactor; the baseline is a plain Unix-socket
// echo thread that writes each byte straight into a raw `forkpty` master of
// the same child. The input side's acknowledgement is read after the byte
// arrived, outside the clock. Reported: `p50_ratio` (median of the per-pair
// ratios, target at most 1.5), `p99_ratio` (99th percentile of the measured
// side over the baseline's, target at most 3), and each side's p50 and p99
// in microseconds.

#include "bench/paired.hpp"
#include "core/daemon/terminal_data_plane.hpp"
#include "core/terminal/io_reactor.hpp"
#include "core/terminal_data/input_frame.hpp"
#include "core/terminal_data/input_server.hpp"
#include "core/terminal_data/input_service.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using namespace dovrel;
using namespace dovrel::terminal_data;

constexpr int keystrokes = 2000;

// `cat` on a raw PTY slave, its output into a pipe: the master and the
// pipe's read end.
struct CatChild {
    pid_t pid = -1;
    int master = -1;
    int out = -1;
    bool start() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return false;
        termios raw{};
        ::cfmakeraw(&raw);
        pid = ::forkpty(&master, nullptr, &raw, nullptr);
        if (pid < 0) return false;
        if (pid == 0) {
            ::dup2(p[1], 1);
            ::execlp("cat", "cat", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[1]);
        out = p[0];
        return true;
    }
    ~CatChild() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
        if (master >= 0) ::close(master);
    }
    bool read_byte() const {
        char c;
        pollfd p{out, POLLIN, 0};
        return ::poll(&p, 1, 10'000) == 1 && ::read(out, &c, 1) == 1;
    }
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct NullOutput : terminal::TerminalOutputSink {
    terminal::PublishResult publish(std::string_view, std::string_view) override { return terminal::PublishResult::accepted; }
    void report_lost_output(std::string_view, std::string_view) override {}
};

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_KeystrokeLatency(benchmark::State& state) {
    // Baseline: a Unix-socket echo into a raw master.
    CatChild plain;
    int echo_pair[2];
    if (!plain.start() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, echo_pair) != 0) {
        state.SkipWithError("baseline set-up failed");
        return;
    }
    std::jthread echo([fd = echo_pair[1], master = plain.master] {
        char buf[256];
        for (;;) {
            auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            if (::write(master, buf, static_cast<std::size_t>(n)) != n) break;
        }
        ::close(fd);
    });

    // Measured: the input road with the IO reactor writing into the PTY.
    CatChild road;
    auto reactor = terminal::IoReactor::start();
    auto registry = std::make_shared<DataPlaneSessionRegistry>();
    auto service = TerminalInputService::create(registry, 8 << 20, 512 << 10);
    auto gate = std::make_shared<TaskTerminalInputGateHolder>();
    if (!road.start() || !reactor || !service) {
        state.SkipWithError("input road set-up failed");
        return;
    }
    ::fcntl(road.master, F_SETFL, ::fcntl(road.master, F_GETFL) | O_NONBLOCK);
    terminal::IoRegistration reg;
    reg.session_id = "bench";
    reg.fd = std::exchange(road.master, -1);
    reg.sink = std::make_shared<NullOutput>();
    reg.on_complete = [](const std::string&, terminal::IoOutcome) {};
    if (!(*reactor)->register_session_blocking(std::move(reg))) {
        state.SkipWithError("reactor registration failed");
        return;
    }
    registry->install_data_plane_sink("bench", daemon::make_pty_direct_writer(*reactor, "bench"));
    (void)(*service)->register_session("bench", {std::nullopt, false, false});
    int input_pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_pair);
    const int client = input_pair[0];
    std::jthread server([c = TerminalInputConnection{input_pair[1], std::make_shared<const std::string>("t"), *service,
                                                     gate, 1}] { serve_terminal_input_connection(c); });
    std::string acks;
    auto read_frame = [&] {
        pollfd p{client, POLLIN, 0};
        if (acks.empty() && ::poll(&p, 1, 10'000) != 1) return false;
        auto f = read_terminal_input_frame(client, acks);
        return f && *f && ((*f)->frame_type == TerminalInputFrameType::InputAccepted ||
                           (*f)->frame_type == TerminalInputFrameType::HelloAccepted);
    };
    if (!write_all(client, *encode_terminal_input_frame(TerminalInputFrameType::Hello, 0, {}, 0, "t")) || !read_frame()) {
        state.SkipWithError("handshake failed");
        return;
    }

    std::uint64_t sequence = 0;
    std::vector<double> base, measured;
    bench::PairedRatio pairs("p50_ratio");
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < keystrokes; ++i) {
            auto frame = *encode_terminal_input_frame(TerminalInputFrameType::Input, 0, "bench", ++sequence, "x");
            auto pair = pairs.run(
                [&] { return bench::timed([&] { return write_all(echo_pair[0], "x") && plain.read_byte(); }); },
                [&]() -> std::optional<double> {
                    auto t = bench::timed([&] { return write_all(client, frame) && road.read_byte(); });
                    if (!t || !read_frame()) return std::nullopt;
                    return t;
                });
            if (!pair) {
                state.SkipWithError("keystroke lost");
                break;
            }
            base.push_back(pair->baseline);
            measured.push_back(pair->measured);
            total += pair->measured;
        }
        state.SetIterationTime(total);
    }
    pairs.report(state);
    if (!base.empty()) {
        state.counters["p99_ratio"] = percentile(measured, 0.99) / percentile(base, 0.99);
        state.counters["plain_p50_us"] = percentile(base, 0.5) * 1e6;
        state.counters["plain_p99_us"] = percentile(base, 0.99) * 1e6;
        state.counters["input_p50_us"] = percentile(measured, 0.5) * 1e6;
        state.counters["input_p99_us"] = percentile(measured, 0.99) * 1e6;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(echo_pair[0], SHUT_RDWR);
    server.join();
    echo.join();
    ::close(client);
    ::close(echo_pair[0]);
    (void)(*reactor)->remove_session_blocking("bench");
}
BENCHMARK(BM_KeystrokeLatency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
