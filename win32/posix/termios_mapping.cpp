// DCB line settings to and from termios: raw mode, speed table, character
// size, parity (mark and space through CMSPAR), stop bits and flow control.
#include "posix/termios_mapping.h"

#include <array>
#include <optional>
#include <utility>

namespace {

// Only the standard termios speeds: a rate between them cannot be set.
constexpr std::array<std::pair<DWORD, speed_t>, 30> SPEEDS{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
}};

std::optional<speed_t> speed_for(DWORD baud)
{
    for (const auto& [rate, speed] : SPEEDS)
        if (rate == baud)
            return speed;
    return std::nullopt;
}

DWORD baud_for(speed_t speed)
{
    for (const auto& [rate, code] : SPEEDS)
        if (code == speed)
            return rate;
    return 0;  // B0 (hang-up) or a speed outside the table
}

constexpr std::array<tcflag_t, 4> CHAR_SIZES{CS5, CS6, CS7, CS8};

}  // namespace

void dcb_from_termios(const termios& tio, DCB& dcb)
{
    dcb.BaudRate = baud_for(::cfgetospeed(&tio));
    dcb.fBinary = 1;
    dcb.fParity = (tio.c_iflag & INPCK) != 0 ? 1 : 0;
    const tcflag_t size = tio.c_cflag & CSIZE;
    dcb.ByteSize = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    if ((tio.c_cflag & PARENB) == 0)
        dcb.Parity = NOPARITY;
    else if ((tio.c_cflag & CMSPAR) != 0)
        dcb.Parity = (tio.c_cflag & PARODD) != 0 ? MARKPARITY : SPACEPARITY;
    else
        dcb.Parity = (tio.c_cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
    dcb.StopBits = (tio.c_cflag & CSTOPB) == 0 ? ONESTOPBIT : dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    dcb.fOutxCtsFlow = (tio.c_cflag & CRTSCTS) != 0 ? 1 : 0;
    dcb.fOutX = (tio.c_iflag & IXON) != 0 ? 1 : 0;
    dcb.fInX = (tio.c_iflag & IXOFF) != 0 ? 1 : 0;
    dcb.XonChar = static_cast<char>(tio.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
}

// fParity (parity checking) is not applied: Linux would hand a byte with a
// parity error on as a zero byte, where Windows passes the byte itself. RTS
// handshake means CRTSCTS, as does CTS output flow; Linux has no DSR flow.
bool termios_from_dcb(const DCB& dcb, termios& tio)
{
    const auto speed = speed_for(dcb.BaudRate);
    if (!speed || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS &&
         !(dcb.StopBits == ONE5STOPBITS && dcb.ByteSize == 5)))
        return false;

    termios raw = tio;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK | IUCLC | IMAXBEL);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    raw.c_cflag |= CLOCAL | CREAD | CHAR_SIZES[dcb.ByteSize - 5u];
    switch (dcb.Parity) {
    case ODDPARITY:
        raw.c_cflag |= PARENB | PARODD;
        break;
    case EVENPARITY:
        raw.c_cflag |= PARENB;
        break;
    case MARKPARITY:
        raw.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case SPACEPARITY:
        raw.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (dcb.StopBits != ONESTOPBIT)
        raw.c_cflag |= CSTOPB;
    if (dcb.fOutxCtsFlow != 0 || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        raw.c_cflag |= CRTSCTS;
    if (dcb.fOutX != 0)
        raw.c_iflag |= IXON;
    if (dcb.fInX != 0)
        raw.c_iflag |= IXOFF;
    // A read returns as soon as one byte is there; ReadFile does the waiting.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::cfsetispeed(&raw, *speed) != 0 || ::cfsetospeed(&raw, *speed) != 0)
        return false;
    tio = raw;
    return true;
}
