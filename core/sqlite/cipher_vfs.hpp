#pragma once
// The encryption layer: an SQLite VFS over the system "unix" VFS that stores
// database, write-ahead-log and rollback-journal pages in the SQLCipher 4
// file format (default settings):
//
//   page 4096 bytes = AES-256-CBC ciphertext of bytes [0, 4016)
//                     | IV (16 random bytes, fresh on every write)
//                     | HMAC-SHA512 (64 bytes) over ciphertext, IV and the
//                       little-endian page number
//   page 1            = the 16-byte salt in clear, then ciphertext of bytes
//                       [16, 4016) (the "SQLite format 3" magic is implied)
//   HMAC key          = PBKDF2-HMAC-SHA512(key, salt XOR 0x3a, 2 rounds, 32 bytes)
//
// Keys are raw 256-bit keys (the `x'<64 hex>'` form). They are handed to the
// layer out of band when a connection opens (sqlite::Connection::open does
// it) and never travel through SQL text. Passphrases (PBKDF2 per open) and
// the 96-digit key-and-salt form are refused by `parse_key_hex`: every file
// this daemon writes keeps its salt in page 1, and raw keys cost nothing per
// connection.
//
// What reaches the disk for a keyed database is ciphertext only: pages of the
// database file, frames of its write-ahead log and records of its rollback
// journal. Log and journal checksums are written as SQLCipher computes them
// (over the ciphertext), so hot logs and journals left by either side are
// recovered by the other. Files without a name (temporary databases,
// statement journals, sorter spill files) are refused by the layer; keyed
// connections keep their temporary store in memory and never memory-map the
// file.
//
// Wrong key: page 1 fails authentication, the layer hands SQLite a page
// without the magic and SQLite reports "file is not a database", as
// SQLCipher does. Any other page that fails authentication reads as an I/O
// error (SQLITE_IOERR_DATA).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace dovrel::sqlite {

// A 256-bit database key. Copies are independent; every copy wipes its bytes
// when it is destroyed. It has no text form.
class RawKey {
public:
    static constexpr std::size_t size = 32;

    RawKey() = default;
    explicit RawKey(std::span<const std::uint8_t, size> bytes);
    RawKey(const RawKey& other);
    RawKey& operator=(const RawKey& other);
    ~RawKey();

    std::span<const std::uint8_t, size> bytes() const { return bytes_; }
    friend bool operator==(const RawKey& a, const RawKey& b);  // constant time

private:
    std::array<std::uint8_t, size> bytes_{};
};

struct KeyError {
    std::string message;
    friend bool operator==(const KeyError&, const KeyError&) = default;
};

inline constexpr std::string_view key_format_message = "Database key must be exactly 64 hexadecimal digits";

// Reads a key written as exactly 64 hexadecimal digits (either case). Any
// other text fails with `key_format_message`; the text itself is never part
// of an error.
std::expected<RawKey, KeyError> parse_key_hex(std::string_view hex);

// Overwrites memory that held key material.
void wipe(std::span<char> bytes);
void wipe(std::string& text);

namespace cipher {

inline constexpr std::string_view vfs_name = "dovrel-cipher";
inline constexpr std::size_t page_size = 4096;
inline constexpr std::size_t reserve_size = 80;  // IV 16 + HMAC 64
inline constexpr std::size_t salt_size = 16;

// sqlite3_file_control op (private range) that a layer file answers with
// 1 in its int argument when it is encrypted, 0 when it passes through.
inline constexpr int fcntl_is_encrypted = 0x44560001;

// Registers the layer with SQLite (once per process; later calls return the
// first outcome). It is never the default VFS.
std::expected<void, std::string> register_vfs();

// Hands `key` to the next database file that the calling thread opens at
// `full_path` (the name SQLite passes to the VFS; see `full_pathname`) while
// this object lives. sqlite::Connection uses it around sqlite3_open_v2 and
// around statements that attach a keyed file (VACUUM INTO).
class ScopedKeyHandoff {
public:
    ScopedKeyHandoff(std::string full_path, const RawKey& key);
    ScopedKeyHandoff(const ScopedKeyHandoff&) = delete;
    ScopedKeyHandoff& operator=(const ScopedKeyHandoff&) = delete;
    ~ScopedKeyHandoff();
    // True once a file has taken the key.
    bool taken() const;
};

// The absolute name under which SQLite will open `path` through the layer.
std::expected<std::string, std::string> full_pathname(const std::string& path);

}  // namespace cipher
}  // namespace dovrel::sqlite
