// The encryption layer on real files: key parsing, the SQLCipher 4 page
// layout checked by an independent reading with OpenSSL, wrong keys, damaged
// pages, the absence of plaintext on disk and recovery of hot logs and
// journals.

#include "core/sqlite/cipher_vfs.hpp"
#include "core/sqlite/connection.hpp"

#include "tests/core/sqlite/test_files.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using testing::TempDir;

constexpr std::size_t page = 4096;

Connection open_keyed(const fs::path& path, const sqlite::RawKey& key = testing::test_key()) {
    auto db = Connection::open(path, key);
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::move(*db) : Connection{};
}

void exec(Connection& db, std::string_view sql) {
    auto ran = db.exec(sql);
    ASSERT_TRUE(ran) << ran.error().message << "\n" << sql;
}

// The page format read independently of the layer.
struct Reader {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 32> hmac_key{};

    Reader(const sqlite::RawKey& raw, const std::uint8_t* salt) {
        std::copy(raw.bytes().begin(), raw.bytes().end(), key.begin());
        std::uint8_t masked[16];
        for (int i = 0; i < 16; ++i) masked[i] = salt[i] ^ 0x3a;
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), 32, masked, 16, 2, EVP_sha512(), 32,
                          hmac_key.data());
    }

    bool authentic(const std::uint8_t* p, std::uint32_t pgno) const {
        const std::size_t start = pgno == 1 ? 16 : 0;
        std::vector<std::uint8_t> input(p + start, p + 4032);  // ciphertext and IV
        for (int i = 0; i < 4; ++i) input.push_back(static_cast<std::uint8_t>(pgno >> (8 * i)));
        std::uint8_t tag[64];
        std::size_t size = 0;
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr, hmac_key.data(), hmac_key.size(), input.data(),
                  input.size(), tag, sizeof tag, &size);
        return size == 64 && std::memcmp(tag, p + 4032, 64) == 0;
    }

    std::vector<std::uint8_t> decrypt(const std::uint8_t* p, std::uint32_t pgno) const {
        const int start = pgno == 1 ? 16 : 0;
        std::vector<std::uint8_t> out(page, 0);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex2(ctx, EVP_aes_256_cbc(), key.data(), p + 4016, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int n = 0;
        EVP_DecryptUpdate(ctx, out.data() + start, &n, p + start, 4016 - start);
        EVP_CIPHER_CTX_free(ctx);
        return out;
    }
};

TEST(CipherKeys, AcceptOnlyExactly64HexDigits) {
    struct Case {
        std::string_view name;
        std::string text;
        bool ok;
    };
    const std::string hex64 = std::string(testing::test_key_hex);
    testing::for_each_case<Case>(
        {
            {"lower case", hex64, true},
            {"upper case", "2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99", true},
            {"63 digits", hex64.substr(1), false},
            {"65 digits", hex64 + "0", false},
            {"key and salt (96 digits)", hex64 + "00112233445566778899aabbccddeeff", false},
            {"blob literal", "x'" + hex64 + "'", false},
            {"passphrase", "correct horse battery staple", false},
            {"padded", " " + hex64.substr(1), false},
            {"not hex", hex64.substr(0, 63) + "g", false},
            {"empty", "", false},
        },
        [](const Case& c) {
            auto key = sqlite::parse_key_hex(c.text);
            ASSERT_EQ(key.has_value(), c.ok);
            if (!c.ok) {
                EXPECT_EQ(key.error().message, "Database key must be exactly 64 hexadecimal digits");
            }
        });
    EXPECT_EQ(*sqlite::parse_key_hex(hex64), testing::test_key());
    EXPECT_FALSE(*sqlite::parse_key_hex(hex64) == testing::other_key());
}

TEST(CipherLayer, EncryptedFileOpensOnlyWithItsKey) {
    TempDir dir;
    const auto path = dir / "enc.db";
    {
        auto db = open_keyed(path);
        EXPECT_TRUE(db.is_encrypted());
        exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('hello');");
    }
    EXPECT_NE(std::memcmp(testing::read_bytes(path).data(), "SQLite format 3", 16), 0);
    EXPECT_EQ(fs::file_size(path) % page, 0u);
    {
        auto db = open_keyed(path);
        EXPECT_EQ(db.query_text("SELECT a FROM t"), "hello");
        EXPECT_EQ(db.query_text("PRAGMA journal_mode"), "wal");
    }
    for (const auto& key : {std::optional<sqlite::RawKey>(), std::optional(testing::other_key())}) {
        auto opened = Connection::open(path, key);
        ASSERT_TRUE(opened);
        auto read = opened->query_int("SELECT count(*) FROM sqlite_master");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, sqlite::code::notadb);
        EXPECT_EQ(read.error().message, "file is not a database");
    }

    // A plaintext file given a key is "not a database" either, and stays as it was.
    const auto plain = dir / "plain.db";
    {
        auto db = Connection::open(plain);
        exec(*db, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
    }
    const auto before = testing::read_bytes(plain);
    {
        auto db = open_keyed(plain);
        EXPECT_EQ(db.query_int("SELECT count(*) FROM t").error().code, sqlite::code::notadb);
    }
    EXPECT_EQ(testing::read_bytes(plain), before);
}

TEST(CipherLayer, KeysAndFormatCannotBeChangedThroughSql) {
    TempDir dir;
    auto db = open_keyed(dir / "enc.db");
    struct Case {
        std::string_view name;
        std::string_view sql;
        std::string_view error;  // empty: succeeds
    };
    testing::for_each_case<Case>(
        {
            {"key", "PRAGMA key = 'secret'", "database keys are given to the encryption layer when the connection opens"},
            {"rekey", "PRAGMA rekey = \"x'00'\"", "database keys are given to the encryption layer when the connection opens"},
            {"page size 4096", "PRAGMA cipher_page_size = 4096", ""},
            {"page size 1024", "PRAGMA cipher_page_size = 1024", "cipher_page_size must be 4096"},
            {"kdf", "PRAGMA kdf_iter = 64000", "this encryption pragma is not supported; the SQLCipher 4 defaults are fixed"},
            {"sqlite page size", "PRAGMA page_size = 8192", "the page size of an encrypted database is 4096"},
        },
        [&](const Case& c) {
            auto ran = db.exec(c.sql);
            if (c.error.empty()) {
                EXPECT_TRUE(ran) << ran.error().message;
            } else {
                ASSERT_FALSE(ran);
                EXPECT_EQ(ran.error().message, c.error);
            }
        });
    // A plain connection through the layer refuses a key as well rather than
    // staying plaintext.
    auto plain = Connection::open(dir / "plain.db", std::nullopt, sqlite::default_open_flags | sqlite::OpenFlags::cipher_layer);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->is_encrypted());
    EXPECT_FALSE(plain->exec("PRAGMA key = 'secret'"));
}

TEST(CipherLayer, PagesFollowTheSqlcipher4Layout) {
    TempDir dir;
    const auto path = dir / "enc.db";
    {
        auto db = open_keyed(path);
        exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);");
        exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                 " INSERT INTO t SELECT i, printf('row %06d %s', i, hex(randomblob(40))) FROM n");
        // VACUUM rebuilds the file through a temporary database.
        exec(db, "DELETE FROM t WHERE a % 3 = 0; VACUUM;");
        EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 1334);
    }
    const auto bytes = testing::read_bytes(path);
    ASSERT_GT(bytes.size(), 10 * page);
    const Reader reader(testing::test_key(), bytes.data());
    for (std::size_t i = 0; i < bytes.size() / page; ++i) {
        const auto pgno = static_cast<std::uint32_t>(i + 1);
        EXPECT_TRUE(reader.authentic(bytes.data() + i * page, pgno)) << "page " << pgno;
    }
    // The HMAC binds the page number.
    EXPECT_FALSE(reader.authentic(bytes.data() + page, 3));

    const auto header = reader.decrypt(bytes.data(), 1);
    EXPECT_EQ(header[16], 0x10);  // page size 4096
    EXPECT_EQ(header[17], 0x00);
    EXPECT_EQ(header[20], 80);  // reserved bytes
    EXPECT_EQ(header[21], 64);
    EXPECT_EQ(header[22], 32);
    EXPECT_EQ(header[23], 32);
    const std::uint32_t pages = std::uint32_t(header[28]) << 24 | header[29] << 16 | header[30] << 8 | header[31];
    EXPECT_EQ(pages, bytes.size() / page);
    // A b-tree page: interior or leaf flag, in clear after decryption.
    const auto second = reader.decrypt(bytes.data() + page, 2);
    EXPECT_TRUE(second[0] == 0x0d || second[0] == 0x05 || second[0] == 0x0a || second[0] == 0x02);
}

TEST(CipherLayer, DamagedOrMovedPagesFailToRead) {
    TempDir dir;
    const auto path = dir / "enc.db";
    {
        auto db = open_keyed(path);
        exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
        exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
                 " INSERT INTO t SELECT i, hex(randomblob(60)) FROM n");
    }
    const auto good = testing::read_bytes(path);
    ASSERT_GE(good.size(), 6 * page);
    struct Case {
        std::string_view name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        int code;
    };
    testing::for_each_case<Case>(
        {
            {"flipped ciphertext byte", [](auto& b) { b[3 * page + 100] ^= 1; }, sqlite::code::ioerr},
            {"flipped IV byte", [](auto& b) { b[4 * page + 4020] ^= 0x80; }, sqlite::code::ioerr},
            {"pages swapped", [](auto& b) { std::swap_ranges(b.begin() + 2 * page, b.begin() + 3 * page, b.begin() + 3 * page); },
             sqlite::code::ioerr},
            {"damaged page 1", [](auto& b) { b[200] ^= 1; }, sqlite::code::notadb},
            {"damaged salt", [](auto& b) { b[0] ^= 1; }, sqlite::code::notadb},
        },
        [&](const Case& c) {
            auto bytes = good;
            c.damage(bytes);
            testing::write_bytes(path, bytes);
            auto db = open_keyed(path);
            auto scan = db.query_int("SELECT sum(length(b)) FROM t");
            ASSERT_FALSE(scan);
            EXPECT_EQ(scan.error().code, c.code) << scan.error().message;
        });
    testing::write_bytes(path, good);
    auto db = open_keyed(path);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 500);
}

// Writes enough to spill the page cache in the middle of transactions, so
// that pages go to the log or journal and are written again, with overflow
// pages, an index build and a large sort.
void write_canary_load(Connection& db, std::string_view canary) {
    exec(db, "PRAGMA cache_size = 8; CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body TEXT, big BLOB)");
    auto insert = db.prepare("INSERT INTO t(body, big) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    const std::string body = std::string(canary) + " in a row";
    std::string big;
    for (int i = 0; i < 300; ++i) big += canary;
    auto tx = db.transaction();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(insert->bind_text(1, body + std::to_string(i)));
        ASSERT_TRUE(insert->bind_blob(2, std::as_bytes(std::span(big.data(), big.size()))));
        ASSERT_TRUE(insert->run());
        ASSERT_TRUE(insert->reset());
    }
    exec(db, "UPDATE t SET body = body || ' updated' WHERE id % 3 = 0");
    ASSERT_TRUE(tx->commit());
    exec(db, "CREATE INDEX IF NOT EXISTS t_body ON t(body)");
    exec(db, "CREATE TEMP TABLE scratch AS SELECT body FROM t ORDER BY big DESC, body");
}

TEST(CipherLayer, NoPlaintextReachesTheDisk) {
    TempDir dir;
    const std::string canary = "CANARY-7f3a9c";
    for (std::string_view mode : {"WAL", "DELETE"}) {
        SCOPED_TRACE(mode);
        const auto path = dir / (std::string(mode) + ".db");
        auto db = open_keyed(path);
        exec(db, "PRAGMA journal_mode = " + std::string(mode) + "; PRAGMA wal_autocheckpoint = 0;");
        write_canary_load(db, canary);
        // Hold a write transaction open with changes spilled to disk, so that
        // the journal (or log) is on disk while the files are read.
        exec(db, "PRAGMA cache_size = 8; BEGIN IMMEDIATE; UPDATE t SET big = zeroblob(10) || big WHERE id % 2 = 0;");
        const auto wal = fs::path(path.string() + "-wal");
        const auto journal = fs::path(path.string() + "-journal");
        EXPECT_TRUE(fs::exists(mode == "WAL" ? wal : journal));
        for (const auto& file : {path, wal, fs::path(path.string() + "-shm"), journal}) {
            EXPECT_FALSE(testing::file_contains(file, canary)) << file;
        }
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_FALSE(testing::file_contains(entry.path(), canary)) << entry.path();
        }
        exec(db, "ROLLBACK");
        EXPECT_EQ(db.query_int("SELECT count(*) FROM scratch WHERE body LIKE 'CANARY%'"), 400);
    }
}

TEST(CipherLayer, RefusesTemporaryFilesItCannotKey) {
    TempDir dir;
    auto db = open_keyed(dir / "enc.db");
    exec(db, "PRAGMA temp_store = FILE; CREATE TEMP TABLE x(a); PRAGMA temp.cache_size = 2;");
    auto temp = db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
                        " INSERT INTO x SELECT randomblob(1000) FROM n");
    ASSERT_FALSE(temp);
    EXPECT_EQ(temp.error().code, sqlite::code::cantopen);
}

// Copies the database and its hot log or journal while a connection still
// has them open: the state a crash leaves.
void copy_crash_state(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal", "-journal"}) {
        const fs::path source = from.string() + suffix;
        if (fs::exists(source)) fs::copy_file(source, to.string() + suffix);
    }
}

TEST(CipherLayer, RecoversItsOwnHotLogAndJournal) {
    TempDir dir;
    {
        // Committed transactions that live only in the log, one of them with
        // pages written twice (their checksums are rewritten at commit).
        const auto path = dir / "wal.db";
        auto db = open_keyed(path);
        exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
        write_canary_load(db, "log");
        exec(db, "INSERT INTO t(body) VALUES ('last commit')");
        copy_crash_state(path, dir / "wal-copy.db");
        auto copy = open_keyed(dir / "wal-copy.db");
        EXPECT_EQ(copy.query_int("SELECT count(*) FROM t"), 401);
        EXPECT_EQ(copy.query_text("SELECT body FROM t ORDER BY id DESC LIMIT 1"), "last commit");
        EXPECT_EQ(copy.query_text("PRAGMA integrity_check"), "ok");
    }
    {
        // An uncommitted transaction whose changes already reached the file.
        const auto path = dir / "journal.db";
        auto db = open_keyed(path);
        exec(db, "PRAGMA journal_mode = DELETE");
        write_canary_load(db, "journal");
        const auto before = db.query_int("SELECT sum(length(big)) + sum(length(body)) FROM t");
        exec(db, "PRAGMA cache_size = 8; BEGIN IMMEDIATE; UPDATE t SET big = zeroblob(10), body = 'gone';");
        copy_crash_state(path, dir / "journal-copy.db");
        ASSERT_TRUE(fs::exists(dir / "journal-copy.db-journal"));
        auto copy = open_keyed(dir / "journal-copy.db");
        EXPECT_EQ(copy.query_int("SELECT sum(length(big)) + sum(length(body)) FROM t"), before);
        EXPECT_EQ(copy.query_text("PRAGMA integrity_check"), "ok");
        EXPECT_FALSE(fs::exists(dir / "journal-copy.db-journal"));
    }
}

}  // namespace
}  // namespace dovrel
