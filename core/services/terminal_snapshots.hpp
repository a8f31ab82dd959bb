#pragma once
// Scrollback snapshots of terminals kept on disk so that a terminal can be
// redrawn after its view, the daemon or the machine restarts: one
// zstd-compressed JSON record per terminal instance, in two stores under the
// application data directory ("terminal-snapshots/resident" and
// "terminal-snapshots/environment").
//
// Every snapshot is validated when stored and again when read back; a
// snapshot older than the stored one is refused as stale; files are written
// atomically (0600, synced, renamed over the old one) under a per-instance
// lock, so two stores of one terminal never let an older snapshot win.

#include "base/record.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::terminal_snapshots {

inline constexpr std::string_view snapshot_root_dir = "terminal-snapshots";
inline constexpr std::string_view resident_store_dir = "resident";
inline constexpr std::string_view environment_store_dir = "environment";
inline constexpr std::string_view snapshot_file_suffix = ".v1.zst";

inline constexpr std::size_t max_serialized_bytes = 2'097'152;
inline constexpr std::size_t max_serialized_lines = 5'000;
// Largest decompressed record (2 MiB plus 64 KiB); larger ones are refused
// on store and on load.
inline constexpr std::size_t max_record_bytes = 2'162'688;
inline constexpr std::size_t max_checkpoint_id_bytes = 256;
inline constexpr std::uint16_t max_dimension = 4096;
inline constexpr int compression_level = 3;

inline constexpr std::string_view payload_too_large = "payload-too-large";
inline constexpr std::string_view invalid_instance_id = "invalid terminal instance id";

struct TerminalScrollbackSnapshot {
    std::uint32_t version = 0;
    std::string checkpointId;
    std::string serialized;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::string sequence;
    std::uint32_t generation = 0;
    std::string stateRevision;
    std::string reason;
    std::string priorityClass;
    std::string retention;
    friend bool operator==(const TerminalScrollbackSnapshot&, const TerminalScrollbackSnapshot&) = default;
};
DOVREL_RECORD(TerminalScrollbackSnapshot,
              (version, checkpointId, serialized, cols, rows, sequence, generation, stateRevision, reason,
               priorityClass, retention),
              .positional = true)

struct TerminalSnapshotRecord {
    std::uint32_t version = 0;
    std::string terminalInstanceId;
    std::string storedAt;  // UTC "%Y-%m-%d %H:%M:%S"
    TerminalScrollbackSnapshot snapshot;
};
DOVREL_RECORD(TerminalSnapshotRecord, (version, terminalInstanceId, storedAt, snapshot), .positional = true)

struct TerminalSnapshotError {
    enum class Kind : std::uint8_t { invalid, io } kind = Kind::invalid;
    std::string message;
    static TerminalSnapshotError invalid(std::string m) { return {Kind::invalid, std::move(m)}; }
    static TerminalSnapshotError io(std::string m) { return {Kind::io, std::move(m)}; }
};

// Whether the snapshot was written or refused as stale, with the identity of
// the snapshot on disk after the call.
struct SnapshotStoreOutcome {
    bool written = false;
    std::string checkpoint_id;
    std::uint32_t generation = 0;
    std::string sequence;
    std::string state_revision;
    std::string retention;
    std::string stored_at;
};

// The trimmed id when it is 32 lower-case hex digits or a canonical
// lower-case hyphenated UUID; else "invalid terminal instance id".
std::expected<std::string, std::string> validate_terminal_instance_id(std::string_view text);

// Text lines: a final line feed starts no further line; "" has none.
std::size_t count_text_lines(std::string_view text);

// The trimmed counter, else "<member> must be an unsigned decimal integer"
// or "<member> is outside the supported range".
std::expected<std::uint64_t, std::string> parse_decimal_counter(std::string_view member, std::string_view value);

// The first invalid member's message, checked in member order.
std::expected<void, TerminalSnapshotError> validate_scrollback_snapshot(const TerminalScrollbackSnapshot& snapshot);

std::filesystem::path snapshot_directory(const std::filesystem::path& root, bool resident);
std::expected<std::filesystem::path, TerminalSnapshotError> snapshot_file_path(const std::filesystem::path& root,
                                                                              bool resident, std::string_view id);

// None when no file exists at `path`.
std::expected<std::optional<TerminalSnapshotRecord>, TerminalSnapshotError> decode_snapshot_file(
    const std::filesystem::path& path, std::string_view expected_id);
std::expected<std::optional<TerminalSnapshotRecord>, TerminalSnapshotError> load_terminal_snapshot(
    const std::filesystem::path& root, bool resident, std::string_view id);

std::expected<SnapshotStoreOutcome, TerminalSnapshotError> store_terminal_snapshot(
    const std::filesystem::path& root, bool resident, std::string_view id, const TerminalScrollbackSnapshot& snapshot);

// A missing file counts as deleted.
std::expected<void, TerminalSnapshotError> delete_terminal_snapshot(const std::filesystem::path& root, bool resident,
                                                                    std::string_view id);

// The store result as the terminal methods answer it: {committed,
// checkpointId, generation?, sequence?, stateRevision?, retention?, code?}.
// A refused snapshot answers committed false with code "payload-too-large"
// or "invalid"; a stale one with code "stale" and the stored identity. An
// I/O failure stays an error.
std::expected<json::value, std::string> store_result_json(
    const std::expected<SnapshotStoreOutcome, TerminalSnapshotError>& outcome, std::string_view requested_checkpoint);

}  // namespace dovrel::services::terminal_snapshots

namespace dovrel::services::resident_terminal_snapshots {

// Logs "resident terminal snapshot could not be restored" with `failure` and
// removes the resident snapshot file of `id`; true when it is gone.
bool discard_unrestorable_snapshot(const std::filesystem::path& root, std::string_view id, std::string_view failure);

}  // namespace dovrel::services::resident_terminal_snapshots
