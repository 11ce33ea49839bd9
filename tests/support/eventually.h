// Waiting for a condition with a generous bound: never a speed goal.
#pragma once

#include <time.h>

#include <chrono>

namespace test_support {

using namespace std::chrono_literals;

// Polls `ready` every 10 ms until it holds (true) or `limit` passes (false).
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        struct timespec pause {0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace test_support
