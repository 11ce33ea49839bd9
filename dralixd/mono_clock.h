// The monotonic clock in milliseconds: the one clock of the daemon's waits,
// intervals and limits, never set back with the wall clock.
#pragma once

#include <ctime>

inline long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The same clock in microseconds, for timing exchanges.
inline long long monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}
