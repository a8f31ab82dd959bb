// Terminal output through the data plane against the plain system calls,
// each case interleaved with its baseline repetition by repetition; every
// ratio is the median of the per-pair ratios, with their min and max.
//
// OutputThroughput: a child writes 256 MiB of zero bytes into its PTY. The
// measured side is the release daemon: the session started with
// `terminal.start`, one client subscribed on the terminal data socket with
// ample credit, reading `Output` frames and acknowledging them. The baseline
// is a plain `forkpty` and a 64 KiB read loop over the same child. Both PTYs
// keep the kernel's default termios (the daemon sets none); the child turns
// echo off itself in both, says it is ready, and starts writing on a newline
// from the reader, which starts the clock. `throughput_ratio` is the data
// plane's throughput over the plain loop's (target at least 0.90);
// `daemon_cpu_ms_per_mib` is the daemon's CPU time per MiB delivered, and
// `plain_cpu_ms_per_mib` the plain reader's.
//
// FrameCodec: `Output` frames of 64 KiB payloads encoded, and decoded,
// against a memcpy of the same payload bytes, per MiB. `encode_ratio`
// target at most 1.3, `decode_ratio` at most 1.5.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/terminal_data/frame.hpp"
#include "tests/e2e/daemon_fixture.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace e2e = dovrel::e2e;
namespace json = dovrel::json;
namespace fs = std::filesystem;
using namespace dovrel::terminal_data;
using namespace std::chrono_literals;

constexpr std::size_t stream_bytes = 256u << 20;
constexpr double mib = 1024.0 * 1024.0;
const std::string child_script =
    "stty -echo; printf R; read x; exec head -c " + std::to_string(stream_bytes) + " /dev/zero";

fs::path build_dir() {
    if (const char* d = std::getenv("DOVREL_BUILD_DIR")) return d;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// CPU seconds (user + system) a process has used.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// ------------------------------------------------------------ the plain loop

// Seconds from the newline to the last byte; the reader's CPU in `cpu`.
std::optional<double> plain_stream(double& cpu) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", child_script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    dovrel::bench::track_child(pid);
    std::vector<char> buf(65536);
    std::optional<double> took;
    char ready = 0;
    while (ready != 'R' && ::read(master, &ready, 1) == 1) {
    }
    if (ready == 'R') {
        const double cpu_before = own_cpu_seconds();
        const auto begin = std::chrono::steady_clock::now();
        std::size_t got = 0;
        if (::write(master, "\n", 1) == 1) {
            while (got < stream_bytes) {
                ssize_t n = ::read(master, buf.data(), buf.size());
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
        }
        if (got >= stream_bytes) {
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            cpu = own_cpu_seconds() - cpu_before;
        }
    }
    ::close(master);
    dovrel::bench::stop_child(pid, 2s);
    return took;
}

// ------------------------------------------------------------ the data plane

class DataPlaneStream {
public:
    explicit DataPlaneStream(const e2e::Daemon& daemon) : daemon_(daemon) {}

    bool connect() {
        if (!terminal_.connect(daemon_.socket("terminal"))) return false;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, daemon_.socket("terminal-data").c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        reader_.emplace(fd_);
        if (!send(FrameType::Hello, 0, {}, 0, 0, daemon_.client_token())) return false;
        auto f = reader_->read();
        return f && *f && (**f).frame_type == FrameType::HelloAccepted;
    }
    ~DataPlaneStream() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Seconds from the newline to the last byte.
    std::optional<double> run() {
        auto sid = call("terminal.start", json::object{{"cols", 80},
                                                       {"rows", 24},
                                                       {"directExec", json::object{{"command", "/bin/sh"},
                                                                                   {"args", json::array{"-c", child_script}}}}});
        if (!sid || !sid->is_string()) return std::nullopt;
        const std::string id(sid->as_string());
        if (!send(FrameType::Subscribe, 0, id, 0, 0) || !send(FrameType::Credit, 1, id, 0, 1ull << 50)) return std::nullopt;
        // Up to the ready mark.
        std::uint64_t last = 0;
        for (bool ready = false; !ready;) {
            auto f = next(id, last);
            if (!f) return std::nullopt;
            ready = f->find('R') != std::string::npos;
        }
        const auto begin = std::chrono::steady_clock::now();
        if (!call("terminal.write", json::object{{"sessionId", id}, {"data", "\n"}})) return std::nullopt;
        std::size_t got = 0;
        while (got < stream_bytes) {
            auto f = next(id, last);
            if (!f) return std::nullopt;
            got += f->size();
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        send(FrameType::Unsubscribe, 0, id, 0, 0);
        return took;
    }

private:
    bool send(FrameType type, std::uint8_t flags, std::string_view sid, std::uint64_t seq, std::uint64_t cursor,
              std::string_view payload = {}) {
        auto f = encode_frame(type, flags, sid, seq, cursor, payload);
        if (!f) return false;
        std::string_view bytes = *f;
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next output payload of `sid`, acknowledging every eighth frame.
    std::optional<std::string> next(const std::string& sid, std::uint64_t& last) {
        for (;;) {
            auto f = reader_->read();
            if (!f || !*f) return std::nullopt;
            Frame& frame = **f;
            if (frame.frame_type != FrameType::Output || frame.session_id != sid) continue;
            last = frame.sequence;
            if (last % 8 == 0) {
                send(FrameType::ConsumedAck, 0, sid, 0, last);
                send(FrameType::CheckpointAck, 0, sid, 0, last);
            }
            return std::move(frame.payload);
        }
    }

    std::optional<json::value> call(std::string_view method, json::object params) {
        params["clientAuthToken"] = json::text_value(daemon_.client_token());
        auto reply = terminal_.call(
            json::object{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}}, 10s);
        if (!reply) return std::nullopt;
        const auto* result = json::find(*reply, "result");
        if (!result) return std::nullopt;
        return *result;
    }

    const e2e::Daemon& daemon_;
    e2e::NdjsonClient terminal_;
    int fd_ = -1;
    std::optional<FrameReader> reader_;
    std::int64_t id_ = 0;
};

void BM_OutputThroughput(benchmark::State& state) {
    dovrel::bench::ScratchDir dir("dovrel-data-bench");
    e2e::Daemon daemon(dir.path() / "ns");
    e2e::DaemonOptions options;
    options.executable = build_dir() / "bin" / "dovrel-core-daemon";
    const bool started = dir && fs::exists(options.executable) && daemon.start(options);
    if (started) dovrel::bench::track_child(daemon.pid());
    DataPlaneStream stream(daemon);
    if (!started || !daemon.wait_ready() || !stream.connect()) {
        state.SkipWithError("the daemon executable is not built or did not start");
        return;
    }
    dovrel::bench::PairedRatio pairs("throughput_ratio", dovrel::bench::PairedRatio::Ratio::rates);
    std::vector<double> daemon_cpu, plain_cpu;
    for (auto _ : state) {
        auto pair = pairs.run(
            [&]() -> std::optional<double> {
                double cpu = 0;
                auto took = plain_stream(cpu);
                if (took) plain_cpu.push_back(cpu * 1000 / (stream_bytes / mib));
                return took;
            },
            [&]() -> std::optional<double> {
                const double before = process_cpu_seconds(daemon.pid());
                auto took = stream.run();
                if (took) daemon_cpu.push_back((process_cpu_seconds(daemon.pid()) - before) * 1000 / (stream_bytes / mib));
                return took;
            });
        if (!pair) {
            state.SkipWithError("a stream did not complete");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "plain_ms", 1e3);
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["daemon_cpu_ms_per_mib"] = median(daemon_cpu);
    state.counters["plain_cpu_ms_per_mib"] = median(plain_cpu);
    // The fixture's process ends here; nothing is left for the clean-up at exit.
    daemon.signal(SIGTERM);
    (void)daemon.wait_exit(5s);
    dovrel::bench::Leftovers::instance().forget_child(daemon.pid());
}
BENCHMARK(BM_OutputThroughput)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ the codec

constexpr std::size_t payload_bytes = 65536;
constexpr int frames_per_mib = 16;

void BM_FrameCodec(benchmark::State& state) {
    const std::string payload(payload_bytes, 'x');
    const std::string sid = "00000000-0000-4000-8000-000000000000";
    std::string copy(payload_bytes, '\0');
    const std::string encoded = *encode_frame(FrameType::Output, 0, sid, 1, 0, payload);
    dovrel::bench::PairedRatio encode_pairs("encode_ratio"), decode_pairs("decode_ratio");
    auto copy_mib = [&] {
        return dovrel::bench::timed([&] {
            for (int i = 0; i < frames_per_mib; ++i) {
                std::memcpy(copy.data(), payload.data(), payload_bytes);
                benchmark::DoNotOptimize(copy.data());
                benchmark::ClobberMemory();
            }
            return true;
        });
    };
    for (auto _ : state) {
        for (int rep = 0; rep < 64; ++rep) {
            encode_pairs.run(copy_mib, [&] {
                return dovrel::bench::timed([&] {
                    for (int i = 0; i < frames_per_mib; ++i) {
                        auto f = encode_frame(FrameType::Output, 0, sid, static_cast<std::uint64_t>(i) + 1, 0, payload);
                        if (!f) return false;
                        benchmark::DoNotOptimize(f->data());
                    }
                    return true;
                });
            });
            decode_pairs.run(copy_mib, [&] {
                return dovrel::bench::timed([&] {
                    for (int i = 0; i < frames_per_mib; ++i) {
                        auto f = decode_frame(encoded);
                        if (!f) return false;
                        benchmark::DoNotOptimize(f->frame.payload.data());
                    }
                    return true;
                });
            });
        }
    }
    encode_pairs.report(state, "memcpy_us_per_mib", 1e6);
    decode_pairs.report(state);
}
BENCHMARK(BM_FrameCodec)->Iterations(20);

}  // namespace

DOVREL_BENCHMARK_MAIN()
