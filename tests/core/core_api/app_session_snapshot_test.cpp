#include "core/core_api/app_session_snapshot.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::core_api {
namespace {

TEST(AppSessionRuntimeSnapshot, WritesEveryMemberWithNullsForWhatIsAbsent) {
    AppSessionRuntimeSnapshot s;
    s.daemonInstanceId = "d1";
    s.mode = "desktop";
    s.workspaceGeneration = 0;
    s.revision = 7;
    auto written = serialize_app_session_runtime_snapshot(s);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(json::write(*written),
              R"({"accountReconnectRequired":false,"authAttemptId":null,"authErrorCode":null,"authFailureKind":"",)"
              R"("authReady":false,"authStage":null,"backendUnavailable":false,"daemonInstanceId":"d1","dbReady":false,)"
              R"("logout":null,"message":"","mode":"desktop","nextRetryAt":null,"pendingSession":false,)"
              R"("recoverable":false,"retrying":false,"revision":7,"signedIn":false,"updatedAt":0,)"
              R"("verificationStatus":"idle","workspaceBlockedReason":null,"workspaceGeneration":0,)"
              R"("workspaceReady":false})");
}

TEST(AppSessionRuntimeSnapshot, WritesStagesErrorsAndStatusesThroughTheirTables) {
    struct Case {
        std::string_view name;
        std::optional<std::uint32_t> stage;
        std::optional<std::uint32_t> error;
        std::uint32_t verification;
        std::string_view stage_text;  // "null" for none
        std::string_view error_text;
        std::string_view verification_text;
    };
    testing::for_each_case<Case>(
        {
            {"first entries", 0, 0, 0, R"("preparing")", R"("browser_open_failed")", R"("idle")"},
            {"last entries", 5, 11, 3, R"("setting_up_workspace")", R"("client_not_ready")", R"("unavailable")"},
            {"past the tables", 6, 12, 2, "null", "null", R"("retrying")"},
        },
        [](const Case& c) {
            AppSessionRuntimeSnapshot s;
            s.authStage = c.stage;
            s.authErrorCode = c.error;
            s.verificationStatus = c.verification;
            auto written = serialize_app_session_runtime_snapshot(s);
            ASSERT_TRUE(written);
            EXPECT_EQ(json::write(written->at("authStage")), c.stage_text);
            EXPECT_EQ(json::write(written->at("authErrorCode")), c.error_text);
            EXPECT_EQ(json::write(written->at("verificationStatus")), c.verification_text);
        });
}

TEST(AppSessionRuntimeSnapshot, WritesTheLogoutRecordAndRefusesAnUnknownStatus) {
    AppSessionRuntimeSnapshot s;
    s.logout = AppSessionLogout{.generation = 3, .state = "done", .message = "m", .retryable = true, .remoteRevocation = "ok"};
    s.authAttemptId = "a1";
    s.nextRetryAt = 1700000000000;
    auto written = serialize_app_session_runtime_snapshot(s);
    ASSERT_TRUE(written);
    EXPECT_EQ(json::write(written->at("logout")),
              R"({"generation":3,"message":"m","remoteRevocation":"ok","retryable":true,"state":"done"})");
    EXPECT_EQ(written->at("authAttemptId"), "a1");
    EXPECT_EQ(written->at("nextRetryAt"), 1700000000000);

    s.verificationStatus = 4;
    auto refused = serialize_app_session_runtime_snapshot(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid verification status 4");
}

}  // namespace
}  // namespace dovrel::core_api
