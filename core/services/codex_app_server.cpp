#include "base/spawn.hpp"
#include "core/services/codex_app_server.hpp"

#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "core/services/agent_cli_scan.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace dovrel::services::codex_app_server {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

// One item of the line queue: a line, a read error or an over-long line.
struct Item {
    enum class Kind { Line, ReadError, TooLong };
    Kind kind = Kind::Line;
    std::string text;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct CodexAppServerClient::State {
    pid_t pid = -1;
    int stdin_fd = -1;   // our end of a socket pair: a write to a gone child fails, it does not signal
    int stdout_fd = -1;
    int stderr_fd = -1;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> queue;  // guarded by mutex
    bool output_ended = false;
    bool closing = false;

    thread::Thread reader;
    thread::Thread drain;
    bool closed = false;

    void push(Item item) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closing || queue.size() < max_queued_lines; });
        if (closing) return;
        queue.push_back(std::move(item));
        changed.notify_all();
    }

    // Reads standard output into lines until its end, a read error or close.
    void read_lines(std::stop_token stop) {
        std::string line;
        bool overlong = false;
        char buffer[65536];
        for (;;) {
            pollfd p{stdout_fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (stop.stop_requested()) break;
            if (ready < 0) {
                if (errno == EINTR) continue;
                push({Item::Kind::ReadError, errno_text(errno)});
                break;
            }
            if (ready == 0) continue;
            ssize_t got = ::read(stdout_fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                push({Item::Kind::ReadError, errno_text(errno)});
                break;
            }
            if (got == 0) break;
            std::string_view chunk(buffer, static_cast<std::size_t>(got));
            while (!chunk.empty()) {
                auto nl = chunk.find('\n');
                auto piece = chunk.substr(0, nl);
                if (!overlong) {
                    if (line.size() + piece.size() > max_response_line_bytes) {
                        overlong = true;
                        line.clear();
                        line.shrink_to_fit();
                    } else {
                        line.append(piece);
                    }
                }
                if (nl == std::string_view::npos) break;
                if (overlong) {
                    push({Item::Kind::TooLong, {}});
                } else {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    push({Item::Kind::Line, std::move(line)});
                }
                line.clear();
                overlong = false;
                chunk.remove_prefix(nl + 1);
            }
        }
        std::lock_guard lock(mutex);
        output_ended = true;
        changed.notify_all();
    }

    void drain_errors(std::stop_token stop) {
        char buffer[16384];
        for (;;) {
            pollfd p{stderr_fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (stop.stop_requested()) return;
            if (ready < 0 && errno != EINTR) return;
            if (ready <= 0) continue;
            ssize_t got = ::read(stderr_fd, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
        }
    }

    void shut_down() {
        if (closed) return;
        closed = true;
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
        }
        close_fd(stdin_fd);
        {
            std::lock_guard lock(mutex);
            closing = true;
            changed.notify_all();
        }
        if (reader.joinable()) {
            reader.request_stop();
            reader.join();
        }
        if (drain.joinable()) {
            drain.request_stop();
            drain.join();
        }
        close_fd(stdout_fd);
        close_fd(stderr_fd);
        std::lock_guard lock(mutex);
        queue.clear();
    }
};

CodexAppServerError client_error(std::string message) { return {std::move(message), std::nullopt}; }

std::optional<std::chrono::duration<double>> retry_after_of(const json::value& error) {
    const auto* data = json::find(error, "data");
    if (data == nullptr || !data->is_object()) return std::nullopt;
    const json::value* given = json::find(*data, "retryAfter");
    if (given == nullptr) given = json::find(*data, "retry_after");
    if (given == nullptr) return std::nullopt;
    if (given->is_uint64()) return std::chrono::duration<double>(static_cast<double>(given->as_uint64()));
    if (given->is_int64()) {
        if (given->as_int64() < 0) return std::nullopt;
        return std::chrono::duration<double>(static_cast<double>(given->as_int64()));
    }
    if (given->is_double()) {
        const double d = given->as_double();
        if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
        return std::chrono::duration<double>(d);
    }
    return std::nullopt;
}

std::expected<Launch, std::string> default_launch() {
    const std::string program = agent_cli_scan::resolve_codex_program();
    if (!agent_cli_scan::is_absolute_path_named(program, "codex")) {
        return std::unexpected("Untrusted Codex CLI path: " + program +
                               ". Set CODEX_BIN/CODEX_PATH to an absolute codex binary path.");
    }
    Launch launch;
    launch.program = program;
    launch.args = agent_cli_scan::cli_command_args("codex", {"app-server"});
    const char* home = std::getenv("HOME");
    launch.working_directory = home != nullptr && *home != '\0' ? home : ".";
    launch.environment = agent_cli_scan::cli_child_environment("codex", program);
    return launch;
}

CodexAppServerClient::CodexAppServerClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
CodexAppServerClient::~CodexAppServerClient() { close(); }

void CodexAppServerClient::close() {
    if (state_) state_->shut_down();
}

int CodexAppServerClient::pid() const { return state_ ? state_->pid : -1; }

std::expected<json::value, CodexAppServerError> CodexAppServerClient::send_request(std::string_view method,
                                                                                   const json::value& params) {
    return exchange_request(uuid::v4(), method, params, Clock::now() + request_timeout);
}

std::expected<json::value, CodexAppServerError> CodexAppServerClient::exchange_request(
    const std::string& id, std::string_view method, const json::value& params, Clock::time_point deadline) {
    State& s = *state_;
    if (s.closed) return std::unexpected(client_error(std::string(exited_message)));
    json::object request;
    request.emplace("jsonrpc", "2.0");
    request.emplace("id", json::text_value(id));
    request.emplace("method", json::text_value(method));
    request.emplace("params", params);
    std::string line = json::write(request);
    line += '\n';
    std::string_view rest(line);
    while (!rest.empty()) {
        ssize_t sent = ::send(s.stdin_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(client_error("Failed to send Codex app-server request: " + errno_text(errno)));
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    for (;;) {
        Item item;
        {
            std::unique_lock lock(s.mutex);
            const bool ready = s.changed.wait_until(lock, deadline, [&] { return !s.queue.empty() || s.output_ended; });
            if (!ready) return std::unexpected(client_error(std::string(timed_out_message)));
            if (s.queue.empty()) return std::unexpected(client_error(std::string(exited_message)));
            item = std::move(s.queue.front());
            s.queue.pop_front();
            s.changed.notify_all();
        }
        if (item.kind == Item::Kind::ReadError) {
            return std::unexpected(client_error("Failed to read Codex app-server stdout: " + item.text));
        }
        if (item.kind == Item::Kind::TooLong) {
            return std::unexpected(client_error(std::string(malformed_prefix) + "line exceeds " +
                                                std::to_string(max_response_line_bytes) + " bytes"));
        }
        auto parsed = json::read(text::trim(item.text));
        if (!parsed) return std::unexpected(client_error(std::string(malformed_prefix) + parsed.error().message()));
        const auto* got_id = json::find(*parsed, "id");
        if (got_id == nullptr || !got_id->is_string() || std::string_view(got_id->as_string()) != id) continue;
        if (const auto* error = json::find(*parsed, "error")) {
            const auto* message = json::find(*error, "message");
            CodexAppServerError failure;
            failure.message = message != nullptr && message->is_string() ? std::string(message->as_string())
                                                                        : json::write(*error);
            failure.retry_after = retry_after_of(*error);
            return std::unexpected(std::move(failure));
        }
        if (const auto* result = json::find(*parsed, "result")) return *result;
        return std::unexpected(
            client_error("Codex app-server response for request " + id + " lacked both result and error."));
    }
}

std::expected<std::unique_ptr<CodexAppServerClient>, std::string> start_app_server_client() {
    auto launch = default_launch();
    if (!launch) return std::unexpected(launch.error());
    return start_app_server_client(*launch);
}

std::expected<std::unique_ptr<CodexAppServerClient>, std::string> start_app_server_client(const Launch& launch) {
    int in_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
        return std::unexpected("No stdin for Codex app-server.");
    }
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pair[0]);
        ::close(in_pair[1]);
        return std::unexpected("No stdout for Codex app-server.");
    }
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pair[0], in_pair[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        return std::unexpected("No stderr for Codex app-server.");
    }

    std::vector<std::string> argv_storage{launch.program};
    argv_storage.insert(argv_storage.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = launch.environment;
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in_pair[1], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    ::posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory.c_str());
    const ChildSpawnAttributes attr;
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, launch.program.c_str(), &actions, attr.get(), argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in_pair[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        for (int fd : {in_pair[0], out_pipe[0], err_pipe[0]}) ::close(fd);
        return std::unexpected("Failed to start Codex app-server: " + errno_text(rc));
    }

    auto state = std::make_unique<CodexAppServerClient::State>();
    state->pid = pid;
    state->stdin_fd = in_pair[0];
    state->stdout_fd = out_pipe[0];
    state->stderr_fd = err_pipe[0];
    auto* raw = state.get();
    auto client = std::make_unique<CodexAppServerClient>(std::move(state));
    auto reader = thread::spawn("codex-app-server-reader", [raw](std::stop_token stop) { raw->read_lines(stop); });
    if (!reader) return std::unexpected("Failed to start Codex stdout reader: " + reader.error().message());
    raw->reader = std::move(*reader);
    auto drain = thread::spawn("codex-app-server-stderr", [raw](std::stop_token stop) { raw->drain_errors(stop); });
    if (!drain) return std::unexpected("Failed to start Codex stderr reader: " + drain.error().message());
    raw->drain = std::move(*drain);

    json::object client_info{{"name", "dovrel"}, {"version", "0.0.0"}};
    auto handshake = client->exchange_request(uuid::v4(), "initialize", json::object{{"clientInfo", client_info}},
                                              Clock::now() + request_timeout);
    if (!handshake) return std::unexpected(handshake.error().message);
    return client;
}

}  // namespace dovrel::services::codex_app_server
