// Opening and setting up the serial port named by a configuration text.
#include "port_setup.h"

#include <string>

#include "port_io.h"

namespace dralixser {
namespace {

// Writes may take this long per byte plus a constant before they count as
// failed: a byte lasts 8.3 ms at 1200 baud, the slowest printer line.
constexpr DWORD WRITE_MS_PER_BYTE = 10;
constexpr DWORD WRITE_CONSTANT_MS = 2000;

bool configure(HANDLE port, std::string_view config) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return false;
    std::size_t colon = config.find(':');
    if (colon != std::string_view::npos) {
        const std::string settings(config.substr(colon + 1));
        if (!BuildCommDCBA(settings.c_str(), &dcb)) return false;
    }
    // Frames carry any byte value: nothing may be dropped, replaced or taken
    // for flow control, and a line error must not stall later reads.
    dcb.fBinary = 1;
    dcb.fNull = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fAbortOnError = 0;
    if (!SetCommState(port, &dcb)) return false;

    // Reads return at once with a byte already there, else wait up to one
    // slice for the next one.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = READ_SLICE_MS;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_MS_PER_BYTE;
    timeouts.WriteTotalTimeoutConstant = WRITE_CONSTANT_MS;
    if (!SetCommTimeouts(port, &timeouts)) return false;
    return PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) != 0;
}

}  // namespace

std::string_view device_of(std::string_view config) {
    return config.substr(0, config.find(':'));
}

HANDLE open_port(const char* config) {
    if (config == nullptr) return nullptr;
    const std::string device(device_of(config));
    if (device.empty()) return nullptr;
    HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) return nullptr;
    if (!configure(port, config)) {
        CloseHandle(port);
        return nullptr;
    }
    return port;
}

bool select_check_printer(HANDLE port) {
    return EscapeCommFunction(port, SETDTR) && EscapeCommFunction(port, SETRTS);
}

}  // namespace dralixser
