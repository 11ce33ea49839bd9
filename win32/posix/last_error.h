// The thread's last-error code of the POSIX layer, set from errno values.
#pragma once

#include "posix/winapi.h"

// Turns an errno value into the nearest Windows error code.
DWORD WinErrorFromErrno(int errnoValue);

// Sets the last error from errno value and returns FALSE, for failure paths.
BOOL FailWithErrno(int errnoValue);
// Sets the given Windows code as the last error and returns FALSE.
BOOL FailWith(DWORD code);
