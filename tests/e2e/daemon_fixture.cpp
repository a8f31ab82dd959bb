#include "tests/e2e/daemon_fixture.hpp"

#include "base/random.hpp"
#include "base/uuid.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace dovrel::e2e {
namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::vector<std::pair<std::string_view, std::string_view>> endpoints = {
    {"rpc", "--socket-path"},
    {"events", "--events-socket-path"},
    {"terminal", "--terminal-socket-path"},
    {"terminal-data", "--terminal-data-socket-path"},
    {"chat-stream", "--chat-stream-socket-path"},
    {"terminal-input", "--terminal-input-socket-path"},
};

}  // namespace

fs::path built_executable(std::string_view name) {
    const char* dir = std::getenv("DOVREL_BUILD_DIR");
    return fs::path(dir ? dir : ".") / "bin" / std::string(name);
}

Daemon::Daemon(const fs::path& namespace_root) : root_(namespace_root), token_(random::hex(32)) {}

Daemon::~Daemon() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (owner_fd_ >= 0) ::close(owner_fd_);
}

fs::path Daemon::socket(std::string_view endpoint) const { return root_ / (std::string(endpoint) + ".sock"); }

bool Daemon::start(const DaemonOptions& options) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    owner_fd_ = pipe_fds[1];

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    constexpr int child_owner_fd = 3;
    env["DOVREL_CORE_DAEMON_OWNER_PID"] = std::to_string(::getpid());
    env["DOVREL_CORE_DAEMON_OWNER_INSTANCE_ID"] = "e2e-owner-" + uuid::v4();
    env["DOVREL_CORE_DAEMON_OWNER_MODE"] = "desktop";
    env["DOVREL_CORE_DAEMON_OWNER_FD"] = std::to_string(child_owner_fd);
    env["DOVREL_CORE_DAEMON_INSTANCE_ID"] = "e2e-daemon-" + uuid::v4();
    env["DOVREL_CORE_DAEMON_CLIENT_TOKEN"] = token_;
    env["DOVREL_CORE_DAEMON_ROLE"] = "default";
    for (const auto& k : options.unset_env) env.erase(k);
    for (const auto& [k, v] : options.env) env[k] = v;

    std::vector<std::string> args{options.executable.string()};
    if (options.with_endpoint_flags) {
        args.push_back("--namespace-root");
        args.push_back(root_.string());
        for (const auto& [name, flag] : endpoints) {
            args.emplace_back(flag);
            args.push_back(socket(name).string());
        }
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    fs::create_directories(root_);
    auto out_path = root_.parent_path() / (root_.filename().string() + ".stdout");
    auto err_path = root_.parent_path() / (root_.filename().string() + ".stderr");
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // Move the pipe end out of the way first so no descriptor lands on 3.
        int owner = ::fcntl(pipe_fds[0], F_DUPFD_CLOEXEC, 10);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::dup2(owner, child_owner_fd);  // dup2 clears close-on-exec on the copy
        if (options.descriptor_limit) {
            rlimit rl{static_cast<rlim_t>(*options.descriptor_limit), static_cast<rlim_t>(*options.descriptor_limit)};
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[0]);
    return true;
}

bool Daemon::wait_ready(std::chrono::milliseconds timeout) {
    // The socket accepts connections from the moment it is bound, before the
    // daemon has finished starting; ready means it answers rpc.ping.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        NdjsonClient probe;
        if (probe.connect(socket("rpc"), 100ms)) {
            auto reply = probe.call(json::object{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "rpc.ping"}}, 200ms);
            if (reply && json::find(*reply, "result")) return true;
        }
        if (wait_exit(0ms)) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void Daemon::drop_owner() {
    if (owner_fd_ >= 0) {
        ::close(owner_fd_);
        owner_fd_ = -1;
    }
}

void Daemon::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::string Daemon::stderr_text() const { return read_file(root_.parent_path() / (root_.filename().string() + ".stderr")); }
std::string Daemon::stdout_text() const { return read_file(root_.parent_path() / (root_.filename().string() + ".stdout")); }

NdjsonClient::~NdjsonClient() { close(); }

bool NdjsonClient::connect(const fs::path& path, std::chrono::milliseconds timeout) {
    close();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof(addr.sun_path)) return false;
    std::strcpy(addr.sun_path, path.c_str());
    for (;;) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
        close();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool NdjsonClient::send_line(std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> NdjsonClient::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return std::nullopt;
        }
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<json::value> NdjsonClient::read_json(std::chrono::milliseconds timeout) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    auto v = json::read(*line);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<json::value> NdjsonClient::call(const json::value& request, std::chrono::milliseconds timeout) {
    if (!send(request)) return std::nullopt;
    const auto* id = json::find(request, "id");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto v = read_json(left);
        if (!v) return std::nullopt;
        const auto* rid = json::find(*v, "id");
        if (!id || (rid && *rid == *id)) return v;
    }
}

void NdjsonClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    buffer_.clear();
}

}  // namespace dovrel::e2e
