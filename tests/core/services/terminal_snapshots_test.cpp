#include "core/services/terminal_snapshots.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace dovrel::services::terminal_snapshots {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view id = "0123456789abcdef0123456789abcdef";

struct TempRoot {
    fs::path path;
    TempRoot() {
        std::string tmpl = (fs::temp_directory_path() / "snapshots-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TerminalScrollbackSnapshot snapshot(std::uint32_t generation = 1, std::string sequence = "1",
                                    std::string revision = "1", std::string checkpoint = "c1") {
    return {1, std::move(checkpoint), "hello\r\nworld", 80, 24, std::move(sequence), generation, std::move(revision),
            "page-hide", "focused", "best-effort"};
}

void write_zstd(const fs::path& path, std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << out;
}

TEST(TerminalSnapshots, InstanceIdsMustBeLowerCaseSimpleOrCanonicalUuids) {
    struct Case {
        std::string text;
        std::optional<std::string> accepted;
    };
    const std::vector<Case> cases = {
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"0123456789ABCDEF0123456789abcdef", std::nullopt},
        {"  123e4567-e89b-42d3-a456-426614174000 ", "123e4567-e89b-42d3-a456-426614174000"},
        {"123e4567-e89b-42d3-a456426614174000", std::nullopt},
        {"123e4567-e89b-42d3-a456-42661417400g", std::nullopt},
        {"", std::nullopt},
        {"../../etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = validate_terminal_instance_id(c.text);
        if (c.accepted) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.accepted);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), "invalid terminal instance id");
        }
    }
}

TEST(TerminalSnapshots, ValidationReportsTheFirstBadMember) {
    struct Case {
        std::function<void(TerminalScrollbackSnapshot&)> change;
        std::string message;  // empty: valid
    };
    const std::string big(max_serialized_bytes, 'x');
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "a\n";
    const std::vector<Case> cases = {
        {[](auto& s) { s.version = 2; }, "invalid snapshot version"},
        {[](auto& s) { s.checkpointId = "   "; }, "invalid checkpoint id"},
        {[](auto& s) { s.checkpointId = std::string(257, 'c'); }, "invalid checkpoint id"},
        {[&](auto& s) { s.serialized = big; }, ""},
        {[&](auto& s) { s.serialized = big + "x"; }, "payload-too-large"},
        {[&](auto& s) { s.serialized = lines; }, ""},
        {[&](auto& s) { s.serialized = lines + "b"; }, "payload-too-many-lines"},
        {[](auto& s) { s.cols = 0; }, "invalid terminal dimensions"},
        {[](auto& s) { s.rows = 4097; }, "invalid terminal dimensions"},
        {[](auto& s) { s.cols = 4096, s.rows = 1; }, ""},
        {[](auto& s) { s.sequence = " 42 "; }, ""},
        {[](auto& s) { s.sequence = "-1"; }, "sequence must be an unsigned decimal integer"},
        {[](auto& s) { s.sequence = "1.5"; }, "sequence must be an unsigned decimal integer"},
        {[](auto& s) { s.sequence = ""; }, "sequence must be an unsigned decimal integer"},
        {[](auto& s) { s.stateRevision = "18446744073709551616"; }, "stateRevision is outside the supported range"},
        {[](auto& s) { s.reason = "other"; }, "invalid snapshot reason"},
        {[](auto& s) { s.priorityClass = "x"; }, "invalid snapshot priority class"},
        {[](auto& s) { s.retention = "forever"; }, "invalid snapshot retention"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto s = snapshot();
        cases[i].change(s);
        auto r = validate_scrollback_snapshot(s);
        if (cases[i].message.empty()) {
            EXPECT_TRUE(r) << i << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << i;
            EXPECT_EQ(r.error().message, cases[i].message) << i;
        }
    }
    EXPECT_EQ(count_text_lines(""), 0u);
    EXPECT_EQ(count_text_lines("a\n"), 1u);
    EXPECT_EQ(count_text_lines("a\nb"), 2u);
    EXPECT_EQ(count_text_lines("a\r\nb\r\n"), 2u);
}

std::string decompress_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out(ZSTD_getFrameContentSize(bytes.data(), bytes.size()), '\0');
    out.resize(ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size()));
    return out;
}

// Payloads whose escapes and multi-byte characters fall at every offset of
// the scanner's blocks are written as the JSON writer writes them and read
// back unchanged.
TEST(TerminalSnapshots, EveryCharacterToEscapeIsFoundWhereverItFalls) {
    TempRoot root;
    const std::vector<std::string> specials = {"\"", "\\", "\n", "\r", "\t", std::string(1, '\x01'), "\x1f",
                                               "\x7f", "\xc3\xa9", "\xe2\x94\x80", " ", "~"};
    std::uint32_t generation = 0;
    for (const auto& special : specials) {
        for (std::size_t offset = 0; offset < 40; offset += 3) {
            auto s = snapshot(++generation);
            s.serialized = std::string(offset, 'a') + special + std::string(40 - offset, 'b') + special;
            auto stored = store_terminal_snapshot(root.path, true, id, s);
            ASSERT_TRUE(stored && stored->written) << offset;
            const TerminalSnapshotRecord expected{1, std::string(id), stored->stored_at, s};
            EXPECT_EQ(decompress_file(root.path / "terminal-snapshots" / "resident" / (std::string(id) + ".v1.zst")),
                      json::write(record::to_json(expected)))
                << offset;
            auto loaded = load_terminal_snapshot(root.path, true, id);
            ASSERT_TRUE(loaded && *loaded) << offset;
            EXPECT_EQ((*loaded)->snapshot.serialized, s.serialized) << offset;
        }
    }
}

TEST(TerminalSnapshots, StoresPrivateFilesAndRefusesOlderSnapshots) {
    TempRoot root;
    auto first = store_terminal_snapshot(root.path, true, id, snapshot(5, "10", "10"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->written);
    const auto file = root.path / "terminal-snapshots" / "resident" / (std::string(id) + ".v1.zst");
    struct ::stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(root.path / "terminal-snapshots" / "environment"));

    struct Case {
        TerminalScrollbackSnapshot next;
        bool written;
    };
    const std::vector<Case> cases = {
        {snapshot(4, "99", "99"), false},            // older generation wins over a higher sequence
        {snapshot(5, "9", "11"), false},             // a smaller sequence
        {snapshot(5, "10", "10", "other"), false},   // same counters, another checkpoint
        {snapshot(5, "10", "10"), true},             // the same snapshot again: written again
        {snapshot(5, "10", "11"), true},             // a newer revision
        {snapshot(6, "1", "1"), true},               // a newer generation
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = store_terminal_snapshot(root.path, true, id, cases[i].next);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->written, cases[i].written) << i;
    }
    auto loaded = load_terminal_snapshot(root.path, true, id);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->snapshot, snapshot(6, "1", "1"));
    EXPECT_EQ((*loaded)->terminalInstanceId, id);
    auto stale = store_terminal_snapshot(root.path, true, id, snapshot(1));
    auto result = store_result_json(stale, "c1");
    ASSERT_TRUE(result);
    EXPECT_EQ(json::write(*result),
              R"({"committed":false,"checkpointId":"c1","generation":6,"sequence":"1","stateRevision":"1","retention":"best-effort","code":"stale"})");

    ASSERT_TRUE(delete_terminal_snapshot(root.path, true, id));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(delete_terminal_snapshot(root.path, true, id));
    auto none = load_terminal_snapshot(root.path, true, id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(TerminalSnapshots, RefusesAtStoreARecordTheLoaderWouldRefuse) {
    TempRoot root;
    // Within the payload bound, but every control byte is escaped six-fold
    // in the JSON record.
    auto s = snapshot();
    s.serialized = std::string(1'000'000, '\x1b');
    auto r = store_terminal_snapshot(root.path, true, id, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "payload-too-large");
    EXPECT_FALSE(fs::exists(root.path / "terminal-snapshots" / "resident" / (std::string(id) + ".v1.zst")));
    auto answer = store_result_json(r, "c1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::write(*answer), R"({"committed":false,"checkpointId":"c1","code":"payload-too-large"})");
    s = snapshot();
    s.reason = "nope";
    EXPECT_EQ(json::write(*store_result_json(store_terminal_snapshot(root.path, true, id, s), "c1")),
              R"({"committed":false,"checkpointId":"c1","code":"invalid"})");
}

TEST(TerminalSnapshots, DamagedForeignAndOversizedFilesAreReportedThenReplaced) {
    TempRoot root;
    const auto file = root.path / "terminal-snapshots" / "resident" / (std::string(id) + ".v1.zst");
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string message;
    };
    TerminalSnapshotRecord foreign{1, "ffffffffffffffffffffffffffffffff", "2025-01-31 23:59:59", snapshot()};
    const std::vector<Case> cases = {
        {"not zstd", [&] { std::ofstream(file, std::ios::binary) << "garbage"; }, ""},
        {"foreign", [&] { write_zstd(file, json::write(record::to_json(foreign))); }, "snapshot identity mismatch"},
        {"oversized", [&] { write_zstd(file, std::string(max_record_bytes + 1, ' ')); }, "payload-too-large"},
        {"bad json", [&] { write_zstd(file, "{"); }, ""},
    };
    for (const auto& c : cases) {
        fs::create_directories(file.parent_path());
        c.make();
        auto loaded = load_terminal_snapshot(root.path, true, id);
        ASSERT_FALSE(loaded) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(loaded.error().message, c.message) << c.name;
        }
        auto stored = store_terminal_snapshot(root.path, true, id, snapshot());
        ASSERT_TRUE(stored) << c.name;
        EXPECT_TRUE(stored->written) << c.name;
        ASSERT_TRUE(load_terminal_snapshot(root.path, true, id).value().has_value()) << c.name;
    }
}

TEST(TerminalSnapshots, AFileReplacedBehindTheStoreIsReadAgain) {
    TempRoot root;
    ASSERT_TRUE(store_terminal_snapshot(root.path, true, id, snapshot(5)));
    // Another writer leaves a newer snapshot (a different size and change
    // time) under the same name.
    const auto file = root.path / "terminal-snapshots" / "resident" / (std::string(id) + ".v1.zst");
    auto newer = snapshot(9);
    newer.serialized = "a longer screen than before";
    TerminalSnapshotRecord record{1, std::string(id), "2025-01-31 23:59:59", newer};
    write_zstd(file, json::write(record::to_json(record)));
    auto r = store_terminal_snapshot(root.path, true, id, snapshot(6));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->written);
    EXPECT_EQ(r->generation, 9u);
    // The same counters and checkpoint with another payload: stale, decided
    // by the payload read from the file.
    auto same_counters = snapshot(9);
    same_counters.serialized = "other";
    EXPECT_FALSE(store_terminal_snapshot(root.path, true, id, same_counters)->written);
    EXPECT_TRUE(store_terminal_snapshot(root.path, true, id, newer)->written);
}

TEST(TerminalSnapshots, ConcurrentStoresNeverLetAnOlderSnapshotWin) {
    TempRoot root;
    constexpr int writers = 8;
    constexpr int rounds = 20;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) {
                const auto n = static_cast<std::uint32_t>(r * writers + w + 1);
                (void)store_terminal_snapshot(root.path, true, id, snapshot(n));
            }
        });
    }
    for (auto& t : threads) t.join();
    auto loaded = load_terminal_snapshot(root.path, true, id);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->snapshot.generation, static_cast<std::uint32_t>(rounds * writers));
    // No temporary files are left behind.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(root.path / "terminal-snapshots" / "resident")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace dovrel::services::terminal_snapshots
