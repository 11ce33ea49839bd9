// GetLastError of the POSIX layer: one code per thread, mapped from errno.
#include "posix/last_error.h"

#include <cerrno>

namespace {
// Holds the code that failure paths set and the caller reads back. Success need not clear it:
// WriteFile leaves the old code in place, so it tells something only after a failure.
thread_local DWORD last_error_code = ERROR_SUCCESS;
}

DWORD win_error_from_errno(int errno_value)
{
    switch (errno_value) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    // On Linux EAGAIN is the same number and lands here too; a case label of its own would not
    // compile.
    case EWOULDBLOCK:
        return ERROR_SHARING_VIOLATION;
    case EINVAL:
    case ERANGE:
        return ERROR_INVALID_PARAMETER;
    case ENOTTY:
        return ERROR_INVALID_FUNCTION;
    // EIO ends here, for one, which ReadFile gives for a device that hung up.
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL fail_with_errno(int errno_value)
{
    last_error_code = win_error_from_errno(errno_value);
    return FALSE;
}

BOOL fail_with(DWORD code)
{
    last_error_code = code;
    return FALSE;
}

DWORD GetLastError() { return last_error_code; }

void SetLastError(DWORD dwErrCode) { last_error_code = dwErrCode; }
