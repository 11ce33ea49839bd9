// A simulated serial line under the STX/ETX link for the fuzz targets: the
// printer's side is a scripted stream of events (a byte, a read slice of
// silence, a failing read), every operation of the link is recorded, and a
// fake monotonic clock moves with each read so that no wait ever sleeps.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fakeport {

// One thing the line gives the link's next read.
struct Event {
    enum Kind : std::uint8_t { byte, silence, error } kind = byte;
    std::uint8_t value = 0;  // the byte, or the errno of a failing read
};

// What the line does once the script is used up.
enum class End : std::uint8_t {
    silence,      // reads bring nothing (a printer that stopped talking)
    hangup,       // reads bring nothing and poll reports POLLHUP
    read_errors,  // reads fail with EIO (the device went away)
};

// One operation of the link, with the fake clock after it.
struct Op {
    enum Kind : std::uint8_t { flush, write, read } kind = read;
    std::uint8_t value = 0;  // byte written or read
    bool ok = true;          // write: succeeded; read: brought a byte
    bool lost = false;       // read: the line reported itself gone
    std::int64_t ns_after = 0;
};

// How much the fake clock moves: an empty read lasts the link's read slice,
// a byte the time of one character at 9600 baud (about 1 ms).
constexpr std::int64_t SLICE_NS = 200'000'000;
constexpr std::int64_t BYTE_NS = 1'000'000;

// Starts a new script. `arrived` events at the head count as having come
// before the call: the first input flush drops them. `fail_write_at` is the
// index of the write that fails with EIO (-1: none).
void Reset(std::vector<Event> script, End end, std::size_t arrived, long fail_write_at, std::int64_t start_ns);

const std::vector<Op>& Trace();
std::int64_t StartNs();

// Turns fuzz bytes into a script. With escapes, 0xFF is an escape byte:
// 0xFF 0x00 is a literal 0xFF, 0xFF 0x80 a read failing with EAGAIN,
// 0xFF 0x81 one failing with EINTR, 0xFF k otherwise k slices of silence.
std::vector<Event> Decode(std::span<const std::uint8_t> bytes, bool escapes);

// The path the fuzz targets open as their port: only an open of this path
// gives the simulated line; every other open is the system's.
inline constexpr char PORT_PATH[] = "/dev/fuzz-printer";

}  // namespace fakeport

// The link's system calls, rerouted at link time: the fuzz targets link
// with -Wl,--wrap=<call> for each of these, so every call of <call> in the
// program (the module libraries, the targets, the fuzzer's runtime) lands
// in __wrap_<call>. A call on the simulated line's descriptor (or an open
// of PORT_PATH) plays the line; any other goes on to the system's call
// (__real_<call>). The monotonic clock and the pauses are simulated on the
// thread that loaded a script (Reset), from then on; elsewhere they are the
// system's.
extern "C" {
int __wrap_open(const char* path, int flags, ...);
int __wrap_close(int fd);
ssize_t __wrap_read(int fd, void* buf, size_t n);
ssize_t __wrap_write(int fd, const void* buf, size_t n);
int __wrap_ioctl(int fd, unsigned long request, ...);
int __wrap_poll(struct pollfd* fds, nfds_t n, int timeout);
int __wrap_flock(int fd, int op);
int __wrap_nanosleep(const struct timespec* req, struct timespec* rem);
int __wrap_clock_gettime(clockid_t clock, struct timespec* ts);
}
