// The line speeds a printer entry may name, with their termios codes: the
// one table the configuration reader, the link and dralixctl share.
#pragma once

#include <termios.h>

#include <array>
#include <cstdint>

struct speed_row {
    std::int32_t baud;  // bit/s as written in arq_conf.dat
    std::int32_t code;  // termios speed code (B1200 ...)
};

constexpr std::array<speed_row, 4> SPEEDS{{
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
}};

// The row of a speed in bit/s, or nullptr when an entry may not name it.
constexpr const speed_row* speed_by_baud(std::int32_t baud) {
    for (const speed_row& row : SPEEDS) {
        if (row.baud == baud) return &row;
    }
    return nullptr;
}

// Bit/s of a termios speed code of the table; 0 for any other code.
constexpr std::int32_t baud_of_code(std::int32_t code) {
    for (const speed_row& row : SPEEDS) {
        if (row.code == code) return row.baud;
    }
    return 0;
}
