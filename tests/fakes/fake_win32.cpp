// The fake Windows calls behind fake_win32.h.
#include "fake_win32.h"

#include <algorithm>
#include <cstring>

#include "fake_dralixser.h"

namespace fake {

namespace {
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
    thePort = Port{};
    fake_dralixser::reset();
}

}  // namespace fake

using fake::thePort;

namespace {
BOOL record(const char* name)
{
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
    if (thePort.fails("ReadFile") || (thePort.failReadAfter >= 0 && thePort.delivered >= thePort.failReadAfter))
        return FALSE;
    // Without immediate read time-outs a real port would wait here for a
    // byte; the fake cannot, so it reports that as a fault of the caller.
    if (!thePort.timeoutsSet || thePort.timeouts.ReadIntervalTimeout != MAXDWORD)
        return FALSE;
    if (n > 0 && !thePort.arrivals.empty() && static_cast<std::int32_t>(thePort.nowMs - thePort.arrivals.front().atMs) >= 0) {
        static_cast<char*>(buffer)[0] = thePort.arrivals.front().byte;
        thePort.arrivals.pop_front();
        ++thePort.delivered;
        *got = 1;
    }
    return TRUE;
}
DWORD GetTickCount()
{
    const DWORD now = thePort.nowMs;
    thePort.nowMs += thePort.tickStepMs;
    return now;
}
void Sleep(DWORD ms)
{
    thePort.sleptMs += ms;
    thePort.nowMs += std::max<DWORD>(ms, 1);
}
DWORD GetLastError() { return 0; }
DWORD GetFileVersionInfoSizeA(LPCSTR, LPDWORD) { return 0; }
BOOL GetFileVersionInfoA(LPCSTR, DWORD, DWORD, LPVOID) { return FALSE; }
BOOL VerQueryValueA(LPCVOID, LPCSTR, LPVOID*, PUINT) { return FALSE; }
