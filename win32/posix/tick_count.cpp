// GetTickCount and Sleep of the POSIX layer, on the monotonic clock.
#include "posix/winapi.h"

#include <cerrno>
#include <ctime>

DWORD GetTickCount()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);  // wraps after 2^32 ms, as on Windows
}

void Sleep(DWORD dwMilliseconds)
{
    timespec left{static_cast<time_t>(dwMilliseconds / 1000u), static_cast<long>(dwMilliseconds % 1000u) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}
