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
std::optional<int> modem_lines(int fd)
{
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0)
        return std::nullopt;
    return lines;
}

void set_line(int fd, int line, bool on)
{
    // Ignored failure: pseudo-terminals have no modem lines to drive.
    ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    const auto port = find_terminal(hFile);
    if (!port)
        return FALSE;
    if (lpDCB == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    termios tio{};
    if (::tcgetattr(port->fd.get(), &tio) != 0)
        return fail_with_errno(errno);

    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb_from_termios(tio, dcb);
    // Without modem lines (a pty) DTR and RTS count as raised.
    const auto lines = modem_lines(port->fd.get());
    dcb.fDtrControl = lines && (*lines & TIOCM_DTR) == 0 ? DTR_CONTROL_DISABLE : DTR_CONTROL_ENABLE;
    if (dcb.fOutxCtsFlow != 0)
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    else
        dcb.fRtsControl = lines && (*lines & TIOCM_RTS) == 0 ? RTS_CONTROL_DISABLE : RTS_CONTROL_ENABLE;
    *lpDCB = dcb;
    return TRUE;
}

// Raw mode with the DCB's line (see termios_from_dcb for what fails), applied
// at once. DTR and RTS follow fDtrControl/fRtsControl when they say enable or
// disable; DTR handshake has no Linux counterpart and leaves DTR alone.
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    const auto port = find_terminal(hFile);
    if (!port)
        return FALSE;
    if (lpDCB == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    const int fd = port->fd.get();
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return fail_with_errno(errno);
    if (!termios_from_dcb(*lpDCB, tio))
        return fail_with(ERROR_INVALID_PARAMETER);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail_with_errno(errno);

    const DCB& dcb = *lpDCB;
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE || dcb.fDtrControl == DTR_CONTROL_DISABLE)
        set_line(fd, TIOCM_DTR, dcb.fDtrControl == DTR_CONTROL_ENABLE);
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_DISABLE)
        set_line(fd, TIOCM_RTS, dcb.fRtsControl == RTS_CONTROL_ENABLE);
    return TRUE;
}
