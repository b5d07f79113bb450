// Volume serials and SOURCE_DATE_EPOCH, shared by the image tool and the
// stress driver.
//
// Every new volume gets a serial of its own, taken from the clock, so that no
// two sticks share a UUID; with SOURCE_DATE_EPOCH set the serial follows from
// that moment instead and two runs give the same bytes.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace serial {

// Spreads the bits of a 64-bit value over 32, never giving 0 (which the
// library reads as "its built-in value").
inline uint32_t spread(uint64_t value) {
    uint64_t x = value * 0x9E3779B97F4A7C15ull;
    uint32_t s = (uint32_t)(x >> 32) ^ (uint32_t)x;
    return s ? s : 1;
}

// A serial that follows from a time stamp alone.
inline uint32_t from_epoch(int64_t seconds) { return spread((uint64_t)seconds); }

// A serial from the current time, to the microsecond.
inline uint32_t from_clock() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return spread((uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// SOURCE_DATE_EPOCH when it is set to a whole, non-negative number of seconds.
inline bool source_date_epoch(int64_t& seconds) {
    const char* v = getenv("SOURCE_DATE_EPOCH");
    if (v == nullptr || *v == 0) return false;
    char* end = nullptr;
    errno = 0;
    long long s = strtoll(v, &end, 10);
    if (errno != 0 || *end != 0 || s < 0) return false;
    seconds = s;
    return true;
}

// The serial of a new volume: from SOURCE_DATE_EPOCH when it is set, else
// from the clock.
inline uint32_t for_new_volume() {
    int64_t epoch;
    return source_date_epoch(epoch) ? from_epoch(epoch) : from_clock();
}

}  // namespace serial
