// The translation between a DCB's line settings and a termios record, kept
// apart from the device so that every mapping can be checked on its own.
#pragma once

#include "posix/winapi.h"

#include <termios.h>

// Sets the DCB's line members from the termios record (the modem lines
// DTR/RTS are the device's, not termios', and stay as they are).
void dcb_from_termios(const termios& tio, DCB& dcb);

// Puts the terminal in raw mode with the DCB's speed, size, parity, stop
// bits and flow control. False, with the record untouched, for settings
// Linux cannot express: rates outside the termios table, sizes outside
// 5 to 8, parity above SPACEPARITY, 1.5 stop bits except with 5 data bits
// (where the UART's second stop bit is one and a half).
bool termios_from_dcb(const DCB& dcb, termios& tio);
