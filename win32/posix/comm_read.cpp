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
    enum { Ready, TimedOut, Failed } outcome;
    bool hungUp = false;  // the device reported a hang-up or an error
};

// Waits for input (or a hang-up, which the read then reports) until the
// deadline; no deadline waits for ever.
Wait WaitReadable(int fd, std::optional<Clock::time_point> deadline)
{
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<Ms>(*deadline - Clock::now()).count();
            timeoutMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
        }
        pollfd request{fd, POLLIN, 0};
        const int ready = ::poll(&request, 1, timeoutMs);
        if (ready > 0)
            return {Wait::Ready, (request.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0};
        if (ready < 0 && errno != EINTR)
            return {Wait::Failed};
        if (ready == 0 && deadline && Clock::now() >= *deadline)
            return {Wait::TimedOut};
    }
}

// Reads what is there without waiting, whatever the terminal's VMIN/VTIME:
// bytes read, 0 when nothing is there after all, -1 on failure (errno set).
// Nothing to read from a device that hung up is a failure (EIO).
ssize_t ReadAvailable(int fd, char* buffer, std::size_t count, bool hungUp)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, count);
    } while (got < 0 && errno == EINTR);
    const int readErrno = errno;
    ::fcntl(fd, F_SETFL, flags);
    if (got < 0 && (readErrno == EAGAIN || readErrno == EWOULDBLOCK))
        got = 0;
    else if (got < 0)
        errno = readErrno;
    if (got == 0 && hungUp) {
        errno = EIO;
        return -1;
    }
    return got;
}

BOOL ReadPlainFile(int fd, char* buffer, DWORD count, DWORD& done)
{
    while (done < count) {
        const ssize_t got = ::read(fd, buffer + done, count - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return FailWithErrno(errno);
        if (got == 0)
            break;  // end of file: a successful short read, as on Windows
        done += static_cast<DWORD>(got);
    }
    return TRUE;
}

BOOL ReadTerminal(int fd, const COMMTIMEOUTS& t, char* buffer, DWORD count, DWORD& done)
{
    const auto start = Clock::now();
    const bool atOnce = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                        t.ReadTotalTimeoutConstant == 0;
    const bool waitForOne = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                            t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;

    std::optional<Clock::time_point> total;
    if (atOnce)
        total = start;
    else if (waitForOne)
        total = start + Ms(t.ReadTotalTimeoutConstant);
    else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)
        total = start + Ms(static_cast<std::int64_t>(t.ReadTotalTimeoutMultiplier) * count +
                           static_cast<std::int64_t>(t.ReadTotalTimeoutConstant));
    const bool returnsAfterFirst = atOnce || waitForOne;
    const bool hasInterval = !returnsAfterFirst && t.ReadIntervalTimeout != 0;
    Clock::time_point lastByte{};

    while (done < count) {
        auto deadline = total;
        if (hasInterval && done > 0) {
            const auto gap = lastByte + Ms(t.ReadIntervalTimeout);
            deadline = deadline ? std::min(*deadline, gap) : gap;
        }
        const Wait wait = WaitReadable(fd, deadline);
        if (wait.outcome == Wait::Failed)
            return FailWithErrno(errno);
        if (wait.outcome == Wait::TimedOut)
            break;
        const ssize_t got = ReadAvailable(fd, buffer + done, count - done, wait.hungUp);
        if (got < 0)
            return FailWithErrno(errno);
        if (got > 0) {
            done += static_cast<DWORD>(got);
            lastByte = Clock::now();
            if (returnsAfterFirst)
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
    const auto port = FindPort(hFile);
    if (!port)
        return FALSE;
    // Handles here are never opened for overlapped input and output.
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead > 0))
        return FailWith(ERROR_INVALID_PARAMETER);
    if (nNumberOfBytesToRead == 0)
        return TRUE;
    DWORD done = 0;
    char* const buffer = static_cast<char*>(lpBuffer);
    const BOOL result = port->isTerminal
                            ? ReadTerminal(port->fd.Get(), port->timeouts, buffer, nNumberOfBytesToRead, done)
                            : ReadPlainFile(port->fd.Get(), buffer, nNumberOfBytesToRead, done);
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = done;
    return result;
}
