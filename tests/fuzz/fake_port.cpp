// The simulated serial line of fake_port.h.
#include "fake_port.h"

#include <fcntl.h>
#include <pthread.h>
#include <termio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// The system's calls, as the linker names them under --wrap.
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
ssize_t __real_read(int fd, void* buf, size_t n);
ssize_t __real_write(int fd, const void* buf, size_t n);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_poll(struct pollfd* fds, nfds_t n, int timeout);
int __real_flock(int fd, int op);
int __real_nanosleep(const struct timespec* req, struct timespec* rem);
int __real_clock_gettime(clockid_t clock, struct timespec* ts);
}

namespace fakeport {
namespace {

struct Line {
    // The descriptor the line hands out: a real one on /dev/null, held
    // while the line is open, so that no other open gets its number.
    int fd = -1;
    bool clock_owned = false;  // the owner thread's clock is the fake one
    pthread_t owner{};
    std::vector<Event> script;
    std::size_t next = 0;
    std::size_t arrived = 0;
    int silence_left = 0;  // slices still to pass of the current silence event
    End end = End::silence;
    long writes = 0;
    long fail_write_at = -1;
    bool open = false;
    bool hung_up = false;  // the last empty read met the end in hang-up mode
    std::int64_t now_ns = 0;
    std::int64_t start_ns = 0;
    std::vector<Op> trace;
};

Line line;

bool Ours(int fd) { return line.open && fd == line.fd; }

// Whether the calling thread runs on the fake clock.
bool FakeTime() { return line.clock_owned && pthread_equal(pthread_self(), line.owner) != 0; }

}  // namespace

void Reset(std::vector<Event> script, End end, std::size_t arrived, long fail_write_at, std::int64_t start_ns)
{
    line.script = std::move(script);
    line.next = 0;
    line.arrived = arrived < line.script.size() ? arrived : line.script.size();
    line.silence_left = 0;
    line.end = end;
    line.writes = 0;
    line.fail_write_at = fail_write_at;
    line.hung_up = false;
    line.now_ns = start_ns;
    line.start_ns = start_ns;
    line.trace.clear();
    line.owner = pthread_self();
    line.clock_owned = true;
}

const std::vector<Op>& Trace() { return line.trace; }
std::int64_t StartNs() { return line.start_ns; }

std::vector<Event> Decode(std::span<const std::uint8_t> bytes, bool escapes)
{
    constexpr std::uint8_t ESC = 0xFF;
    std::vector<Event> out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!escapes || bytes[i] != ESC || i + 1 == bytes.size()) {
            out.push_back({Event::byte, bytes[i]});
            continue;
        }
        const std::uint8_t k = bytes[++i];
        if (k == 0x00)
            out.push_back({Event::byte, ESC});
        else if (k == 0x80)
            out.push_back({Event::error, EAGAIN});
        else if (k == 0x81)
            out.push_back({Event::error, EINTR});
        else
            out.push_back({Event::silence, k});
    }
    return out;
}

}  // namespace fakeport

using fakeport::line;

int __wrap_open(const char* path, int flags, ...)
{
    if (std::strcmp(path, fakeport::PORT_PATH) != 0) {
        mode_t mode = 0;
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
            va_list args;
            va_start(args, flags);
            mode = static_cast<mode_t>(va_arg(args, int));
            va_end(args);
        }
        return __real_open(path, flags, mode);
    }
    if (line.open)
        std::abort();  // the link opens one port at a time
    line.fd = __real_open("/dev/null", O_RDWR | O_CLOEXEC);
    if (line.fd < 0)
        std::abort();
    line.open = true;
    return line.fd;
}

int __wrap_close(int fd)
{
    if (!fakeport::Ours(fd))
        return __real_close(fd);
    line.open = false;
    (void)__real_close(line.fd);
    line.fd = -1;
    return 0;
}

ssize_t __wrap_read(int fd, void* buf, size_t n)
{
    if (!fakeport::Ours(fd))
        return __real_read(fd, buf, n);
    if (n == 0)
        std::abort();
    fakeport::Op op{.kind = fakeport::Op::read, .ok = false};
    ssize_t result = 0;
    line.hung_up = false;
    if (line.silence_left > 0) {
        --line.silence_left;
        line.now_ns += fakeport::SLICE_NS;
    } else if (line.next < line.script.size()) {
        const fakeport::Event e = line.script[line.next++];
        switch (e.kind) {
        case fakeport::Event::byte:
            *static_cast<unsigned char*>(buf) = e.value;
            op.ok = true;
            op.value = e.value;
            line.now_ns += fakeport::BYTE_NS;
            result = 1;
            break;
        case fakeport::Event::silence:
            line.silence_left = e.value - 1;
            line.now_ns += fakeport::SLICE_NS;
            break;
        case fakeport::Event::error:
            errno = e.value;
            result = -1;
            break;
        }
    } else {
        switch (line.end) {
        case fakeport::End::silence:
            line.now_ns += fakeport::SLICE_NS;
            break;
        case fakeport::End::hangup:
            line.hung_up = true;
            op.lost = true;
            break;
        case fakeport::End::read_errors:
            errno = EIO;
            op.lost = true;
            result = -1;
            break;
        }
    }
    op.ns_after = line.now_ns;
    line.trace.push_back(op);
    return result;
}

ssize_t __wrap_write(int fd, const void* buf, size_t n)
{
    if (!fakeport::Ours(fd))
        return __real_write(fd, buf, n);
    if (n == 0)
        std::abort();
    // One operation per byte, so that a frame written whole and one
    // written byte by byte leave the same trace; a failing byte fails the
    // whole call.
    const auto* bytes = static_cast<const unsigned char*>(buf);
    for (size_t i = 0; i < n; ++i) {
        const bool fail = line.writes++ == line.fail_write_at;
        line.trace.push_back({.kind = fakeport::Op::write, .value = bytes[i], .ok = !fail, .ns_after = line.now_ns});
        if (fail) {
            errno = EIO;
            return -1;
        }
    }
    return static_cast<ssize_t>(n);
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    // Every request the link makes takes one argument: an int or a pointer.
    va_list args;
    va_start(args, request);
    void* const arg = va_arg(args, void*);
    va_end(args);
    if (!fakeport::Ours(fd))
        return __real_ioctl(fd, request, arg);
    if (request == TCFLSH) {
        const int what = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
        if (what != TCIFLUSH)
            std::abort();  // only pending input is ever discarded
        // What had arrived is gone; the rest comes later.
        if (line.next < line.arrived) {
            line.next = line.arrived;
            line.silence_left = 0;
        }
        line.trace.push_back({.kind = fakeport::Op::flush, .ns_after = line.now_ns});
    }
    return 0;
}

int __wrap_poll(struct pollfd* fds, nfds_t n, int timeout)
{
    nfds_t ours = 0;
    for (nfds_t i = 0; i < n; ++i)
        ours += fakeport::Ours(fds[i].fd) ? 1 : 0;
    if (ours == 0)
        return __real_poll(fds, n, timeout);
    if (ours != n)
        std::abort();  // the link never waits on the line and something else at once
    for (nfds_t i = 0; i < n; ++i)
        fds[i].revents = line.hung_up ? POLLHUP : 0;
    return line.hung_up ? 1 : 0;
}

int __wrap_flock(int fd, int op)
{
    if (!fakeport::Ours(fd))
        return __real_flock(fd, op);
    return 0;
}

int __wrap_nanosleep(const struct timespec* req, struct timespec* rem)
{
    if (!fakeport::FakeTime())
        return __real_nanosleep(req, rem);
    line.now_ns += static_cast<std::int64_t>(req->tv_sec) * 1'000'000'000 + req->tv_nsec;
    // The pause belongs to the failed read before it.
    if (!line.trace.empty() && line.trace.back().kind == fakeport::Op::read)
        line.trace.back().ns_after = line.now_ns;
    if (rem != nullptr)
        *rem = {};
    return 0;
}

int __wrap_clock_gettime(clockid_t clock, struct timespec* ts)
{
    if (clock != CLOCK_MONOTONIC || !fakeport::FakeTime())
        return __real_clock_gettime(clock, ts);
    ts->tv_sec = static_cast<time_t>(line.now_ns / 1'000'000'000);
    ts->tv_nsec = static_cast<long>(line.now_ns % 1'000'000'000);
    return 0;
}
