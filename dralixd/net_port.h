// Printers on serial device servers: the device words tcp://HOST:PORT and
// rfc2217://HOST:PORT, and the one network connection of a worker that
// stands in for its serial port.
//
// Contract:
// - net_open() resolves the host anew at each call and connects within
//   NET_CONNECT_LIMIT_MS in all (name resolution included). The socket
//   has TCP keepalive and a user time-out, so that a server that vanishes
//   without closing is noticed within NET_VANISHED_LIMIT_MS. For rfc2217
//   it negotiates the COM-PORT-OPTION (telnet.h) within the same limit.
//   One connection per process; the STX/ETX link (stxetx.h) drives it.
// - Failures are reported as the system's error text (or the resolver's)
//   in the caller's buffer; nothing here prints.
// - net_read_byte waits at most `slice_ms` for one data byte and answers
//   Telnet commands meanwhile; net_write_byte queues a byte, net_push
//   sends what is queued. A connection that the server closes, resets, or
//   that times out is lost: net_lost() says so until net_close().
#pragma once

#include <csignal>

#include "endpoint.h"

#include <cstddef>
#include <cstdint>

constexpr int NET_CONNECT_LIMIT_MS = 5000;
constexpr int NET_VANISHED_LIMIT_MS = 10000;

// Connects to `word` (a well formed endpoint). Returns 1 with the
// connection open; 0 with `why` holding the reason.
int net_open(const char* word, char* why, std::size_t why_size);

// The process's stop flag (nullptr: none): once it is set, a connection or
// name lookup under way is given up at the next signal, so that a stop
// does not wait out the connection's limit (net_open then fails with the
// system's text for EINTR).
void net_set_stop_flag(const volatile std::sig_atomic_t* flag);

// Sets the line for one exchange: with rfc2217, `baud`, 8 data bits, no
// parity, one stop bit and DTR dropped (`dtroff`) or raised; with tcp,
// nothing. Returns 1, or 0 with the connection lost.
int net_set_line(std::uint32_t baud, int dtroff);

// 1 with a data byte in `*c`; 0 when none came within `slice_ms` or the
// connection is lost.
int net_read_byte(unsigned char* c, int slice_ms);

// Queues one data byte; sends the queue when it is full. 0 when the
// connection is lost.
int net_write_byte(unsigned char c);

// Sends what is queued, waiting while the server does not take it, at
// most NET_VANISHED_LIMIT_MS. 0 when the connection is lost or the wait
// ran out.
int net_push();

// Discards the data that has come and not been read, up to 64 KiB of
// what the server sent: one that sends without end does not hold the
// caller here.
void net_discard_input();

// Takes up to `size` data bytes that have come and not been read, without
// waiting; their count, 0 when none has come or the connection is lost.
std::size_t net_take_pending(unsigned char* dest, std::size_t size);

int net_lost();
// Why, as the system's error text or a phrase ("connection closed by the
// server"); "" while not lost.
const char* net_lost_reason();

// Closes the connection, if any.
void net_close();

// The socket of the open connection, or -1.
int net_fd();

