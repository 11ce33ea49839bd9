// CreateFileA and CloseHandle of the POSIX layer: opening a serial device (or,
// under a name that is no COM name, a file) the way Windows opens a COM port,
// with its sharing rule.
#include "posix/comm_port.h"
#include "posix/device_name.h"
#include "posix/last_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

int CommPort::close()
{
    if (!fd.valid())
        return 0;
    if (exclusive)
        ::ioctl(fd.get(), TIOCNXCL);  // the flag outlives our descriptor otherwise
    exclusive = false;
    return fd.reset();
}

namespace {

int open_flags_for(DWORD access)
{
    const bool reads = (access & GENERIC_READ) != 0;
    const bool writes = (access & GENERIC_WRITE) != 0;
    if (reads && writes)
        return O_RDWR;
    return writes ? O_WRONLY : O_RDONLY;
}

}  // namespace

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD /*dwFlagsAndAttributes*/, HANDLE /*hTemplateFile*/)
{
    // Devices are only ever opened, never created.
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING) {
        fail_with(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const auto path = device_path_for(lpFileName);
    if (!path) {
        fail_with(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A COM name is a serial port or nothing: a link whose target is gone,
    // or a file or pipe under the name, is a port that cannot be opened (and
    // is not opened at all, so a pipe cannot hold the run).
    const bool com_name = is_com_device_name(lpFileName);
    if (com_name) {
        struct stat target {};
        if (::stat(path->c_str(), &target) != 0) {
            fail_with_errno(errno);
            return INVALID_HANDLE_VALUE;
        }
        if (!S_ISCHR(target.st_mode)) {
            fail_with(S_ISDIR(target.st_mode) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    }

    // Non-blocking only for the open itself, so that a line without carrier
    // cannot hold it; no controlling terminal is acquired.
    auto port = std::make_unique<CommPort>();
    port->fd.reset(::open(path->c_str(), open_flags_for(dwDesiredAccess) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port->fd.valid()) {
        fail_with_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = port->fd.get();
    struct stat info {};
    // Checked again on what was opened: the name may have changed between.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || (com_name && !S_ISCHR(info.st_mode))) {
        fail_with(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    port->is_terminal = ::isatty(fd) != 0;

    // Share mode 0 keeps every other opener out: TIOCEXCL stops other opens of
    // the terminal (not root's), the exclusive lock stops everyone who asks
    // for one, root included. A shared opener still keeps exclusive ones out.
    const bool exclusive = dwShareMode == 0;
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        fail_with(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : win_error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (exclusive && port->is_terminal && ::ioctl(fd, TIOCEXCL) == 0)
        port->exclusive = true;

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fail_with_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return register_port(std::move(port));
}

BOOL CloseHandle(HANDLE hObject)
{
    const auto port = unregister_port(hObject);
    if (!port)
        return FALSE;
    if (port->close() != 0)
        return fail_with_errno(errno);
    return TRUE;
}
