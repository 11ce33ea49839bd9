// Byte reads with a deadline and whole writes on the library's serial port.
#include "port_io.h"

namespace dralixser {

ReadResult read_byte(HANDLE port, TickDeadline& deadline) {
    while (true) {
        // The port's read time-outs make each read wait up to one slice.
        BYTE byte = 0;
        DWORD got = 0;
        if (!ReadFile(port, &byte, 1, &got, nullptr)) return {ReadStatus::failed, 0};
        if (got == 1) return {ReadStatus::byte, byte};
        if (deadline.passed()) return {ReadStatus::timed_out, 0};
    }
}

bool write_all(HANDLE port, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace dralixser
