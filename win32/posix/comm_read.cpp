// ReadFile of the POSIX layer. On a terminal it follows the handle's
// COMMTIMEOUTS as Windows does for a serial port:
//  - interval MAXDWORD, both totals 0: return at once with what is there;
//  - interval and multiplier MAXDWORD, constant c (0 < c < MAXDWORD): return
//    at once when a byte is there, else wait up to c ms for one;
//  - all zero (a fresh handle): wait until the asked count has arrived;
//  - otherwise a total time-out of multiplier * count + constant ms and, once
//    a byte has come, an interval time-out between bytes (0: none).
// Running out of time is no failure: the bytes read so far are reported.
// On anything else (a file) it is a plain synchronous read.
#include "posix/comm_port.h"
#include "posix/last_error.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
using Ms = std::chrono::milliseconds;

// What a wait for input ended with.
struct Wait {
    enum { ready, timed_out, failed } outcome;
    bool hung_up = false;  // the device reported a hang-up or an error
};

// Waits for input (or a hang-up, which the read then reports) until the
// deadline; no deadline waits for ever.
Wait wait_readable(int fd, std::optional<Clock::time_point> deadline)
{
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<Ms>(*deadline - Clock::now()).count();
            timeout_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
        }
        pollfd request{fd, POLLIN, 0};
        const int ready = ::poll(&request, 1, timeout_ms);
        if (ready > 0)
            return {Wait::ready, (request.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0};
        if (ready < 0 && errno != EINTR)
            return {Wait::failed};
        if (ready == 0 && deadline && Clock::now() >= *deadline)
            return {Wait::timed_out};
    }
}

// Reads what is there without waiting, whatever the terminal's VMIN/VTIME:
// bytes read, 0 when nothing is there after all, -1 on failure (errno set).
// Nothing to read from a device that hung up is a failure (EIO).
ssize_t read_available(int fd, char* buffer, std::size_t count, bool hung_up)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, count);
    } while (got < 0 && errno == EINTR);
    const int read_errno = errno;
    ::fcntl(fd, F_SETFL, flags);
    if (got < 0 && (read_errno == EAGAIN || read_errno == EWOULDBLOCK))
        got = 0;
    else if (got < 0)
        errno = read_errno;
    if (got == 0 && hung_up) {
        errno = EIO;
        return -1;
    }
    return got;
}

BOOL read_plain_file(int fd, char* buffer, DWORD count, DWORD& done)
{
    while (done < count) {
        const ssize_t got = ::read(fd, buffer + done, count - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail_with_errno(errno);
        if (got == 0)
            break;  // end of file: a successful short read, as on Windows
        done += static_cast<DWORD>(got);
    }
    return TRUE;
}

BOOL read_terminal(int fd, const COMMTIMEOUTS& t, char* buffer, DWORD count, DWORD& done)
{
    const auto start = Clock::now();
    const bool at_once =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool wait_for_one = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                              t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;

    std::optional<Clock::time_point> total;
    if (at_once)
        total = start;
    else if (wait_for_one)
        total = start + Ms(t.ReadTotalTimeoutConstant);
    else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)
        total = start + Ms(static_cast<std::int64_t>(t.ReadTotalTimeoutMultiplier) * count +
                           static_cast<std::int64_t>(t.ReadTotalTimeoutConstant));
    const bool returns_after_first = at_once || wait_for_one;
    const bool has_interval = !returns_after_first && t.ReadIntervalTimeout != 0;
    Clock::time_point last_byte{};

    while (done < count) {
        auto deadline = total;
        if (has_interval && done > 0) {
            const auto gap = last_byte + Ms(t.ReadIntervalTimeout);
            deadline = deadline ? std::min(*deadline, gap) : gap;
        }
        const Wait wait = wait_readable(fd, deadline);
        if (wait.outcome == Wait::failed)
            return fail_with_errno(errno);
        if (wait.outcome == Wait::timed_out)
            break;
        const ssize_t got = read_available(fd, buffer + done, count - done, wait.hung_up);
        if (got < 0)
            return fail_with_errno(errno);
        if (got > 0) {
            done += static_cast<DWORD>(got);
            last_byte = Clock::now();
            if (returns_after_first)
                break;
        }
    }
    return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = 0;
    const auto port = find_port(hFile);
    if (!port)
        return FALSE;
    // Handles here are never opened for overlapped input and output.
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead > 0))
        return fail_with(ERROR_INVALID_PARAMETER);
    if (nNumberOfBytesToRead == 0)
        return TRUE;
    DWORD done = 0;
    char* const buffer = static_cast<char*>(lpBuffer);
    const BOOL result = port->is_terminal
                            ? read_terminal(port->fd.get(), port->timeouts, buffer, nNumberOfBytesToRead, done)
                            : read_plain_file(port->fd.get(), buffer, nNumberOfBytesToRead, done);
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = done;
    return result;
}
