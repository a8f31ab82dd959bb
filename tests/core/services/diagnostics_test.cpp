#include "tests/support/temp_dir.hpp"
#include "core/services/diagnostics.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace dovrel::services::diagnostics {
namespace {

namespace fs = std::filesystem;

using TempDir = ::dovrel::testing::TempDir;

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(Redaction, TextRules) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string expected;
    };
    const std::string home = "/home/alice";
    dovrel::testing::for_each_case<Case>(
        {
            {"own home, any depth", "open /home/alice/.config/x failed", "open <home-redacted>/.config/x failed"},
            {"home at the end", "cwd=/home/alice", "cwd=<home-redacted>"},
            {"other user under /home", "/home/bob/src and /home/alice2/x", "/home/<redacted>/src and /home/<redacted>/x"},
            {"user under /Users", "at /Users/carol/Library/x.rs:3", "at /Users/<redacted>/Library/x.rs:3"},
            {"already redacted stays", "/Users/<redacted>/a", "/Users/<redacted>/a"},
            {"bearer token", "header Authorization: Bearer abc.DEF-123", "header Authorization: Bearer [REDACTED]"},
            {"basic credentials", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
            {"secret assignments", "url?access_token=xyz&page=2 password=hunter2",
             "url?access_token=[REDACTED]&page=2 password=[REDACTED]"},
            {"quoted json member", R"({"clientAuthToken": "s3cr3t", "n": 1})",
             R"({"clientAuthToken": "[REDACTED]", "n": 1})"},
            {"password in a URL", "clone https://user:pa55@github.com/o/r failed",
             "clone https://user:[REDACTED]@github.com/o/r failed"},
            {"known token form", "used ghp_0123456789abcdefghijABCDEF now", "used [REDACTED] now"},
            {"prose stays", "unexpected token: } at line 3; key: name; maxTokens=5",
             "unexpected token: } at line 3; key: name; maxTokens=5"},
            {"short sk- word stays", "uses sk-learn", "uses sk-learn"},
        },
        [&](const Case& c) { EXPECT_EQ(redact_diagnostic_text(c.input, home), c.expected); });

    // No home of our own: only the generic user directory rule applies.
    EXPECT_EQ(redact_diagnostic_text("/home/alice/x", ""), "/home/<redacted>/x");
    EXPECT_EQ(redact_diagnostic_text("/etc/x", "/"), "/etc/x");
}

TEST(Redaction, ValuesKeepTheirShapeWithSecretsAndDepthReplaced) {
    auto input = json::read(R"({
        "message": "failed in /home/alice/p",
        "token": {"nested": "object"},
        "headers": [{"Authorization": "x"}, {"accept": "json"}],
        "inputTokens": 12,
        "pid": 7
    })");
    ASSERT_TRUE(input.has_value());
    auto out = redact_diagnostic_value(*input, "/home/alice");
    EXPECT_EQ(json::write_sorted(out),
              R"({"headers":[{"Authorization":"[REDACTED]"},{"accept":"json"}],"inputTokens":12,)"
              R"("message":"failed in <home-redacted>/p","pid":7,"token":"[REDACTED]"})");

    json::value deep = "leaf";
    for (int i = 0; i < 70; ++i) deep = json::array{deep};
    auto cut = redact_diagnostic_value(deep, "");
    const json::value* at = &cut;
    std::size_t depth = 0;
    while (at->is_array()) {
        at = &at->as_array().at(0);
        ++depth;
    }
    EXPECT_EQ(depth, redaction_max_depth + 1);
    EXPECT_EQ(*at, json::value(redacted_max_depth));
}

TEST(Policy, DefaultsUntilTheServiceInstallsOne) {
    EXPECT_EQ(diagnostics_policy(), default_diagnostics_policy());
    const DiagnosticsPolicy expected_default{log::Level::warn, 64, 524'288, 8'192, false};
    EXPECT_EQ(default_diagnostics_policy(), expected_default);

    DiagnosticsPolicy developer = default_diagnostics_policy();
    developer.developer_mode = true;
    developer.min_level = log::Level::debug;
    set_diagnostics_policy(developer);
    EXPECT_EQ(diagnostics_policy(), developer);
    set_diagnostics_policy(std::nullopt);
    EXPECT_EQ(diagnostics_policy(), default_diagnostics_policy());
}

TEST(PanicReportFiles, DirectoryIsTmpdirElseTmp) {
    const char* saved = std::getenv("TMPDIR");
    std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(panic_report_directory(), fs::path("/var/tmp/x"));
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(panic_report_directory(), fs::path("/tmp"));
    ::unsetenv("TMPDIR");
    EXPECT_EQ(panic_report_directory(), fs::path("/tmp"));
    if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1);
}

TEST(PanicReportFiles, ReadingRefusesWhatIsNotAPrivateFile) {
    TempDir tmp;
    const fs::path report = tmp.path() / "report.json";

    auto none = read_panic_report_file(report);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    write_file(report, R"({"message":"x"})");
    auto ok = read_panic_report_file(report);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->value_or(""), R"({"message":"x"})");

    const fs::path link = tmp.path() / "link.json";
    fs::create_symlink(report, link);
    EXPECT_EQ(read_panic_report_file(link).error().message, diagnostic_target_not_regular);

    const fs::path hard = tmp.path() / "hard.json";
    fs::create_hard_link(report, hard);
    EXPECT_EQ(read_panic_report_file(report).error().message, diagnostic_target_linked);
    fs::remove(hard);

    const fs::path fifo = tmp.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_panic_report_file(fifo).error().message, diagnostic_target_not_regular);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    write_file(report, std::string(max_panic_report_bytes + 1, ' '));
    EXPECT_EQ(read_panic_report_file(report).error().message, panic_report_too_large);

    if (::geteuid() == 0) {
        write_file(report, "{}");
        ASSERT_EQ(::chown(report.c_str(), 65534, 65534), 0);
        EXPECT_EQ(read_panic_report_file(report).error().message, diagnostic_target_foreign_owner);
    }
}

}  // namespace
}  // namespace dovrel::services::diagnostics
