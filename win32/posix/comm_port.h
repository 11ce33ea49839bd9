// The object behind a HANDLE of the POSIX layer, and the table of open ports.
#pragma once

#include "posix/unique_fd.h"
#include "posix/winapi.h"

#include <memory>

struct CommPort {
    UniqueFd fd;
    bool is_terminal = false;
    bool exclusive = false;   // TIOCEXCL was set and is undone at close
    COMMTIMEOUTS timeouts{};  // all zero, as on a port nobody set time-outs on

    CommPort() = default;
    CommPort(const CommPort&) = delete;
    CommPort& operator=(const CommPort&) = delete;
    ~CommPort() { close(); }
    // Gives the device back (exclusive mode lifted) and closes it; the
    // result of close(), 0 when already closed.
    int close();
};

// Both programs are single-threaded and hold one port at a time; the table
// is there so that a stale or foreign handle is refused, not followed.

// Enters an open port in the table and gives its handle.
HANDLE register_port(std::unique_ptr<CommPort> port);

// The port of an open handle; null (with ERROR_INVALID_HANDLE as the last
// error) for anything else, INVALID_HANDLE_VALUE and closed handles too.
CommPort* find_port(HANDLE handle);

// Same, for the operations that need a terminal: an open handle on anything
// else gives null with ERROR_INVALID_FUNCTION.
CommPort* find_terminal(HANDLE handle);

// Takes the handle out of the table and gives its port to the caller, or
// null as find_port does.
std::unique_ptr<CommPort> unregister_port(HANDLE handle);
