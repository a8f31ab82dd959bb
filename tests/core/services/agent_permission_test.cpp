// Permission profiles: the probe's reading of help texts and runs, the
// cache and restrictions, validation, and the installed CLIs.

#include "core/services/agent_permission_capability_runtime.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace dovrel::services::agent_permission_capability_runtime {
namespace {

using Kind = PermissionProbeRun::Kind;
const std::string installed_cli_dir = DOVREL_AGENT_CLI_DIR;

struct Availabilities {
    Availability ask, approve, full;
    std::optional<std::string> approve_reason;
};

Availabilities of(const std::vector<PermissionProfileOption>& options) {
    EXPECT_EQ(options.size(), 3u);
    return {options[0].availability, options[1].availability, options[2].availability, options[1].unavailableReason};
}

TEST(PermissionProbe, ReadsHelpTextsAndRuns) {
    struct Case {
        std::string_view name;
        std::string provider;
        PermissionProbeRun help;
        PermissionProbeRun review;  // codex only
        Availability ask, approve, full;
        std::optional<std::string> approve_reason;
    };
    const PermissionProbeRun codex_help{Kind::Succeeded, "Usage: codex [--sandbox MODE] [--ask-for-approval P]", "", {}};
    const PermissionProbeRun ok{Kind::Succeeded, "codex-cli 1.0.0", "", {}};
    testing::for_each_case<Case>(
        {
            {"claude without auto",
             "claude", {Kind::Succeeded, "--permission-mode <mode> (choices: default, acceptEdits, plan, bypassPermissions)", "", {}},
             {}, Availability::Available, Availability::Unavailable, Availability::Available,
             "This Claude CLI does not advertise auto permission mode."},
            {"claude auto only inside a longer word",
             "claude", {Kind::Succeeded, "--permission-mode autoEdit", "", {}}, {}, Availability::Available,
             Availability::Unavailable, Availability::Unavailable, "This Claude CLI does not advertise auto permission mode."},
            {"claude with auto",
             "claude", {Kind::Succeeded, "--permission-mode (auto, bypassPermissions)", "", {}}, {}, Availability::Available,
             Availability::Unverified, Availability::Available,
             "Claude Auto is recognized; eligibility is verified when Claude starts."},
            {"claude help timed out",
             "claude", {Kind::Failed, "", "", "The claude permission probe timed out."}, {}, Availability::Unverified,
             Availability::Unverified, Availability::Unverified, "The claude permission probe timed out."},
            {"claude help without modes",
             "claude", {Kind::Succeeded, "Usage: claude", "", {}}, {}, Availability::Unverified, Availability::Unverified,
             Availability::Unverified, "Claude help output did not expose permission modes."},
            {"codex all verified", "codex", codex_help, ok, Availability::Available, Availability::Available,
             Availability::Available, std::nullopt},
            {"codex unknown key",
             "codex", codex_help, {Kind::ExitedUnsuccessfully, "", "warming up\nError: unknown configuration key `approvals_reviewer`", {}},
             Availability::Available, Availability::Unavailable, Availability::Available, "warming up"},
            {"codex review failed otherwise",
             "codex", codex_help, {Kind::ExitedUnsuccessfully, "", "", {}}, Availability::Available, Availability::Unverified,
             Availability::Available, "Codex Auto-review support could not be verified."},
            {"codex help lacks approval flag",
             "codex", {Kind::Succeeded, "--sandbox only", "", {}}, ok, Availability::Unverified, Availability::Available,
             Availability::Unverified, std::nullopt},
        },
        [](const Case& c) {
            std::vector<std::vector<std::string>> calls;
            auto options = probe_permission_capabilities(c.provider, [&](std::string_view, const std::vector<std::string>& args) {
                calls.push_back(args);
                return args.front() == "--help" ? c.help : c.review;
            });
            auto got = of(options);
            EXPECT_EQ(got.ask, c.ask);
            EXPECT_EQ(got.approve, c.approve);
            EXPECT_EQ(got.full, c.full);
            EXPECT_EQ(got.approve_reason, c.approve_reason);
            if (c.provider == "codex") {
                ASSERT_EQ(calls.size(), 2u);
                EXPECT_EQ(calls[1], (std::vector<std::string>{"--strict-config", "-c", "approvals_reviewer=\"auto_review\"",
                                                              "--version"}));
            }
        });
}

TEST(PermissionProbe, CatalogueAndLinks) {
    ::unsetenv(std::string(codex_docs_variable).c_str());
    auto codex = unverified_profiles("codex", "r");
    EXPECT_EQ(codex[0].documentationUrl, "https://developers.openai.com/codex/docs/sandboxing");
    EXPECT_EQ(codex[1].documentationUrl, "https://developers.openai.com/codex/docs/sandboxing/auto-review");
    EXPECT_EQ(codex[1].providerLabel, "Auto-review");
    auto other = describe_permission_profile("Claude", "ask", Availability::Available, std::nullopt);
    EXPECT_EQ(other.label, "Unsupported profile");
    EXPECT_EQ(other.documentationUrl, std::nullopt);
    EXPECT_EQ(json::write(capabilities_json({"x", {other}, 5}).at("options").at(0).at("documentationUrl")), "null");
    ::setenv(std::string(claude_docs_variable).c_str(), "http://127.0.0.1:9/", 1);
    EXPECT_EQ(permission_docs_link("claude"), "http://127.0.0.1:9/docs/en/permission-modes");
    ::setenv(std::string(claude_docs_variable).c_str(), "http://docs.example.com", 1);
    EXPECT_EQ(permission_docs_link("claude"), "https://code.claude.com/docs/en/permission-modes");
    ::unsetenv(std::string(claude_docs_variable).c_str());
}

TEST(PermissionCapabilityRuntime, CachesSerialisesAndValidates) {
    std::atomic<int> probes = 0;
    PermissionCapabilityRuntime runtime([&](std::string_view, const std::vector<std::string>&) {
        ++probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return PermissionProbeRun{Kind::Succeeded, "--permission-mode (auto)", "", {}};
    });
    {
        std::jthread a([&] { (void)runtime.get_permission_capabilities("claude", false); });
        std::jthread b([&] { (void)runtime.get_permission_capabilities(" claude ", false); });
    }
    EXPECT_EQ(probes.load(), 1);
    (void)runtime.get_permission_capabilities("claude", true);
    EXPECT_EQ(probes.load(), 2);
    EXPECT_EQ(runtime.get_permission_capabilities(" Gemini ", false).error(), "unsupported agent provider: Gemini");

    auto rejected = runtime.validate_permission_capabilities("claude", "fullAccess", "launch", false);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->kind, PermissionProfileRejection::Kind::Unavailable);
    EXPECT_EQ(rejected->reason, "This Claude CLI does not advertise bypassPermissions.");
    EXPECT_EQ(rejected->context, "launch");
    EXPECT_FALSE(runtime.validate_permission_capabilities("claude", "approveForMe", "launch", false));  // unverified
    auto unknown = runtime.validate_permission_capabilities("claude", "yolo", "launch", false);
    EXPECT_EQ(unknown->reason, "the capability catalog omitted the selected profile");
    auto unobtainable = runtime.validate_permission_capabilities("gemini", "ask", "launch", false);
    EXPECT_EQ(unobtainable->kind, PermissionProfileRejection::Kind::Unobtainable);

    ASSERT_TRUE(runtime.record_restriction("claude", {"ask", "managed policy", "https://example.test/policy"}));
    EXPECT_FALSE(runtime.record_restriction("gemini", {"ask", "x", {}}).has_value());
    auto restricted = runtime.get_permission_capabilities("claude", true).value();
    EXPECT_EQ(restricted.options[0].availability, Availability::Unavailable);
    EXPECT_EQ(restricted.options[0].unavailableReason, "managed policy");
    EXPECT_EQ(restricted.options[0].documentationUrl, "https://example.test/policy");

    json::array agents{json::object{{"agent", "claude"}}, json::object{{"agent", "codex"}}, json::object{{"agent", "mine"}}};
    auto section = permission_profiles_by_agent(runtime, agents);
    EXPECT_EQ(section.size(), 2u);
    EXPECT_EQ(section.at("codex").at("fetchedAtMs"), 0);
    EXPECT_EQ(section.at("codex").at("options").at(2).at("unavailableReason"), json::text_value(not_refreshed_reason));
    EXPECT_EQ(section.at("claude").at("options").at(0).at("availability"), "unavailable");
}

// Alive, and not merely a zombie waiting for whoever reaps orphans here.
bool process_exists(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(PermissionProbe, HangingHelpWithAGrandchildEndsAtTheLimit) {
    testing::TempDir dir;
    const auto cli = dir / "claude";
    const auto pid_file = dir / "grandchild.pid";
    std::ofstream(cli) << "#!/bin/sh\nsleep 60 &\necho $! > " << pid_file.string() << "\nwait\n";
    ::chmod(cli.c_str(), 0755);
    ::setenv("CLAUDE_BIN", cli.c_str(), 1);
    const auto began = std::chrono::steady_clock::now();
    auto run = run_permission_probe_command("claude", {"--help"});
    const auto took = std::chrono::steady_clock::now() - began;
    ::unsetenv("CLAUDE_BIN");
    EXPECT_EQ(run.kind, Kind::Failed);
    EXPECT_EQ(run.failure, "The claude permission probe timed out.");
    EXPECT_GE(took, probe_time_limit);
    EXPECT_LT(took, probe_time_limit + std::chrono::seconds(3));
    std::ifstream pid_in(pid_file);
    pid_t grandchild = 0;
    pid_in >> grandchild;
    ASSERT_GT(grandchild, 0);
    for (int i = 0; i < 100 && process_exists(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_exists(grandchild));
}

TEST(PermissionCapabilityRuntime, InstalledClisSupportEveryProfile) {
    ::setenv("CLAUDE_BIN", (installed_cli_dir + "/claude").c_str(), 1);
    ::setenv("CODEX_BIN", (installed_cli_dir + "/codex").c_str(), 1);
    PermissionCapabilityRuntime runtime;
    auto claude = of(runtime.get_permission_capabilities("claude", false).value().options);
    EXPECT_EQ(claude.ask, Availability::Available);
    EXPECT_EQ(claude.approve, Availability::Unverified) << claude.approve_reason.value_or("");
    EXPECT_EQ(claude.full, Availability::Available);
    auto codex = of(runtime.get_permission_capabilities("codex", false).value().options);
    EXPECT_EQ(codex.ask, Availability::Available);
    EXPECT_EQ(codex.approve, Availability::Available) << codex.approve_reason.value_or("");
    EXPECT_EQ(codex.full, Availability::Available);
    ::unsetenv("CLAUDE_BIN");
    ::unsetenv("CODEX_BIN");
}

}  // namespace
}  // namespace dovrel::services::agent_permission_capability_runtime
