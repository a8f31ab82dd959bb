#pragma once
// Small file and content helpers shared by the daemon's modules.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovrel::files::filesystem_utils {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Replaces the file at `path` with `bytes` so that readers see either the old
// or the new content: a temporary ".tb-tmp-*" file in the same folder (the
// existing file's mode kept), written, synced, renamed over the target, and
// its folder synced.
// A missing target is created with `new_file_mode`. Failures: "Could not inspect atomic write
// target: ...", "Atomic writes require a regular file target", or the
// operating system's error text of the failing step.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                      unsigned new_file_mode = 0644);

}  // namespace dovrel::files::filesystem_utils
