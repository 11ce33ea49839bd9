// GetCommModemStatus and EscapeCommFunction of the POSIX layer: the modem
// lines through TIOCMGET, TIOCMBIS and TIOCMBIC.
#include "posix/comm_port.h"
#include "posix/last_error.h"

#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <utility>

namespace {

// Reports the four input lines as one MS_ mask and raises or drops DTR and RTS on request. Both
// functions take any open handle, through find_port, so on a plain file it is the ioctl that fails
// and its errno that sets the last error.
constexpr std::array<std::pair<int, DWORD>, 4> STATUS_BITS{{
    {TIOCM_CTS, MS_CTS_ON},
    {TIOCM_DSR, MS_DSR_ON},
    {TIOCM_RNG, MS_RING_ON},
    {TIOCM_CAR, MS_RLSD_ON},
}};

}  // namespace

// Fails where the device has no modem lines (a pseudo-terminal, a file).
BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    const auto port = find_port(hFile);
    if (!port)
        return FALSE;
    if (lpModemStat == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    int lines = 0;
    if (::ioctl(port->fd.get(), TIOCMGET, &lines) != 0)
        return fail_with_errno(errno);
    DWORD status = 0;
    // Bits outside the table are dropped: with CTS, CAR and DTR set, status ends as MS_CTS_ON |
    // MS_RLSD_ON.
    for (const auto& [line, bit] : STATUS_BITS)
        if ((lines & line) != 0)
            status |= bit;
    *lpModemStat = status;
    return TRUE;
}

BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    const auto port = find_port(hFile);
    if (!port)
        return FALSE;
    int line = 0;
    unsigned long request = 0;
    // Both requests change only the bits given in line, so switching DTR leaves RTS as it was.
    switch (dwFunc) {
    case SETDTR:
        line = TIOCM_DTR;
        request = TIOCMBIS;
        break;
    case CLRDTR:
        line = TIOCM_DTR;
        request = TIOCMBIC;
        break;
    case SETRTS:
        line = TIOCM_RTS;
        request = TIOCMBIS;
        break;
    case CLRRTS:
        line = TIOCM_RTS;
        request = TIOCMBIC;
        break;
    default:
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    // Unlike in SetCommState, a device without modem lines makes the call fail.
    if (::ioctl(port->fd.get(), request, &line) != 0)
        return fail_with_errno(errno);
    return TRUE;
}
