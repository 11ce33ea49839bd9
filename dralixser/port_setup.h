// Opening and setting up the serial port named by a configuration text.
#pragma once

#include <string_view>

#include "win32api.h"

namespace dralixser {

// The device part of "COM1:9600,e,8,1": the text before the first colon, or
// the whole text.
std::string_view device_of(std::string_view config);

// Opens the device and applies the settings (when the text has a colon),
// binary mode without software flow control, the library's time-outs, and
// an empty input and output; nullptr on any failure, with nothing left open.
HANDLE open_port(const char* config);

// Raises DTR and RTS, which select the check printer on the switching board.
bool select_check_printer(HANDLE port);

}  // namespace dralixser
