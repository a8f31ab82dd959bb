#include "core/services/terminal_snapshots.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/files/filesystem_utils.hpp"
#include "core/shared/db_time.hpp"

#include <zstd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

namespace dovrel::services::terminal_snapshots {
namespace {

namespace fs = std::filesystem;
using Error = TerminalSnapshotError;

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed) {
        if (a == v) return true;
    }
    return false;
}

// Stores of one instance run one at a time from reading the stored snapshot
// to the rename; instances share a fixed set of stripes, so the locks never
// grow with the number of terminals.
std::mutex& instance_lock(const fs::path& file) {
    static std::array<std::mutex, 64> stripes;
    return stripes[std::hash<std::string>{}(file.string()) % stripes.size()];
}

enum class Order : std::uint8_t { write, stale };

Order order_against(const TerminalScrollbackSnapshot& next, const TerminalScrollbackSnapshot& stored) {
    if (next.generation != stored.generation) return next.generation > stored.generation ? Order::write : Order::stale;
    // Both were validated, so the counters parse.
    const auto ns = parse_decimal_counter("sequence", next.sequence).value_or(0);
    const auto ss = parse_decimal_counter("sequence", stored.sequence).value_or(0);
    const auto nr = parse_decimal_counter("stateRevision", next.stateRevision).value_or(0);
    const auto sr = parse_decimal_counter("stateRevision", stored.stateRevision).value_or(0);
    if (ns < ss || nr < sr) return Order::stale;
    if (ns > ss || nr > sr) return Order::write;
    if (next.checkpointId != stored.checkpointId) return Order::stale;
    const bool same = next.version == stored.version && next.cols == stored.cols && next.rows == stored.rows &&
                      next.serialized == stored.serialized && next.sequence == stored.sequence &&
                      next.stateRevision == stored.stateRevision && next.reason == stored.reason &&
                      next.priorityClass == stored.priorityClass && next.retention == stored.retention;
    return same ? Order::write : Order::stale;
}

SnapshotStoreOutcome outcome_of(bool written, const TerminalScrollbackSnapshot& s, std::string stored_at) {
    return SnapshotStoreOutcome{written, s.checkpointId, s.generation, s.sequence, s.stateRevision, s.retention,
                                std::move(stored_at)};
}

std::expected<std::string, Error> compress(std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const auto n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), compression_level);
    if (ZSTD_isError(n)) return std::unexpected(Error::io(std::string("zstd compression failed: ") + ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
}

}  // namespace

std::expected<std::string, std::string> validate_terminal_instance_id(std::string_view text) {
    const auto id = text::trim(text);
    auto bad = [] { return std::unexpected(std::string(invalid_instance_id)); };
    if (id.empty()) return bad();
    if (id.size() == 32) {
        for (char c : id) {
            if (!is_hex_lower(c)) return bad();
        }
        return std::string(id);
    }
    if (id.size() != 36) return bad();
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex_lower(id[i])) return bad();
    }
    return std::string(id);
}

std::size_t count_text_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t feeds = 0;
    for (char c : text) feeds += c == '\n';
    return feeds + (text.back() == '\n' ? 0 : 1);
}

std::expected<std::uint64_t, std::string> parse_decimal_counter(std::string_view member, std::string_view value) {
    const auto v = text::trim(value);
    const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return std::unexpected(std::string(member) + " must be an unsigned decimal integer");
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc{} || end != v.data() + v.size()) {
        return std::unexpected(std::string(member) + " is outside the supported range");
    }
    return out;
}

std::expected<void, Error> validate_scrollback_snapshot(const TerminalScrollbackSnapshot& s) {
    auto invalid = [](std::string m) { return std::unexpected(Error::invalid(std::move(m))); };
    if (s.version != 1) return invalid("invalid snapshot version");
    if (text::trim(s.checkpointId).empty() || s.checkpointId.size() > max_checkpoint_id_bytes) {
        return invalid("invalid checkpoint id");
    }
    if (s.serialized.size() > max_serialized_bytes) return invalid(std::string(payload_too_large));
    if (count_text_lines(s.serialized) > max_serialized_lines) return invalid("payload-too-many-lines");
    if (s.cols < 1 || s.cols > max_dimension || s.rows < 1 || s.rows > max_dimension) {
        return invalid("invalid terminal dimensions");
    }
    if (auto c = parse_decimal_counter("sequence", s.sequence); !c) return invalid(c.error());
    if (auto c = parse_decimal_counter("stateRevision", s.stateRevision); !c) return invalid(c.error());
    if (!one_of(s.reason, {"page-hide", "controlled-shutdown", "diagnostic", "recovery-idle", "pressure", "sequence-gap"})) {
        return invalid("invalid snapshot reason");
    }
    if (!one_of(s.priorityClass, {"focused", "currentWorkspace", "background"})) {
        return invalid("invalid snapshot priority class");
    }
    if (!one_of(s.retention, {"best-effort", "authoritative"})) return invalid("invalid snapshot retention");
    return {};
}

fs::path snapshot_directory(const fs::path& root, bool resident) {
    return root / snapshot_root_dir / (resident ? resident_store_dir : environment_store_dir);
}

std::expected<fs::path, Error> snapshot_file_path(const fs::path& root, bool resident, std::string_view id) {
    auto valid = validate_terminal_instance_id(id);
    if (!valid) return std::unexpected(Error::invalid(valid.error()));
    return snapshot_directory(root, resident) / (*valid + std::string(snapshot_file_suffix));
}

std::expected<std::optional<TerminalSnapshotRecord>, Error> decode_snapshot_file(const fs::path& path,
                                                                                  std::string_view expected_id) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (ec) return std::optional<TerminalSnapshotRecord>();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) return std::unexpected(Error::io(path.string() + ": " + std::strerror(errno)));
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!dctx) return std::unexpected(Error::io("zstd decoder could not be created"));
    std::string out;
    std::string in(ZSTD_DStreamInSize(), '\0');
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    std::size_t last = 1;
    bool any_input = false;
    for (;;) {
        const std::size_t got = std::fread(in.data(), 1, in.size(), file.get());
        if (got == 0) {
            if (std::ferror(file.get())) return std::unexpected(Error::io(path.string() + ": read failed"));
            break;
        }
        any_input = true;
        ZSTD_inBuffer input{in.data(), got, 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
            last = ZSTD_decompressStream(dctx.get(), &output, &input);
            if (ZSTD_isError(last)) {
                return std::unexpected(Error::io(std::string("zstd decoding failed: ") + ZSTD_getErrorName(last)));
            }
            out.append(chunk.data(), output.pos);
            if (out.size() > max_record_bytes) return std::unexpected(Error::invalid(std::string(payload_too_large)));
        }
    }
    if (!any_input || last != 0) return std::unexpected(Error::io("zstd decoding failed: truncated frame"));
    auto value = json::read(out);
    if (!value) return std::unexpected(Error::io("snapshot JSON is malformed"));
    auto record = record::from_json<TerminalSnapshotRecord>(*value);
    if (!record) return std::unexpected(Error::io(record.error().message));
    if (record->version != 1) return std::unexpected(Error::invalid("invalid envelope version"));
    if (record->terminalInstanceId != expected_id) return std::unexpected(Error::invalid("snapshot identity mismatch"));
    if (auto v = validate_scrollback_snapshot(record->snapshot); !v) return std::unexpected(v.error());
    return std::optional<TerminalSnapshotRecord>(std::move(*record));
}

std::expected<std::optional<TerminalSnapshotRecord>, Error> load_terminal_snapshot(const fs::path& root, bool resident,
                                                                                   std::string_view id) {
    auto path = snapshot_file_path(root, resident, id);
    if (!path) return std::unexpected(path.error());
    return decode_snapshot_file(*path, *validate_terminal_instance_id(id));
}

std::expected<SnapshotStoreOutcome, Error> store_terminal_snapshot(const fs::path& root, bool resident,
                                                                   std::string_view id_text,
                                                                   const TerminalScrollbackSnapshot& snapshot) {
    auto id = validate_terminal_instance_id(id_text);
    if (!id) return std::unexpected(Error::invalid(id.error()));
    if (auto valid = validate_scrollback_snapshot(snapshot); !valid) return std::unexpected(valid.error());
    TerminalSnapshotRecord record{1, *id, shared::db_time::now_sql_datetime(), snapshot};
    const std::string text = json::write(record::to_json(record));
    // A record the loader would refuse is never stored (escape-heavy screens
    // can pass the payload bound and still exceed it once encoded).
    if (text.size() > max_record_bytes) return std::unexpected(Error::invalid(std::string(payload_too_large)));
    auto compressed = compress(text);
    if (!compressed) return std::unexpected(compressed.error());

    const fs::path dir = snapshot_directory(root, resident);
    const fs::path path = dir / (*id + std::string(snapshot_file_suffix));
    std::lock_guard lock(instance_lock(path));
    auto existing = decode_snapshot_file(path, *id);
    if (!existing) {
        log::warn("terminal snapshot could not be restored",
                  {{"terminal_instance_id", json::text_value(*id)}, {"error", json::text_value(existing.error().message)}});
        std::error_code ignored;
        fs::remove(path, ignored);
    } else if (*existing && order_against(snapshot, (*existing)->snapshot) == Order::stale) {
        return outcome_of(false, (*existing)->snapshot, (*existing)->storedAt);
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::io("create " + dir.string() + ": " + ec.message()));
    if (auto written = files::filesystem_utils::write_file_atomically(path, *compressed, 0600); !written) {
        return std::unexpected(Error::io(written.error()));
    }
    return outcome_of(true, snapshot, record.storedAt);
}

std::expected<void, Error> delete_terminal_snapshot(const fs::path& root, bool resident, std::string_view id) {
    auto path = snapshot_file_path(root, resident, id);
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(instance_lock(*path));
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(Error::io(ec.message()));
    return {};
}

std::expected<json::value, std::string> store_result_json(const std::expected<SnapshotStoreOutcome, Error>& outcome,
                                                          std::string_view requested_checkpoint) {
    json::object o;
    if (!outcome) {
        if (outcome.error().kind == Error::Kind::io) return std::unexpected(outcome.error().message);
        o["committed"] = false;
        o["checkpointId"] = json::text_value(requested_checkpoint);
        o["code"] = outcome.error().message == payload_too_large ? json::text_value(payload_too_large)
                                                                 : json::value("invalid");
        return json::value(std::move(o));
    }
    o["committed"] = outcome->written;
    o["checkpointId"] = json::text_value(outcome->checkpoint_id);
    o["generation"] = outcome->generation;
    o["sequence"] = json::text_value(outcome->sequence);
    o["stateRevision"] = json::text_value(outcome->state_revision);
    o["retention"] = json::text_value(outcome->retention);
    if (!outcome->written) o["code"] = "stale";
    return json::value(std::move(o));
}

}  // namespace dovrel::services::terminal_snapshots

namespace dovrel::services::resident_terminal_snapshots {

bool discard_unrestorable_snapshot(const std::filesystem::path& root, std::string_view id, std::string_view failure) {
    log::warn("resident terminal snapshot could not be restored",
              {{"terminal_instance_id", json::text_value(id)}, {"error", json::text_value(failure)}});
    return terminal_snapshots::delete_terminal_snapshot(root, true, id).has_value();
}

}  // namespace dovrel::services::resident_terminal_snapshots
