// WriteFile of the POSIX layer: synchronous, all bytes or failure. Write
// time-outs are not applied; a write waits until the device has taken the bytes.
#include "posix/comm_port.h"
#include "posix/last_error.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

// Hands the buffer to write() piece by piece; a short write only moves the start of the next one
// forward. The count is cleared first and stored again at the end, so a failure midway still
// reports the bytes already sent.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    const auto port = find_port(hFile);
    if (!port)
        return FALSE;
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite > 0))
        return fail_with(ERROR_INVALID_PARAMETER);
    const char* const bytes = static_cast<const char*>(lpBuffer);
    const int fd = port->fd.get();
    DWORD sent = 0;
    BOOL result = TRUE;
    while (sent < nNumberOfBytesToWrite) {
        const ssize_t written = ::write(fd, bytes + sent, nNumberOfBytesToWrite - sent);
        if (written > 0) {
            sent += static_cast<DWORD>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // A descriptor in non-blocking mode may have no room yet; poll sleeps without limit
        // instead of spinning, and its result can be ignored because the next write() meets any
        // error.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd request{fd, POLLOUT, 0};
            ::poll(&request, 1, -1);
            continue;
        }
        // A write that returns 0 sets no errno, so EIO is reported instead.
        result = fail_with_errno(written < 0 ? errno : EIO);
        break;
    }
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = sent;
    return result;
}
