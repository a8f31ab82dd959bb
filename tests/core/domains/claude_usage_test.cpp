#include "core/domains/agent/claude_usage.hpp"

#include "tests/support/loopback_http.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace dovrel::domains::agent::claude_usage {
namespace {

json::value parse(std::string_view text) { return json::read(text).value(); }

json::value nested(int depth) {
    json::value v = 1;
    for (int i = 0; i < depth; ++i) v = json::object{{"n", v}};
    return v;
}

TEST(UsageRedaction, SecretsBecomeRedactedAndKeysStay) {
    auto redacted = redact_usage_payload(
        parse(R"({"Authorization":{"a":1},"input_tokens":1200,"refresh_token":"x","total_tokens":"12",
                  "X-API-Key":5,"Set-Cookie":"c","note":"Bearer abc","bare":"bearer","prose":"a bearer token",
                  "hidden":"prefix sk-ant-xyz","list":["ok","BEARER q"],"n":null})"),
        0);
    ASSERT_TRUE(redacted);
    EXPECT_EQ(json::write(*redacted),
              R"({"Authorization":"[redacted]","input_tokens":1200,"refresh_token":"[redacted]","total_tokens":"[redacted]",)"
              R"("X-API-Key":"[redacted]","Set-Cookie":"[redacted]","note":"[redacted]","bare":"[redacted]",)"
              R"("prose":"a bearer token","hidden":"[redacted]","list":["ok","[redacted]"],"n":null})");
    EXPECT_TRUE(redact_usage_payload(nested(24), 0));
    EXPECT_FALSE(redact_usage_payload(nested(25), 0));
}

TEST(UsageSnapshot, WindowsResetsAndGroups) {
    auto oauth = parse_usage_snapshot(
        parse(R"({"five_hour":{"utilization":42.5,"used_percentage":10,"resets_at":"2025-06-01T12:00:00+02:00"}})"),
        PercentRule::OAuth, "oauth");
    EXPECT_EQ(oauth.five_hour_percent, 42.5);
    EXPECT_EQ(oauth.five_hour_reset, "2025-06-01T10:00:00.000Z");
    ASSERT_EQ(oauth.groups.size(), 1u);
    EXPECT_EQ(oauth.groups[0].key, "primary");
    ASSERT_EQ(oauth.groups[0].periods.size(), 1u);
    EXPECT_EQ(oauth.groups[0].periods[0].key, "five-hour");
    auto status_line = parse_usage_snapshot(parse(R"({"five_hour":{"utilization":20,"used_percentage":10}})"),
                                            PercentRule::StatusLine, "statusline");
    EXPECT_EQ(status_line.five_hour_percent, 10);

    struct Reset {
        std::string window;
        std::optional<std::string> expected;
    };
    for (const auto& r : std::vector<Reset>{{R"({"resets_at":1750000000})", "2025-06-15T15:06:40.000Z"},
                                            {R"({"resets_at":1750000000000})", "2025-06-15T15:06:40.000Z"},
                                            {R"({"resets_at":" 1750000000 "})", "2025-06-15T15:06:40.000Z"},
                                            {R"({"resets_at":0})", std::nullopt},
                                            {R"({"resets_at":-5})", std::nullopt},
                                            {R"({"resets_at":""})", std::nullopt},
                                            {R"({"resets_at":"soon"})", std::nullopt}}) {
        auto w = parse(r.window);
        EXPECT_EQ(usage_reset_at(&w), r.expected) << r.window;
    }

    auto groups = parse_usage_snapshot(parse(R"({"limits":[
        {"kind":"weekly_scoped","scope":{"model":{"display_name":"Fable"}},"percent":5},
        {"kind":"weekly_scoped","scope":{"model":{"display_name":"FABLE"}},"percent":9},
        {"kind":"weekly_scoped","scope":{"model":{"display_name":"Ünïcode"}},"percent":1},
        {"kind":"other","scope":{"model":{"display_name":"X"}},"percent":1}],
        "fable_weekly":{"utilization":50}})"),
                                       PercentRule::OAuth, "oauth");
    ASSERT_EQ(groups.groups.size(), 2u);
    EXPECT_EQ(groups.groups[0].key, "model:fable");
    EXPECT_EQ(groups.groups[0].periods[0].percent, 5);
    EXPECT_EQ(groups.groups[1].key, "model:ünïcode");
    auto fable = parse_usage_snapshot(parse(R"({"seven_day_fable":{"utilization":50}})"), PercentRule::OAuth, "oauth");
    ASSERT_EQ(fable.groups.size(), 1u);
    EXPECT_EQ(fable.groups[0].name, "Fable");
    EXPECT_FALSE(parse_usage_snapshot(parse("{}"), PercentRule::OAuth, "oauth").has_data());
}

TEST(UsageSnapshot, ExtraUsageMoneyAndPayloadLimits) {
    auto hidden = parse_usage_snapshot(parse(R"({"spend":{"percent":null,"enabled":false,"disabled_reason":" off "},
        "extra_usage":{"utilization":30}})"), PercentRule::OAuth, "oauth");
    ASSERT_TRUE(hidden.extra_usage);
    EXPECT_FALSE(hidden.extra_usage->percent);
    EXPECT_EQ(hidden.extra_usage->disabled_reason, "off");
    auto fallback = parse_usage_snapshot(parse(R"({"spend":{"enabled":true,"disabled_reason":"x",
        "used":{"amount_minor":1250,"currency":"usd","exponent":2}},"extra_usage":{"utilization":30,
        "monthly_limit":5000,"currency":"eur","decimal_places":2}})"), PercentRule::OAuth, "oauth");
    EXPECT_EQ(fallback.extra_usage->percent, 30);
    EXPECT_EQ(fallback.extra_usage->spent, "USD 12.50");
    EXPECT_EQ(fallback.extra_usage->limit, "EUR 50.00");
    EXPECT_FALSE(fallback.extra_usage->disabled_reason);
    for (auto bad : {R"({"amount_minor":1,"currency":"us","exponent":2})", R"({"amount_minor":1,"currency":"usd","exponent":7})",
                     R"({"amount_minor":"1","currency":"usd","exponent":2})"}) {
        auto o = parse(bad);
        EXPECT_FALSE(money_from_amount_object(&o)) << bad;
    }
    auto extra = claude_extra_object(hidden);
    EXPECT_EQ(extra.at("extraUsagePercent"), nullptr);
    EXPECT_EQ(extra.at("providerUsage").at("source"), "oauth");

    json::object big{{"five_hour", json::object{{"utilization", 1}}}, {"pad", std::string(70'000, 'x')}};
    auto large = parse_usage_snapshot(big, PercentRule::OAuth, "oauth");
    EXPECT_EQ(large.five_hour_percent, 1);
    EXPECT_EQ(large.provider_payload->omitted_reason, "sizeLimit");
    EXPECT_FALSE(large.provider_payload->payload);
    json::object deep{{"five_hour", json::object{{"utilization", 1}}}, {"deep", nested(30)}};
    EXPECT_EQ(parse_usage_snapshot(deep, PercentRule::OAuth, "oauth").provider_payload->omitted_reason, "depthLimit");
}

TEST(ClaudeUsageFetch, OAuthFirstThenTheFallbackMessages) {
    struct Case {
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string message;  // empty: success
        std::optional<double> retry_after;
    };
    // No Claude CLI here: the capture fails on its path.
    testing::TempDir empty;
    testing::ScopedEnv bin("CLAUDE_BIN", std::nullopt);
    testing::ScopedEnv path("PATH", empty.path().string());
    testing::ScopedEnv home("HOME", empty.path().string());
    const std::string fallback = "Untrusted Claude CLI path: claude. Set CLAUDE_BIN/CLAUDE_PATH to an absolute claude binary path.";
    for (const auto& c : std::vector<Case>{
             {200, R"({"five_hour":{"utilization":12,"resets_at":1750000000},"token":"sk-ant-abc"})", {}, "", std::nullopt},
             {401, "no", {}, "Claude OAuth usage request failed with HTTP 401. CLI fallback: " + fallback, std::nullopt},
             {429, "", {{"Retry-After", "120"}}, "Claude OAuth usage is rate limited", 120.0},
             {429, "", {{"Retry-After", "Thu, 01 Jan 1970 00:00:00 GMT"}}, "Claude OAuth usage is rate limited", 0.0},
             {429, "", {}, "Claude OAuth usage is rate limited", std::nullopt},
             {200, "{}", {}, "Claude OAuth usage response was malformed. CLI fallback: " + fallback, std::nullopt},
         }) {
        testing::LoopbackHttp server([&](const std::string& target) {
            if (target == "/api/oauth/profile") {
                return testing::LoopbackHttp::Answer{200, "OK", {}, R"({"account":{"uuid":" a-1 ","email":"me@x.y"}})"};
            }
            return testing::LoopbackHttp::Answer{c.status, "S", c.headers, c.body};
        });
        testing::ScopedEnv url("DOVREL_CLAUDE_API_URL", server.url());
        auto got = fetch_claude_usage(std::string("tok"));
        if (c.message.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->five_hour_percent, 12);
            EXPECT_EQ(got->account_id, "a-1");
            EXPECT_FALSE(got->organization_id);
            auto extra = claude_extra_object(*got);
            EXPECT_EQ(extra.at("providerUsage").at("payload").at("token"), "[redacted]");
            auto requests = server.requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_NE(requests[0].find("\r\nauthorization: Bearer tok\r\nanthropic-beta: oauth-2025-04-20\r\nuser-agent: claude-code/2.1.0"),
                      std::string::npos)
                << requests[0];
            continue;
        }
        ASSERT_FALSE(got) << c.status;
        EXPECT_EQ(got.error().message, c.message);
        ASSERT_EQ(got.error().retry_after.has_value(), c.retry_after.has_value()) << c.status;
        if (c.retry_after) {
            EXPECT_EQ(got.error().retry_after->count(), *c.retry_after);
        }
        EXPECT_EQ(server.requests().size(), 1u);
    }
    auto no_token = fetch_claude_usage(std::nullopt);
    ASSERT_FALSE(no_token);
    EXPECT_TRUE(no_token.error().message.starts_with("Untrusted Claude CLI path: ")) << no_token.error().message;
}

}  // namespace
}  // namespace dovrel::domains::agent::claude_usage

namespace dovrel::domains::agent::claude_usage {
namespace {

namespace fs = std::filesystem;

class StatusLineCapture : public ::testing::Test {
protected:
    StatusLineCapture() {
        fs::create_directories(tmp.path() / "bin");
        fs::create_directories(tmp.path() / "tmp");
        cli = tmp.path() / "bin/claude";
        std::ofstream(cli) << "#!/bin/sh\nexec python3 " << DOVREL_FAKE_CLAUDE << " \"$@\"\n";
        fs::permissions(cli, fs::perms::owner_all);
    }
    std::expected<ClaudeUsageSnapshot, std::string> capture(const std::string& mode) {
        testing::ScopedEnv m("FAKE_CLAUDE_MODE", mode);
        return capture_status_line_usage();
    }
    bool capture_folders_left() const {
        for (const auto& e : fs::directory_iterator(tmp.path() / "tmp")) {
            if (e.path().filename().string().starts_with("dovrel-claude-usage-")) return true;
        }
        return false;
    }
    bool process_gone() const {
        std::ifstream in(tmp.path() / "pid");
        int pid = 0;
        in >> pid;
        return pid > 0 && ::kill(pid, 0) != 0;
    }

    testing::TempDir tmp;
    fs::path cli;
    testing::ScopedEnv bin{"CLAUDE_BIN", (tmp.path() / "bin/claude").string()};
    testing::ScopedEnv temp{"TMPDIR", (tmp.path() / "tmp").string()};
    testing::ScopedEnv log{"FAKE_CLAUDE_LOG", (tmp.path() / "typed").string()};
    testing::ScopedEnv pid{"FAKE_CLAUDE_PIDFILE", (tmp.path() / "pid").string()};
};

TEST_F(StatusLineCapture, TypesUsageAndReadsTheStatusLineRateLimits) {
    auto got = capture("usage");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->five_hour_percent, 33);
    EXPECT_EQ(got->seven_day_percent, 12);
    EXPECT_EQ(got->provider_payload->source, "statusline");
    std::ifstream typed(tmp.path() / "typed");
    std::string bytes((std::istreambuf_iterator<char>(typed)), {});
    EXPECT_EQ(bytes, "\x1b[200~/usage\x1b[201~\x1b\r");
    EXPECT_FALSE(capture_folders_left());
    EXPECT_TRUE(process_gone());

    auto at_start = capture("start");
    ASSERT_TRUE(at_start) << at_start.error();
    EXPECT_EQ(at_start->five_hour_percent, 33);
}

TEST_F(StatusLineCapture, ScreensThatEndTheCapture) {
    struct Case {
        std::string mode;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"trust", "Claude CLI requires folder trust. Open Claude interactively to review the trust prompt, then retry usage refresh."},
             {"login", "Claude CLI requires sign-in. Open agent settings to log in, then retry usage refresh."},
             {"silent", "Timed out waiting for Claude status-line rate limits (10s)"},
         }) {
        auto got = capture(c.mode);
        ASSERT_FALSE(got) << c.mode;
        EXPECT_EQ(got.error(), c.message);
        EXPECT_FALSE(capture_folders_left()) << c.mode;
        EXPECT_TRUE(process_gone()) << c.mode;
    }
    testing::ScopedEnv none("CLAUDE_BIN", std::nullopt);
    testing::ScopedEnv path("PATH", (tmp.path() / "tmp").string());
    testing::ScopedEnv home("HOME", (tmp.path() / "tmp").string());
    auto missing = capture_status_line_usage();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Untrusted Claude CLI path: claude. Set CLAUDE_BIN/CLAUDE_PATH to an absolute claude binary path.");
}

TEST(StatusLineCaptureFile, PartialOrEmptyCapturesAreNotYet) {
    testing::TempDir tmp;
    const auto file = tmp.path() / "capture.json";
    EXPECT_FALSE(read_status_line_capture(file).value());
    for (auto text : {"", "  \n", R"({"rate_limits":{"five_hour":)", R"({"model":{}})", R"({"rate_limits":{"five_hour":{}}})"}) {
        std::ofstream(file, std::ios::trunc) << text;
        auto r = read_status_line_capture(file);
        ASSERT_TRUE(r) << text;
        EXPECT_FALSE(*r) << text;
    }
    std::ofstream(file, std::ios::trunc) << std::string(262'145, ' ');
    EXPECT_EQ(read_status_line_capture(file).error(), "Claude status-line usage payload exceeded the size limit.");
    EXPECT_EQ(strip_ansi_escapes("\x1b[1;32mgreen\x1b[0m \x1b]0;title\x07ok\x1b(B!"), "green ok!");
}

}  // namespace
}  // namespace dovrel::domains::agent::claude_usage
