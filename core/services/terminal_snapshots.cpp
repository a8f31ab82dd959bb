#include "core/services/terminal_snapshots.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/files/filesystem_utils.hpp"
#include "core/shared/db_time.hpp"

#include <boost/json/parse.hpp>
#include <sys/stat.h>
#include <zstd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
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

// The index of the first byte at or after `from` that a JSON string must
// escape ('"', '\\' or a control byte below 0x20), or the size: eight bytes
// at a time, since screens are long runs of plain text.
std::size_t plain_run_end(std::string_view text, std::size_t from) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
        if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        if (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) break;
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return i;
}

// A reader for records as they are written (one object of known members,
// text and unsigned numbers only); anything else (the array form, unknown
// or repeated members, other value kinds) is left to the general JSON
// reader, which also gives the error messages.
class FastRecordReader {
public:
    explicit FastRecordReader(std::string_view text) : t_(text) {}

    std::optional<TerminalSnapshotRecord> read() {
        TerminalSnapshotRecord r;
        unsigned seen = 0;
        bool ok = object([&](std::string_view key) {
            if (key == "version") return once(seen, 1) && number(r.version);
            if (key == "terminalInstanceId") return once(seen, 2) && string(r.terminalInstanceId);
            if (key == "storedAt") return once(seen, 4) && string(r.storedAt);
            if (key == "snapshot") return once(seen, 8) && snapshot(r.snapshot);
            return false;
        });
        skip_ws();
        if (!ok || seen != 15 || at_ != t_.size()) return std::nullopt;
        return r;
    }

private:
    std::string_view t_;
    std::size_t at_ = 0;

    static bool once(unsigned& seen, unsigned bit) {
        if (seen & bit) return false;
        seen |= bit;
        return true;
    }
    void skip_ws() {
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\n' || t_[at_] == '\r' || t_[at_] == '\t')) ++at_;
    }
    bool take(char c) {
        skip_ws();
        if (at_ >= t_.size() || t_[at_] != c) return false;
        ++at_;
        return true;
    }
    template <class F>
    bool object(F&& member) {
        if (!take('{')) return false;
        if (take('}')) return true;
        for (;;) {
            std::string key;
            if (!string(key) || !take(':') || !member(std::string_view(key))) return false;
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }
    bool snapshot(TerminalScrollbackSnapshot& s) {
        unsigned seen = 0;
        bool ok = object([&](std::string_view key) {
            if (key == "version") return once(seen, 1) && number(s.version);
            if (key == "checkpointId") return once(seen, 2) && string(s.checkpointId);
            if (key == "serialized") {
                // The payload is nearly all of the text: one allocation.
                s.serialized.reserve(t_.size() - at_);
                return once(seen, 4) && string(s.serialized);
            }
            if (key == "cols") return once(seen, 8) && number(s.cols);
            if (key == "rows") return once(seen, 16) && number(s.rows);
            if (key == "sequence") return once(seen, 32) && string(s.sequence);
            if (key == "generation") return once(seen, 64) && number(s.generation);
            if (key == "stateRevision") return once(seen, 128) && string(s.stateRevision);
            if (key == "reason") return once(seen, 256) && string(s.reason);
            if (key == "priorityClass") return once(seen, 512) && string(s.priorityClass);
            if (key == "retention") return once(seen, 1024) && string(s.retention);
            return false;
        });
        return ok && seen == 2047;
    }
    template <class N>
    bool number(N& out) {
        skip_ws();
        const auto begin = at_;
        while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
        if (at_ == begin || (t_[begin] == '0' && at_ - begin > 1)) return false;
        if (at_ < t_.size() && (t_[at_] == '.' || t_[at_] == 'e' || t_[at_] == 'E')) return false;
        auto [end, ec] = std::from_chars(t_.data() + begin, t_.data() + at_, out);
        return ec == std::errc{} && end == t_.data() + at_;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool code_unit(unsigned& out) {
        if (at_ + 4 > t_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(t_[at_++]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        return true;
    }
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        for (;;) {
            const auto begin = at_;
            at_ = plain_run_end(t_, at_);
            out.append(t_.data() + begin, at_ - begin);
            if (at_ >= t_.size()) return false;
            const char c = t_[at_++];
            if (c == '"') return true;
            if (c != '\\' || at_ >= t_.size()) return false;
            switch (t_[at_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!code_unit(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        unsigned low = 0;
                        if (at_ + 2 > t_.size() || t_[at_] != '\\' || t_[at_ + 1] != 'u') return false;
                        at_ += 2;
                        if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }
};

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

// The record as compact JSON, members in their order; the same text the
// record encoder writes, without building a JSON value around the payload.
std::string record_text(std::string_view id, std::string_view stored_at, const TerminalScrollbackSnapshot& s) {
    std::string out;
    out.reserve(s.serialized.size() + s.serialized.size() / 8 + 512);
    // Runs without a character to escape are copied whole.
    auto quoted = [&](std::string_view text) {
        static constexpr char digits[] = "0123456789abcdef";
        out += '"';
        std::size_t run = 0;
        for (std::size_t i = plain_run_end(text, 0); i < text.size(); i = plain_run_end(text, i + 1)) {
            const auto c = static_cast<unsigned char>(text[i]);
            out.append(text.data() + run, i - run);
            run = i + 1;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 0xF];
            }
        }
        out.append(text.data() + run, text.size() - run);
        out += '"';
    };
    auto member = [&](std::string_view name, std::string_view text) {
        quoted(name);
        out += ':';
        quoted(text);
    };
    out += "{\"version\":1,";
    member("terminalInstanceId", id);
    out += ',';
    member("storedAt", stored_at);
    out += ",\"snapshot\":{\"version\":" + std::to_string(s.version) + ",";
    member("checkpointId", s.checkpointId);
    out += ',';
    member("serialized", s.serialized);
    out += ",\"cols\":" + std::to_string(s.cols) + ",\"rows\":" + std::to_string(s.rows) + ",";
    member("sequence", s.sequence);
    out += ",\"generation\":" + std::to_string(s.generation) + ",";
    member("stateRevision", s.stateRevision);
    out += ',';
    member("reason", s.reason);
    out += ',';
    member("priorityClass", s.priorityClass);
    out += ',';
    member("retention", s.retention);
    out += "}}";
    return out;
}

// What a store needs to know of the snapshot on disk without reading it
// again: its counters and identity, and the file they came from (size and
// change time), so that a file changed behind our back is read again.
struct StoredIdentity {
    TerminalScrollbackSnapshot snapshot;  // without `serialized`
    std::string stored_at;
    std::uintmax_t file_size = 0;
    std::int64_t change_ns = 0;
};
constexpr std::size_t max_cached_identities = 1024;

struct IdentityCache {
    std::mutex mutex;
    std::map<std::string, StoredIdentity> entries;
};

IdentityCache& identity_cache() {
    static IdentityCache cache;
    return cache;
}

std::optional<std::pair<std::uintmax_t, std::int64_t>> file_stamp(const fs::path& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{static_cast<std::uintmax_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

void remember_identity(const fs::path& path, const TerminalScrollbackSnapshot& s, const std::string& stored_at) {
    auto stamp = file_stamp(path);
    auto& cache = identity_cache();
    std::lock_guard lock(cache.mutex);
    if (!stamp) {
        cache.entries.erase(path.string());
        return;
    }
    if (cache.entries.size() >= max_cached_identities && !cache.entries.contains(path.string())) cache.entries.clear();
    // Everything but the payload, which is never compared from memory.
    TerminalScrollbackSnapshot counters{s.version,  s.checkpointId,  {},          s.cols,      s.rows,
                                        s.sequence, s.generation,    s.stateRevision, s.reason, s.priorityClass,
                                        s.retention};
    StoredIdentity identity{std::move(counters), stored_at, stamp->first, stamp->second};
    cache.entries.insert_or_assign(path.string(), std::move(identity));
}

void forget_identity(const fs::path& path) {
    auto& cache = identity_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.erase(path.string());
}

// The remembered identity when the file is still the one it came from.
std::optional<StoredIdentity> recall_identity(const fs::path& path) {
    auto stamp = file_stamp(path);
    auto& cache = identity_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(path.string());
    if (it == cache.entries.end()) return std::nullopt;
    if (!stamp || stamp->first != it->second.file_size || stamp->second != it->second.change_ns) {
        cache.entries.erase(it);
        return std::nullopt;
    }
    return it->second;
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
    const char* at = text.data();
    const char* const end = at + text.size();
    while ((at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))))) {
        ++feeds;
        ++at;
    }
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
    std::string out;
    // A file no larger than a record can compress to, whose header names a
    // size within the bound, is decoded in one call straight into the text;
    // anything else (and any failure, for its message) streams.
    bool whole = false;
    struct ::stat st {};
    if (::fstat(::fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uintmax_t>(st.st_size) <= ZSTD_compressBound(max_record_bytes)) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        if (std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size()) {
            const auto size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
            if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size <= max_record_bytes) {
                out.resize(static_cast<std::size_t>(size));
                const auto n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
                whole = !ZSTD_isError(n) && n == size;
            }
        }
        if (!whole) {
            out.clear();
            std::rewind(file.get());
        }
    }
    if (!whole) {
        std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
        if (!dctx) return std::unexpected(Error::io("zstd decoder could not be created"));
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
            if (!any_input) {
                // The frame header names the size: one allocation within the bound.
                const auto size = ZSTD_getFrameContentSize(in.data(), got);
                if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size <= max_record_bytes) {
                    out.reserve(static_cast<std::size_t>(size));
                }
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
    }
    std::optional<TerminalSnapshotRecord> record;
    if (text::is_valid_utf8(out)) record = FastRecordReader(out).read();
    if (!record) {
        boost::system::error_code parse_error;
        auto value = boost::json::parse(out, parse_error);
        if (parse_error) return std::unexpected(Error::io("snapshot JSON is malformed: " + parse_error.message()));
        auto decoded = record::from_json<TerminalSnapshotRecord>(value);
        if (!decoded) return std::unexpected(Error::io(decoded.error().message));
        record = std::move(*decoded);
    }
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
    const std::string stored_at = shared::db_time::now_sql_datetime();
    const std::string text = record_text(*id, stored_at, snapshot);
    // A record the loader would refuse is never stored (escape-heavy screens
    // can pass the payload bound and still exceed it once encoded).
    if (text.size() > max_record_bytes) return std::unexpected(Error::invalid(std::string(payload_too_large)));
    auto compressed = compress(text);
    if (!compressed) return std::unexpected(compressed.error());

    const fs::path dir = snapshot_directory(root, resident);
    const fs::path path = dir / (*id + std::string(snapshot_file_suffix));
    std::lock_guard lock(instance_lock(path));
    std::optional<Order> order;
    if (auto known = recall_identity(path)) {
        auto stored = known->snapshot;
        // Counters and checkpoint all equal: only the payload, which is not
        // remembered, can decide, so the file is read.
        auto counter = [](std::string_view member, const std::string& v) {
            return parse_decimal_counter(member, v).value_or(0);
        };
        const bool only_payload_decides =
            snapshot.generation == stored.generation &&
            counter("sequence", snapshot.sequence) == counter("sequence", stored.sequence) &&
            counter("stateRevision", snapshot.stateRevision) == counter("stateRevision", stored.stateRevision) &&
            snapshot.checkpointId == stored.checkpointId;
        if (!only_payload_decides) {
            order = order_against(snapshot, stored);
            if (*order == Order::stale) return outcome_of(false, stored, known->stored_at);
        }
    }
    if (!order) {
        auto existing = decode_snapshot_file(path, *id);
        if (!existing) {
            log::warn("terminal snapshot could not be restored", {{"terminal_instance_id", json::text_value(*id)},
                                                                  {"error", json::text_value(existing.error().message)}});
            std::error_code ignored;
            fs::remove(path, ignored);
            forget_identity(path);
        } else if (*existing && order_against(snapshot, (*existing)->snapshot) == Order::stale) {
            remember_identity(path, (*existing)->snapshot, (*existing)->storedAt);
            return outcome_of(false, (*existing)->snapshot, (*existing)->storedAt);
        }
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::io("create " + dir.string() + ": " + ec.message()));
    if (auto written = files::filesystem_utils::write_file_atomically(path, *compressed, 0600); !written) {
        forget_identity(path);
        return std::unexpected(Error::io(written.error()));
    }
    remember_identity(path, snapshot, stored_at);
    return outcome_of(true, snapshot, stored_at);
}

std::expected<void, Error> delete_terminal_snapshot(const fs::path& root, bool resident, std::string_view id) {
    auto path = snapshot_file_path(root, resident, id);
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(instance_lock(*path));
    std::error_code ec;
    fs::remove(*path, ec);
    forget_identity(*path);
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
