// The DCB-to-termios translation in full (a pseudo-terminal forces 8 data
// bits without parity, so size and parity are checked here, not on a pty).
#include "posix/termios_mapping.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks both directions of the translation on plain structs, without opening a device. Each row
// becomes a DCB through Line and is applied to the termios from Cooked; the flags are checked,
// then the result is turned back into a DCB and compared with the row. Starting from a cooked
// record shows that unwanted flags are cleared, not merely left unset. Further tests cover flow
// control and refused settings.
struct LineCase {
    DWORD baud;
    speed_t speed;
    BYTE bits;
    tcflag_t size;
    BYTE parity;
    tcflag_t parityFlags;
    BYTE stop;
};

// CMSPAR makes the parity bit fixed: 1 (mark) with PARODD, 0 (space) without it. The row with
// ONE5STOPBITS has 5 data bits, since with 8 it is refused.
constexpr LineCase LineCases[] = {
    {9600, B9600, 8, CS8, NOPARITY, 0, ONESTOPBIT},
    {19200, B19200, 7, CS7, EVENPARITY, PARENB, TWOSTOPBITS},
    {1200, B1200, 5, CS5, ODDPARITY, PARENB | PARODD, ONE5STOPBITS},
    {115200, B115200, 6, CS6, MARKPARITY, PARENB | PARODD | CMSPAR, ONESTOPBIT},
    {2400, B2400, 8, CS8, SPACEPARITY, PARENB | CMSPAR, TWOSTOPBITS},
    {110, B110, 7, CS7, EVENPARITY, PARENB, TWOSTOPBITS},
    {4000000, B4000000, 8, CS8, NOPARITY, 0, ONESTOPBIT},
};

// A cooked terminal as a fresh one is, with every flag the raw mode clears.
termios Cooked()
{
    termios tio{};
    tio.c_iflag = ICRNL | IXON | IXOFF | INPCK | ISTRIP | BRKINT | IGNCR | INLCR | PARMRK;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    tio.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
    // Both values differ from the 1 and 0 expected after translation, so leaving them untouched
    // fails.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;
    return tio;
}

DCB Line(const LineCase& c)
{
    DCB dcb{};
    dcb.BaudRate = c.baud;
    dcb.ByteSize = c.bits;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    // This asks for no handshake, so CRTSCTS must end up clear unless a test changes the field or
    // sets fOutxCtsFlow.
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    return dcb;
}

class TermiosMappingTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(TermiosMappingTest, GivesARawLineAndReadsBackTheSameSettings)
{
    const LineCase& c = GetParam();
    termios tio = Cooked();
    ASSERT_TRUE(termios_from_dcb(Line(c), tio));
    EXPECT_EQ(::cfgetospeed(&tio), c.speed);
    EXPECT_EQ(::cfgetispeed(&tio), c.speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parityFlags);
    // termios has a single flag for more than one stop bit, so 1.5 and 2 both set it.
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stop != ONESTOPBIT);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag, 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    DCB back{};
    dcb_from_termios(tio, back);
    EXPECT_EQ(back.BaudRate, c.baud);
    EXPECT_EQ(back.ByteSize, c.bits);
    EXPECT_EQ(back.Parity, c.parity);
    // The data size has to settle what CSTOPB means: with 5 bits it reads back as ONE5STOPBITS,
    // with 7 or 8 as TWOSTOPBITS.
    EXPECT_EQ(back.StopBits, c.stop);
    EXPECT_EQ(back.fOutxCtsFlow, 0u);
    EXPECT_EQ(back.fOutX, 0u);
    EXPECT_EQ(back.fInX, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, TermiosMappingTest, ::testing::ValuesIn(LineCases));

TEST(TermiosMapping, FlowControlFlags)
{
    DCB dcb = Line(LineCases[0]);
    dcb.fOutxCtsFlow = 1;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    termios tio = Cooked();
    ASSERT_TRUE(termios_from_dcb(dcb, tio));
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));

    // tio still carries the flags of the first translation, so this also shows that IXON and IXOFF
    // are cleared again. The RTS handshake alone is enough for CRTSCTS.
    dcb = Line(LineCases[0]);
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(termios_from_dcb(dcb, tio));
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
}

TEST(TermiosMapping, RefusesWhatLinuxCannotExpressAndLeavesTheRecord)
{
    // Each entry spoils one field of a valid line of 9600 baud, 8 bits, no parity and one stop
    // bit, so the refusal can come only from that field.
    void (*const breakers[])(DCB&) = {
        [](DCB& d) { d.BaudRate = 14400; },
        [](DCB& d) { d.BaudRate = 0; },
        [](DCB& d) { d.BaudRate = 9601; },
        [](DCB& d) { d.ByteSize = 4; },
        [](DCB& d) { d.ByteSize = 9; },
        [](DCB& d) { d.Parity = 5; },
        [](DCB& d) { d.StopBits = ONE5STOPBITS; },  // with 8 data bits
        [](DCB& d) { d.StopBits = 3; },
    };
    for (const auto breakIt : breakers) {
        DCB dcb = Line(LineCases[0]);
        breakIt(dcb);
        const termios before = Cooked();
        termios tio = before;
        EXPECT_FALSE(termios_from_dcb(dcb, tio));
        // Although the other fields are valid, none of them may reach the caller's record when the
        // translation fails.
        EXPECT_EQ(std::memcmp(&tio, &before, sizeof tio), 0);
    }
}

}  // namespace
