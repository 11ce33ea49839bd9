// The STX/ETX link: framed blocks with a block check byte, acknowledgement,
// three attempts and deadlines in whole seconds, over the port of
// link_port.h. What each byte means is the frame codec's (frame_codec.h);
// what is waited for, how long, and what is written is decided here.
//
// The fuzz target of one request served (tests/fuzz) puts a simulated line
// under the transports at link time by rerouting the system calls open,
// close, read, write, ioctl, poll, flock, nanosleep and clock_gettime: a new
// kind of call on the port needs its place in that list and in the
// simulated line.
#include "stxetx.h"

#include "endpoint.h"
#include "frame_codec.h"
#include "link_port.h"
#include "log.h"
#include "mono_clock.h"
#include "speeds.h"

#include <poll.h>
#include <sys/file.h>
#include <termio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using stxetx::frame_event;
using stxetx::frame_place;
using stxetx::MAX_BLOCK;

// A frame is sent, or awaited, at most this many times per exchange.
constexpr int ATTEMPTS = 3;

// Input that one discard reads at most: a line that sends without end is
// left to the wait that follows, which takes its bytes for refusals.
constexpr std::size_t DISCARD_LIMIT = 4 * MAX_BLOCK;

// The one link of this process.
link_state this_link;

long now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

void start_deadline(int seconds) { this_link.deadline_s = now_seconds() + seconds; }

bool deadline_passed() { return now_seconds() > this_link.deadline_s; }

// One byte of input: from what an earlier read brought, else from one read
// of the port. False when none came.
bool next_byte(std::uint8_t* c) {
    if (this_link.in_pos < this_link.in_end) {
        *c = this_link.in_buf[this_link.in_pos++];
        return true;
    }
    const std::size_t n = this_link.transport->read(this_link, this_link.in_buf, sizeof this_link.in_buf);
    if (n == 0) return false;
    this_link.in_pos = 1;
    this_link.in_end = n;
    *c = this_link.in_buf[0];
    return true;
}

bool put_bytes(const std::uint8_t* bytes, std::size_t n) { return this_link.transport->write(this_link, bytes, n); }

// One wait step after a read that did not end the wait: true when the
// exchange is over (device gone, or deadline passed).
bool wait_over(int timeout) { return this_link.lost || (timeout != 0 && deadline_passed()); }

// Reads until a byte arrives; false when the wait is over first.
bool await_byte(std::uint8_t* c, int timeout) {
    while (!next_byte(c)) {
        if (wait_over(timeout)) return false;
    }
    return true;
}

// Discards the input that came before an attempt, leaving the decoder
// where that input left the line in a frame of the printer's: a late
// answer that the discard would cut in two is then read to its end by the
// wait that follows, not taken for a refusal.
void discard_input() {
    stxetx::frame_decoder& frames = this_link.decoder;
    frames.track();
    while (this_link.in_pos < this_link.in_end) frames.feed(this_link.in_buf[this_link.in_pos++]);
    this_link.drop_buffered_input();
    for (std::size_t taken = 0; taken < DISCARD_LIMIT;) {
        const std::size_t n = this_link.transport->take_pending(this_link, this_link.in_buf, sizeof this_link.in_buf);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) frames.feed(this_link.in_buf[i]);
        taken += n;
    }
    this_link.drop_buffered_input();
    this_link.transport->discard(this_link);
}

// Waits for the answer to the frame just sent: 1 ACK, 0 a refusal, -1 the
// exchange is over (device gone, deadline passed).
int await_answer(int timeout) {
    this_link.decoder.await_answer();
    std::uint8_t c = 0;
    for (;;) {
        if (!await_byte(&c, timeout)) return -1;
        switch (this_link.decoder.feed(c)) {
        case frame_event::ack: return 1;
        case frame_event::refusal: return 0;
        case frame_event::late_frame:
            // A frame the printer started in place of the answer answers
            // an earlier exchange (one whose worker was killed): taking it
            // for a refusal would print this command again. It is dropped,
            // and the wait goes on within the same deadline, which also
            // ends a printer that sends frames without end.
            if (wait_over(timeout)) return -1;
            break;
        default: break;
        }
    }
}

}  // namespace

void stxetx_set_line_sink(stxetx_line_sink sink) { this_link.line_sink = sink; }

void stxetx_set_lock_folder(const char* folder) { this_link.lock_folder = folder != nullptr ? folder : ""; }

void port_error(const link_state& state, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (state.line_sink != nullptr) {
        state.line_sink(line);
    } else {
        log_line(line);
    }
}

unsigned baud_of(int code) { return static_cast<unsigned>(baud_of_code(code)); }

bool lock_line(link_state& state) {
    if (state.lock_fd >= 0 && flock(state.lock_fd, LOCK_EX) != 0) return false;
    state.held = true;
    return true;
}

void close_port(link_state& state) {
    if (state.transport != nullptr) state.transport->close(state);
    state.transport = nullptr;
    state.fd = -1;
    state.lock_fd = -1;
    state.drop_buffered_input();
    state.held = false;
}

int inic_stxetx(const char* path, int speed, int dtroff) {
    this_link.lost = false;
    stop_stxetx();
    const link_transport& transport =
        endpoint_kind_of(path) != endpoint_kind::device ? net_transport : serial_transport;
    return transport.open(this_link, path, speed, dtroff) ? 1 : 0;
}

int stxetx_take(int speed, int dtroff) {
    if (this_link.fd < 0) return 0;
    if (!this_link.held && !lock_line(this_link)) return 0;
    this_link.drop_buffered_input();
    if (this_link.transport->set_line(this_link, speed, dtroff)) return 1;
    stxetx_release();
    return 0;
}

void stxetx_release() {
    if (this_link.fd >= 0 && this_link.lock_fd >= 0 && this_link.held) (void)flock(this_link.lock_fd, LOCK_UN);
    this_link.held = false;
}

void stop_stxetx() { close_port(this_link); }

int stxetx_port_lost() { return this_link.lost ? 1 : 0; }

// Serial devices only: a device server's dead connection is found by the
// idle check.
int stxetx_port_dead() {
    if (this_link.fd < 0 || this_link.transport != &serial_transport) return 0;
    termio t{};
    if (ioctl(this_link.fd, TCGETA, &t) != 0 && (errno == EIO || errno == ENXIO || errno == ENODEV)) return 1;
    pollfd p{this_link.fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

int stxetx_watch_needed() { return this_link.fd >= 0 && this_link.transport->idle_lost != nullptr ? 1 : 0; }

int stxetx_idle_check() {
    if (this_link.fd < 0 || this_link.transport->idle_lost == nullptr) return 0;
    return this_link.transport->idle_lost(this_link) ? 1 : 0;
}

int trans_stxetx(const unsigned char* data, int length, int timeout) {
    if (length > MAX_BLOCK || length <= 0) return 0;
    // The whole frame goes to the port in one write: the port's output
    // buffer takes it at once, as it took it byte by byte.
    std::uint8_t frame[stxetx::FRAME_MAX];
    const std::size_t size = stxetx::encode_frame({data, static_cast<std::size_t>(length)}, frame);
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // Input that came before this attempt is never its acknowledgement.
        discard_input();
        if (!put_bytes(frame, size)) return 0;
        if (timeout != 0) start_deadline(timeout);
        const int answer = await_answer(timeout);
        if (answer < 0) return 0;
        if (answer == 1) return 1;
    }
    return 0;
}

int rec_stxetx(unsigned char* dest, int* length, int timeout) {
    const int capacity = *length;
    if (capacity > MAX_BLOCK || capacity <= 0) return 0;
    // The caller's buffer is written only once a frame has been accepted.
    stxetx::frame_decoder& frames = this_link.decoder;
    frames.await_reply(capacity);
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (timeout != 0) start_deadline(timeout);
        for (;;) {
            std::uint8_t c = 0;
            const bool got = next_byte(&c);
            const frame_event event = got ? frames.feed(c) : frame_event::none;
            if (event == frame_event::frame || event == frame_event::bad_check) {
                const std::uint8_t answer = frames.answer();
                if (!put_bytes(&answer, 1)) return 0;
                if (event == frame_event::bad_check) break;
                const std::span<const std::uint8_t> data = frames.data();
                *length = static_cast<int>(data.size());
                std::memcpy(dest, data.data(), data.size());
                return 1;
            }
            if (event == frame_event::full) return 0;
            // The STX and the ETX each start the deadline of the next
            // phase (data, check byte); a wait for the check byte ends
            // only with it.
            if (event == frame_event::started || event == frame_event::ended) {
                if (timeout != 0) start_deadline(timeout);
                continue;
            }
            if (got && frames.in_frame() == frame_place::check) continue;
            if (wait_over(timeout)) return 0;
        }
    }
    return 0;
}

void stxetx_drain(int quiet_ms, int limit_ms) {
    // A frame in progress is read to its end before silence counts, so a
    // late answer cut in two is never left half read.
    stxetx::frame_decoder& frames = this_link.decoder;
    frames.track();
    const long long start = monotonic_ms();
    long long last_byte = start;
    std::uint8_t c = 0;
    while (this_link.fd >= 0 && !this_link.lost) {
        const long long now = monotonic_ms();
        if (now - start >= limit_ms) return;
        if (frames.in_frame() == frame_place::outside && now - last_byte >= quiet_ms) return;
        if (!next_byte(&c)) continue;
        last_byte = monotonic_ms();
        frames.feed(c);
    }
}
