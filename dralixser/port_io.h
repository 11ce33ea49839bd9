// Byte reads with a deadline and whole writes on the library's serial port.
#pragma once

#include <cstdint>
#include <string_view>

#include "win32api.h"
#include "tick_deadline.h"

namespace dralixser {

// How long one read waits for a byte: bounds how late a deadline is noticed
// without waking the process often.
constexpr DWORD READ_SLICE_MS = 50;

enum class ReadStatus { byte, timed_out, failed };

struct ReadResult {
    ReadStatus status;
    std::uint8_t byte;
};

// The next byte, or timed_out once the deadline has passed, or failed when
// the port cannot be read (it was closed or the device went away).
ReadResult read_byte(HANDLE port, TickDeadline& deadline);

// Writes all the bytes; false when the port refuses them.
bool write_all(HANDLE port, std::string_view bytes);

}  // namespace dralixser
