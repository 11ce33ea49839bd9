// SetCommTimeouts of the POSIX layer: the record is kept with the handle and
// ReadFile follows it.
#include "posix/comm_port.h"
#include "posix/last_error.h"

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    const auto port = find_port(hFile);
    if (!port)
        return FALSE;
    if (lpCommTimeouts == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    // All three read values at MAXDWORD is the one combination Windows refuses.
    if (lpCommTimeouts->ReadIntervalTimeout == MAXDWORD && lpCommTimeouts->ReadTotalTimeoutMultiplier == MAXDWORD &&
        lpCommTimeouts->ReadTotalTimeoutConstant == MAXDWORD)
        return fail_with(ERROR_INVALID_PARAMETER);
    port->timeouts = *lpCommTimeouts;
    return TRUE;
}
