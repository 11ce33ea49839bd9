// The thread's last-error code of the POSIX layer, set from errno values.
#pragma once

#include "posix/winapi.h"

// Turns an errno value into the nearest Windows error code.
DWORD win_error_from_errno(int errno_value);

// Sets the last error from errno value and returns FALSE, for failure paths.
BOOL fail_with_errno(int errno_value);
// Sets the given Windows code as the last error and returns FALSE.
BOOL fail_with(DWORD code);
