#pragma once
// Temporary directories and raw file access for the database tests.

#include "tests/support/temp_dir.hpp"
#include "core/sqlite/cipher_vfs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::testing {

using TempDir = ::dovrel::testing::TempDir;

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool file_contains(const std::filesystem::path& path, std::string_view needle) {
    if (!std::filesystem::exists(path)) return false;
    const auto bytes = read_bytes(path);
    const std::string_view hay(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return hay.find(needle) != std::string_view::npos;
}

inline constexpr std::string_view test_key_hex = "2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99";
inline constexpr std::string_view other_key_hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

inline sqlite::RawKey test_key() { return *sqlite::parse_key_hex(test_key_hex); }
inline sqlite::RawKey other_key() { return *sqlite::parse_key_hex(other_key_hex); }

}  // namespace dovrel::testing
