// The simulated serial line of fake_port.h.
#include "fake_port.h"

#include <termio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace fakeport {
namespace {

// The descriptor the fake hands out; any other one is a fault of the link.
constexpr int FAKE_FD = 977;

struct Line {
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

void CheckFd(int fd)
{
    if (!line.open || fd != FAKE_FD)
        std::abort();  // the link used a descriptor it does not own
}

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

int fuzz_open(const char*, int, ...)
{
    if (line.open)
        std::abort();  // the link opens one port at a time
    line.open = true;
    return fakeport::FAKE_FD;
}

int fuzz_close(int fd)
{
    fakeport::CheckFd(fd);
    line.open = false;
    return 0;
}

ssize_t fuzz_read(int fd, void* buf, size_t n)
{
    fakeport::CheckFd(fd);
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

ssize_t fuzz_write(int fd, const void* buf, size_t n)
{
    fakeport::CheckFd(fd);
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

int fuzz_ioctl(int fd, unsigned long request, ...)
{
    fakeport::CheckFd(fd);
    if (request == TCFLSH) {
        va_list args;
        va_start(args, request);
        const int what = va_arg(args, int);
        va_end(args);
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

int fuzz_poll(struct pollfd* fds, nfds_t n, int)
{
    for (nfds_t i = 0; i < n; ++i) {
        fakeport::CheckFd(fds[i].fd);
        fds[i].revents = line.hung_up ? POLLHUP : 0;
    }
    return line.hung_up ? 1 : 0;
}

int fuzz_flock(int fd, int)
{
    fakeport::CheckFd(fd);
    return 0;
}

int fuzz_nanosleep(const struct timespec* req, struct timespec* rem)
{
    line.now_ns += static_cast<std::int64_t>(req->tv_sec) * 1'000'000'000 + req->tv_nsec;
    // The pause belongs to the failed read before it.
    if (!line.trace.empty() && line.trace.back().kind == fakeport::Op::read)
        line.trace.back().ns_after = line.now_ns;
    if (rem != nullptr)
        *rem = {};
    return 0;
}

int fuzz_clock_gettime(clockid_t, struct timespec* ts)
{
    ts->tv_sec = static_cast<time_t>(line.now_ns / 1'000'000'000);
    ts->tv_nsec = static_cast<long>(line.now_ns % 1'000'000'000);
    return 0;
}
