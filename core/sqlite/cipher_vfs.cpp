// The encryption layer (see cipher_vfs.hpp for the file format).
//
// Each database file opened with a key owns a KeyState: the key, the file's
// salt, the derived HMAC key and reusable OpenSSL contexts. Its write-ahead
// log and rollback journal find the database file through
// sqlite3_database_file_object and share that state. All files of one
// connection are used by one thread at a time, so the state needs no lock.
//
// SQLite computes log-frame and journal-record checksums over the plaintext
// it holds; SQLCipher computes them over the ciphertext on disk. The layer
// stores SQLCipher's values and hands SQLite the plaintext values when it
// reads them back, so both programs recover each other's hot files.

#include "core/sqlite/cipher_vfs.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>
#include <utility>

namespace dovrel::sqlite {

// -------------------------------------------------------------------- RawKey

RawKey::RawKey(std::span<const std::uint8_t, size> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

RawKey::RawKey(const RawKey& other) : bytes_(other.bytes_) {}

RawKey& RawKey::operator=(const RawKey& other) {
    bytes_ = other.bytes_;
    return *this;
}

RawKey::~RawKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool operator==(const RawKey& a, const RawKey& b) { return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), RawKey::size) == 0; }

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<RawKey, KeyError> parse_key_hex(std::string_view hex) {
    if (hex.size() != RawKey::size * 2) return std::unexpected(KeyError{std::string(key_format_message)});
    std::array<std::uint8_t, RawKey::size> bytes{};
    for (std::size_t i = 0; i < RawKey::size; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return std::unexpected(KeyError{std::string(key_format_message)});
        }
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    RawKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

void wipe(std::span<char> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

namespace cipher {
namespace {

constexpr int kPage = static_cast<int>(page_size);
constexpr int kReserve = static_cast<int>(reserve_size);
constexpr int kUsable = kPage - kReserve;  // 4016: the encrypted part
constexpr int kIvSize = 16;
constexpr int kIvOffset = kUsable;
constexpr int kHmacSize = 64;
constexpr int kHmacOffset = kUsable + kIvSize;
constexpr int kSalt = static_cast<int>(salt_size);
constexpr int kKdfRounds = 2;
constexpr std::uint8_t kHmacSaltMask = 0x3a;

constexpr char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr std::uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr int kWalHeader = 32;
constexpr int kFrameHeader = 24;
constexpr std::int64_t kFrameSize = kPage + kFrameHeader;

std::uint32_t get_be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// ------------------------------------------------------------------- crypto

struct Algorithms {
    EVP_CIPHER* aes = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_MD* sha512 = nullptr;
};

const Algorithms* algorithms() {
    static const Algorithms* fetched = [] {
        auto* a = new Algorithms;
        a->aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        a->hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        a->sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
        if (a->aes == nullptr || a->hmac == nullptr || a->sha512 == nullptr) return static_cast<Algorithms*>(nullptr);
        return a;
    }();
    return fetched;
}

// Page encryption with one key and one salt at a time.
class PageCipher {
public:
    static std::unique_ptr<PageCipher> create(const RawKey& key) {
        const Algorithms* algs = algorithms();
        if (algs == nullptr) return nullptr;
        std::unique_ptr<PageCipher> c(new PageCipher(key));
        c->enc_ = EVP_CIPHER_CTX_new();
        c->dec_ = EVP_CIPHER_CTX_new();
        c->mac_ = EVP_MAC_CTX_new(algs->hmac);
        if (c->enc_ == nullptr || c->dec_ == nullptr || c->mac_ == nullptr) return nullptr;
        const auto* k = key.bytes().data();
        if (EVP_EncryptInit_ex2(c->enc_, algs->aes, k, nullptr, nullptr) != 1 ||
            EVP_DecryptInit_ex2(c->dec_, algs->aes, k, nullptr, nullptr) != 1) {
            return nullptr;
        }
        EVP_CIPHER_CTX_set_padding(c->enc_, 0);
        EVP_CIPHER_CTX_set_padding(c->dec_, 0);
        return c;
    }

    PageCipher(const PageCipher&) = delete;
    PageCipher& operator=(const PageCipher&) = delete;
    ~PageCipher() {
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
        EVP_MAC_CTX_free(mac_);
        OPENSSL_cleanse(hmac_key_, sizeof hmac_key_);
    }

    bool has_salt() const { return has_salt_; }
    const std::uint8_t* salt() const { return salt_; }

    // Derives the HMAC key for `salt` unless it is the current one.
    bool use_salt(const std::uint8_t* salt) {
        if (has_salt_ && std::memcmp(salt, salt_, kSalt) == 0) return true;
        std::uint8_t masked[kSalt];
        for (int i = 0; i < kSalt; ++i) masked[i] = salt[i] ^ kHmacSaltMask;
        const auto key = key_.bytes();
        if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()), masked, kSalt,
                              kKdfRounds, algorithms()->sha512, sizeof hmac_key_, hmac_key_) != 1) {
            has_salt_ = false;
            return false;
        }
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA512"), 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_init(mac_, hmac_key_, sizeof hmac_key_, params) != 1) {
            has_salt_ = false;
            return false;
        }
        std::memcpy(salt_, salt, kSalt);
        has_salt_ = true;
        return true;
    }

    // The salt of a database that has no page 1 yet.
    bool use_fresh_salt() {
        std::uint8_t salt[kSalt];
        if (RAND_bytes(salt, kSalt) != 1) return false;
        return use_salt(salt);
    }

    // `in` and `out` are whole pages and must not overlap.
    bool encrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out) {
        const int start = pgno == 1 ? kSalt : 0;
        std::uint8_t* iv = out + kIvOffset;
        if (RAND_bytes(iv, kIvSize) != 1) return false;
        int n = 0;
        int tail = 0;
        if (EVP_EncryptInit_ex2(enc_, nullptr, nullptr, iv, nullptr) != 1 ||
            EVP_EncryptUpdate(enc_, out + start, &n, in + start, kUsable - start) != 1 ||
            EVP_EncryptFinal_ex(enc_, out + start + n, &tail) != 1 || n + tail != kUsable - start) {
            return false;
        }
        if (!tag(pgno, out + start, kUsable - start, iv, out + kHmacOffset)) return false;
        if (pgno == 1) std::memcpy(out, salt_, kSalt);
        return true;
    }

    // False when the page does not authenticate (wrong key, damage, a page
    // moved to another position).
    bool decrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out) {
        const int start = pgno == 1 ? kSalt : 0;
        const std::uint8_t* iv = in + kIvOffset;
        std::uint8_t expected[kHmacSize];
        if (!tag(pgno, in + start, kUsable - start, iv, expected)) return false;
        if (CRYPTO_memcmp(expected, in + kHmacOffset, kHmacSize) != 0) return false;
        int n = 0;
        int tail = 0;
        if (EVP_DecryptInit_ex2(dec_, nullptr, nullptr, iv, nullptr) != 1 ||
            EVP_DecryptUpdate(dec_, out + start, &n, in + start, kUsable - start) != 1 ||
            EVP_DecryptFinal_ex(dec_, out + start + n, &tail) != 1) {
            return false;
        }
        if (pgno == 1) std::memcpy(out, kSqliteMagic, kSalt);
        // SQLite never uses the reserved bytes; keeping them zero makes every
        // page read back exactly as SQLite wrote it.
        std::memset(out + kUsable, 0, kReserve);
        return true;
    }

private:
    explicit PageCipher(const RawKey& key) : key_(key) {}

    bool tag(std::uint32_t pgno, const std::uint8_t* data, int size, const std::uint8_t* iv, std::uint8_t* out) {
        if (!has_salt_) return false;
        const std::uint8_t le_pgno[4] = {static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
                                         static_cast<std::uint8_t>(pgno >> 16), static_cast<std::uint8_t>(pgno >> 24)};
        std::size_t written = 0;
        return EVP_MAC_init(mac_, nullptr, 0, nullptr) == 1 &&
               EVP_MAC_update(mac_, data, static_cast<std::size_t>(size)) == 1 &&
               EVP_MAC_update(mac_, iv, kIvSize) == 1 && EVP_MAC_update(mac_, le_pgno, sizeof le_pgno) == 1 &&
               EVP_MAC_final(mac_, out, &written, kHmacSize) == 1 && written == kHmacSize;
    }

    RawKey key_;
    std::uint8_t salt_[kSalt] = {};
    bool has_salt_ = false;
    std::uint8_t hmac_key_[32] = {};
    EVP_CIPHER_CTX* enc_ = nullptr;
    EVP_CIPHER_CTX* dec_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
};

// The state a keyed database file shares with its log and journal.
struct KeyState {
    std::unique_ptr<PageCipher> cipher;
    sqlite3_file* db_file = nullptr;  // the underlying database file, to read its salt
    bool salt_fixed = false;          // read from page 1, or used to write a page
    bool checkpointing = false;       // between SQLITE_FCNTL_CKPT_START and _DONE

    // The salt of page 1 lives in the file once page 1 exists. Until then a
    // fresh random salt stands in; it is looked for again before every page
    // until a page has been written with it.
    bool ensure_salt() {
        if (salt_fixed) return true;
        static constexpr std::uint8_t hole[kSalt] = {};
        std::uint8_t salt[kSalt];
        if (db_file != nullptr && db_file->pMethods->xRead(db_file, salt, kSalt, 0) == SQLITE_OK &&
            std::memcmp(salt, hole, kSalt) != 0) {
            if (!cipher->use_salt(salt)) return false;
            salt_fixed = true;
            return true;
        }
        return cipher->has_salt() || cipher->use_fresh_salt();
    }

    bool encrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out) {
        if (!ensure_salt()) return false;
        if (!cipher->encrypt(pgno, in, out)) return false;
        salt_fixed = true;
        return true;
    }

    bool decrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out) {
        if (pgno != 1) return ensure_salt() && cipher->decrypt(pgno, in, out);
        // Page 1 carries the salt; a new database may have its first page
        // only in the write-ahead log.
        std::uint8_t previous[kSalt];
        const bool had = cipher->has_salt();
        if (had) std::memcpy(previous, cipher->salt(), kSalt);
        if (cipher->use_salt(in) && cipher->decrypt(1, in, out)) {
            salt_fixed = true;
            return true;
        }
        if (had) cipher->use_salt(previous);
        return false;
    }
};

// -------------------------------------------------------------------- files

enum class Kind : std::uint8_t { plain, database, wal, journal };

enum class JournalStep : std::uint8_t { page_number, page, checksum };

struct File {
    sqlite3_file base{};  // first: SQLite sees a File as its sqlite3_file
    Kind kind = Kind::plain;
    std::shared_ptr<KeyState> keys;
    std::unique_ptr<std::uint8_t[]> scratch;  // 2 pages + a frame header

    // Write-ahead log: a frame header waiting for its page, and the state of
    // a recovery pass that reads frames in order from the log header on.
    bool header_pending = false;
    std::int64_t pending_frame = 0;
    std::uint8_t pending_header[kFrameHeader] = {};
    std::int64_t frame_read_whole = 0;  // frame just read whole (a checksum rewrite follows)
    bool recovering = false;
    bool big_endian_sums = false;  // the log's byte order (the same for every log SQLite writes here)
    bool sum_order_known = false;
    std::int64_t next_frame = 0;
    std::uint32_t disk_sum[2] = {};
    std::uint32_t plain_sum[2] = {};

    // Rollback journal: records are written and read as page number, page,
    // checksum.
    JournalStep step = JournalStep::page_number;
    std::int64_t expected_offset = -1;
    std::uint32_t record_pgno = 0;
    std::uint32_t plain_samples = 0;
    std::uint32_t cipher_samples = 0;
    bool record_damaged = false;

    sqlite3_file* real();
    std::uint8_t* buffer() { return scratch.get(); }
};

constexpr std::size_t kRealOffset = (sizeof(File) + 15) & ~std::size_t{15};

sqlite3_file* File::real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kRealOffset); }

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Forwarders for the underlying file.
int real_read(File* f, void* buf, int amt, sqlite3_int64 off) {
    return f->real()->pMethods->xRead(f->real(), buf, amt, off);
}
int real_write(File* f, const void* buf, int amt, sqlite3_int64 off) {
    return f->real()->pMethods->xWrite(f->real(), buf, amt, off);
}

// SQLite's log checksum: pairs of 32-bit words in the log's byte order.
void wal_sum(bool big_endian, const std::uint8_t* data, int size, std::uint32_t sum[2]) {
    std::uint32_t s1 = sum[0];
    std::uint32_t s2 = sum[1];
    for (int i = 0; i < size; i += 8) {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        if (big_endian) {
            a = get_be32(data + i);
            b = get_be32(data + i + 4);
        } else {
            std::memcpy(&a, data + i, 4);
            std::memcpy(&b, data + i + 4, 4);
        }
        s1 += a + s2;
        s2 += b + s1;
    }
    sum[0] = s1;
    sum[1] = s2;
}

// The journal checksum without its random start: one byte of every 200.
std::uint32_t journal_samples(const std::uint8_t* page) {
    std::uint32_t sum = 0;
    for (int i = kPage - 200; i > 0; i -= 200) sum += page[i];
    return sum;
}

// ------------------------------------------------------------ database file

int database_read(File* f, void* out, int amt, sqlite3_int64 off) {
    const std::int64_t page_index = off / kPage;
    const int within = static_cast<int>(off - page_index * kPage);
    if (within + amt > kPage) return SQLITE_IOERR_READ;
    std::uint8_t* disk = f->buffer();
    const int rc = real_read(f, disk, kPage, page_index * kPage);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // Past the end of the file: SQLite reads zeros as an empty page.
        std::memset(out, 0, static_cast<std::size_t>(amt));
        return SQLITE_IOERR_SHORT_READ;
    }
    if (rc != SQLITE_OK) return rc;
    const auto pgno = static_cast<std::uint32_t>(page_index + 1);
    std::uint8_t* plain = (amt == kPage && within == 0) ? static_cast<std::uint8_t*>(out) : f->buffer() + kPage;
    if (!f->keys->decrypt(pgno, disk, plain)) {
        if (pgno == 1) {
            // A page 1 without the magic: SQLite reports "file is not a database".
            std::memset(out, 0, static_cast<std::size_t>(amt));
            return SQLITE_OK;
        }
        return SQLITE_IOERR_DATA;
    }
    if (plain != out) std::memcpy(out, plain + within, static_cast<std::size_t>(amt));
    return SQLITE_OK;
}

int database_write(File* f, const void* in, int amt, sqlite3_int64 off) {
    if (amt != kPage || off % kPage != 0) return SQLITE_IOERR_WRITE;
    const auto pgno = static_cast<std::uint32_t>(off / kPage + 1);
    const auto* page = static_cast<const std::uint8_t*>(in);
    if (f->keys->checkpointing) {
        // A checkpoint copies log frames, which are already in this format.
        return real_write(f, page, kPage, off);
    }
    if (pgno == 1 && (page[16] != kPage >> 8 || page[17] != (kPage & 0xff) || page[20] != kReserve)) {
        // Laid out for another page size or reserve: it would not fit the format.
        return SQLITE_IOERR_WRITE;
    }
    std::uint8_t* disk = f->buffer();
    if (!f->keys->encrypt(pgno, page, disk)) return SQLITE_IOERR_WRITE;
    return real_write(f, disk, kPage, off);
}

// --------------------------------------------------------- write-ahead log

std::int64_t frame_offset(std::int64_t frame) { return kWalHeader + (frame - 1) * kFrameSize; }

// Frame number and position within the frame of a log offset, or 0.
std::int64_t frame_of(sqlite3_int64 off, int* within) {
    if (off < kWalHeader) return 0;
    *within = static_cast<int>((off - kWalHeader) % kFrameSize);
    return (off - kWalHeader) / kFrameSize + 1;
}

// The running checksum on disk before `frame`, and the log's byte order.
int disk_sum_before(File* f, std::int64_t frame, std::uint32_t sum[2]) {
    if (frame == 1 || !f->sum_order_known) {
        std::uint8_t header[kWalHeader];
        const int rc = real_read(f, header, kWalHeader, 0);
        if (rc != SQLITE_OK) return rc;
        f->big_endian_sums = (header[3] & 1) != 0;
        f->sum_order_known = true;
        if (frame == 1) {
            sum[0] = get_be32(header + 24);
            sum[1] = get_be32(header + 28);
            return SQLITE_OK;
        }
    }
    std::uint8_t previous[8];
    const int rc = real_read(f, previous, 8, frame_offset(frame - 1) + 16);
    if (rc != SQLITE_OK) return rc;
    sum[0] = get_be32(previous);
    sum[1] = get_be32(previous + 4);
    return SQLITE_OK;
}

// Puts the checksum over the ciphertext into `header`. A header without
// salts belongs to a transaction whose checksums SQLite rewrites at commit.
int seal_frame_header(File* f, std::int64_t frame, std::uint8_t* header, const std::uint8_t* ciphertext) {
    static constexpr std::uint8_t no_salt[8] = {};
    if (std::memcmp(header + 8, no_salt, 8) == 0) return SQLITE_OK;
    std::uint32_t sum[2];
    const int rc = disk_sum_before(f, frame, sum);
    if (rc != SQLITE_OK) return rc;
    wal_sum(f->big_endian_sums, header, 8, sum);
    wal_sum(f->big_endian_sums, ciphertext, kPage, sum);
    put_be32(header + 16, sum[0]);
    put_be32(header + 20, sum[1]);
    return SQLITE_OK;
}

// Writes a frame header that never got its page (not expected from SQLite).
int flush_pending_header(File* f) {
    if (!f->header_pending) return SQLITE_OK;
    f->header_pending = false;
    return real_write(f, f->pending_header, kFrameHeader, frame_offset(f->pending_frame));
}

int wal_read(File* f, void* out, int amt, sqlite3_int64 off) {
    if (const int rc = flush_pending_header(f); rc != SQLITE_OK) return rc;
    auto* buf = static_cast<std::uint8_t*>(out);
    int within = 0;
    const std::int64_t frame = frame_of(off, &within);
    f->frame_read_whole = 0;

    if (frame > 0 && within == kFrameHeader && amt == kPage) {
        // A page: decrypt it for the page number in its frame header.
        std::uint8_t* disk = f->buffer();
        int rc = real_read(f, disk, static_cast<int>(kFrameSize), frame_offset(frame));
        if (rc != SQLITE_OK) {
            if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, static_cast<std::size_t>(amt));
            return rc;
        }
        if (f->keys->checkpointing) {
            std::memcpy(out, disk + kFrameHeader, kPage);
            return SQLITE_OK;
        }
        if (!f->keys->decrypt(get_be32(disk), disk + kFrameHeader, buf)) return SQLITE_IOERR_DATA;
        return SQLITE_OK;
    }

    if (frame > 0 && within == 0 && amt == kFrameSize) {
        // A whole frame: recovery, or a checksum rewrite at commit.
        std::uint8_t* disk = f->buffer();
        int rc = real_read(f, disk, amt, off);
        if (rc != SQLITE_OK) {
            f->recovering = false;
            if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, static_cast<std::size_t>(amt));
            return rc;
        }
        std::memcpy(buf, disk, kFrameHeader);
        const bool authentic = f->keys->decrypt(get_be32(disk), disk + kFrameHeader, buf + kFrameHeader);
        if (!authentic) std::memset(buf + kFrameHeader, 0, kPage);
        f->frame_read_whole = frame;
        if (f->recovering && frame == f->next_frame) {
            std::uint32_t disk_sum[2] = {f->disk_sum[0], f->disk_sum[1]};
            wal_sum(f->big_endian_sums, disk, 8, disk_sum);
            wal_sum(f->big_endian_sums, disk + kFrameHeader, kPage, disk_sum);
            std::uint32_t plain_sum[2] = {f->plain_sum[0], f->plain_sum[1]};
            wal_sum(f->big_endian_sums, buf, 8, plain_sum);
            wal_sum(f->big_endian_sums, buf + kFrameHeader, kPage, plain_sum);
            const bool valid =
                authentic && disk_sum[0] == get_be32(disk + 16) && disk_sum[1] == get_be32(disk + 20);
            if (valid) {
                f->disk_sum[0] = disk_sum[0];
                f->disk_sum[1] = disk_sum[1];
                f->plain_sum[0] = plain_sum[0];
                f->plain_sum[1] = plain_sum[1];
                ++f->next_frame;
            } else {
                // Ends recovery at this frame, as SQLCipher's would end.
                plain_sum[0] ^= 1;
                f->recovering = false;
            }
            put_be32(buf + 16, plain_sum[0]);
            put_be32(buf + 20, plain_sum[1]);
        }
        return SQLITE_OK;
    }

    const int rc = real_read(f, out, amt, off);
    if (off == 0 && amt >= kWalHeader && rc == SQLITE_OK) {
        // The log header starts a recovery pass.
        f->recovering = true;
        f->big_endian_sums = (buf[3] & 1) != 0;
        f->sum_order_known = true;
        f->next_frame = 1;
        f->disk_sum[0] = f->plain_sum[0] = get_be32(buf + 24);
        f->disk_sum[1] = f->plain_sum[1] = get_be32(buf + 28);
    }
    return rc;
}

int wal_write(File* f, const void* in, int amt, sqlite3_int64 off) {
    const auto* data = static_cast<const std::uint8_t*>(in);
    int within = 0;
    const std::int64_t frame = frame_of(off, &within);
    const std::int64_t read_whole = std::exchange(f->frame_read_whole, 0);
    f->recovering = false;

    if (frame > 0 && within == 0 && amt == kFrameHeader) {
        if (const int rc = flush_pending_header(f); rc != SQLITE_OK) return rc;
        if (read_whole == frame) {
            // A checksum rewrite of a frame whose page is already on disk.
            std::uint8_t* disk = f->buffer();
            std::memcpy(disk, data, kFrameHeader);
            int rc = real_read(f, disk + kFrameHeader, kPage, off + kFrameHeader);
            if (rc != SQLITE_OK) return rc;
            rc = seal_frame_header(f, frame, disk, disk + kFrameHeader);
            if (rc != SQLITE_OK) return rc;
            return real_write(f, disk, kFrameHeader, off);
        }
        // A new frame: its page follows in the next write.
        f->header_pending = true;
        f->pending_frame = frame;
        std::memcpy(f->pending_header, data, kFrameHeader);
        return SQLITE_OK;
    }

    if (frame > 0 && within == kFrameHeader && amt == kPage) {
        std::uint8_t* disk = f->buffer();  // frame header, then the encrypted page
        const bool with_header = f->header_pending && f->pending_frame == frame;
        if (with_header) {
            std::memcpy(disk, f->pending_header, kFrameHeader);
            f->header_pending = false;
        } else {
            if (const int rc = flush_pending_header(f); rc != SQLITE_OK) return rc;
            // A page written again in the same transaction: its header is
            // already on disk and is rewritten at commit.
            if (const int rc = real_read(f, disk, kFrameHeader, off - kFrameHeader); rc != SQLITE_OK) return rc;
        }
        if (!f->keys->encrypt(get_be32(disk), data, disk + kFrameHeader)) return SQLITE_IOERR_WRITE;
        if (!with_header) return real_write(f, disk + kFrameHeader, kPage, off);
        if (const int rc = seal_frame_header(f, frame, disk, disk + kFrameHeader); rc != SQLITE_OK) return rc;
        return real_write(f, disk, static_cast<int>(kFrameSize), off - kFrameHeader);
    }

    if (const int rc = flush_pending_header(f); rc != SQLITE_OK) return rc;
    if (off == 0 && amt >= kWalHeader) {
        f->big_endian_sums = (data[3] & 1) != 0;
        f->sum_order_known = true;
    }
    return real_write(f, in, amt, off);
}

// ---------------------------------------------------------- rollback journal

int journal_write(File* f, const void* in, int amt, sqlite3_int64 off) {
    const auto* data = static_cast<const std::uint8_t*>(in);
    if (amt == 4 && f->step == JournalStep::checksum && off == f->expected_offset) {
        std::uint8_t sum[4];
        put_be32(sum, get_be32(data) - f->plain_samples + f->cipher_samples);
        f->step = JournalStep::page_number;
        return real_write(f, sum, 4, off);
    }
    if (amt == kPage && f->step == JournalStep::page && off == f->expected_offset &&
        std::memcmp(data, kJournalMagic, sizeof kJournalMagic) != 0) {
        std::uint8_t* disk = f->buffer();
        if (!f->keys->encrypt(f->record_pgno, data, disk)) return SQLITE_IOERR_WRITE;
        f->plain_samples = journal_samples(data);
        f->cipher_samples = journal_samples(disk);
        f->step = JournalStep::checksum;
        f->expected_offset = off + kPage;
        return real_write(f, disk, kPage, off);
    }
    if (amt == 4) {
        f->step = JournalStep::page;
        f->record_pgno = get_be32(data);
        f->expected_offset = off + 4;
    } else {
        f->step = JournalStep::page_number;
    }
    return real_write(f, in, amt, off);
}

int journal_read(File* f, void* out, int amt, sqlite3_int64 off) {
    auto* buf = static_cast<std::uint8_t*>(out);
    if (amt == 4 && f->step == JournalStep::checksum && off == f->expected_offset) {
        f->step = JournalStep::page_number;
        const int rc = real_read(f, out, 4, off);
        if (rc != SQLITE_OK) return rc;
        std::uint32_t sum = get_be32(buf) - f->cipher_samples + f->plain_samples;
        // A record that did not authenticate must end the playback, as a
        // torn record does.
        if (f->record_damaged) sum += 1;
        put_be32(buf, sum);
        return SQLITE_OK;
    }
    if (amt == kPage && f->step == JournalStep::page && off == f->expected_offset) {
        std::uint8_t* disk = f->buffer();
        const int rc = real_read(f, disk, kPage, off);
        if (rc != SQLITE_OK) {
            f->step = JournalStep::page_number;
            if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, static_cast<std::size_t>(amt));
            return rc;
        }
        f->record_damaged = !f->keys->decrypt(f->record_pgno, disk, buf);
        if (f->record_damaged) std::memset(buf, 0, kPage);
        f->plain_samples = journal_samples(buf);
        f->cipher_samples = journal_samples(disk);
        f->step = JournalStep::checksum;
        f->expected_offset = off + kPage;
        return SQLITE_OK;
    }
    const int rc = real_read(f, out, amt, off);
    if (amt == 4 && rc == SQLITE_OK) {
        f->step = JournalStep::page;
        f->record_pgno = get_be32(buf);
        f->expected_offset = off + 4;
    } else {
        f->step = JournalStep::page_number;
    }
    return rc;
}

// --------------------------------------------------------------- io methods

int x_close(sqlite3_file* file) {
    File* f = as_file(file);
    int rc = SQLITE_OK;
    if (f->kind == Kind::wal) rc = flush_pending_header(f);
    if (f->kind == Kind::database) f->keys->db_file = nullptr;
    const int closed = f->real()->pMethods->xClose(f->real());
    f->~File();
    return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
    File* f = as_file(file);
    switch (f->kind) {
        case Kind::database: return database_read(f, buf, amt, off);
        case Kind::wal: return wal_read(f, buf, amt, off);
        case Kind::journal: return journal_read(f, buf, amt, off);
        case Kind::plain: break;
    }
    return real_read(f, buf, amt, off);
}

int x_write(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
    File* f = as_file(file);
    switch (f->kind) {
        case Kind::database: return database_write(f, buf, amt, off);
        case Kind::wal: return wal_write(f, buf, amt, off);
        case Kind::journal: return journal_write(f, buf, amt, off);
        case Kind::plain: break;
    }
    return real_write(f, buf, amt, off);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    File* f = as_file(file);
    if (f->kind == Kind::wal) {
        if (const int rc = flush_pending_header(f); rc != SQLITE_OK) return rc;
    }
    if (f->kind == Kind::journal) f->step = JournalStep::page_number;
    return f->real()->pMethods->xTruncate(f->real(), size);
}

int x_sync(sqlite3_file* file, int flags) {
    File* f = as_file(file);
    if (f->kind == Kind::wal) {
        if (const int rc = flush_pending_header(f); rc != SQLITE_OK) return rc;
    }
    return f->real()->pMethods->xSync(f->real(), flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    File* f = as_file(file);
    if (f->kind == Kind::wal) {
        if (const int rc = flush_pending_header(f); rc != SQLITE_OK) return rc;
    }
    return f->real()->pMethods->xFileSize(f->real(), size);
}

int x_lock(sqlite3_file* file, int level) { return as_file(file)->real()->pMethods->xLock(as_file(file)->real(), level); }
int x_unlock(sqlite3_file* file, int level) {
    return as_file(file)->real()->pMethods->xUnlock(as_file(file)->real(), level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
    return as_file(file)->real()->pMethods->xCheckReservedLock(as_file(file)->real(), out);
}

bool pragma_is(const char* name, const char* wanted) { return name != nullptr && strcasecmp(name, wanted) == 0; }

bool pragma_starts(const char* name, const char* prefix) {
    return name != nullptr && strncasecmp(name, prefix, std::strlen(prefix)) == 0;
}

int pragma_error(char** args, const char* message) {
    args[0] = sqlite3_mprintf("%s", message);
    return SQLITE_ERROR;
}

// Pragmas that SQLCipher adds. Keys never travel through SQL here, so a key
// pragma is an error instead of the silent no-op that would leave the file
// in plaintext.
int handle_pragma(File* f, char** args) {
    const char* name = args[1];
    const char* value = args[2];
    for (const char* key_pragma : {"key", "rekey", "hexkey", "hexrekey", "textkey", "textrekey"}) {
        if (pragma_is(name, key_pragma)) {
            return pragma_error(args, "database keys are given to the encryption layer when the connection opens");
        }
    }
    if (pragma_is(name, "cipher_page_size")) {
        if (value == nullptr) {
            args[0] = sqlite3_mprintf("%d", kPage);
            return SQLITE_OK;
        }
        if (std::atoi(value) == kPage) return SQLITE_OK;
        return pragma_error(args, "cipher_page_size must be 4096");
    }
    if (pragma_is(name, "cipher_version")) {
        args[0] = sqlite3_mprintf("%s", "4 (dovrel-cipher)");
        return SQLITE_OK;
    }
    if (pragma_starts(name, "cipher") || pragma_starts(name, "kdf_")) {
        return pragma_error(args, "this encryption pragma is not supported; the SQLCipher 4 defaults are fixed");
    }
    if (f->kind == Kind::database && pragma_is(name, "page_size") && value != nullptr && std::atoi(value) != kPage) {
        return pragma_error(args, "the page size of an encrypted database is 4096");
    }
    return f->real()->pMethods->xFileControl(f->real(), SQLITE_FCNTL_PRAGMA, args);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    File* f = as_file(file);
    if (f->kind == Kind::wal) {
        if (const int rc = flush_pending_header(f); rc != SQLITE_OK) return rc;
    }
    if (op == fcntl_is_encrypted) {
        *static_cast<int*>(arg) = f->kind == Kind::database ? 1 : 0;
        return SQLITE_OK;
    }
    if (op == SQLITE_FCNTL_PRAGMA && (f->kind == Kind::database || f->kind == Kind::plain)) {
        return handle_pragma(f, static_cast<char**>(arg));
    }
    if (f->kind == Kind::database) {
        if (op == SQLITE_FCNTL_CKPT_START) f->keys->checkpointing = true;
        if (op == SQLITE_FCNTL_CKPT_DONE) f->keys->checkpointing = false;
    }
    return f->real()->pMethods->xFileControl(f->real(), op, arg);
}

int x_sector_size(sqlite3_file* file) { return as_file(file)->real()->pMethods->xSectorSize(as_file(file)->real()); }
int x_device_characteristics(sqlite3_file* file) {
    return as_file(file)->real()->pMethods->xDeviceCharacteristics(as_file(file)->real());
}
int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return as_file(file)->real()->pMethods->xShmMap(as_file(file)->real(), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return as_file(file)->real()->pMethods->xShmLock(as_file(file)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { as_file(file)->real()->pMethods->xShmBarrier(as_file(file)->real()); }
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
    return as_file(file)->real()->pMethods->xShmUnmap(as_file(file)->real(), delete_flag);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 off, int amt, void** out) {
    return as_file(file)->real()->pMethods->xFetch(as_file(file)->real(), off, amt, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
    return as_file(file)->real()->pMethods->xUnfetch(as_file(file)->real(), off, p);
}

// Plaintext files keep every feature of the underlying VFS. Encrypted files
// are version 2: without xFetch SQLite never memory-maps them.
const sqlite3_io_methods plain_methods = {
    3,           x_close,       x_read,      x_write,        x_truncate, x_sync,        x_file_size,
    x_lock,      x_unlock,      x_check_reserved_lock,       x_file_control, x_sector_size, x_device_characteristics,
    x_shm_map,   x_shm_lock,    x_shm_barrier, x_shm_unmap,  x_fetch,    x_unfetch,
};
const sqlite3_io_methods encrypted_methods = {
    2,           x_close,       x_read,      x_write,        x_truncate, x_sync,        x_file_size,
    x_lock,      x_unlock,      x_check_reserved_lock,       x_file_control, x_sector_size, x_device_characteristics,
    x_shm_map,   x_shm_lock,    x_shm_barrier, x_shm_unmap,  nullptr,    nullptr,
};

bool is_layer_file(const sqlite3_file* file) {
    return file != nullptr && (file->pMethods == &plain_methods || file->pMethods == &encrypted_methods);
}

// ------------------------------------------------------------- key handoff

struct Handoff {
    bool active = false;
    bool taken = false;
    std::string path;
    RawKey key;
};

thread_local Handoff t_handoff;

// ---------------------------------------------------------------------- vfs

sqlite3_vfs* base_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    constexpr int unnamed_kinds =
        SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
    file->pMethods = nullptr;
    if (name == nullptr || (flags & unnamed_kinds) != 0) {
        // Temporary files cannot be tied to a key; connections through the
        // layer keep their temporary store in memory instead.
        return SQLITE_CANTOPEN;
    }
    File* f = new (file) File();
    sqlite3_vfs* base = base_vfs(vfs);
    int rc = base->xOpen(base, name, f->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
        if (f->real()->pMethods != nullptr) f->real()->pMethods->xClose(f->real());
        f->~File();
        return rc;
    }

    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
        if (t_handoff.active && !t_handoff.taken && t_handoff.path == name) {
            auto keys = std::make_shared<KeyState>();
            keys->cipher = PageCipher::create(t_handoff.key);
            if (keys->cipher == nullptr) rc = SQLITE_CANTOPEN;
            keys->db_file = f->real();
            f->keys = std::move(keys);
            f->kind = Kind::database;
            t_handoff.taken = true;
        }
    } else if ((flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0) {
        sqlite3_file* db = sqlite3_database_file_object(name);
        if (is_layer_file(db) && as_file(db)->kind == Kind::database) {
            f->keys = as_file(db)->keys;
            f->kind = (flags & SQLITE_OPEN_WAL) != 0 ? Kind::wal : Kind::journal;
        }
    }
    if (rc == SQLITE_OK && f->kind != Kind::plain) {
        f->scratch.reset(new (std::nothrow) std::uint8_t[2 * kPage + kFrameHeader]);
        if (!f->scratch) rc = SQLITE_NOMEM;
    }
    if (rc != SQLITE_OK) {
        f->real()->pMethods->xClose(f->real());
        f->~File();
        return rc;
    }
    file->pMethods = f->kind == Kind::plain ? &plain_methods : &encrypted_methods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    return base_vfs(vfs)->xDelete(base_vfs(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return base_vfs(vfs)->xAccess(base_vfs(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return base_vfs(vfs)->xFullPathname(base_vfs(vfs), name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) { return base_vfs(vfs)->xDlOpen(base_vfs(vfs), name); }
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) { base_vfs(vfs)->xDlError(base_vfs(vfs), size, out); }
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return base_vfs(vfs)->xDlSym(base_vfs(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) { base_vfs(vfs)->xDlClose(base_vfs(vfs), handle); }
int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
    return base_vfs(vfs)->xRandomness(base_vfs(vfs), size, out);
}
int x_sleep(sqlite3_vfs* vfs, int micros) { return base_vfs(vfs)->xSleep(base_vfs(vfs), micros); }
int x_current_time(sqlite3_vfs* vfs, double* out) { return base_vfs(vfs)->xCurrentTime(base_vfs(vfs), out); }
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return base_vfs(vfs)->xGetLastError(base_vfs(vfs), size, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return base_vfs(vfs)->xCurrentTimeInt64(base_vfs(vfs), out);
}
int x_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    return base_vfs(vfs)->xSetSystemCall(base_vfs(vfs), name, call);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs* vfs, const char* name) {
    return base_vfs(vfs)->xGetSystemCall(base_vfs(vfs), name);
}
const char* x_next_system_call(sqlite3_vfs* vfs, const char* name) {
    return base_vfs(vfs)->xNextSystemCall(base_vfs(vfs), name);
}

sqlite3_vfs g_vfs{};

}  // namespace

std::expected<void, std::string> register_vfs() {
    static const std::expected<void, std::string> outcome = []() -> std::expected<void, std::string> {
        if (const int rc = sqlite3_initialize(); rc != SQLITE_OK) {
            return std::unexpected(std::string("SQLite failed to initialise: ") + sqlite3_errstr(rc));
        }
        if (algorithms() == nullptr) return std::unexpected(std::string("OpenSSL lacks AES-256-CBC, HMAC or SHA-512"));
        sqlite3_vfs* base = sqlite3_vfs_find("unix");
        if (base == nullptr || base->iVersion < 3) return std::unexpected(std::string("the unix VFS is unavailable"));
        g_vfs.iVersion = 3;
        g_vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
        g_vfs.mxPathname = base->mxPathname;
        g_vfs.zName = vfs_name.data();
        g_vfs.pAppData = base;
        g_vfs.xOpen = x_open;
        g_vfs.xDelete = x_delete;
        g_vfs.xAccess = x_access;
        g_vfs.xFullPathname = x_full_pathname;
        g_vfs.xDlOpen = x_dl_open;
        g_vfs.xDlError = x_dl_error;
        g_vfs.xDlSym = x_dl_sym;
        g_vfs.xDlClose = x_dl_close;
        g_vfs.xRandomness = x_randomness;
        g_vfs.xSleep = x_sleep;
        g_vfs.xCurrentTime = x_current_time;
        g_vfs.xGetLastError = x_get_last_error;
        g_vfs.xCurrentTimeInt64 = x_current_time_int64;
        g_vfs.xSetSystemCall = x_set_system_call;
        g_vfs.xGetSystemCall = x_get_system_call;
        g_vfs.xNextSystemCall = x_next_system_call;
        if (const int rc = sqlite3_vfs_register(&g_vfs, 0); rc != SQLITE_OK) {
            return std::unexpected(std::string("cannot register the encryption layer: ") + sqlite3_errstr(rc));
        }
        return {};
    }();
    return outcome;
}

ScopedKeyHandoff::ScopedKeyHandoff(std::string full_path, const RawKey& key) {
    t_handoff.active = true;
    t_handoff.taken = false;
    t_handoff.path = std::move(full_path);
    t_handoff.key = key;
}

ScopedKeyHandoff::~ScopedKeyHandoff() {
    t_handoff.key = RawKey();
    t_handoff.active = false;
    t_handoff.taken = false;
    t_handoff.path.clear();
}

bool ScopedKeyHandoff::taken() const { return t_handoff.active && t_handoff.taken; }

std::expected<std::string, std::string> full_pathname(const std::string& path) {
    if (auto registered = register_vfs(); !registered) return std::unexpected(registered.error());
    std::string out(static_cast<std::size_t>(g_vfs.mxPathname) + 1, '\0');
    const int rc = g_vfs.xFullPathname(&g_vfs, path.c_str(), static_cast<int>(out.size()), out.data());
    if ((rc & 0xff) != SQLITE_OK) return std::unexpected("cannot resolve database path: " + std::string(sqlite3_errstr(rc)));
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace cipher
}  // namespace dovrel::sqlite
