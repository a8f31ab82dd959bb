#include "core/services/environment_terminals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrel::services::environment_terminals {
namespace {

TEST(EnvironmentTerminals, RecoverableFailuresCarryTheirCode) {
    struct Case {
        std::string failure;
        std::string code;  // empty: no payload
    };
    const std::vector<Case> cases = {
        {"environment terminal identity changed before client ready", "environment_terminal_identity_obsolete"},
        {"environment terminal client ready reserved session mismatch", "environment_terminal_identity_obsolete"},
        {"environment terminal client ready project mismatch: expected P", "environment_terminal_identity_obsolete"},
        {"environment terminal has no pending prepare", "environment_terminal_prepare_missing"},
        {"environment terminal restart prepare is unavailable", "environment_terminal_runtime_replaced"},
        {"ENVIRONMENT_TERMINAL_RESTART_DEFERRED", "environment_terminal_restart_deferred"},
        {"load failed: environment terminal snapshot project mismatch", "environment_terminal_snapshot_owner_mismatch"},
        {"environment terminal has no pending prepare!", ""},
        {"invalid", ""},
    };
    for (const auto& c : cases) {
        auto payload = environment_terminal_error_payload(c.failure);
        if (c.code.empty()) {
            EXPECT_FALSE(payload.has_value()) << c.failure;
            continue;
        }
        ASSERT_TRUE(payload.has_value()) << c.failure;
        EXPECT_EQ(*payload, json::value(json::object{{"terminalErrorCode", json::text_value(c.code)}, {"retryable", true}}))
            << c.failure;
    }
}

TEST(EnvironmentTerminals, PersistenceFailuresTellContentionApart) {
    EXPECT_EQ(persistence_failure_text("UNIQUE constraint failed"),
              "environment terminal persistence failed: UNIQUE constraint failed");
    EXPECT_EQ(persistence_failure_text("database is locked"),
              "retryable:database_contention:environment terminal persistence failed: database is locked");
    EXPECT_EQ(persistence_failure_text("RETRYABLE:DATABASE_CONTENTION: busy"), "RETRYABLE:DATABASE_CONTENTION: busy");
}

}  // namespace
}  // namespace dovrel::services::environment_terminals
