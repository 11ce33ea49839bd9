// STX/ETX frames as the check printers exchange them, built for tests and
// benchmarks (printer-sim keeps its own framing: it ships on its own).
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// STX, data, ETX and the block check byte (XOR of everything from STX to
// ETX); `spoil` is XORed into the check byte to make a bad frame.
inline std::string stx_frame(std::string_view data, unsigned char spoil = 0) {
    std::string frame = "\x02";
    frame += data;
    frame += '\x03';
    unsigned char bcc = 0;
    for (char c : frame) bcc ^= static_cast<unsigned char>(c);
    frame += static_cast<char>(bcc ^ spoil);
    return frame;
}

}  // namespace test_support
