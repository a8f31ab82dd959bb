#pragma once
// The JSON form of the desktop app session's state, as the `appSessionRuntime`
// domain answers it: which daemon instance and workspace generation it
// belongs to, how far sign-in has come, the readiness flags, the last
// sign-in error, the logout record and the retry state of the session check.

#include "base/json.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace dovrel::core_api {

struct AppSessionLogout {
    std::uint64_t generation = 0;
    std::string state;
    std::string message;
    bool retryable = false;
    std::string remoteRevocation;
};

// A copy of the app session state. Stages and errors are kept as their
// numbers; a number outside the known table means none.
struct AppSessionRuntimeSnapshot {
    std::string daemonInstanceId;
    std::optional<std::uint64_t> workspaceGeneration;
    std::optional<AppSessionLogout> logout;
    std::string mode;
    bool authReady = false;
    bool workspaceReady = false;
    bool dbReady = false;
    bool signedIn = false;
    bool pendingSession = false;
    bool backendUnavailable = false;
    bool accountReconnectRequired = false;
    std::string authFailureKind;
    std::optional<std::string> authAttemptId;
    std::optional<std::uint32_t> authStage;      // 0 "preparing" .. 5 "setting_up_workspace"
    std::optional<std::uint32_t> authErrorCode;  // 0 "browser_open_failed" .. 11 "client_not_ready"
    std::optional<std::string> workspaceBlockedReason;
    std::string message;
    std::uint32_t verificationStatus = 0;  // 0 "idle", 1 "checking", 2 "retrying", 3 "unavailable"
    bool recoverable = false;
    bool retrying = false;
    std::optional<std::uint64_t> nextRetryAt;
    std::uint64_t revision = 0;
    std::uint64_t updatedAt = 0;
};

// The snapshot as one JSON object with every member present (absent values
// and unknown stage or error numbers as null), its keys in ascending byte
// order. Fails when the verification status has no text.
Result<json::object, TextError> serialize_app_session_runtime_snapshot(AppSessionRuntimeSnapshot snapshot);

}  // namespace dovrel::core_api
