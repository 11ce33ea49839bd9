// The serial device under the link (link_port.h): raw 8 data bits, reads
// that wait one slice, the lock taken on the device itself.
#include "link_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// A read that fails outright pauses as long as an empty read would last,
// so that a wait on a failing port polls no faster than on a silent one.
constexpr long READ_SLICE_NS = 200'000'000L;

// Errors with which the system reports a device that has disappeared.
bool device_gone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

void pause_read_slice() {
    timespec pause{0, READ_SLICE_NS};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

std::size_t serial_read(link_state& link, std::uint8_t* buf, std::size_t size) {
    const ssize_t n = read(link.fd, buf, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0) {
        if (device_gone(errno)) {
            link.lost = true;
        } else if (errno != EINTR) {
            pause_read_slice();
        }
        return 0;
    }
    // An empty read is either the 0.2 s slice passing or a hung-up line,
    // whose reads return nothing at once; only the latter reports POLLHUP.
    pollfd p{link.fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0) link.lost = true;
    return 0;
}

std::size_t serial_take_pending(link_state& link, std::uint8_t* buf, std::size_t size) {
    int pending = 0;
    if (ioctl(link.fd, FIONREAD, &pending) != 0 || pending <= 0) return 0;
    const ssize_t n = read(link.fd, buf, std::min<std::size_t>(size, static_cast<std::size_t>(pending)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Writes in as few calls as the port takes the bytes.
bool serial_write(link_state& link, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t done = write(link.fd, bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done < 0 && device_gone(errno)) link.lost = true;
            return false;
        }
        bytes += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

void serial_discard(link_state& link) { (void)ioctl(link.fd, TCFLSH, TCIFLUSH); }

bool same_settings(const termio& a, const termio& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The TCSETAF also discards what came in before.
bool serial_set_line(link_state& link, int speed, int dtroff) {
    termio settings{};
    settings.c_iflag = IGNBRK;
    settings.c_oflag = 0;
    settings.c_cflag = static_cast<unsigned short>(static_cast<unsigned>(speed) | CS8 | CREAD | HUPCL | CLOCAL);
    settings.c_lflag = 0;
    settings.c_line = 0;
    settings.c_cc[VTIME] = READ_SLICE_TENTHS;
    settings.c_cc[VMIN] = 0;
    // A line already set so (by this entry's last exchange, or another's
    // with the same settings) is left as it is: the send's flush discards
    // the input that came before in any case.
    termio current{};
    if (ioctl(link.fd, TCGETA, &current) == 0 && same_settings(current, settings)) {
        // nothing to change
    } else if (ioctl(link.fd, TCSETAF, &settings) != 0) {
        port_error(link, "ERRO: Falha ao configurar porta serial [%s]. [ioctl(TCSETAF:%u): %s]", link.path,
                   baud_of(speed), std::strerror(errno));
        return false;
    }
    int bits = TIOCM_DTR;
    if (dtroff != 0) {
        if (ioctl(link.fd, TIOCMBIC, &bits) != 0) {
            port_error(link, "ERRO: Falha desativando DTR da porta serial [%s]. [ioctl(TIOCMBIC:TIOCM_DTR): %s]",
                       link.path, std::strerror(errno));
            return false;
        }
    } else {
        // Another entry on this device may have dropped DTR; a line that
        // has no modem lines refuses this, which changes nothing here.
        (void)ioctl(link.fd, TIOCMBIS, &bits);
    }
    return true;
}

bool serial_open(link_state& link, const char* path, int speed, int dtroff) {
    // O_NOCTTY: a daemon must not acquire the printer line as its
    // controlling terminal.
    const int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        port_error(link, "ERRO: Falha abertura porta serial. [%s: %s]", path, std::strerror(errno));
        return false;
    }
    link.transport = &serial_transport;
    link.fd = fd;
    link.lock_fd = fd;
    std::snprintf(link.path, sizeof link.path, "%s", path);
    // Several entries may name one device: each exchange holds the lock,
    // so that two writers never mix their frames on the line, and sets
    // the line up for its own entry, as this set-up does.
    if (!lock_line(link)) {
        const int err = errno;
        close_port(link);
        port_error(link, "ERRO: Falha abertura porta serial. [%s: %s]", path, std::strerror(err));
        return false;
    }
    link.drop_buffered_input();
    if (!serial_set_line(link, speed, dtroff)) {
        close_port(link);
        return false;
    }
    return true;
}

void serial_close(link_state& link) {
    if (link.fd >= 0) close(link.fd);  // the close also gives up the lock
}

}  // namespace

const link_transport serial_transport = {
    .open = serial_open,
    .read = serial_read,
    .take_pending = serial_take_pending,
    .write = serial_write,
    .discard = serial_discard,
    .set_line = serial_set_line,
    .close = serial_close,
    .idle_lost = nullptr,
};
