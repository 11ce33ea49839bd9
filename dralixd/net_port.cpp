// A worker's connection to a serial device server (tcp:// or rfc2217://),
// standing in for its serial port.
#include "net_port.h"

#include "mono_clock.h"
#include "telnet.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Keepalive probes start after this much silence and repeat at this
// interval; with the user time-out below, a server that is gone without a
// word is given up on within NET_VANISHED_LIMIT_MS.
constexpr int KEEPALIVE_IDLE_S = 3;
constexpr int KEEPALIVE_INTERVAL_S = 2;
constexpr int KEEPALIVE_COUNT = 3;
constexpr unsigned USER_TIMEOUT_MS = 9000;

int remaining_ms(long long deadline) {
    const long long left = deadline - monotonic_ms();
    return left < 0 ? 0 : static_cast<int>(left);
}


// The connection: one per process.
int sock = -1;
endpoint_kind kind = endpoint_kind::device;
bool lost = false;
telnet::telnet_session session;
// The line settings sent on this connection (0: none yet).
std::uint32_t line_baud = 0;
bool line_dtroff = false;

// Data received and not yet read.
std::array<std::uint8_t, 1024> in_buf{};
std::size_t in_head = 0;
std::size_t in_tail = 0;
// Reads of what has come that one discard makes at most (512 bytes each).
constexpr int DISCARD_READS = 128;

// Bytes ready to send, escapes and Telnet commands included.
std::array<std::uint8_t, 512> out_buf{};
std::size_t out_len = 0;

// The resolver's request, static because a request given up on at the time
// limit may still be answered after net_open has returned.
struct resolver {
    gaicb request{};
    addrinfo hints{};
    char host[ENDPOINT_HOST_MAX + 1] = "";
    char port[6] = "";
    bool busy = false;
} resolving;

// Why the connection was lost, for the set-up failure line.
char lost_reason[96] = "";

void lose(const char* why) {
    lost = true;
    std::snprintf(lost_reason, sizeof lost_reason, "%s", why);
}

bool queue_raw(const std::uint8_t* bytes, std::size_t n) {
    if (out_len + n > out_buf.size() && net_push() == 0) return false;
    if (n > out_buf.size()) return false;
    std::memcpy(out_buf.data() + out_len, bytes, n);
    out_len += n;
    return true;
}

// Takes what the server sent: data to in_buf, Telnet commands answered.
// False when the connection is lost.
bool take_input(const std::uint8_t* raw, std::size_t n) {
    if (kind == endpoint_kind::tcp) {
        std::memcpy(in_buf.data() + in_tail, raw, n);
        in_tail += n;
        return true;
    }
    std::array<std::uint8_t, 512 * telnet::REPLY_PER_BYTE> reply{};
    const telnet::received r = session.receive({raw, n}, {in_buf.data() + in_tail, in_buf.size() - in_tail}, reply);
    in_tail += r.data;
    if (r.reply > 0 && !queue_raw(reply.data(), r.reply)) return false;
    return r.reply == 0 || net_push() != 0;
}

void set_int_option(int level, int name, int value) { (void)setsockopt(sock, level, name, &value, sizeof value); }

// Reads once what the socket holds (waiting at most `wait_ms`). Returns
// the number of bytes taken, 0 when none came, -1 when the connection is
// lost.
int fill(int wait_ms) {
    if (in_head == in_tail) in_head = in_tail = 0;
    const std::size_t room = std::min<std::size_t>(512, in_buf.size() - in_tail);
    if (room == 0) return 0;
    pollfd p{sock, POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready <= 0) return 0;  // nothing yet, or a signal: the caller's wait goes on
    std::array<std::uint8_t, 512> raw{};
    const ssize_t n = recv(sock, raw.data(), room, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        lose(n == 0 ? "connection closed by the server" : std::strerror(errno));
        return -1;
    }
    if (n < 0) return 0;
    // Acknowledge at once: a server that holds back its next small packet
    // until the last is acknowledged (Nagle) would otherwise wait for the
    // delayed acknowledgement, up to 40 ms within an exchange. Linux
    // clears the setting after each receive.
    set_int_option(IPPROTO_TCP, TCP_QUICKACK, 1);
    if (!take_input(raw.data(), static_cast<std::size_t>(n))) return -1;
    return static_cast<int>(n);
}


// Waits for the lookup under way to end, until `deadline`; its state
// (gai_error) then.
// See net_set_stop_flag.
const volatile std::sig_atomic_t* stop_flag = nullptr;

bool stop_asked() { return stop_flag != nullptr && *stop_flag != 0; }

int await_lookup(long long deadline) {
    const gaicb* list[1] = {&resolving.request};
    int rc = 0;
    while ((rc = gai_error(&resolving.request)) == EAI_INPROGRESS && remaining_ms(deadline) > 0 && !stop_asked()) {
        const int left = remaining_ms(deadline);
        timespec ts{left / 1000, static_cast<long>(left % 1000) * 1'000'000L};
        (void)gai_suspend(list, 1, &ts);
    }
    return rc;
}

// Resolves the endpoint's host by `deadline`; the list is the caller's to
// free. Returns nullptr with `why` set on failure.
addrinfo* resolve(const endpoint& ep, long long deadline, char* why, std::size_t why_size) {
    if (resolving.busy) {
        // A lookup given up on earlier: let it end before reusing its
        // storage, within this call's limit.
        if (await_lookup(deadline) == EAI_INPROGRESS) {
            std::snprintf(why, why_size, "%s", gai_strerror(EAI_AGAIN));
            return nullptr;
        }
        if (resolving.request.ar_result != nullptr) freeaddrinfo(resolving.request.ar_result);
        resolving.busy = false;
    }
    resolving = resolver{};
    std::snprintf(resolving.host, sizeof resolving.host, "%s", ep.host);
    std::snprintf(resolving.port, sizeof resolving.port, "%s", ep.port);
    resolving.hints.ai_family = AF_UNSPEC;
    resolving.hints.ai_socktype = SOCK_STREAM;
    resolving.hints.ai_flags = AI_NUMERICSERV;
    resolving.request.ar_name = resolving.host;
    resolving.request.ar_service = resolving.port;
    resolving.request.ar_request = &resolving.hints;
    gaicb* list[1] = {&resolving.request};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
        std::snprintf(why, why_size, "%s", gai_strerror(rc));
        return nullptr;
    }
    rc = await_lookup(deadline);
    if (rc == EAI_INPROGRESS && gai_cancel(&resolving.request) != EAI_CANCELED) {
        resolving.busy = true;  // still running: its storage stays reserved
        std::snprintf(why, why_size, "%s", gai_strerror(EAI_AGAIN));
        return nullptr;
    }
    rc = gai_error(&resolving.request);
    if (rc != 0) {
        std::snprintf(why, why_size, "%s", gai_strerror(rc == EAI_CANCELED ? EAI_AGAIN : rc));
        return nullptr;
    }
    return resolving.request.ar_result;
}

// Connects to one address by `deadline`; returns the socket or -1 with
// errno set.
int connect_one(const addrinfo* ai, long long deadline) {
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int left = remaining_ms(deadline);
        const int ready = left > 0 ? poll(&p, 1, left) : 0;
        if (ready < 0 && errno == EINTR && !stop_asked()) continue;
        if (ready <= 0) {
            const int err = ready < 0 && errno == EINTR ? EINTR : ETIMEDOUT;
            close(fd);
            errno = err;
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) return fd;
        close(fd);
        errno = err;
        return -1;
    }
}

}  // namespace

void net_set_stop_flag(const volatile std::sig_atomic_t* flag) { stop_flag = flag; }

int net_open(const char* word, char* why, std::size_t why_size) {
    net_close();
    endpoint ep;
    if (const char* bad = parse_endpoint(word, &ep); bad != nullptr || ep.kind == endpoint_kind::device) {
        std::snprintf(why, why_size, "%s", bad != nullptr ? bad : "not a network endpoint");
        return 0;
    }
    const long long deadline = monotonic_ms() + NET_CONNECT_LIMIT_MS;
    addrinfo* list = resolve(ep, deadline, why, why_size);
    if (list == nullptr) return 0;
    int err = ETIMEDOUT;
    for (const addrinfo* ai = list; ai != nullptr && sock < 0; ai = ai->ai_next) {
        sock = connect_one(ai, deadline);
        if (sock < 0) err = errno;
        if (remaining_ms(deadline) == 0 || stop_asked()) break;
    }
    freeaddrinfo(list);
    resolving.request.ar_result = nullptr;
    if (sock < 0) {
        std::snprintf(why, why_size, "%s", std::strerror(err));
        return 0;
    }
    kind = ep.kind;
    lost = false;
    // Frames are short and each waits for its answer: no coalescing delay.
    set_int_option(IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S);
    set_int_option(IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S);
    set_int_option(IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT);
    set_int_option(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(USER_TIMEOUT_MS));

    if (kind == endpoint_kind::rfc2217) {
        session = telnet::telnet_session{};
        std::array<std::uint8_t, telnet::OPEN_MAX> opening{};
        const std::size_t n = session.open(opening);
        if (!queue_raw(opening.data(), n) || net_push() == 0) {
            std::snprintf(why, why_size, "%s", std::strerror(errno != 0 ? errno : ECONNRESET));
            net_close();
            return 0;
        }
        // The line settings may be sent only once the server has agreed to
        // the option; a server that refuses it leaves the line as it is.
        while (!session.com_port_settled() && remaining_ms(deadline) > 0) {
            if (fill(remaining_ms(deadline)) < 0) {
                // Lost, or the server sent options faster than it read the
                // answers (a flood): say which, not a reset that was none.
                std::snprintf(why, why_size, "%s",
                              lost ? lost_reason : "Telnet option negotiation failed: the server does not read the answers");
                net_close();
                return 0;
            }
        }
        if (!session.com_port_settled()) {
            std::snprintf(why, why_size, "%s", "no answer to the COM-PORT-OPTION (RFC 2217)");
            net_close();
            return 0;
        }
    }
    return 1;
}

int net_set_line(std::uint32_t baud, int dtroff) {
    if (sock < 0 || lost) return 0;
    if (kind != endpoint_kind::rfc2217) return 1;
    // Sent once per connection: each entry of a shared endpoint has a
    // connection of its own.
    if (line_baud == baud && line_dtroff == (dtroff != 0)) return 1;
    line_baud = baud;
    line_dtroff = dtroff != 0;
    std::array<std::uint8_t, telnet::LINE_SETTINGS_MAX> settings{};
    const std::size_t n = session.line_settings(baud, dtroff == 0, settings);
    if (n == 0) return 1;
    return queue_raw(settings.data(), n) && net_push() != 0 ? 1 : 0;
}

int net_read_byte(unsigned char* c, int slice_ms) {
    if (sock < 0) return 0;
    const long long deadline = monotonic_ms() + slice_ms;
    while (in_head == in_tail) {
        if (lost || net_push() == 0) return 0;
        if (fill(remaining_ms(deadline)) < 0) return 0;
        if (in_head == in_tail && remaining_ms(deadline) == 0) return 0;
    }
    *c = in_buf[in_head++];
    return 1;
}

int net_write_byte(unsigned char c) {
    if (sock < 0 || lost) return 0;
    if (kind == endpoint_kind::tcp) return queue_raw(&c, 1) ? 1 : 0;
    std::array<std::uint8_t, 2> encoded{};
    const std::size_t n = session.encode_data({&c, 1}, encoded);
    return queue_raw(encoded.data(), n) ? 1 : 0;
}

int net_push() {
    if (sock < 0 || lost) return 0;
    const long long deadline = monotonic_ms() + NET_VANISHED_LIMIT_MS;
    std::size_t sent = 0;
    while (sent < out_len) {
        const ssize_t n = send(sock, out_buf.data() + sent, out_len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && remaining_ms(deadline) > 0) {
            pollfd p{sock, POLLOUT, 0};
            (void)poll(&p, 1, remaining_ms(deadline));
            continue;
        }
        // Refused, reset, or a server that has taken nothing for the whole
        // limit: the connection is of no more use.
        lose(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? std::strerror(errno)
                                                              : "the server takes no data");
        out_len = 0;
        return 0;
    }
    out_len = 0;
    return 1;
}

void net_discard_input() {
    in_head = in_tail = 0;
    if (sock < 0) return;
    // At most so many reads: a server that sends without end does not keep
    // the worker here (its bytes then come to the exchange, which refuses them).
    for (int reads = 0; reads < DISCARD_READS && !lost && fill(0) > 0; ++reads) in_head = in_tail = 0;
}

std::size_t net_take_pending(unsigned char* dest, std::size_t size) {
    if (sock < 0) return 0;
    // A read may bring only Telnet commands; a few more are tried.
    for (int reads = 0; in_head == in_tail && reads < DISCARD_READS; ++reads) {
        if (lost || fill(0) <= 0) return 0;
    }
    const std::size_t n = std::min(size, in_tail - in_head);
    std::memcpy(dest, in_buf.data() + in_head, n);
    in_head += n;
    return n;
}

int net_lost() { return lost ? 1 : 0; }

const char* net_lost_reason() { return lost_reason; }

void net_close() {
    if (sock >= 0) close(sock);
    sock = -1;
    lost = false;
    lost_reason[0] = '\0';
    in_head = in_tail = 0;
    out_len = 0;
    kind = endpoint_kind::device;
    line_baud = 0;
}

int net_fd() { return sock; }

