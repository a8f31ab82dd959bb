#include "base/spawn.hpp"
#include "core/services/claude_login_flow.hpp"

#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "core/runtime/shared_async.hpp"
#include "core/services/agent_auth.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace dovrel::services::agent_auth {

struct LoginFlow {
    std::string provider = "claude";

    std::mutex child_mutex;
    pid_t pid = -1;
    bool reaped = false;  // guarded by child_mutex
    int status = 0;       // guarded by child_mutex

    std::mutex stdin_mutex;
    int stdin_fd = -1;  // guarded by stdin_mutex; -1 once taken

    std::mutex output_mutex;
    std::string output;  // guarded by output_mutex

    std::mutex readers_mutex;
    std::vector<thread::Thread> readers;  // guarded by readers_mutex

    ~LoginFlow() {
        cancel_login_flow(*this);
        if (stdin_fd >= 0) ::close(stdin_fd);
    }

    // True once the CLI has ended (reaped).
    bool ended_locked() {
        if (reaped) return true;
        int s = 0;
        if (::waitpid(pid, &s, WNOHANG) == pid) {
            reaped = true;
            status = s;
        }
        return reaped;
    }
    void kill_locked() {
        if (pid <= 0 || reaped) return;
        ::kill(-pid, SIGKILL);
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        status = s;
    }
    void join_readers() {
        std::vector<thread::Thread> taken;
        {
            std::lock_guard lock(readers_mutex);
            taken.swap(readers);
        }
        for (auto& t : taken) t.join();
    }
    void append(std::string_view chunk) {
        std::lock_guard lock(output_mutex);
        output += text::decode_lossy_utf8(chunk);
        if (output.size() > login_output_limit) {
            std::size_t cut = output.size() - login_output_kept;
            while (cut < output.size() && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) ++cut;
            output.erase(0, cut);
        }
    }
};

namespace {

using Clock = std::chrono::steady_clock;

std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<LoginFlow>, std::less<>> flows;  // guarded by registry_mutex

std::string errno_text(int e) { return std::strerror(e); }

std::string regex_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::strchr(".^$|()[]{}*+?\\-", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

const std::regex& url_pattern() {
    static const std::regex re = [] {
        std::string domains;
        if (const char* v = std::getenv(std::string(signin_domains_variable).c_str())) domains = v;
        if (text::is_blank(domains)) domains = std::string(default_signin_domains);
        std::string alternatives;
        std::string_view rest(domains);
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto d = text::trim(rest.substr(0, comma));
            if (!d.empty()) alternatives += (alternatives.empty() ? "" : "|") + regex_escape(d);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return std::regex("https://(?:[A-Za-z0-9-]+\\.)*(?:" + alternatives + ")/[^\\s\\x1b\\x07<>\"']+");
    }();
    return re;
}

void read_stream(LoginFlow* flow, int fd) {
    char buf[2048];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        flow->append(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
}

bool exited_successfully(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void schedule_expiry(const std::string& id, std::chrono::milliseconds lifetime) {
    runtime::shared_async_runtime().spawn_after(lifetime, [id] {
        if (auto flow = take_login_flow(id)) cancel_login_flow(*flow);
    });
}

LoginResult signed_in_outcome() {
    if (auto done = ensure_claude_onboarding_complete(); !done) return std::unexpected(done.error());
    return LoginOutcome{true, std::string(logged_in_message), std::nullopt};
}

}  // namespace

std::optional<std::string> find_authorization_url(std::string_view output) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(output.begin(), output.end(), m, url_pattern())) return std::nullopt;
    std::string url = m.str();
    while (!url.empty() && (url.back() == '.' || url.back() == ',' || url.back() == ')')) url.pop_back();
    return url;
}

std::string summarize_claude_login_output(std::string_view output) {
    std::string last;
    std::string_view rest(output);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = text::trim(rest.substr(0, nl));
        const bool skipped = line.empty() || line.find("https://") != std::string_view::npos ||
                             line == "Opening browser to sign in\xE2\x80\xA6" || line.starts_with("If the browser didn't open") ||
                             line.starts_with("Paste code here");
        if (!skipped) last = std::string(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return last.empty() ? std::string("Claude login did not complete.") : last;
}

std::shared_ptr<LoginFlow> take_login_flow(std::string_view flow_id) {
    std::lock_guard lock(registry_mutex);
    auto it = flows.find(flow_id);
    if (it == flows.end()) return nullptr;
    auto flow = it->second;
    flows.erase(it);
    return flow;
}

void cancel_login_flow(LoginFlow& flow) {
    {
        std::lock_guard lock(flow.child_mutex);
        flow.kill_locked();
    }
    flow.join_readers();
}

std::string login_flow_output(LoginFlow& flow) {
    std::lock_guard lock(flow.output_mutex);
    return flow.output;
}

LoginResult start_claude_login_flow(const std::string& program, const LoginFlowTiming& timing) {
    std::vector<std::shared_ptr<LoginFlow>> replaced;
    {
        std::lock_guard lock(registry_mutex);
        for (auto it = flows.begin(); it != flows.end();) {
            if (it->second->provider == "claude") {
                replaced.push_back(it->second);
                it = flows.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& old : replaced) cancel_login_flow(*old);
    auto home = require_home_dir();
    if (!home) return std::unexpected(home.error());

    auto command = provider_cli_command(false, program, {"auth", "login"});
    child_command::set_variable(command.environment, "BROWSER", "/bin/false");

    int in_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
        return std::unexpected(std::string("Claude login input was unavailable."));
    }
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pair[0]);
        ::close(in_pair[1]);
        return std::unexpected(std::string("Claude login output was unavailable."));
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pair[0], in_pair[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        return std::unexpected(std::string("Claude login error output was unavailable."));
    }
    std::vector<std::string> argv_storage{command.program};
    argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : command.environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in_pair[1], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    ::posix_spawn_file_actions_addchdir_np(&actions, home->c_str());
    const ChildSpawnAttributes attr;
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, attr.get(), argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in_pair[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        for (int fd : {in_pair[0], out_pipe[0], err_pipe[0]}) ::close(fd);
        return std::unexpected("failed to start Claude login: " + errno_text(rc));
    }

    auto flow = std::make_shared<LoginFlow>();
    flow->pid = pid;
    flow->stdin_fd = in_pair[0];
    for (int fd : {out_pipe[0], err_pipe[0]}) {
        auto t = thread::spawn("claude-login-reader", [raw = flow.get(), fd](std::stop_token) { read_stream(raw, fd); });
        if (!t) {
            ::close(fd);
            return std::unexpected("failed to start Claude login: " + t.error().message());
        }
        std::lock_guard lock(flow->readers_mutex);
        flow->readers.push_back(std::move(*t));
    }
    const std::string id = uuid::v4();
    {
        std::lock_guard lock(registry_mutex);
        if (flows.size() >= max_login_flows) return std::unexpected(std::string("too many sign-ins are waiting for a code"));
        flows.emplace(id, flow);
    }
    schedule_expiry(id, timing.lifetime);

    const auto started = Clock::now();
    for (;;) {
        if (auto url = find_authorization_url(login_flow_output(*flow))) {
            return LoginOutcome{false, std::string(challenge_message), LoginChallenge{id, std::string(text::trim(*url))}};
        }
        bool ended = false;
        int status = 0;
        {
            std::lock_guard lock(flow->child_mutex);
            ended = flow->ended_locked();
            status = flow->status;
        }
        if (ended) {
            (void)take_login_flow(id);
            flow->join_readers();
            const std::string output = login_flow_output(*flow);
            if (!exited_successfully(status)) return std::unexpected(summarize_claude_login_output(output));
            auto signed_in = check_claude_auth();
            if (!signed_in) return std::unexpected(signed_in.error());
            if (*signed_in) return LoginOutcome{true, std::string(logged_in_message), std::nullopt};
            return std::unexpected(summarize_claude_login_output(output));
        }
        if (Clock::now() - started >= timing.url_wait) {
            if (auto taken = take_login_flow(id)) cancel_login_flow(*taken);
            else cancel_login_flow(*flow);
            return std::unexpected(std::string(url_timeout_message));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

LoginResult complete_claude_login(std::string_view provider, std::string_view flow_id, std::string_view code_text,
                                  const LoginFlowTiming& timing) {
    if (provider != "claude") {
        return LoginOutcome{false, std::string(interactive_not_supported_prefix) + std::string(provider), std::nullopt};
    }
    const auto code = text::trim(code_text);
    if (code.empty() || code.size() > 8192 || code.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected(std::string(code_format_message));
    }
    auto flow = take_login_flow(flow_id);
    if (!flow) return std::unexpected(std::string(flow_expired_message));
    if (flow->provider != "claude") {
        cancel_login_flow(*flow);
        return std::unexpected(std::string("The login attempt does not match Claude."));
    }
    int fd = -1;
    {
        std::lock_guard lock(flow->stdin_mutex);
        std::swap(fd, flow->stdin_fd);
    }
    if (fd < 0) {
        cancel_login_flow(*flow);
        return std::unexpected(std::string("Claude login is no longer accepting a code."));
    }
    std::string line(code);
    line += '\n';
    std::string_view rest(line);
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            cancel_login_flow(*flow);
            return std::unexpected("failed to send the authorization code: " + errno_text(e));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    int status = 0;
    {
        std::lock_guard lock(flow->child_mutex);
        const auto deadline = Clock::now() + timing.code_wait;
        while (!flow->ended_locked()) {
            if (Clock::now() >= deadline) {
                flow->kill_locked();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        status = flow->status;
        if (!(WIFEXITED(status) || WIFSIGNALED(status))) status = -1;
    }
    flow->join_readers();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return std::unexpected(std::string(code_not_accepted_message));
    if (exited_successfully(status)) {
        auto signed_in = check_claude_auth();
        if (!signed_in) return std::unexpected(signed_in.error());
        if (*signed_in) return signed_in_outcome();
    }
    return std::unexpected(summarize_claude_login_output(login_flow_output(*flow)));
}

}  // namespace dovrel::services::agent_auth
