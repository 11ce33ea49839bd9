// A deadline on GetTickCount that survives the counter's wrap and spans
// longer than the 49.7 days the 32-bit counter covers.
#pragma once

#include <cstdint>

#include "win32api.h"

namespace dralixser {

class TickDeadline {
public:
    explicit TickDeadline(std::uint64_t span_ms) : span_ms_(span_ms), last_(GetTickCount()) {}

    // Called at least once per read slice, so no wrap of the counter is missed.
    bool passed() {
        DWORD now = GetTickCount();
        elapsed_ms_ += static_cast<DWORD>(now - last_);
        last_ = now;
        return elapsed_ms_ >= span_ms_;
    }

private:
    std::uint64_t span_ms_;
    std::uint64_t elapsed_ms_ = 0;
    DWORD last_;
};

}  // namespace dralixser
