// The check printer's commands as dralixd serves them: one row per command
// letter (three for B, chosen by payload[1]) giving the bytes sent, the
// reply time-out, how the reply is read and how large it may be. A letter
// without a row makes no printer exchange: the record goes back as it came.
// The worker serves requests by this table; the client library judges
// replies by it.
#pragma once

#include <array>

// How a reply is read (the worker's handler comando1 ... comando5).
enum class reply_rule : unsigned char {
    status_at_1,     // comando1: the status in reply bytes 1..3
    data,            // comando2: the reply is data
    data_status_at_1,  // comando3: the reply copied back, status in bytes 1..3
    status_or_data,  // comando4: a 5-byte reply is a status (bytes 2..4), any other data
    status_at_2,     // comando5: the status in reply bytes 2..4
};

// The longest reply frame each rule takes in.
constexpr int reply_capacity(reply_rule rule) {
    return rule == reply_rule::status_at_1 || rule == reply_rule::status_at_2 ? 32 : 256;
}

enum class length_rule : unsigned char {
    fixed,         // the row's length
    from_request,  // the request's payload_len
    currency,      // the currency text's length plus the letter (command M)
};

constexpr int ANY_SUB = -1;  // the row matches whatever payload[1] holds
constexpr short NO_DIGITS = -1;
constexpr short NO_FF = -1;

struct command_row {
    unsigned char letter;
    int sub = ANY_SUB;                 // payload[1] this row requires (command B)
    reply_rule reply = reply_rule::status_at_1;
    length_rule len_rule = length_rule::fixed;
    short length = 0;                  // bytes sent, for length_rule::fixed
    short timeout = 0;                 // reply time-out in seconds, unless digits_at is set
    short digits_at = NO_DIGITS;       // reply time-out from the three digits at this index, plus 1
    bool terminate_at_len = false;     // payload[payload_len] := 0 before anything else
    std::array<short, 3> ff_at = {NO_FF, NO_FF, NO_FF};  // bytes set to 0xFF before sending
};

namespace command_rows {

constexpr command_row fixed(unsigned char letter, reply_rule r, short length, short timeout) {
    return command_row{.letter = letter, .reply = r, .length = length, .timeout = timeout};
}

constexpr command_row request_len(unsigned char letter, reply_rule r, short timeout) {
    return command_row{.letter = letter, .reply = r, .len_rule = length_rule::from_request, .timeout = timeout};
}

constexpr reply_rule R1 = reply_rule::status_at_1;
constexpr reply_rule R2 = reply_rule::data;
constexpr reply_rule R3 = reply_rule::data_status_at_1;
constexpr reply_rule R4 = reply_rule::status_or_data;
constexpr reply_rule R5 = reply_rule::status_at_2;

}  // namespace command_rows

constexpr std::array COMMAND_TABLE{
    command_rows::fixed('!', command_rows::R1, 7, 1),
    command_row{.letter = '"', .reply = command_rows::R1, .length = 123, .timeout = 90, .ff_at = {61, 122, NO_FF}},
    command_rows::fixed('#', command_rows::R1, 21, 1),
    command_rows::fixed('$', command_rows::R1, 17, 90),
    command_rows::fixed('%', command_rows::R1, 51, 1),
    command_row{.letter = '&', .reply = command_rows::R1, .length = 186, .timeout = 90, .ff_at = {79, 158, 179}},
    command_rows::fixed('\'', command_rows::R2, 1, 1),
    command_rows::fixed('(', command_rows::R2, 1, 1),
    command_rows::fixed(')', command_rows::R2, 1, 1),
    command_rows::fixed('+', command_rows::R1, 21, 1),
    command_rows::fixed(',', command_rows::R1, 5, 1),
    command_rows::fixed('.', command_rows::R3, 1, 90),
    command_rows::fixed('/', command_rows::R1, 34, 90),
    command_rows::fixed(':', command_rows::R1, 21, 1),
    command_rows::fixed(';', command_rows::R1, 17, 90),
    command_rows::fixed('=', command_rows::R3, 1, 90),
    command_rows::fixed('>', command_rows::R1, 1, 90),
    command_row{.letter = 'B', .sub = '0', .reply = command_rows::R5, .length = 5, .timeout = 1},
    command_row{.letter = 'B', .sub = '1', .reply = command_rows::R5, .length = 35, .timeout = 1},
    command_rows::fixed('B', command_rows::R4, 5, 1),
    command_rows::request_len('C', command_rows::R3, 90),
    command_rows::fixed('F', command_rows::R1, 2, 1),
    command_rows::fixed('G', command_rows::R1, 46, 1),
    command_rows::fixed('I', command_rows::R1, 34, 90),
    command_rows::fixed('L', command_rows::R5, 19, 1),
    command_row{.letter = 'M', .reply = command_rows::R1, .len_rule = length_rule::currency, .timeout = 1},
    command_rows::fixed('P', command_rows::R3, 1, 90),
    command_row{.letter = 'R', .reply = command_rows::R3, .len_rule = length_rule::from_request, .digits_at = 1,
                .terminate_at_len = true},
    command_row{.letter = 'T', .reply = command_rows::R1, .length = 16, .timeout = 1, .ff_at = {5, NO_FF, NO_FF}},
    command_rows::fixed('V', command_rows::R2, 1, 1),
    command_rows::fixed('W', command_rows::R1, 71, 1),
    command_rows::request_len('X', command_rows::R1, 90),
    command_rows::fixed('Y', command_rows::R1, 17, 90),
    command_rows::request_len('Z', command_rows::R1, 90),
    command_rows::fixed('b', command_rows::R3, 1, 90),
    command_rows::fixed('c', command_rows::R1, 9, 1),
    command_row{.letter = 'g', .reply = command_rows::R3, .length = 25, .digits_at = 5},
    command_rows::fixed('i', command_rows::R1, 41, 1),
    command_rows::request_len('l', command_rows::R1, 1),
    command_row{.letter = 'p', .reply = command_rows::R3, .length = 4, .digits_at = 1},
    command_rows::fixed('s', command_rows::R2, 1, 1),
    command_row{.letter = 't', .reply = command_rows::R3, .length = 4, .digits_at = 1},
};

// The row serving `letter` with `sub` in payload[1]; nullptr for a letter
// without an exchange.
constexpr const command_row* find_command(unsigned char letter, unsigned char sub) {
    for (const command_row& row : COMMAND_TABLE) {
        if (row.letter == letter && (row.sub == ANY_SUB || row.sub == sub)) return &row;
    }
    return nullptr;
}

// Whether `letter` sends as many bytes as the request's payload_len says
// (C, R, X, Z, l): then a payload_len outside 1 to 1200 is refused before
// anything reaches the printer.
constexpr bool length_from_request(unsigned char letter) {
    const command_row* row = find_command(letter, 0);
    return row != nullptr && row->len_rule == length_rule::from_request;
}

// The printer's own statuses, passed through to the client as result codes;
// any other status reads as DRALIX_BAD_STATUS.
struct status_range {
    int low;
    int high;
};
constexpr std::array KNOWN_STATUSES{
    status_range{0, 2},     status_range{5, 14},    status_range{16, 28},   status_range{31, 31},
    status_range{40, 40},   status_range{42, 43},   status_range{50, 52},   status_range{60, 60},
    status_range{73, 74},   status_range{84, 85},   status_range{91, 94},   status_range{97, 97},
    status_range{111, 111}, status_range{150, 150}, status_range{155, 155}, status_range{171, 171},
};

// Result codes up to this one are the printer's statuses.
constexpr int PRINTER_STATUS_MAX = KNOWN_STATUSES.back().high;
