// GetTickCount, Sleep, GetModuleFileNameA and GetLastError of the layer.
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

TEST(ModuleFileName, GivesTheExecutablePathOrCutsItToTheBuffer)
{
    const std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
    char path[4096];
    EXPECT_EQ(GetModuleFileNameA(nullptr, path, sizeof path), expected.size());
    EXPECT_EQ(std::string(path), expected);

    char shortBuffer[5];
    EXPECT_EQ(GetModuleFileNameA(nullptr, shortBuffer, sizeof shortBuffer), sizeof shortBuffer);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(shortBuffer), expected.substr(0, 4));
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(1), path, sizeof path), 0u);
}

}  // namespace
