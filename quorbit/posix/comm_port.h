// The object behind a HANDLE of the POSIX layer, and the table of live handles.
#pragma once

#include "posix/unique_fd.h"
#include "posix/winapi.h"

#include <memory>

struct CommPort {
    UniqueFd fd;
    bool isTerminal = false;
    bool exclusive = false;  // TIOCEXCL was set and is undone at close
    COMMTIMEOUTS timeouts{};  // all zero, as on a port nobody set time-outs on

    CommPort() = default;
    CommPort(const CommPort&) = delete;
    CommPort& operator=(const CommPort&) = delete;
    ~CommPort() { Close(); }
    // Gives the device back (exclusive mode lifted) and closes it; the
    // result of close(), 0 when already closed.
    int Close();
};

// Enters an open port in the table and gives its handle.
HANDLE RegisterPort(std::unique_ptr<CommPort> port);

// The port of a live handle, kept alive for the caller's use even if another
// thread closes the handle meanwhile; null (with ERROR_INVALID_HANDLE as the
// last error) for anything else, INVALID_HANDLE_VALUE and closed handles too.
std::shared_ptr<CommPort> FindPort(HANDLE handle);

// Same, for the operations that need a terminal: a live handle on anything
// else gives null with ERROR_INVALID_FUNCTION.
std::shared_ptr<CommPort> FindTerminal(HANDLE handle);

// Takes the handle out of the table; the port is released by its last user.
std::shared_ptr<CommPort> UnregisterPort(HANDLE handle);
