// The fake Windows calls behind fake_win32.h.
#include "fake_win32.h"

#include <algorithm>
#include <cstring>

#include "fake_dralixser.h"

namespace fake {

namespace {
// Plays one serial port behind the Windows file and comm calls, with all its state in a single
// Port that a test prepares and inspects through port(). Calls that go through record() are listed
// by name and fail when the test has put that name in failing. Time is simulated: Sleep,
// GetTickCount and a waiting ReadFile move nowMs forward, and a queued byte can be read once nowMs
// reaches its atMs. ReadFile delivers nothing until SetCommTimeouts has succeeded.
Port thePort;
HANDLE const kHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x1234));
}  // namespace

bool Port::fails(const std::string& call) const
{
    return std::find(failing.begin(), failing.end(), call) != failing.end();
}

Port& port() { return thePort; }
void reset()
{
    // Also clears the driver library's fake, so one call gives a test a fresh start on both.
    thePort = Port{};
    fake_dralixser::reset();
}

}  // namespace fake

using fake::thePort;

namespace {
BOOL record(const char* name)
{
    // The name is listed before the outcome is decided, so failed calls appear in calls as well.
    thePort.calls.emplace_back(name);
    return thePort.fails(name) ? FALSE : TRUE;
}
}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    thePort.openedName = name;
    return record("CreateFileA") ? fake::kHandle : INVALID_HANDLE_VALUE;
}
BOOL CloseHandle(HANDLE) { return record("CloseHandle"); }
BOOL GetCommState(HANDLE, LPDCB dcb)
{
    // Differs from the 9600 of BuildCommDCBA, so lastDcb shows which of the two set the rate last.
    dcb->BaudRate = 1200;
    return record("GetCommState");
}
BOOL SetCommState(HANDLE, LPDCB dcb)
{
    thePort.lastDcb = *dcb;
    return record("SetCommState");
}
BOOL BuildCommDCBA(LPCSTR, LPDCB dcb)
{
    dcb->BaudRate = 9600;
    return record("BuildCommDCBA");
}
BOOL ClearCommBreak(HANDLE) { return record("ClearCommBreak"); }
BOOL SetupComm(HANDLE, DWORD, DWORD) { return record("SetupComm"); }
BOOL SetCommTimeouts(HANDLE, LPCOMMTIMEOUTS t)
{
    if (!record("SetCommTimeouts"))
        return FALSE;
    // Kept only on success, unlike lastDcb, which SetCommState stores even when it fails.
    thePort.timeouts = *t;
    thePort.timeoutsSet = true;
    return TRUE;
}
BOOL PurgeComm(HANDLE, DWORD) { return record("PurgeComm"); }
BOOL EscapeCommFunction(HANDLE, DWORD) { return record("EscapeCommFunction"); }
BOOL GetCommModemStatus(HANDLE, LPDWORD status)
{
    *status = thePort.cts ? MS_CTS_ON : 0;
    return record("GetCommModemStatus");
}
BOOL WriteFile(HANDLE, LPCVOID data, DWORD n, LPDWORD written, LPOVERLAPPED)
{
    if (!record("WriteFile"))
        return FALSE;
    thePort.written.append(static_cast<const char*>(data), n);
    *written = n;
    return TRUE;
}
BOOL ReadFile(HANDLE, LPVOID buffer, DWORD n, LPDWORD got, LPOVERLAPPED)
{
    ++thePort.reads;
    *got = 0;
    // A negative failReadAfter turns this off. With 3, reads succeed until three bytes are
    // delivered, and the next one fails.
    if (thePort.fails("ReadFile") || (thePort.failReadAfter >= 0 && thePort.delivered >= thePort.failReadAfter))
        return FALSE;
    // The two kinds of read time-outs the serial route uses: return at once
    // with what is there, or wait up to the total time-out for one byte.
    // Without either a real port would wait here for ever; the fake reports
    // that as a fault of the caller.
    const COMMTIMEOUTS& t = thePort.timeouts;
    if (!thePort.timeoutsSet)
        return FALSE;
    const bool atOnce =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool waits = t.ReadIntervalTimeout == 0 && t.ReadTotalTimeoutMultiplier == 0 &&
                       t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD && n == 1;
    if (!atOnce && !waits)
        return FALSE;
    auto arrived = [] {
        // The signed difference stays right when the 32-bit clock wraps: at nowMs 5, a byte due at
        // 0xFFFFFFFB gives 10 and has arrived.
        return !thePort.arrivals.empty() &&
               static_cast<std::int32_t>(thePort.nowMs - thePort.arrivals.front().atMs) >= 0;
    };
    if (waits && !arrived()) {
        // The system's wait: until the next byte or the end of the constant.
        std::uint32_t wait = t.ReadTotalTimeoutConstant;
        // With a constant of 100, a byte due in 30 ms moves the clock by 30 and is read; one due
        // in 250 moves it by 100, and the read succeeds with no bytes.
        if (!thePort.arrivals.empty())
            wait = std::min<std::uint32_t>(wait, thePort.arrivals.front().atMs - thePort.nowMs);
        thePort.nowMs += wait;
        thePort.waitedMs += wait;
        thePort.waits.push_back(wait);
    }
    DWORD room = n;
    // Stops a single read from passing the failure point: with failReadAfter 3 and 2 delivered, a
    // read of 10 gets one byte.
    if (thePort.failReadAfter >= 0)
        room = std::min<DWORD>(room, static_cast<DWORD>(thePort.failReadAfter - thePort.delivered));
    // Only the front of the queue is examined, so a byte holds back those behind it even if they
    // are due earlier.
    while (*got < room && arrived()) {
        static_cast<char*>(buffer)[*got] = thePort.arrivals.front().byte;
        thePort.arrivals.pop_front();
        ++thePort.delivered;
        ++*got;
    }
    return TRUE;
}
DWORD GetTickCount()
{
    const DWORD now = thePort.nowMs;
    // With a step above zero, a loop that only polls the clock still sees time pass.
    thePort.nowMs += thePort.tickStepMs;
    return now;
}
void Sleep(DWORD ms)
{
    thePort.sleptMs += ms;
    // Sleep(0) still moves the clock by 1 ms, so a loop around it reaches its deadline, while
    // sleptMs counts only what was asked for.
    thePort.nowMs += std::max<DWORD>(ms, 1);
}
DWORD GetLastError() { return 0; }
DWORD GetFileVersionInfoSizeA(LPCSTR, LPDWORD) { return 0; }
BOOL GetFileVersionInfoA(LPCSTR, DWORD, DWORD, LPVOID) { return FALSE; }
BOOL VerQueryValueA(LPCVOID, LPCSTR, LPVOID*, PUINT) { return FALSE; }
