// How the database changes the daemon's start: from exec until the RPC socket
// answers rpc.ping, for a daemon configured without a database (the
// baseline), with a freshly created encrypted database, with an existing one
// holding a few thousand tasks, and on the first run, when the file does not
// exist yet and the owner creates it with `db:open` (measured until that
// answer). Every iteration also starts a daemon without a database, in
// alternating order; `vs_no_database` is the median of the per-iteration
// ratios (with `_min` and `_max`). The idle resident memory of a started
// daemon (after a second of quiet) is reported as `idle_rss_mib`, paired the
// same way with the daemon without a database.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/db_migrations.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace db = dovrel::services::db_lifecycle;
using Clock = std::chrono::steady_clock;

constexpr std::string_view key = "6b65792d666f722d7468652d73746172742d62656e63686d61726b2d30303031";

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Empty when it could not be made.
const fs::path& work_dir() {
    static dovrel::bench::ScratchDir dir("dovrel-startbench");
    return dir.path();
}

// A migrated encrypted database; with `tasks` rows of tasks and their
// sessions. Empty when it could not be made.
fs::path make_database(const std::string& name, int tasks) {
    auto path = work_dir() / name;
    if (fs::exists(path)) return path;
    auto pool = db::open_database_pool(path, std::string(key));
    if (!pool || !dovrel::services::db_migrations::run_migrations_and_checks(*pool)) return {};
    auto c = pool->get();
    if (!c) return {};
    std::string sql =
        "BEGIN;"
        "INSERT INTO \"Project\" (id, name, path) VALUES ('p', 'P', '/p');"
        "INSERT INTO \"Workspace\" (id, project_id, path) VALUES ('w', 'p', '/w');"
        "INSERT INTO \"Board\" (id, workspace_id, board_type, title, updated_at) VALUES ('b', 'w', 'task', 'B', "
        "CURRENT_TIMESTAMP);"
        "INSERT INTO \"TaskGroup\" (id, board_id, title, position) VALUES ('g', 'b', 'G', 0);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(tasks) +
        ") INSERT INTO \"Task\" (id, group_id, title, description, position, agent_status, conversation_id) "
        "SELECT 't' || i, 'g', 'task ' || i, hex(randomblob(200)), i, CASE i % 7 WHEN 0 THEN 'running' ELSE "
        "'completed' END, 'c' || i FROM n;"
        "INSERT INTO \"TaskAgentSession\" (id, task_id, agent_id, conversation_id, agent_status) "
        "SELECT 's' || id, id, 'claude', conversation_id, agent_status FROM \"Task\";"
        "UPDATE \"Task\" SET active_agent_session_id = 's' || id;"
        "COMMIT;";
    if (!(*c)->exec(sql)) return {};
    return path;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, int owner_fd) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        int moved = ::fcntl(owner_fd, F_DUPFD_CLOEXEC, 10);
        ::dup2(moved, 3);
        std::vector<char*> argv, envp;
        for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    dovrel::bench::track_child(pid);
    return pid;
}

// One request on a fresh connection; the reply line, or nothing.
std::optional<std::string> request(const std::string& socket_path, const std::string& line, int timeout_ms) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    std::optional<std::string> reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string out = line + "\n";
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) > 0) {
            std::string buf;
            char chunk[4096];
            while (buf.find('\n') == std::string::npos) {
                ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
                if (n <= 0) break;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            if (buf.find('\n') != std::string::npos) reply = buf;
        }
    }
    ::close(fd);
    return reply;
}

double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

enum class Database { none, missing, fresh, existing };

struct Started {
    pid_t pid = -1;
    int owner_write = -1;
    double ping_seconds = 0;
    double ready_seconds = 0;  // until the database is open (first run: db:open answered)
    bool ok = false;
    fs::path root;
};

Started start_daemon(Database database) {
    static int rounds = 0;
    const int round = rounds++;
    Started s;
    if (work_dir().empty()) return s;
    const std::string exe = (build_dir() / "bin" / "dovrel-core-daemon").string();
    fs::path root = work_dir() / ("ns" + std::to_string(round));
    fs::remove_all(root);
    std::vector<std::string> args{exe, "--namespace-root", root.string()};
    const char* names[] = {"rpc", "events", "terminal", "terminal-data", "chat-stream", "terminal-input"};
    const char* flags[] = {"--socket-path",   "--events-socket-path", "--terminal-socket-path",
                           "--terminal-data-socket-path", "--chat-stream-socket-path", "--terminal-input-socket-path"};
    for (int i = 0; i < 6; ++i) {
        args.emplace_back(flags[i]);
        args.push_back((root / (std::string(names[i]) + ".sock")).string());
    }
    std::vector<std::string> env = {"DOVREL_CORE_DAEMON_OWNER_PID=" + std::to_string(::getpid()),
                                    "DOVREL_CORE_DAEMON_OWNER_INSTANCE_ID=bench-owner",
                                    "DOVREL_CORE_DAEMON_OWNER_MODE=desktop",
                                    "DOVREL_CORE_DAEMON_OWNER_FD=3",
                                    "DOVREL_CORE_DAEMON_INSTANCE_ID=bench-daemon-" + std::to_string(round),
                                    "DOVREL_CORE_DAEMON_ROLE=default",
                                    "DOVREL_CORE_DAEMON_CLIENT_TOKEN=bench-token",
                                    "DOVREL_DESKTOP_IS_PACKAGED=1"};
    fs::path db_path;
    if (database == Database::missing) {
        db_path = work_dir() / ("first-run-" + std::to_string(round) + ".db");
        for (auto suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
    } else if (database == Database::fresh) {
        db_path = work_dir() / ("fresh-" + std::to_string(round) + ".db");
        for (auto suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
        auto template_path = make_database("fresh-template.db", 0);
        if (template_path.empty()) return s;
        fs::copy_file(template_path, db_path);
    } else if (database == Database::existing) {
        db_path = make_database("existing.db", 5000);
        if (db_path.empty()) return s;
    }
    if (!db_path.empty()) {
        env.push_back("DOVREL_CORE_DAEMON_DB_PATH=" + db_path.string());
        env.push_back("DOVREL_CORE_DAEMON_DB_KEY_HEX=" + std::string(key));
    }

    s.root = root;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return s;
    const std::string rpc = (root / "rpc.sock").string();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})";
    auto begin = Clock::now();
    s.pid = spawn(args, env, pipe_fds[0]);
    ::close(pipe_fds[0]);
    s.owner_write = pipe_fds[1];
    while (Clock::now() - begin < std::chrono::seconds(20)) {
        if (auto r = request(rpc, ping, 200); r && r->find("pong") != std::string::npos) {
            s.ok = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    s.ping_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    s.ready_seconds = s.ping_seconds;
    if (s.ok && database == Database::missing) {
        auto open = request(rpc,
                            R"({"jsonrpc":"2.0","id":2,"method":"backend.invoke","params":{"clientAuthToken":)"
                            R"("bench-token","domain":"system","command":"db:open","args":{"dbPath":")" +
                                db_path.string() + R"(","keyHex":")" + std::string(key) + R"("}}})",
                            20000);
        s.ok = open && open->find("\"result\":null") != std::string::npos;
        s.ready_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    return s;
}

void stop_daemon(Started& s) {
    if (s.owner_write >= 0) ::close(s.owner_write);  // the owner goes away: the daemon ends itself
    dovrel::bench::stop_child(s.pid);
    if (!s.root.empty()) fs::remove_all(s.root);
}

// One start until the database is open; stopping the daemon is not timed.
std::optional<Started> start_once(Database database) {
    auto s = start_daemon(database);
    stop_daemon(s);
    if (!s.ok) return std::nullopt;
    return s;
}

void BM_StartWithoutDatabase(benchmark::State& state) {
    double ping_total = 0;
    for (auto _ : state) {
        auto s = start_once(Database::none);
        if (!s) {
            state.SkipWithError("daemon did not serve within 20 s");
            return;
        }
        state.SetIterationTime(s->ready_seconds);
        ping_total += s->ping_seconds;
    }
    state.counters["first_ping_ms"] = ping_total / static_cast<double>(state.iterations()) * 1000;
}

void run_start(benchmark::State& state, Database database) {
    double ping_total = 0;
    dovrel::bench::PairedRatio pairs("vs_no_database");
    for (auto _ : state) {
        std::optional<double> measured_ping;
        auto pair = pairs.run(
            [] { return start_once(Database::none).transform([](const Started& s) { return s.ready_seconds; }); },
            [&] {
                auto s = start_once(database);
                if (s) measured_ping = s->ping_seconds;
                return s.transform([](const Started& started) { return started.ready_seconds; });
            });
        if (!pair) {
            state.SkipWithError("daemon did not serve (or open its database) within 20 s");
            return;
        }
        state.SetIterationTime(pair->measured);
        ping_total += *measured_ping;
    }
    pairs.report(state, "no_database_ms", 1000);
    state.counters["first_ping_ms"] = ping_total / static_cast<double>(state.iterations()) * 1000;
}

void BM_StartFreshEncryptedDatabase(benchmark::State& state) { run_start(state, Database::fresh); }
void BM_StartExistingEncryptedDatabase(benchmark::State& state) { run_start(state, Database::existing); }
void BM_FirstRunCreatesEncryptedDatabase(benchmark::State& state) { run_start(state, Database::missing); }

// The resident memory after a second of quiet, in MiB.
std::optional<double> idle_rss(Database database) {
    auto s = start_daemon(database);
    std::optional<double> rss;
    if (s.ok) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss = rss_mib(s.pid);
    }
    stop_daemon(s);
    return rss;
}

void BM_IdleRssWithoutDatabase(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        auto rss = idle_rss(Database::none);
        if (!rss) {
            state.SkipWithError("daemon did not serve");
            return;
        }
        total += *rss;
        state.SetIterationTime(1);
    }
    state.counters["idle_rss_mib"] = total / static_cast<double>(state.iterations());
}

void BM_IdleRssExistingEncryptedDatabase(benchmark::State& state) {
    double total = 0;
    dovrel::bench::PairedRatio pairs("vs_no_database");
    for (auto _ : state) {
        auto pair = pairs.run([] { return idle_rss(Database::none); }, [] { return idle_rss(Database::existing); });
        if (!pair) {
            state.SkipWithError("daemon did not serve");
            return;
        }
        total += pair->measured;
        state.SetIterationTime(2);
    }
    state.counters["idle_rss_mib"] = total / static_cast<double>(state.iterations());
    pairs.report(state, "no_database_rss_mib");
}

BENCHMARK(BM_StartWithoutDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StartFreshEncryptedDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StartExistingEncryptedDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstRunCreatesEncryptedDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_IdleRssWithoutDatabase)->UseManualTime()->Iterations(3);
BENCHMARK(BM_IdleRssExistingEncryptedDatabase)->UseManualTime()->Iterations(3);

}  // namespace

DOVREL_BENCHMARK_MAIN()
