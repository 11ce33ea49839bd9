// ClearCommBreak, SetupComm and PurgeComm of the POSIX layer.
#include "posix/comm_port.h"
#include "posix/last_error.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

BOOL ClearCommBreak(HANDLE hFile)
{
    const auto port = find_terminal(hFile);
    if (!port)
        return FALSE;
    if (::ioctl(port->fd.get(), TIOCCBRK) != 0)
        return fail_with_errno(errno);
    return TRUE;
}

// Linux serial buffers have a fixed size, so the sizes are only checked:
// any size above zero is accepted on a terminal.
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    const auto port = find_terminal(hFile);
    if (!port)
        return FALSE;
    if (dwInQueue == 0 || dwOutQueue == 0)
        return fail_with(ERROR_INVALID_PARAMETER);
    // The kernel's buffers have fixed sizes; what is left to check is that
    // the device still answers as a terminal.
    termios tio{};
    if (::tcgetattr(port->fd.get(), &tio) != 0)
        return fail_with_errno(errno);
    return TRUE;
}

// The clear flags empty the driver's buffers. Reads and writes here are
// synchronous, so there is never a pending one for the abort flags to end.
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    const auto port = find_terminal(hFile);
    if (!port)
        return FALSE;
    constexpr DWORD known = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if ((dwFlags & ~known) != 0)
        return fail_with(ERROR_INVALID_PARAMETER);
    const bool input = (dwFlags & PURGE_RXCLEAR) != 0;
    const bool output = (dwFlags & PURGE_TXCLEAR) != 0;
    if (!input && !output)
        return TRUE;
    const int queue = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
    if (::tcflush(port->fd.get(), queue) != 0)
        return fail_with_errno(errno);
    return TRUE;
}
