// GetModuleFileNameA of the POSIX layer: the running executable's path.
#include "posix/last_error.h"
#include "posix/winapi.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Room for any path the kernel gives for /proc/self/exe.
constexpr std::size_t MaxPath = 4096;

}  // namespace

// Only the program's own module (null) is known. A buffer too small gets the
// path cut to fit with its terminating zero, the result nSize and the error
// ERROR_INSUFFICIENT_BUFFER, as on Windows.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    if (hModule != nullptr) {
        FailWith(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (lpFilename == nullptr) {
        FailWith(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char path[MaxPath];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        FailWithErrno(length < 0 ? errno : ENAMETOOLONG);
        return 0;
    }
    if (nSize == 0) {
        FailWith(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const auto size = static_cast<DWORD>(length);
    if (size >= nSize) {
        std::memcpy(lpFilename, path, nSize - 1);
        lpFilename[nSize - 1] = '\0';
        FailWith(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path, size);
    lpFilename[size] = '\0';
    SetLastError(ERROR_SUCCESS);
    return size;
}
