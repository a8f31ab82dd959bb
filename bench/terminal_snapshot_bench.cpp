// Resident terminal snapshots: a store and a load of a 2 MiB scrollback
// snapshot (validated, JSON-encoded, zstd level 3, written 0600 to a
// temporary file, synced, renamed over the old one, its folder synced; then
// read back, decompressed within the bound, parsed and validated), paired
// repetition by repetition with the same record done directly: zstd level 3
// of the ready JSON text, write, fsync and rename, then read and decompress.
// Target: at most 1.2.
//
// Both sides allocate buffers of megabytes; with the allocator's adaptive
// mmap threshold, whether one side gets fresh pages depends on what the
// other freed last. The threshold is pinned above them, as in a daemon that
// has run a while, so each side pays only for its own work.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "base/json.hpp"
#include "core/services/terminal_snapshots.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <zstd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace snapshots = dovrel::services::terminal_snapshots;
constexpr std::string_view instance = "0123456789abcdef0123456789abcdef";

// About 2 MiB of shell output in 4,000 lines.
std::string screen() {
    std::string out;
    for (int i = 0; out.size() < 2'000'000; ++i) {
        std::string line = "drwxr-xr-x  5 dev staff  160 Jan  2 03:04 project-" + std::to_string(i) + " ";
        while (line.size() < 499) line += static_cast<char>('a' + (line.size() * 7 + i) % 26);
        out += line + "\n";
    }
    return out;
}

snapshots::TerminalScrollbackSnapshot snapshot(const std::string& text, std::uint32_t generation) {
    return {1, "checkpoint", text, 200, 60, "1", generation, "1", "page-hide", "focused", "authoritative"};
}

bool direct_store_and_load(const std::filesystem::path& dir, const std::string& record_text) {
    std::string compressed(ZSTD_compressBound(record_text.size()), '\0');
    const auto n = ZSTD_compress(compressed.data(), compressed.size(), record_text.data(), record_text.size(), 3);
    if (ZSTD_isError(n)) return false;
    compressed.resize(n);
    const auto file = dir / "direct.v1.zst";
    const auto temp = dir / ".direct.tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, compressed.data(), compressed.size()) == static_cast<ssize_t>(compressed.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) return false;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out(ZSTD_getFrameContentSize(bytes.data(), bytes.size()), '\0');
    const auto m = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out);
    return !ZSTD_isError(m) && m == record_text.size();
}

void BM_SnapshotStoreAndLoadVsDirectZstd(benchmark::State& state) {
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    dovrel::bench::ScratchDir root("dovrel-snapshot-bench");
    dovrel::bench::ScratchDir direct("dovrel-snapshot-direct");
    const std::string text = screen();
    const snapshots::TerminalSnapshotRecord record{1, std::string(instance), "2026-01-02 03:04:05", snapshot(text, 1)};
    const std::string record_text = dovrel::json::write(dovrel::record::to_json(record));
    // Each store is newer than the last; the snapshot is the caller's, as
    // the request handler's decoded params are, and is not copied per turn.
    auto next = snapshot(text, 1);
    auto measured = [&] {
        ++next.generation;
        return dovrel::bench::timed([&] {
            auto stored = snapshots::store_terminal_snapshot(root.path(), true, instance, next);
            if (!stored || !stored->written) return false;
            auto loaded = snapshots::load_terminal_snapshot(root.path(), true, instance);
            benchmark::DoNotOptimize(loaded);
            return loaded && loaded->has_value();
        });
    };
    auto baseline = [&] { return dovrel::bench::timed([&] { return direct_store_and_load(direct.path(), record_text); }); };
    dovrel::bench::PairedRatio pairs("vs_direct_zstd");
    for (auto _ : state) {
        auto pair = pairs.run(baseline, measured);
        if (!pair) {
            state.SkipWithError("a store or load failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "direct_ms", 1e3);
}
BENCHMARK(BM_SnapshotStoreAndLoadVsDirectZstd)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
