// The four exported functions of dralixser and the one port they share.
#include "dralixser.h"

#include <cstring>

#include "port_setup.h"
#include "exchange.h"

namespace {

// The port opened by the last successful IniComm or IniComm2; null when none.
HANDLE open_port_handle = nullptr;

void close_port() {
    if (open_port_handle != nullptr) CloseHandle(open_port_handle);
    open_port_handle = nullptr;
}

int initialise(const char* config, bool select) {
    close_port();
    HANDLE port = dralixser::open_port(config);
    if (port == nullptr) return 0;
    if (select && !dralixser::select_check_printer(port)) {
        CloseHandle(port);
        return 0;
    }
    open_port_handle = port;
    return 1;
}

static_assert(dralixser::MAX_REPLY_DATA + 1 == DRALIXSER_AREA_SIZE);

}  // namespace

extern "C" {

int DRALIXSER_API IniComm(const char* config) {
    return initialise(config, false);
}

int DRALIXSER_API IniComm2(const char* config) {
    return initialise(config, true);
}

int DRALIXSER_API EnvComm(const char* command) {
    if (open_port_handle == nullptr || command == nullptr || *command == '\0') return 0;
    return dralixser::send_command(open_port_handle, command) ? 1 : 0;
}

int DRALIXSER_API RecComm(int timeout_seconds, char* area) {
    if (open_port_handle == nullptr || area == nullptr) return 0;
    return dralixser::receive_reply(open_port_handle, timeout_seconds, area) ? 1 : 0;
}

}  // extern "C"
