// The namespace lease: lock, record, handoff and the checks that refuse
// planted links and corrupt records.

#include "tests/support/temp_dir.hpp"
#include "core/daemon/namespace_lease.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace dovrel::daemon {
namespace {

using testing::for_each_case;

using TempDir = ::dovrel::testing::TempDir;

NamespaceLeaseMetadata record_for(std::string instance) {
    NamespaceLeaseMetadata r;
    r.daemonPid = 100;
    r.daemonInstanceId = std::move(instance);
    r.ownerPid = 200;
    r.ownerInstanceId = "owner";
    r.ownerMode = "desktop";
    r.rpcEndpoint = "/tmp/rpc.sock";
    r.binaryPath = "/usr/bin/dovrel-core-daemon";
    r.startedAt = "2026-12-17T18:51:34+00:00";
    return r;
}

void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(NamespaceLease, AcquiresWritesTheRecordAndReleasesOnDrop) {
    TempDir dir;
    auto root = dir.path() / "a" / "ns";
    {
        auto lease = acquire_namespace_lease(root, record_for("d1"));
        ASSERT_TRUE(lease.has_value()) << lease.error().text();
        EXPECT_EQ(mode_of(root), 0700u);
        EXPECT_EQ(mode_of(root / "namespace.lock"), 0600u);
        EXPECT_EQ(mode_of(root / "namespace.lease.json"), 0600u);
        auto read = read_namespace_lease(root);
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ(**read, record_for("d1"));
        // Keys in declared order, runtimeGenerationId written as null.
        std::ifstream in(root / "namespace.lease.json");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"daemonPid":100,"daemonInstanceId":"d1",)")) << text;
        EXPECT_NE(text.find(R"("runtimeGenerationId":null,)"), std::string::npos);
        // Another daemon's release leaves the record alone.
        EXPECT_EQ(release_namespace_lease(root, "someone-else"), false);
        EXPECT_EQ(release_namespace_lease(root, "  "), false);
        EXPECT_TRUE(fs::exists(root / "namespace.lease.json"));
    }
    EXPECT_FALSE(fs::exists(root / "namespace.lease.json"));
    EXPECT_TRUE(fs::exists(root / "namespace.lock"));  // never removed
    for (const auto& e : fs::directory_iterator(root)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
    }
}

TEST(NamespaceLease, NarrowsAWideRootAndRefusesRelativeRoots) {
    TempDir dir;
    auto root = dir.path() / "ns";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    auto lease = acquire_namespace_lease(root, record_for("d1"));
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(mode_of(root), 0700u);
    auto relative = acquire_namespace_lease("relative/ns", record_for("d1"));
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().text(), "corrupt namespace lease at relative/ns: namespace root must be absolute");
    EXPECT_FALSE(fs::exists("relative"));
}

TEST(NamespaceLease, SecondHolderWaitsForTheHandoffThenReportsBusy) {
    TempDir dir;
    auto root = dir.path() / "ns";
    auto first = acquire_namespace_lease(root, record_for("d1"));
    ASSERT_TRUE(first.has_value());
    auto begin = std::chrono::steady_clock::now();
    auto second = acquire_namespace_lease(root, record_for("d2"));
    auto waited = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, NamespaceLeaseErrorKind::busy);
    EXPECT_EQ(second.error().text(), "daemon namespace is busy at " + (root / "namespace.lock").string());
    ASSERT_TRUE(second.error().holder.has_value());
    EXPECT_EQ(second.error().holder->daemonInstanceId, "d1");
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_EQ((*read_namespace_lease(root))->daemonInstanceId, "d1");

    // A holder that lets go within the handoff window hands over.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        *first = NamespaceLease();
    });
    auto third = acquire_namespace_lease(root, record_for("d3"));
    release.join();
    ASSERT_TRUE(third.has_value()) << third.error().text();
    EXPECT_EQ((*read_namespace_lease(root))->daemonInstanceId, "d3");
}

TEST(NamespaceLease, RefusesLinksAndNonRegularFiles) {
    struct Case {
        std::string_view name;
        std::function<void(const fs::path& root, const fs::path& other)> plant;
        std::string message;
    };
    for_each_case<Case>(
        {
            {"root is a symlink", [](const fs::path& root, const fs::path& other) { fs::create_directory_symlink(other, root); },
             "namespace root must not be a symlink"},
            {"root is a file", [](const fs::path& root, const fs::path&) { write_file(root, ""); },
             "namespace root is not a directory"},
            {"lock is a symlink",
             [](const fs::path& root, const fs::path& other) {
                 fs::create_directory(root);
                 fs::create_symlink(other / "x", root / "namespace.lock");
             },
             "namespace lock path must not be a symlink"},
            {"lock is a directory",
             [](const fs::path& root, const fs::path&) { fs::create_directories(root / "namespace.lock"); },
             "namespace lock path is not a regular file"},
            {"lease is a symlink",
             [](const fs::path& root, const fs::path& other) {
                 fs::create_directory(root);
                 fs::create_symlink(other / "x", root / "namespace.lease.json");
             },
             "namespace lease path must not be a symlink"},
        },
        [](const Case& c) {
            TempDir dir;
            auto root = dir.path() / "ns";
            auto other = dir.path() / "other";
            fs::create_directory(other);
            c.plant(root, other);
            auto r = acquire_namespace_lease(root, record_for("d1"));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, NamespaceLeaseErrorKind::corrupt);
            EXPECT_TRUE(r.error().text().ends_with(c.message)) << r.error().text();
            EXPECT_FALSE(fs::exists(other / "x"));
        });
}

TEST(NamespaceLease, ReadsValidRecordsAndRejectsCorruptOnes) {
    const std::string base =
        R"("daemonPid":1,"daemonInstanceId":"d","ownerPid":2,"ownerInstanceId":"o","ownerMode":"desktop",)"
        R"("rpcEndpoint":"/r","protocolVersion":2,)";
    const std::string tail = R"("binaryPath":"/b","startedAt":"t")";
    struct Case {
        std::string_view name;
        std::string text;
        bool valid;
        std::string message_part;
    };
    std::string padded = "{\"schemaVersion\":1," + base + "\"runtimeGenerationId\":\"g\"," + tail + "}";
    std::string exact = padded;
    exact.insert(exact.size() - 1, std::string(max_lease_bytes - exact.size(), ' '));
    for_each_case<Case>(
        {
            {"without generation", "{\"schemaVersion\":1," + base + tail + "}", true, ""},
            {"null generation", "{\"schemaVersion\":1," + base + "\"runtimeGenerationId\":null," + tail + "}", true, ""},
            {"positional", R"([1,1,"d",2,"o","desktop","/r",2,null,"/b","t"])", true, ""},
            {"exactly the limit", exact, true, ""},
            {"one byte over", exact + " ", false, "lease exceeds 16384 bytes"},
            {"extra key", "{\"schemaVersion\":1," + base + tail + ",\"x\":1}", false, "unknown field `x`"},
            {"repeated key", "{\"schemaVersion\":1,\"schemaVersion\":1," + base + tail + "}", false, "duplicate field"},
            {"schema 2", "{\"schemaVersion\":2," + base + tail + "}", false, "unsupported schema version 2"},
            {"mode Desktop",
             "{\"schemaVersion\":1," + std::string(base).replace(base.find("desktop"), 7, "Desktop") + tail + "}", false,
             "ownerMode must be desktop"},
            {"blank generation", "{\"schemaVersion\":1," + base + "\"runtimeGenerationId\":\" \"," + tail + "}", false,
             "runtimeGenerationId must not be empty"},
            {"missing key", "{\"schemaVersion\":1," + tail + "}", false, "missing field `daemonPid`"},
        },
        [](const Case& c) {
            TempDir dir;
            write_file(dir.path() / "namespace.lease.json", c.text);
            auto r = read_namespace_lease(dir.path());
            if (c.valid) {
                ASSERT_TRUE(r.has_value()) << r.error().text();
                EXPECT_TRUE(r->has_value());
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().kind, NamespaceLeaseErrorKind::corrupt);
                EXPECT_NE(r.error().text().find(c.message_part), std::string::npos) << r.error().text();
            }
        });
    TempDir empty;
    auto missing = read_namespace_lease(empty.path() / "missing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

TEST(NamespaceLease, TimestampUsesOffsetAndOnlyTheDigitsNeeded) {
    using namespace std::chrono;
    system_clock::time_point t{seconds(1'800'000'000)};
    EXPECT_EQ(lease_timestamp(t), "2027-01-15T08:00:00+00:00");
    EXPECT_EQ(lease_timestamp(t + milliseconds(120)), "2027-01-15T08:00:00.120+00:00");
    EXPECT_EQ(lease_timestamp(t + microseconds(1)), "2027-01-15T08:00:00.000001+00:00");
    EXPECT_EQ(lease_timestamp(t + nanoseconds(5)), "2027-01-15T08:00:00.000000005+00:00");
}

}  // namespace
}  // namespace dovrel::daemon
