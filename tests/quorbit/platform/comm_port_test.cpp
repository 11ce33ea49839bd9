// The serial functions of the POSIX layer on a pseudo-terminal: opening and
// sharing, line settings, reads under each kind of time-out, purging, modem
// lines and a device that hangs up.
#include "pty_fixture.h"
#include "scoped_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

using namespace std::chrono_literals;

// Drives the Win32-style serial calls on the slave side of a pty while the test plays the device
// on the master side. A test opens a port, sets a time-out record where its reads need one, and
// checks the result, the byte count and often GetLastError. Line settings are read back through
// the master, which on Linux reports the termios of the slave. Later objects write or hang up
// while a read is waiting, and Patience is the generous limit for things that should happen
// sooner. AtOnce is the record under which a read returns immediately with whatever has arrived.
constexpr COMMTIMEOUTS AtOnce{MAXDWORD, 0, 0, 0, 0};

// Reads up to count bytes and returns those that came; the success flag goes to result when the
// caller asks for it.
std::string ReadString(HANDLE port, DWORD count, BOOL* result = nullptr)
{
    std::string buffer(count, '\0');
    // The count starts at an impossible value, so a ReadFile that never sets it fails the check
    // below. The resize is still held to count, which keeps the string within what was read into.
    DWORD got = MAXDWORD;
    const BOOL ok = ReadFile(port, buffer.data(), count, &got, nullptr);
    if (result != nullptr)
        *result = ok;
    EXPECT_LE(got, count);
    buffer.resize(std::min<DWORD>(got, count));
    return buffer;
}

// A failed ASSERT returns only from this helper: the failure is recorded, but the calling test
// runs on.
void SetTimeouts(HANDLE port, COMMTIMEOUTS timeouts)
{
    ASSERT_NE(SetCommTimeouts(port, &timeouts), FALSE);
}

// --- opening, sharing, closing ---

TEST_F(PtyTest, OpensAndClosesAndRefusesAClosedHandle)
{
    const HANDLE port = OpenDevice("COM1");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_NE(CloseHandle(port), FALSE);
    // The handle value is the same as a line before; closing it twice must be noticed and refused.
    EXPECT_EQ(CloseHandle(port), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CloseHandle(INVALID_HANDLE_VALUE), FALSE);
    EXPECT_EQ(CloseHandle(nullptr), FALSE);
}

TEST_F(PtyTest, SecondOpenerIsRefusedWhileTheFirstHoldsTheDevice)
{
    PortHandle first(OpenDevice("COM1"));
    ASSERT_TRUE(first.Valid());
    EXPECT_EQ(OpenDevice("COM1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The device itself is held and not the name COM1, so its own path is refused as well.
    EXPECT_EQ(OpenDevice(slavePath_.c_str()), INVALID_HANDLE_VALUE) << "same device under its own name";

    ASSERT_NE(first.Close(), FALSE);
    PortHandle again(OpenDevice("COM1"));
    EXPECT_TRUE(again.Valid());
}

// The lock holds against everyone, root included (TIOCEXCL does not).
TEST_F(PtyTest, AnExclusiveLockHeldByAnotherProgramKeepsTheDeviceClosed)
{
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process. The
    // descriptor has to stay open, since closing it would drop the lock.
    const test_support::scoped_fd other(::open(slavePath_.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_GE(other.get(), 0);
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(OpenDevice("COM1"), INVALID_HANDLE_VALUE);
}

TEST_F(PtyTest, UnknownNamesAndFoldersDoNotOpen)
{
    EXPECT_EQ(OpenDevice(""), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenDevice("LPT1"), INVALID_HANDLE_VALUE);
    std::filesystem::create_directory(dir_.file("COM2"));
    // Read access alone matters here: POSIX lets a directory be opened for reading, so the refusal
    // cannot come from asking for write access.
    EXPECT_EQ(CreateFileA("COM2", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

// A COM name leads to a serial device or is not opened: never a file, a
// pipe or a link that leads nowhere under it, and never /dev/ttyS<n-1> in
// its place.
TEST_F(PtyTest, ComNamesOpenOnlyCharacterDevices)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // makes the entry at the path
        DWORD error;
    };
    // The dangling link, the regular file and the pipe are all reported as not found; only the
    // directory gives access denied.
    const Case cases[] = {
        {"COM3", [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.parent_path() / "gone", p); },
         ERROR_FILE_NOT_FOUND},
        {"COM4", [](const std::filesystem::path& p) { test_support::write_file(p, "file bytes"); }, ERROR_FILE_NOT_FOUND},
        {"COM5", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ERROR_FILE_NOT_FOUND},
        {"COM6", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(std::filesystem::path(dir_.file(c.name)));
        EXPECT_EQ(OpenDevice(c.name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Opening through the dangling link must not have created its target.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("gone")));
    // A link to the pty in another case is still the port.
    std::filesystem::create_symlink(slavePath_, dir_.file("com7"));
    PortHandle port(OpenDevice("COM7"));
    EXPECT_TRUE(port.Valid());
}

// The rule that only devices open holds for COM names. Any handle may thus belong to a plain file,
// and the serial calls must then fail while ReadFile works.
TEST_F(PtyTest, ARegularFileUnderAnotherNameOpensButIsNoSerialPort)
{
    dir_.write("printer.dev", "file bytes");
    PortHandle file(OpenDevice("printer.dev"));
    ASSERT_TRUE(file.Valid());
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_EQ(GetCommState(file.Get(), &dcb), FALSE);
    EXPECT_EQ(SetCommState(file.Get(), &dcb), FALSE);
    EXPECT_EQ(SetupComm(file.Get(), 4096, 4096), FALSE);
    EXPECT_EQ(PurgeComm(file.Get(), 0x0F), FALSE);
    EXPECT_EQ(ClearCommBreak(file.Get()), FALSE);
    DWORD status = 0;
    EXPECT_EQ(GetCommModemStatus(file.Get(), &status), FALSE);
    // Reading it is a plain file read.
    EXPECT_EQ(ReadString(file.Get(), 64), "file bytes");
}

TEST_F(PtyTest, InvalidHandlesAreRefusedEverywhere)
{
    for (const HANDLE bad : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        DCB dcb{};
        COMMTIMEOUTS timeouts{};
        DWORD value = 0;
        char byte = 0;
        EXPECT_EQ(GetCommState(bad, &dcb), FALSE);
        EXPECT_EQ(SetCommState(bad, &dcb), FALSE);
        EXPECT_EQ(SetupComm(bad, 1, 1), FALSE);
        EXPECT_EQ(SetCommTimeouts(bad, &timeouts), FALSE);
        EXPECT_EQ(PurgeComm(bad, 0x0F), FALSE);
        EXPECT_EQ(GetCommModemStatus(bad, &value), FALSE);
        EXPECT_EQ(EscapeCommFunction(bad, SETDTR), FALSE);
        EXPECT_EQ(WriteFile(bad, "x", 1, &value, nullptr), FALSE);
        // Starts from 7 so that the 0 checked below must have been stored by ReadFile, even though
        // the call fails.
        value = 7;
        EXPECT_EQ(ReadFile(bad, &byte, 1, &value, nullptr), FALSE);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// --- line settings ---

// A pseudo-terminal keeps speed and stop bits but forces 8 data bits without
// parity; the full translation is checked in termios_mapping_test.
struct LineCase {
    // The same rate twice: as the number in the DCB and as the termios constant expected on the
    // device.
    DWORD baud;
    speed_t speed;
    BYTE stop;
};

constexpr LineCase LineCases[] = {
    {9600, B9600, ONESTOPBIT},
    {19200, B19200, TWOSTOPBITS},
    {1200, B1200, ONESTOPBIT},
    {115200, B115200, TWOSTOPBITS},
};

class LineSettingsTest : public PtyTest, public ::testing::WithParamInterface<LineCase> {};

// Sets the line through the DCB, checks the termios bits, then reads a fresh DCB back, so both
// directions of the translation are covered for speed and stop bits.
TEST_P(LineSettingsTest, SetCommStateAppliesTheLineInRawMode)
{
    const LineCase& c = GetParam();
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_NE(GetCommState(port.Get(), &dcb), FALSE);
    dcb.BaudRate = c.baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = c.stop;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;  // no modem lines on a pty: ignored
    ASSERT_NE(SetCommState(port.Get(), &dcb), FALSE);

    termios tio{};
    ASSERT_EQ(::tcgetattr(master_, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), c.speed);
    EXPECT_EQ(::cfgetispeed(&tio), c.speed);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stop != ONESTOPBIT);
    // CREAD enables the receiver, and CLOCAL makes the line ignore the carrier signal.
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // Each flag in these three checks would buffer, echo, interpret or change bytes, so one left
    // on would damage binary printer data.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);

    DCB read{};
    ASSERT_NE(GetCommState(port.Get(), &read), FALSE);
    EXPECT_EQ(read.DCBlength, sizeof(DCB));
    EXPECT_EQ(read.BaudRate, c.baud);
    EXPECT_EQ(read.StopBits, c.stop);
}

INSTANTIATE_TEST_SUITE_P(Table, LineSettingsTest, ::testing::ValuesIn(LineCases));

TEST_F(PtyTest, FlowControlFlagsBecomeCrtsctsAndXonXoff)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    DCB dcb{};
    ASSERT_NE(GetCommState(port.Get(), &dcb), FALSE);
    dcb.BaudRate = 9600;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    ASSERT_NE(SetCommState(port.Get(), &dcb), FALSE);
    termios tio{};
    ASSERT_EQ(::tcgetattr(master_, &tio), 0);
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    // IXON obeys the XOFF and XON characters that arrive, for fOutX; IXOFF sends them, for fInX.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    DCB read{};
    ASSERT_NE(GetCommState(port.Get(), &read), FALSE);
    EXPECT_EQ(read.fOutxCtsFlow, 1u);
    EXPECT_EQ(read.fOutX, 1u);
    EXPECT_EQ(read.fInX, 1u);
}

TEST_F(PtyTest, RefusedSettingsChangeNothingOnTheDevice)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    DCB dcb{};
    ASSERT_NE(GetCommState(port.Get(), &dcb), FALSE);
    // Puts the line into a known state first, so that the comparison below starts from settings
    // this layer made.
    dcb.BaudRate = 9600;
    ASSERT_NE(SetCommState(port.Get(), &dcb), FALSE);
    termios before{};
    ASSERT_EQ(::tcgetattr(master_, &before), 0);
    // Linux termios has no constant for 14400 baud. The call must fail before it touches the
    // device, which the comparison of the whole structure shows.
    dcb.BaudRate = 14400;
    EXPECT_EQ(SetCommState(port.Get(), &dcb), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    termios after{};
    ASSERT_EQ(::tcgetattr(master_, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(PtyTest, SetupCommAndClearCommBreakOnATerminal)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    EXPECT_NE(SetupComm(port.Get(), 4096, 4096), FALSE);
    EXPECT_EQ(SetupComm(port.Get(), 0, 4096), FALSE);
    EXPECT_NE(ClearCommBreak(port.Get()), FALSE);
}

// --- writing and reading ---

TEST_F(PtyTest, WriteFileSendsAllBytesUnchangedAndInOrder)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    DCB dcb{};
    ASSERT_NE(GetCommState(port.Get(), &dcb), FALSE);
    dcb.BaudRate = 9600;
    ASSERT_NE(SetCommState(port.Get(), &dcb), FALSE);
    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // 4 + 1 + 4 + 1 + 1 + 1 + 4 = 16. The line breaks are there because a line not in raw mode may
    // rewrite them.
    const std::string bytes("line\nnext\r\0\xE9 end", 16);
    DWORD written = 0;
    ASSERT_NE(WriteFile(port.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr), FALSE);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(MasterRead(bytes.size()), bytes);

    // A write of nothing succeeds and must set the count back to 0 from the 16 before.
    ASSERT_NE(WriteFile(port.Get(), "", 0, &written, nullptr), FALSE);
    EXPECT_EQ(written, 0u);
}

// (A fresh handle's all-zero record: ReadWithAllZeroTimeoutsWaitsForTheWholeCount.)
TEST_F(PtyTest, ARefusedTimeoutRecordLeavesTheOneInForce)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    SetTimeouts(port.Get(), AtOnce);
    // With the first two members at MAXDWORD the constant has to be smaller than MAXDWORD; the
    // same record with 50 is accepted in a later test.
    COMMTIMEOUTS refused{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
    EXPECT_EQ(SetCommTimeouts(port.Get(), &refused), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Still the immediate record: an empty line gives nothing at once.
    BOOL ok = FALSE;
    EXPECT_EQ(ReadString(port.Get(), 1, &ok), "");
    EXPECT_NE(ok, FALSE);
}

TEST_F(PtyTest, ImmediateReadReturnsNothingAtOnceThenTheByteThatCame)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    SetTimeouts(port.Get(), AtOnce);
    BOOL ok = FALSE;
    EXPECT_EQ(ReadString(port.Get(), 1, &ok), "");
    EXPECT_NE(ok, FALSE);

    MasterWrite("A");
    std::string got;
    const auto end = std::chrono::steady_clock::now() + Patience;
    // A byte written to the master may take a moment to show on the slave, and an immediate read
    // does not wait for it, so the read is repeated until Patience runs out.
    while (got.empty() && std::chrono::steady_clock::now() < end) {
        got = ReadString(port.Get(), 1, &ok);
        ASSERT_NE(ok, FALSE);
        if (got.empty())
            Sleep(1);
    }
    EXPECT_EQ(got, "A");
}

// The bytes come in two parts, 200 ms apart. Getting xyz shows that neither the first byte nor the
// pause ends the read when no time-out is set.
TEST_F(PtyTest, ReadWithAllZeroTimeoutsWaitsForTheWholeCount)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    const Later first(100ms, [this] { MasterWrite("x"); });
    const Later second(300ms, [this] { MasterWrite("yz"); });
    BOOL ok = FALSE;
    EXPECT_EQ(ReadString(port.Get(), 3, &ok), "xyz");
    EXPECT_NE(ok, FALSE);
}

TEST_F(PtyTest, WaitForOneByteReturnsWhatCameOrNothingAfterTheConstant)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    // This record waits for the first byte for at most the constant, here 50 ms. Running out of
    // time is a success with no bytes, not an error.
    SetTimeouts(port.Get(), {MAXDWORD, MAXDWORD, 50, 0, 0});
    BOOL ok = FALSE;
    EXPECT_EQ(ReadString(port.Get(), 4, &ok), "");
    EXPECT_NE(ok, FALSE);

    SetTimeouts(port.Get(), {MAXDWORD, MAXDWORD, static_cast<DWORD>(Patience / 1ms), 0, 0});
    const Later write(100ms, [this] { MasterWrite("q"); });
    // Four bytes are asked for and one comes: the read returns with it instead of waiting for the
    // other three.
    EXPECT_EQ(ReadString(port.Get(), 4, &ok), "q");
    EXPECT_NE(ok, FALSE);
}

TEST_F(PtyTest, TotalAndIntervalTimeoutsEndAShortRead)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    // Should either time-out be ignored, the read gets its count after
    // Patience and the comparison fails instead of the test hanging.
    SetTimeouts(port.Get(), {0, 0, 200, 0, 0});
    MasterWrite("ab");
    {
        // The inner block ends this rescue before the second read, which must not see its bytes.
        const Later rescue(Patience, [this] { MasterWrite("RESCUE"); });
        EXPECT_EQ(ReadString(port.Get(), 5), "ab");
    }
    // Now only the interval counts: once cd is there, 50 ms without another byte end the read,
    // though five were asked for.
    SetTimeouts(port.Get(), {50, 0, 0, 0, 0});
    MasterWrite("cd");
    const Later rescue(Patience, [this] { MasterWrite("RESCUE"); });
    EXPECT_EQ(ReadString(port.Get(), 5), "cd");
}

TEST_F(PtyTest, PurgeCommDropsPendingInput)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    SetTimeouts(port.Get(), {MAXDWORD, MAXDWORD, static_cast<DWORD>(Patience / 1ms), 0, 0});
    MasterWrite("abc");
    // The purge may come only after the bytes have reached the slave, or they could arrive behind
    // it and be read below.
    ASSERT_EQ(ReadString(port.Get(), 1), "a");  // the write has arrived, "bc" waits
    ASSERT_NE(PurgeComm(port.Get(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR), FALSE);
    SetTimeouts(port.Get(), AtOnce);
    EXPECT_EQ(ReadString(port.Get(), 8), "");

    // The purge drops what was waiting and no more: the port still receives afterwards.
    MasterWrite("d");
    SetTimeouts(port.Get(), {MAXDWORD, MAXDWORD, static_cast<DWORD>(Patience / 1ms), 0, 0});
    EXPECT_EQ(ReadString(port.Get(), 8), "d");
    // The four flags used above fill the low four bits, so this value contains none of them and is
    // refused.
    EXPECT_EQ(PurgeComm(port.Get(), 0x10), FALSE);
}

// --- modem lines and hang-up ---

TEST_F(PtyTest, ModemLinesFailWhereThereAreNone)
{
    if (const char* preload = std::getenv("LD_PRELOAD"); preload != nullptr && *preload != '\0')
        GTEST_SKIP() << "a preloaded library may provide modem lines";
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    DWORD status = 0;
    EXPECT_EQ(GetCommModemStatus(port.Get(), &status), FALSE);
    EXPECT_EQ(EscapeCommFunction(port.Get(), SETDTR), FALSE);
    // An unknown function number is an error in the argument, reported as such even on a device
    // without modem lines.
    EXPECT_EQ(EscapeCommFunction(port.Get(), 99), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PtyTest, ReadAndWriteFailAfterTheOtherSideHungUp)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    SetTimeouts(port.Get(), AtOnce);
    CloseMaster();
    char byte = 0;
    DWORD count = 0;
    // An immediate read with nothing waiting normally succeeds with no bytes, so failure is what
    // tells a hang-up from a quiet line.
    EXPECT_EQ(ReadFile(port.Get(), &byte, 1, &count, nullptr), FALSE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(WriteFile(port.Get(), "x", 1, &count, nullptr), FALSE);
    // The all-zero record would wait for its byte without limit; after the hang-up it has to fail
    // instead of blocking.
    SetTimeouts(port.Get(), {});
    EXPECT_EQ(ReadFile(port.Get(), &byte, 1, &count, nullptr), FALSE);
}

// No record is set, so the read has no time limit of its own and only the hang-up after 100 ms can
// end it.
TEST_F(PtyTest, AWaitingReadFailsWhenTheOtherSideHangsUp)
{
    PortHandle port(OpenDevice("COM1"));
    ASSERT_TRUE(port.Valid());
    const Later hangUp(100ms, [this] { CloseMaster(); });
    char byte = 0;
    DWORD count = 0;
    EXPECT_EQ(ReadFile(port.Get(), &byte, 1, &count, nullptr), FALSE);
}

}  // namespace
