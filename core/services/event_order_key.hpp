#pragma once
// One unsigned 64-bit key that orders events by their time, with ties of the
// same millisecond broken by the sequence number at the end of the event id
// ("evt-17" is 17). Per-item records of event subscribers sort by it.
//
//   auto [key, time_ms] = event_order::event_order_key("2024-05-01T10:00:00Z", "evt-17");
//   // key 1714557600000000017, time 1714557600000

#include <cstdint>
#include <string_view>

namespace dovrel::services::event_order {

// Sequence numbers above this are capped to it.
inline constexpr std::uint64_t max_event_sequence = 999'999;

struct EventOrder {
    std::uint64_t key = 0;
    std::uint64_t time_ms = 0;  // milliseconds since the Unix epoch
};

// The time is the timestamp's (RFC 3339 with offset, or "YYYY-MM-DD
// HH:MM:SS[.fff]" read as UTC), or the current time when the text is blank,
// unparsable or before the epoch. Key = time x 1,000,000 + sequence,
// saturated at the largest 64-bit value. Never fails.
EventOrder event_order_key(std::string_view timestamp, std::string_view event_id);

}  // namespace dovrel::services::event_order
