// The CLI version check against a fake npm registry on 127.0.0.1: one
// request for concurrent checks, the response size bound, statuses that keep
// the older latest version, freshness, and the version rules.

#include "core/services/agent_cli_version.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace dovrel::services::agent_cli_version {
namespace {

// One canned answer for every request; counts requests by path.
class FakeRegistry {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool announce_length = true;
        std::chrono::milliseconds delay{0};
    };

    FakeRegistry() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~FakeRegistry() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer(Answer a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }
    int requests() const { return requests_.load(); }
    std::string last_path() const {
        std::lock_guard lock(mutex_);
        return last_path_;
    }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            ++requests_;
            Answer a;
            {
                std::lock_guard lock(mutex_);
                a = answer_;
                auto sp = request.find(' ');
                last_path_ = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            }
            std::this_thread::sleep_for(a.delay);
            std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
            if (a.announce_length) reply += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
            reply += "\r\n" + a.body;
            for (std::size_t done = 0; done < reply.size();) {
                ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    Answer answer_;            // guarded by mutex_
    std::string last_path_;    // guarded by mutex_
    std::atomic<int> requests_ = 0;
    std::jthread thread_;
};

std::string document(std::string_view version) { return R"({"name":"x","version":")" + std::string(version) + "\"}"; }

// A document of exactly `size` bytes.
std::string padded_document(std::size_t size) {
    std::string head = R"({"version":"2.1.0","pad":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

agent_cli_scan::AgentCliProbeResult ready(std::string line) {
    return {agent_cli_scan::AgentCliProbeStatus::Ready, std::move(line), std::nullopt};
}

struct Fixture {
    FakeRegistry registry;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    AgentCliVersionRuntime runtime{[this] { return make_http_fetch(registry.url()); }, [this] { return now; },
                                   [](std::string_view) { return ready("2.0.14 (Claude Code)"); }};
};

TEST(AgentCliVersion, ConcurrentChecksSendOneRequest) {
    Fixture f;
    f.registry.answer({200, document("2.1.0"), true, std::chrono::milliseconds(200)});
    for (bool force : {false, true}) {
        const int before = f.registry.requests();
        std::vector<std::expected<AgentCliVersionStatus, std::string>> results(2);
        {
            std::jthread a([&] { results[0] = f.runtime.check_cli_version("claude", false, force); });
            std::jthread b([&] { results[1] = f.runtime.check_cli_version("claude", false, force); });
        }
        EXPECT_EQ(f.registry.requests() - before, 1) << "force " << force;
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(results[0]->latestVersion, "2.1.0");
        f.now += std::chrono::hours(7);
    }
    EXPECT_EQ(f.registry.last_path(), "/@anthropic-ai%2Fclaude-code/latest");
}

TEST(AgentCliVersion, ResponseSizeStatusAndFreshness) {
    Fixture f;
    struct Case {
        std::string_view name;
        FakeRegistry::Answer answer;
        std::optional<std::string> latest;  // expected after the check
        std::optional<std::string> error;
    };
    testing::for_each_case<Case>(
        {
            {"65,536 bytes pass", {200, padded_document(65'536)}, "2.1.0", std::nullopt},
            {"65,537 announced fail", {200, padded_document(65'537)}, "2.1.0", "The vendor registry response was too large."},
            {"65,537 counted fail", {200, padded_document(65'537), false}, "2.1.0",
             "The vendor registry response was too large."},
            {"404 keeps the older latest", {404, "{}"}, "2.1.0", "The vendor registry returned HTTP 404."},
            {"prerelease refused", {200, document("2.2.0-beta.1")}, "2.1.0",
             "The vendor registry returned an invalid or prerelease version."},
            {"leading v stored plain", {200, document("v2.3.0")}, "2.3.0", std::nullopt},
            {"not JSON", {200, "<html>"}, "2.3.0", std::nullopt},
        },
        [&](const Case& c) {
            f.registry.answer(c.answer);
            auto s = f.runtime.check_cli_version("claude", false, true).value();
            EXPECT_EQ(s.latestVersion, c.latest);
            if (c.name == "not JSON") {
                ASSERT_TRUE(s.error);
                EXPECT_TRUE(s.error->starts_with("The vendor registry response was invalid: ")) << *s.error;
            } else {
                EXPECT_EQ(s.error, c.error);
            }
            EXPECT_TRUE(s.checkedAtMs.has_value());
        });

    // Six hours minus 1 ms: from the entry; 1 ms past six hours: fetched again.
    const int before = f.registry.requests();
    f.now += freshness - std::chrono::milliseconds(1);
    (void)f.runtime.check_cli_version("claude", false, false);
    EXPECT_EQ(f.registry.requests(), before);
    f.now += std::chrono::milliseconds(2);
    (void)f.runtime.check_cli_version("claude", false, false);
    EXPECT_EQ(f.registry.requests(), before + 1);
    EXPECT_EQ(f.runtime.check_cli_version("gemini", false, false).error(), "unsupported agent provider: gemini");
}

TEST(AgentCliVersion, ProbesFoldIntoInstalledVersionsAndUpdates) {
    Fixture f;
    f.registry.answer({200, document("1.10.0")});
    auto s = f.runtime.check_cli_version("codex", false, true).value();
    EXPECT_EQ(s.updateCommand, "codex update");
    using Status = agent_cli_scan::AgentCliProbeStatus;
    struct Case {
        std::string_view name;
        agent_cli_scan::AgentCliProbeResult probe;
        std::optional<std::string> installed;
        bool update;
        std::optional<std::string> error;
    };
    testing::for_each_case<Case>(
        {
            {"older installed", ready("codex-cli 1.9.0"), "1.9.0", true, std::nullopt},
            {"equal", ready("codex-cli 1.10.0"), "1.10.0", false, std::nullopt},
            {"release candidate before the release", ready("codex-cli 1.10.0-rc.1"), "1.10.0-rc.1", true, std::nullopt},
            {"unrecognised line keeps the version", ready("codex nightly"), "1.10.0-rc.1", true,
             "The installed CLI version was not recognized."},
            {"missing clears it, no error outside WSL", {Status::Missing, std::nullopt, std::nullopt}, std::nullopt, false,
             std::nullopt},
            {"time-out keeps nothing installed", {Status::TimedOut, std::nullopt, "The codex CLI was found, but `codex --version` timed out."},
             std::nullopt, false, "The codex CLI was found, but `codex --version` timed out."},
        },
        [&](const Case& c) {
            auto all = f.runtime.apply_probe_results({{"codex", c.probe}});
            ASSERT_EQ(all.size(), 2u);
            EXPECT_EQ(all[0].first, "claude");
            const auto& codex = all[1].second;
            EXPECT_EQ(codex.installedVersion, c.installed);
            EXPECT_EQ(codex.updateAvailable, c.update);
            EXPECT_EQ(codex.error, c.error);
            EXPECT_EQ(codex.latestVersion, "1.10.0");
        });
}

TEST(AgentCliVersion, VersionRulesAndRegistryAddresses) {
    EXPECT_EQ(extract_semver("codex-cli 0.40.0"), "0.40.0");
    EXPECT_EQ(extract_semver("2.0.14 (Claude Code)"), "2.0.14");
    EXPECT_EQ(extract_semver("(V1.2.3+build.5)"), "1.2.3+build.5");
    EXPECT_EQ(extract_semver("version 01.2.3"), std::nullopt);
    EXPECT_EQ(extract_semver("1.2"), std::nullopt);
    auto older = parse_semver("1.0.0-alpha.beta").value();
    for (auto newer : {"1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"}) {
        auto v = parse_semver(newer).value();
        EXPECT_LT(compare_semver(older, v), 0) << newer;
        older = v;
    }
    EXPECT_EQ(compare_semver(parse_semver("1.0.0+a").value(), parse_semver("1.0.0+b").value()), 0);
    EXPECT_EQ(registry_error_text("\n  \n  first  \nsecond"), "first");
    EXPECT_EQ(registry_error_text(" "), "The CLI version check failed.");

    EXPECT_TRUE(check_service_url("https://registry.npmjs.org").has_value());
    EXPECT_TRUE(check_service_url("http://127.0.0.1:4873").has_value());
    EXPECT_TRUE(check_service_url("http://localhost:4873/").has_value());
    EXPECT_FALSE(check_service_url("http://registry.example.com").has_value());
    EXPECT_FALSE(check_service_url("file:///etc/passwd").has_value());
    auto refused = make_http_fetch("http://registry.example.com")("/x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("The vendor registry client could not start: ")) << refused.error();
}

}  // namespace
}  // namespace dovrel::services::agent_cli_version
