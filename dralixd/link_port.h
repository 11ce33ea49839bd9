// The port under the STX/ETX link (stxetx.h), private to the link: its
// state in one record, and one table of operations per transport, a serial
// device (link_serial.cpp) or a serial device server's connection
// (link_net.cpp, over net_port.h). The exchanges (stxetx.cpp) see only the
// table, never which transport is behind it.
//
// Contract of every transport:
// - open() opens `path`, takes the port's lock (lock_line) and sets the
//   line up as set_line() does. On failure it prints one set-up line
//   (port_error), and leaves no port open (close_port). Returns true with
//   `fd`, `lock_fd` and `path` set.
// - read() takes what has come, waiting at most one read slice (0.2 s)
//   when nothing has: the count of bytes in `buf`, 0 when none came. A
//   line found gone sets `lost`.
// - take_pending() takes what has come, without waiting.
// - write() hands all `n` bytes to the port; false when a write fails (a
//   line found gone also sets `lost`).
// - discard() drops input that has come and not been read.
// - set_line() applies the speed code and DTR for one exchange; prints
//   the line of a failure.
// - close() closes the port and what its lock is taken on.
// - idle_lost() is set for a port held open between exchanges that can
//   go dead meanwhile: it drops what came while no exchange ran and says
//   whether the port turned out closed or dead.
#pragma once

#include "frame_codec.h"
#include "stxetx.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

struct link_state;

struct link_transport {
    bool (*open)(link_state& link, const char* path, int speed, int dtroff);
    std::size_t (*read)(link_state& link, std::uint8_t* buf, std::size_t size);
    std::size_t (*take_pending)(link_state& link, std::uint8_t* buf, std::size_t size);
    bool (*write)(link_state& link, const std::uint8_t* bytes, std::size_t n);
    void (*discard)(link_state& link);
    bool (*set_line)(link_state& link, int speed, int dtroff);
    void (*close)(link_state& link);
    bool (*idle_lost)(link_state& link);  // nullptr: nothing to watch
};

extern const link_transport serial_transport;
extern const link_transport net_transport;

// A read waits at most 0.2 s (VTIME in tenths), so a deadline is noticed
// at most that late and a silent line costs five reads a second.
constexpr int READ_SLICE_TENTHS = 2;

// The link of this process: one port at most.
struct link_state {
    const link_transport* transport = nullptr;  // nullptr: no port open
    int fd = -1;       // the device, or the connection's socket
    int lock_fd = -1;  // what the lock is taken on (-1: no lock)
    bool held = false;  // whether this process holds the lock now
    bool lost = false;  // an exchange found the device gone
    // Deadline in whole seconds of CLOCK_MONOTONIC: a wall-clock change can
    // neither stall nor cut a wait.
    long deadline_s = 0;
    // The path of the open port, for the set-up lines of later exchanges.
    char path[PATH_MAX] = "";
    // Bytes read from the port and not yet taken: a read takes whatever has
    // arrived, so a frame that came while the worker waited for the
    // processor costs one call, not one per byte.
    std::uint8_t in_buf[64] = {};
    std::size_t in_pos = 0;
    std::size_t in_end = 0;
    stxetx::frame_decoder decoder;

    // Not of the port: where set-up lines go, and where the locks of
    // network endpoints are ("": none taken; kept whole, however long, so
    // that a lock is never looked for in another folder).
    stxetx_line_sink line_sink = nullptr;
    std::string lock_folder;

    void drop_buffered_input() { in_pos = in_end = 0; }
};

// Waits for the port's lock. A stop signal (installed without SA_RESTART)
// ends the wait with EINTR.
bool lock_line(link_state& link);

// Closes the port, if one is open, giving up its lock.
void close_port(link_state& link);

// One line about a port that could not be set up: to the sink when one is
// set, else to the log. The text is given without its line end.
[[gnu::format(printf, 2, 3)]] void port_error(const link_state& link, const char* format, ...);

// The baud value of a termios speed code, for the set-up lines.
unsigned baud_of(int code);
