// The check printer's STX/ETX exchanges: one command frame out, one reply
// frame in, each acknowledged with ACK or refused with NAK.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win32api.h"

namespace dralixser {

// The line's control bytes. The daemon has its own (dralixd/frame_codec.h):
// the driver library is a program apart that shares no code with it.
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;

// Attempts per exchange before it fails.
constexpr int ATTEMPTS = 3;
// Largest reply the caller's 4096-byte area can hold with its zero.
constexpr std::size_t MAX_REPLY_DATA = 4095;

// STX, the data, ETX and the XOR of every byte from STX to ETX.
std::string make_frame(std::string_view data);

// Sends `data` as one frame until the printer acknowledges it.
bool send_command(HANDLE port, std::string_view data);

// Receives one reply frame into `area` (MAX_REPLY_DATA + 1 bytes) as a
// zero-terminated text, and acknowledges it.
bool receive_reply(HANDLE port, int timeout_seconds, char* area);

}  // namespace dralixser
