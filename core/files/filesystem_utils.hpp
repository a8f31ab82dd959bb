#pragma once
// Small file and content helpers shared by the daemon's modules.

#include <string>
#include <string_view>

namespace dovrel::files::filesystem_utils {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace dovrel::files::filesystem_utils
