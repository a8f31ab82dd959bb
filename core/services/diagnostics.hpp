#pragma once
// What the rest of the daemon needs of the diagnostics service so far: its
// current policy (the panic hooks read the developer-mode flag), the
// redaction every diagnostic value passes before it is stored, and the
// locations, limits and guarded reading of the panic report files that a
// crashed run leaves for the next start.
//
// The diagnostics service proper (its files, recorder and settings) installs
// its policy with `set_diagnostics_policy` when it starts; until then, and
// after it stops, the default policy applies.

#include "base/json.hpp"
#include "base/log.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::diagnostics {

// ------------------------------------------------------------ policy

struct DiagnosticsPolicy {
    log::Level min_level = log::Level::warn;
    std::uint32_t max_depth = 64;              // nesting kept in a diagnostic value
    std::uint64_t max_event_bytes = 524'288;   // one serialized diagnostic event
    std::uint32_t max_text_bytes = 8'192;      // one text field of an event
    bool developer_mode = false;               // panics also go to the default hook

    friend bool operator==(const DiagnosticsPolicy&, const DiagnosticsPolicy&) = default;
};

DiagnosticsPolicy default_diagnostics_policy();

// The policy of the running diagnostics service, or the default one. Safe to
// call from a fatal-signal handler (no lock, no allocation).
DiagnosticsPolicy diagnostics_policy();

// Installs the service's policy; nullopt (the service stopped) restores the
// default.
void set_diagnostics_policy(std::optional<DiagnosticsPolicy> policy);

// ------------------------------------------------------------ redaction

inline constexpr std::string_view redacted_secret = "[REDACTED]";
inline constexpr std::string_view redacted_home = "<home-redacted>";
inline constexpr std::string_view redacted_user = "<redacted>";
inline constexpr std::string_view redacted_max_depth = "[MaxDepth]";
// Containers and values below this many levels of nesting are replaced.
inline constexpr std::size_t redaction_max_depth = 64;

// A copy of `value` safe to store or show:
// - members whose key names a secret ("token", "password", "authorization",
//   "apiKey", "clientAuthToken", ...) hold "[REDACTED]";
// - in texts, bearer tokens, `secret=value` pairs, passwords in URLs and
//   well-known access-token forms become "[REDACTED]", the home directory
//   `home` becomes "<home-redacted>", and the name in any other
//   "/Users/<name>" or "/home/<name>" becomes "<redacted>";
// - anything nested deeper than `redaction_max_depth` is "[MaxDepth]".
// An empty `home` (or "/") redacts no home directory of its own.
json::value redact_diagnostic_value(const json::value& value, std::string_view home);

// The text rules above, for one text.
std::string redact_diagnostic_text(std::string_view text, std::string_view home);

// True when a member of this name holds a secret.
bool is_secret_key(std::string_view key);

// The user's home directory from HOME ("" when unset).
std::string home_directory_from_environment();

// ------------------------------------------------------------ panic report files

inline constexpr std::string_view daemon_panic_report_file_name = "dovrel-core-daemon-panic-report.json";
inline constexpr std::string_view native_panic_report_file_name = "dovrel-native-panic-report.json";
inline constexpr std::string_view daemon_panic_recovery_name = "daemon-panic-recovery";
inline constexpr std::string_view native_panic_recovery_name = "native-panic-recovery";
inline constexpr std::size_t max_panic_report_bytes = 131'072;

inline constexpr std::string_view panic_report_too_large = "panic report exceeds size limit";
inline constexpr std::string_view diagnostic_target_not_regular = "diagnostic target is not a regular file";
inline constexpr std::string_view diagnostic_target_foreign_owner = "diagnostic target is not owned by the current user";
inline constexpr std::string_view diagnostic_target_linked = "diagnostic target must have exactly one filesystem link";

// The per-user temporary directory: TMPDIR when set and not empty, else /tmp.
std::filesystem::path panic_report_directory();

// Why a private diagnostic file was refused: one of the sentences above or
// the system's error text, with its error number when the system gave one.
struct PrivateFileError {
    int error_number = 0;
    std::string message;

    friend bool operator==(const PrivateFileError&, const PrivateFileError&) = default;
};

// Checks the rules a private diagnostic file obeys (regular file, owned by
// the effective user, exactly one link) on an lstat/fstat result.
std::expected<void, PrivateFileError> check_private_file(const struct ::stat& st);

// Reads a panic report file a previous run may have left: nullopt when there
// is none; the refusal when it is not a private file (a symbolic link, a
// foreign owner, a hard link, not a regular file) or is larger than
// `max_panic_report_bytes`. Never follows a link and never blocks on a
// planted FIFO.
std::expected<std::optional<std::string>, PrivateFileError> read_panic_report_file(const std::filesystem::path& path);

}  // namespace dovrel::services::diagnostics
