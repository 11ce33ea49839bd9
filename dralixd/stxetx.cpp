// The STX/ETX link: one serial port per process, framed blocks with a block
// check byte, acknowledgement, three attempts and deadlines in whole seconds.
//
// The fuzz targets (tests/fuzz) put a simulated line under this file at link
// time by rerouting the system calls open, close, read, write, ioctl, poll,
// flock, nanosleep and clock_gettime: a new kind of call on the port needs
// its place in that list and in the simulated line.
#include "stxetx.h"

#include "log.h"
#include "mono_clock.h"
#include "net_port.h"
#include "paths.h"
#include "speeds.h"
#include "state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;

// Largest block in either direction (the request record's payload).
constexpr int MAX_BLOCK = 1200;
// A frame is sent, or awaited, at most this many times per exchange.
constexpr int ATTEMPTS = 3;
// A read waits at most 0.2 s (VTIME in tenths), so a deadline is noticed
// at most that late and a silent line costs five reads a second.
constexpr cc_t READ_SLICE_TENTHS = 2;
// A read that fails outright pauses as long as an empty read would last,
// so that a wait on a failing port polls no faster than on a silent one.
constexpr long READ_SLICE_NS = 200'000'000L;

int f_desc = -1;
// Deadline in whole seconds of CLOCK_MONOTONIC: a wall-clock change can
// neither stall nor cut a wait.
long fim_tempo = 0;
// Set when an exchange found the device gone; cleared by inic_stxetx.
int port_lost = 0;
// Whether the port is a device server's connection (net_port.h); f_desc
// is then its socket, and the lock is taken on lock_fd, a file of the
// lock folder named after the endpoint.
bool on_net = false;
int lock_fd = -1;

long now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

void liga_timer(int seconds) { fim_tempo = now_seconds() + seconds; }

int fim_timer() { return now_seconds() > fim_tempo ? 1 : 0; }

// Errors with which the system reports a device that has disappeared.
bool device_gone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

void pause_read_slice() {
    timespec pause{0, READ_SLICE_NS};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Bytes read from the port and not yet taken: a read takes whatever has
// arrived (up to a reply frame's worth), so a frame that came while the
// worker waited for the processor costs one call, not one per byte.
std::array<unsigned char, 64> in_buf{};
std::size_t in_pos = 0;
std::size_t in_end = 0;

void drop_buffered_input() { in_pos = in_end = 0; }

int getC(unsigned char* c) {
    if (on_net) {
        const int got = net_read_byte(c, READ_SLICE_TENTHS * 100);
        if (got == 0 && net_lost() != 0) port_lost = 1;
        return got;
    }
    if (in_pos < in_end) {
        *c = in_buf[in_pos++];
        return 1;
    }
    const ssize_t n = read(f_desc, in_buf.data(), in_buf.size());
    if (n > 0) {
        in_pos = 1;
        in_end = static_cast<std::size_t>(n);
        *c = in_buf[0];
        return 1;
    }
    if (n < 0) {
        if (device_gone(errno)) {
            port_lost = 1;
        } else if (errno != EINTR) {
            pause_read_slice();
        }
        return 0;
    }
    // An empty read is either the 0.2 s slice passing or a hung-up line,
    // whose reads return nothing at once; only the latter reports POLLHUP.
    pollfd p{f_desc, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0) port_lost = 1;
    return 0;
}

// Writes `n` bytes in as few calls as the port takes them; false when a
// write fails.
// A device server's connection takes them whole, escaped as its protocol
// says, and sends them at once.
bool put_bytes(const unsigned char* bytes, std::size_t n) {
    if (on_net) {
        for (std::size_t i = 0; i < n; ++i) {
            if (net_write_byte(bytes[i]) == 0) {
                port_lost = 1;
                return false;
            }
        }
        if (net_push() != 0) return true;
        port_lost = 1;
        return false;
    }
    while (n > 0) {
        const ssize_t done = write(f_desc, bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done < 0 && device_gone(errno)) port_lost = 1;
            return false;
        }
        bytes += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

int putC(unsigned char c) { return put_bytes(&c, 1) ? 1 : 0; }

// One wait step after a read that did not end the wait: true when the
// exchange is over (device gone, or deadline passed).
bool wait_over(int timeout) { return port_lost != 0 || (timeout != 0 && fim_timer() != 0); }

// Reads until a byte arrives; false when the wait is over first.
bool await_byte(unsigned char* c, int timeout) {
    while (getC(c) == 0) {
        if (wait_over(timeout)) return false;
    }
    return true;
}

// Reads the rest of a frame whose STX has been read: its data up to the
// ETX, then its block check byte. A frame longer than any block is given up
// on after that many bytes. False when the wait is over first.
bool skip_frame(int timeout) {
    unsigned char c = 0;
    for (int count = 0; count <= MAX_BLOCK; ++count) {
        if (!await_byte(&c, timeout)) return false;
        if (c == ETX) return await_byte(&c, timeout);
    }
    return true;
}

// Where the input stands in a frame of the printer's, byte by byte: a
// frame is read to its end (ETX and block check byte) before the line
// counts as outside one; a run longer than any block is noise.
enum class in_frame { no, data, check };

struct frame_tracker {
    in_frame at = in_frame::no;
    int count = 0;

    void step(unsigned char c) {
        switch (at) {
        case in_frame::no:
            if (c == STX) {
                at = in_frame::data;
                count = 0;
            }
            break;
        case in_frame::data:
            if (c == ETX) {
                at = in_frame::check;
            } else if (++count > MAX_BLOCK) {
                at = in_frame::no;
            }
            break;
        case in_frame::check: at = in_frame::no; break;
        }
    }
};

void flushC() {
    drop_buffered_input();
    if (on_net) {
        net_discard_input();
    } else {
        (void)ioctl(f_desc, TCFLSH, TCIFLUSH);
    }
}

// Input that has come and not been read, taken without waiting (a device
// server's decoded from its protocol): its count, 0 when there is none.
std::size_t take_pending(unsigned char* dest, std::size_t size) {
    if (on_net) return net_take_pending(dest, size);
    int pending = 0;
    if (ioctl(f_desc, FIONREAD, &pending) != 0 || pending <= 0) return 0;
    const ssize_t n = read(f_desc, dest, std::min<std::size_t>(size, static_cast<std::size_t>(pending)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Input that one discard reads at most: a line that sends without end is
// left to the wait that follows, which takes its bytes for refusals.
constexpr std::size_t DISCARD_LIMIT = 4 * MAX_BLOCK;

// Discards the input that came before an attempt, and says where it left
// the line in a frame of the printer's: a late answer that the discard
// would cut in two is then read to its end by the wait that follows, not
// taken for a refusal.
in_frame discard_input() {
    frame_tracker frame;
    while (in_pos < in_end) frame.step(in_buf[in_pos++]);
    drop_buffered_input();
    for (std::size_t taken = 0; taken < DISCARD_LIMIT;) {
        const std::size_t n = take_pending(in_buf.data(), in_buf.size());
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) frame.step(in_buf[i]);
        taken += n;
    }
    flushC();
    return frame.at;
}

// Reads the rest of a frame of the printer's that the discard cut in two.
bool finish_frame(in_frame at, int timeout) {
    unsigned char c = 0;
    switch (at) {
    case in_frame::no: return true;
    case in_frame::data: return skip_frame(timeout);
    case in_frame::check: return await_byte(&c, timeout);
    }
    return true;
}

unsigned baud_of(int code) { return static_cast<unsigned>(baud_of_code(code)); }

stxetx_line_sink line_sink = nullptr;

// One line about a port that could not be set up: to the sink when one is
// set, else to standard error. The text is given without its line end.
[[gnu::format(printf, 1, 2)]] void port_error(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (line_sink != nullptr) {
        line_sink(line);
    } else {
        log_line(line);
    }
}

}  // namespace

void stxetx_set_line_sink(stxetx_line_sink sink) { line_sink = sink; }

namespace {

// The path of the open port, for the set-up lines of later exchanges.
char port_path[PATH_MAX] = "";
// Whether this process holds the port's lock now.
bool line_held = false;
// Where the locks of network endpoints are ("": none taken); kept whole,
// however long, so that a lock is never looked for in another folder.
std::string lock_folder;

// Waits for the port's lock. A stop signal (installed without SA_RESTART)
// ends the wait with EINTR.
bool lock_line() {
    const int fd = on_net ? lock_fd : f_desc;
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) return false;
    line_held = true;
    return true;
}

bool same_settings(const termio& a, const termio& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Applies `speed` and the DTR setting to the open port; the TCSETAF also
// discards what came in before. Prints the line of a failure.
bool set_up_line(int speed, int dtroff) {
    if (on_net) {
        // rfc2217: the speed, 8N1 and DTR go to the server; tcp: the line
        // is the server's business. Input that came before is discarded.
        // A connection found dead here (closed while the worker waited,
        // or keepalive gave up on it) fails before any byte of the request
        // is sent: the request never reached the printer.
        net_discard_input();
        if (net_set_line(baud_of(speed), dtroff) != 0) return true;
        port_lost = 1;
        port_error("ERRO: Falha ao configurar porta serial [%s]. [conexao: %s]", port_path, net_lost_reason());
        return false;
    }
    termio settings{};
    settings.c_iflag = IGNBRK;
    settings.c_oflag = 0;
    settings.c_cflag = static_cast<unsigned short>(static_cast<unsigned>(speed) | CS8 | CREAD | HUPCL | CLOCAL);
    settings.c_lflag = 0;
    settings.c_line = 0;
    settings.c_cc[VTIME] = READ_SLICE_TENTHS;
    settings.c_cc[VMIN] = 0;
    drop_buffered_input();
    // A line already set so (by this entry's last exchange, or another's
    // with the same settings) is left as it is: the send's flush discards
    // the input that came before in any case.
    termio current{};
    if (ioctl(f_desc, TCGETA, &current) == 0 && same_settings(current, settings)) {
        // nothing to change
    } else if (ioctl(f_desc, TCSETAF, &settings) != 0) {
        port_error("ERRO: Falha ao configurar porta serial [%s]. [ioctl(TCSETAF:%u): %s]", port_path,
                   baud_of(speed), std::strerror(errno));
        return false;
    }
    int bits = TIOCM_DTR;
    if (dtroff != 0) {
        if (ioctl(f_desc, TIOCMBIC, &bits) != 0) {
            port_error("ERRO: Falha desativando DTR da porta serial [%s]. [ioctl(TIOCMBIC:TIOCM_DTR): %s]",
                       port_path, std::strerror(errno));
            return false;
        }
    } else {
        // Another entry on this device may have dropped DTR; a line that
        // has no modem lines refuses this, which changes nothing here.
        (void)ioctl(f_desc, TIOCMBIS, &bits);
    }
    return true;
}

}  // namespace

void stxetx_set_lock_folder(const char* folder) {
    lock_folder = folder != nullptr ? folder : "";
}

namespace {

// Opens a device server's connection as inic_stxetx opens a device: the
// endpoint's lock first (entries naming one endpoint connect in turns,
// since a server takes one connection per port), then the connection and
// the line settings.
int open_net(const char* word, int speed, int dtroff) {
    std::snprintf(port_path, sizeof port_path, "%s", word);
    on_net = true;
    if (!lock_folder.empty()) {
        // Named as the line's mark (line_mark.h) is.
        const std::string lock_path = lock_folder + "/" + LINK_LOCK_PREFIX + escaped_file_name(word) + LINK_LOCK_SUFFIX;
        lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    }
    if (!lock_line()) {
        const int err = errno;
        stop_stxetx();
        port_error("ERRO: Falha abertura porta serial. [%s: %s]", word, std::strerror(err));
        return 0;
    }
    char why[160];
    if (net_open(word, why, sizeof why) == 0) {
        stop_stxetx();
        port_error("ERRO: Falha abertura porta serial. [%s: %s]", word, why);
        return 0;
    }
    f_desc = net_fd();
    if (!set_up_line(speed, dtroff)) {
        stop_stxetx();
        return 0;
    }
    return 1;
}

}  // namespace

int inic_stxetx(const char* path, int speed, int dtroff) {
    port_lost = 0;
    stop_stxetx();

    if (endpoint_kind_of(path) != endpoint_kind::device) return open_net(path, speed, dtroff);
    // O_NOCTTY: a daemon must not acquire the printer line as its
    // controlling terminal.
    const int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        port_error("ERRO: Falha abertura porta serial. [%s: %s]", path, std::strerror(errno));
        return 0;
    }
    f_desc = fd;
    std::snprintf(port_path, sizeof port_path, "%s", path);
    // Several entries may name one device: each exchange holds the lock,
    // so that two writers never mix their frames on the line, and sets
    // the line up for its own entry, as this set-up does.
    if (!lock_line()) {
        const int err = errno;
        stop_stxetx();
        port_error("ERRO: Falha abertura porta serial. [%s: %s]", path, std::strerror(err));
        return 0;
    }
    if (!set_up_line(speed, dtroff)) {
        stop_stxetx();
        return 0;
    }
    return 1;
}

int stxetx_take(int speed, int dtroff) {
    if (f_desc < 0) return 0;
    if (!line_held && !lock_line()) return 0;
    if (set_up_line(speed, dtroff)) return 1;
    stxetx_release();
    return 0;
}

void stxetx_release() {
    const int fd = on_net ? lock_fd : f_desc;
    if (f_desc >= 0 && fd >= 0 && line_held) (void)flock(fd, LOCK_UN);
    line_held = false;
}

void stop_stxetx() {
    if (on_net) {
        net_close();
    } else if (f_desc >= 0) {
        close(f_desc);  // the close also gives up the lock
    }
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = -1;
    on_net = false;
    f_desc = -1;
    drop_buffered_input();
    line_held = false;
}

int stxetx_port_lost() { return port_lost; }

int stxetx_port_dead() {
    if (f_desc < 0 || on_net) return 0;
    termio t{};
    if (ioctl(f_desc, TCGETA, &t) != 0 && (errno == EIO || errno == ENXIO || errno == ENODEV)) return 1;
    pollfd p{f_desc, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

int stxetx_watch_needed() { return on_net && f_desc >= 0 ? 1 : 0; }

int stxetx_idle_check() {
    if (!on_net || f_desc < 0) return 0;
    net_discard_input();
    if (net_lost() == 0) return 0;
    port_lost = 1;
    return 1;
}

int trans_stxetx(const unsigned char* data, int length, int timeout) {
    if (length > MAX_BLOCK || length <= 0) return 0;
    // The whole frame goes to the port in one write: the port's output
    // buffer takes it at once, as it took it byte by byte.
    std::array<unsigned char, MAX_BLOCK + 3> frame{};
    frame[0] = STX;
    unsigned char bcc = STX;
    for (int i = 0; i < length; ++i) {
        frame[static_cast<std::size_t>(i) + 1] = data[i];
        bcc ^= data[i];
    }
    frame[static_cast<std::size_t>(length) + 1] = ETX;
    frame[static_cast<std::size_t>(length) + 2] = static_cast<unsigned char>(bcc ^ ETX);
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // Input that came before this attempt is never its acknowledgement.
        const in_frame cut = discard_input();
        if (!put_bytes(frame.data(), static_cast<std::size_t>(length) + 3)) return 0;

        if (timeout != 0) liga_timer(timeout);
        if (!finish_frame(cut, timeout)) return 0;
        unsigned char answer = 0;
        for (;;) {
            if (!await_byte(&answer, timeout)) return 0;
            if (answer != STX) break;
            // A frame the printer starts now answers an earlier exchange
            // (one whose worker was killed): taking it for a refusal would
            // print this command again. It is dropped, and the wait for
            // this frame's answer goes on within the same deadline, which
            // also ends a printer that sends frames without end.
            if (!skip_frame(timeout) || wait_over(timeout)) return 0;
        }
        if (answer == ACK) return 1;
    }
    return 0;
}

int rec_stxetx(unsigned char* dest, int* length, int timeout) {
    const int capacity = *length;
    if (capacity > MAX_BLOCK || capacity <= 0) return 0;
    // The caller's buffer is written only once a frame has been accepted.
    std::array<unsigned char, MAX_BLOCK> store{};
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (timeout != 0) liga_timer(timeout);
        unsigned char c = 0;
        for (;;) {
            if (getC(&c) != 0 && c == STX) break;
            if (wait_over(timeout)) return 0;
        }

        int count = 0;
        unsigned char bcc = STX;
        if (timeout != 0) liga_timer(timeout);
        for (;;) {
            if (count == capacity) return 0;
            if (getC(&c) != 0) {
                bcc ^= c;
                if (c == ETX) break;
                store[static_cast<std::size_t>(count)] = c;
                ++count;
            }
            if (wait_over(timeout)) return 0;
        }

        if (timeout != 0) liga_timer(timeout);
        unsigned char received_bcc = 0;
        if (!await_byte(&received_bcc, timeout)) return 0;
        if (received_bcc == bcc) {
            if (putC(ACK) == 0) return 0;
            *length = count;
            std::memcpy(dest, store.data(), static_cast<std::size_t>(count));
            return 1;
        }
        if (putC(NAK) == 0) return 0;
    }
    return 0;
}

void stxetx_drain(int quiet_ms, int limit_ms) {
    // A frame in progress is read to its end before silence counts, so a
    // late answer cut in two is never left half read.
    frame_tracker frame;
    const long long start = monotonic_ms();
    long long last_byte = start;
    unsigned char c = 0;
    while (f_desc >= 0 && port_lost == 0) {
        const long long now = monotonic_ms();
        if (now - start >= limit_ms) return;
        if (frame.at == in_frame::no && now - last_byte >= quiet_ms) return;
        if (getC(&c) == 0) continue;
        last_byte = monotonic_ms();
        frame.step(c);
    }
}
