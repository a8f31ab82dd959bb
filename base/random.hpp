#pragma once
// Cryptographically strong random bytes from the kernel (getrandom).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dovrel::random {

void fill(std::span<std::uint8_t> out);
std::uint64_t next_u64();
// `bytes` random bytes as lower-case hexadecimal (2 × bytes digits).
std::string hex(std::size_t bytes);

}  // namespace dovrel::random
