// Control bytes and block check of the check printer's STX/ETX frames.
// Kept here on purpose, apart from the daemon's (dralixd/frame_codec.h):
// the simulator is the independent judge of the daemon's frames, so it
// shares none of its code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace printer_sim {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;

// XOR of every byte from the STX to the ETX, both included.
constexpr std::uint8_t block_check(std::string_view data) {
    std::uint8_t bcc = kStx ^ kEtx;
    for (char c : data) bcc ^= static_cast<std::uint8_t>(c);
    return bcc;
}

// STX, data, ETX and the block check (or its complement when `corrupt`).
inline std::string make_frame(std::string_view data, bool corrupt = false) {
    std::string frame;
    frame += static_cast<char>(kStx);
    frame += data;
    frame += static_cast<char>(kEtx);
    std::uint8_t bcc = block_check(data);
    frame += static_cast<char>(corrupt ? static_cast<std::uint8_t>(~bcc) : bcc);
    return frame;
}

static_assert(block_check("abc") == 0x61);

}  // namespace printer_sim
