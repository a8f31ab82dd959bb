#pragma once
// The process-wide cache of repository discovery results: a key text (the
// discovery request) maps to the repository paths found and the time they
// were stored. Entries older than `max_age_ms` are not answered; past
// `max_entries` the oldest are dropped until `trim_to_entries` remain. One
// lock, held only for lookups and stores, never during a walk. Emptied when
// a setting that shapes discovery changes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::git::discovery_cache {

inline constexpr std::uint64_t max_age_ms = 5000;
inline constexpr std::size_t max_entries = 200;
inline constexpr std::size_t trim_to_entries = 100;

// The stored paths when the entry is at most `max_age_ms` old at `now_ms`;
// an older entry is removed.
std::optional<std::vector<std::string>> lookup(std::string_view key, std::uint64_t now_ms);
// Stores (or replaces) the entry, then trims the oldest entries past the bound.
void store(std::string key, std::vector<std::string> paths, std::uint64_t now_ms);
// Drops every entry.
void clear();
std::size_t size();
// How many times `clear` ran in this process.
std::uint64_t clear_count();

}  // namespace dovrel::git::discovery_cache
