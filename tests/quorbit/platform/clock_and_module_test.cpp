// GetTickCount and Sleep of the layer.
#include "posix/winapi.h"
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

namespace {

std::uint64_t MonotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

TEST(TickCount, IsTheMonotonicClockInMillisecondsCutTo32Bits)
{
    const std::uint64_t before = MonotonicMs();
    const DWORD tick = GetTickCount();
    const std::uint64_t after = MonotonicMs();
    // Compared modulo 2^32, so that the test holds across a wrap too.
    EXPECT_LE(static_cast<DWORD>(tick - static_cast<DWORD>(before)), static_cast<DWORD>(after - before));
}

TEST(TickCount, SleepLastsAtLeastItsTime)
{
    const DWORD start = GetTickCount();
    Sleep(30);
    EXPECT_GE(static_cast<DWORD>(GetTickCount() - start), 29u);  // whole ms on both sides
}

}  // namespace
