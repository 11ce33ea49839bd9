// The worker side of dralixd: one process per check printer that relays
// request records from its queue to the printer and back.
#pragma once

#include "conf.h"
#include "dralix_msg.h"

// The exchange handlers: transmit `length` bytes of payload, await the
// reply for `timeout` seconds and fill in result_code (and, for some, the
// reply in payload/payload_len).
void comando1(printer_msg* message, int length, int timeout);
void comando2(printer_msg* message, int length, int timeout);
void comando3(printer_msg* message, int length, int timeout);
void comando4(printer_msg* message, int length, int timeout);
void comando5(printer_msg* message, int length, int timeout);

// Result code of a three-character printer status text.
int trata_erro(const unsigned char* status);

// Length of the currency text of command M (0 to 21).
int acerta_tam_moeda(const printer_msg* message);

// Serves the command letter of `message` in place, by the command table.
// Letters outside the table leave the record untouched.
void serve_request(printer_msg* message);

// The worker body. Never returns; ends the process with status 1 when its
// port fails.
[[noreturn]] void talk_to_dralix(const printer_conf& entry);
