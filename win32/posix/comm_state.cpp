// GetCommState and SetCommState of the POSIX layer: the DCB's line settings
// read from and applied to the terminal, and DTR/RTS as the DCB asks.
#include "posix/comm_port.h"
#include "posix/last_error.h"
#include "posix/termios_mapping.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <optional>

namespace {

// The modem-line bits, when the device has modem lines at all.
std::optional<int> ModemLines(int fd)
{
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0)
        return std::nullopt;
    return lines;
}

void SetLine(int fd, int line, bool on)
{
    // Ignored failure: pseudo-terminals have no modem lines to drive.
    ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    const auto port = FindTerminal(hFile);
    if (!port)
        return FALSE;
    if (lpDCB == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    termios tio{};
    if (::tcgetattr(port->fd.Get(), &tio) != 0)
        return FailWithErrno(errno);

    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    DcbFromTermios(tio, dcb);
    // Without modem lines (a pty) DTR and RTS count as raised.
    const auto lines = ModemLines(port->fd.Get());
    dcb.fDtrControl = lines && (*lines & TIOCM_DTR) == 0 ? DTR_CONTROL_DISABLE : DTR_CONTROL_ENABLE;
    if (dcb.fOutxCtsFlow != 0)
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    else
        dcb.fRtsControl = lines && (*lines & TIOCM_RTS) == 0 ? RTS_CONTROL_DISABLE : RTS_CONTROL_ENABLE;
    *lpDCB = dcb;
    return TRUE;
}

// Raw mode with the DCB's line (see TermiosFromDcb for what fails), applied
// at once. DTR and RTS follow fDtrControl/fRtsControl when they say enable or
// disable; DTR handshake has no Linux counterpart and leaves DTR alone.
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    const auto port = FindTerminal(hFile);
    if (!port)
        return FALSE;
    if (lpDCB == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    const int fd = port->fd.Get();
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return FailWithErrno(errno);
    if (!TermiosFromDcb(*lpDCB, tio))
        return FailWith(ERROR_INVALID_PARAMETER);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return FailWithErrno(errno);

    const DCB& dcb = *lpDCB;
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE || dcb.fDtrControl == DTR_CONTROL_DISABLE)
        SetLine(fd, TIOCM_DTR, dcb.fDtrControl == DTR_CONTROL_ENABLE);
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_DISABLE)
        SetLine(fd, TIOCM_RTS, dcb.fRtsControl == RTS_CONTROL_ENABLE);
    return TRUE;
}
