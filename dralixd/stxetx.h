// The STX/ETX link to a check printer: one serial port per process.
//
// Every block travels as a frame of STX, the data bytes unchanged, ETX and
// the block check byte, which the receiver answers with ACK or NAK
// (frame_codec.h holds the frame and its bytes); an exchange makes at most
// three attempts. Time-outs are whole seconds of the monotonic
// clock, checked at least every 0.2 s; a time-out of 0 means no limit.
// A frame goes to the port in one write; a read takes whatever has
// arrived, kept for the next steps of the exchange (a flush drops it too).
// Exchanges print nothing; only the port's set-up prints, one "ERRO: " line.
#pragma once

// Opens and sets up the port at `path` (closing any port this process still
// has open): raw 8 data bits at the termios speed code `speed`, no
// controlling terminal. With `dtroff` nonzero, DTR is dropped, otherwise
// raised. Returns 1 with the port open and its lock (flock) held, waiting
// for a holder of the lock to give it up; stxetx_release gives it up.
// Returns 0 with no port open after printing one line: "ERRO: Falha
// abertura porta serial. [%s: %s]" (open refused, or the wait for the lock
// interrupted by a signal), "ERRO: Falha ao configurar porta serial [%s].
// [ioctl(TCSETAF:%u): %s]" or "ERRO: Falha desativando DTR da porta serial
// [%s]. [ioctl(TIOCMBIC:TIOCM_DTR): %s]". Clears the lost-port mark.
//
// `path` may also name a serial device server, tcp://HOST:PORT or
// rfc2217://HOST:PORT (net_port.h): the port is then its connection, set
// up by the server (rfc2217: speed, 8N1 and DTR as above) and locked
// through a file of the lock folder, taken before connecting. Its open
// failure line gives the word and the reason ("Connection refused", the
// resolver's text); a lost connection is a lost port.
int inic_stxetx(const char* path, int speed, int dtroff);

// The folder of the network endpoints' lock files (entries naming one
// endpoint take turns on it as on a device); "" or nullptr: no lock.
void stxetx_set_lock_folder(const char* folder);

// Where inic_stxetx's lines go instead of standard error (nullptr: back to
// standard error); each is handed over without its line end.
using stxetx_line_sink = void (*)(const char* line);
void stxetx_set_line_sink(stxetx_line_sink sink);

// Takes the open port's lock for one exchange, waiting for its holder (a
// signal ends the wait), and sets the line up again for `speed` and
// `dtroff` as inic_stxetx does (a line whose settings are already those is
// left as it is, only DTR raised or dropped again).
// Returns 1 with the lock held; 0 with it given up (no port open, wait
// interrupted, or one set-up line printed as by inic_stxetx). Taking a
// lock already held only sets the line up again.
int stxetx_take(int speed, int dtroff);

// Gives up the port's lock, keeping the port open; no exchange may run
// until stxetx_take.
void stxetx_release();

// Closes the port, if one is open, giving up its lock; otherwise does
// nothing.
void stop_stxetx();

// Sends `length` bytes (1 to 1200) as one frame and waits up to `timeout`
// seconds for its answer; a refused frame goes again after the input has
// been flushed, three times in all; the deadline of the wait starts once
// the frame has been handed to the port. Returns 1 when the printer
// acknowledged it, 0 otherwise (length out of range: nothing is sent). Reads nothing of
// the printer's reply frame. The flush first reads what has come, so that
// a frame of the printer's it would cut in two is read to its end below.
// An STX in place of the answer starts a frame of
// the printer's (a late answer to an earlier exchange): it is read to its
// end and dropped, and the wait for the answer goes on within its deadline;
// NAK and any other byte are refusals.
int trans_stxetx(const unsigned char* data, int length, int timeout);

// Waits up to `timeout` seconds for a reply frame and answers it: ACK for a
// good block check byte, NAK for a bad one, then waits again, three frames
// in all. Bytes before the STX are skipped. `*length` is the capacity on
// entry (1 to 1200): a frame whose data reach it is given up on without an
// answer. Returns 1 with the data in `dest` and their number in `*length`;
// returns 0 with `dest` and `*length` untouched.
int rec_stxetx(unsigned char* dest, int* length, int timeout);

// 1 once an exchange has found the device gone (hang-up, unplugged
// adapter); the exchange that found it fails at once. Cleared by
// inic_stxetx. A lost port is not closed: the caller decides.
int stxetx_port_lost();

// 1 when the open device's descriptor is dead although no exchange has
// found it so: the system refuses its settings (EIO, ENXIO, ENODEV: an
// adapter unplugged or power-cycled) or reports a hang-up (a pty whose
// other end closed). A worker then opens the port again before its next
// exchange. 0 for a live device, for a device server's connection (see
// stxetx_idle_check) and without an open port. Reads nothing; prints
// nothing.
int stxetx_port_dead();

// Reads and discards what the line brings until it has been quiet for
// `quiet_ms` outside a frame, or `limit_ms` have passed, or the device is
// gone: a frame in progress is read to its end and dropped. Does nothing
// without an open port.
void stxetx_drain(int quiet_ms, int limit_ms);

// 1 when the open port is a device server's connection that stays open
// between exchanges (so that it can go dead while nothing is sent).
int stxetx_watch_needed();

// For such a connection, takes what the server sent while no exchange ran
// (discarded, as an exchange's set-up would) and returns 1 when the
// connection turned out closed or dead. 0 otherwise, and for devices.
int stxetx_idle_check();
