#include "core/core_api/app_session_snapshot.hpp"

#include "core/core_api/contract_codec.hpp"

#include <array>
#include <string_view>

namespace dovrel::core_api {
namespace {

constexpr std::array<std::string_view, 6> auth_stages = {
    "preparing", "opening_browser", "waiting_for_browser", "exchanging_code", "validating_session", "setting_up_workspace",
};

constexpr std::array<std::string_view, 12> auth_error_codes = {
    "browser_open_failed",       "callback_timed_out",    "callback_invalid",    "authorization_denied",
    "backend_unavailable",       "exchange_rejected",     "session_validation_failed",
    "session_access_denied",     "app_update_required",   "cancelled",           "superseded",
    "client_not_ready",
};

constexpr std::array<std::string_view, 4> verification_statuses = {"idle", "checking", "retrying", "unavailable"};

template <std::size_t N>
json::value table_text(const std::array<std::string_view, N>& table, std::optional<std::uint32_t> number) {
    if (!number || *number >= N) return nullptr;
    return json::value(boost::json::string_view(table[*number].data(), table[*number].size()));
}

template <class T>
json::value or_null(const std::optional<T>& v) {
    if (!v) return nullptr;
    return json::value(*v);
}

}  // namespace

Result<json::object, TextError> serialize_app_session_runtime_snapshot(AppSessionRuntimeSnapshot snapshot) {
    if (snapshot.verificationStatus >= verification_statuses.size()) {
        return text_error("invalid verification status " + std::to_string(snapshot.verificationStatus));
    }
    json::object o;
    o.reserve(27);
    o["daemonInstanceId"] = snapshot.daemonInstanceId;
    o["workspaceGeneration"] = or_null(snapshot.workspaceGeneration);
    if (snapshot.logout) {
        const auto& l = *snapshot.logout;
        o["logout"] = json::object{{"generation", l.generation},
                                   {"state", l.state},
                                   {"message", l.message},
                                   {"retryable", l.retryable},
                                   {"remoteRevocation", l.remoteRevocation}};
    } else {
        o["logout"] = nullptr;
    }
    o["mode"] = snapshot.mode;
    o["authReady"] = snapshot.authReady;
    o["workspaceReady"] = snapshot.workspaceReady;
    o["dbReady"] = snapshot.dbReady;
    o["signedIn"] = snapshot.signedIn;
    o["pendingSession"] = snapshot.pendingSession;
    o["backendUnavailable"] = snapshot.backendUnavailable;
    o["accountReconnectRequired"] = snapshot.accountReconnectRequired;
    o["authFailureKind"] = snapshot.authFailureKind;
    o["authAttemptId"] = or_null(snapshot.authAttemptId);
    o["authStage"] = table_text(auth_stages, snapshot.authStage);
    o["authErrorCode"] = table_text(auth_error_codes, snapshot.authErrorCode);
    o["workspaceBlockedReason"] = or_null(snapshot.workspaceBlockedReason);
    o["message"] = snapshot.message;
    o["verificationStatus"] = table_text(verification_statuses, snapshot.verificationStatus);
    o["recoverable"] = snapshot.recoverable;
    o["retrying"] = snapshot.retrying;
    o["nextRetryAt"] = or_null(snapshot.nextRetryAt);
    o["revision"] = snapshot.revision;
    o["updatedAt"] = snapshot.updatedAt;
    return std::move(sorted_json(o).as_object());
}

}  // namespace dovrel::core_api
