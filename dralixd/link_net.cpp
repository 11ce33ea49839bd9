// A serial device server's connection under the link (link_port.h), over
// net_port.h: the lock taken on a file of the lock folder named after the
// endpoint, the line set by the server.
#include "link_port.h"

#include "net_port.h"
#include "paths.h"
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::size_t net_port_read(link_state& link, std::uint8_t* buf, std::size_t size) {
    if (size == 0) return 0;
    const int got = net_read_byte(buf, READ_SLICE_TENTHS * 100);
    if (got == 0 && net_lost() != 0) link.lost = true;
    return got > 0 ? 1 : 0;
}

std::size_t net_port_take_pending(link_state&, std::uint8_t* buf, std::size_t size) {
    return net_take_pending(buf, size);
}

// The connection takes the bytes whole, escaped as its protocol says, and
// sends them at once.
bool net_port_write(link_state& link, const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (net_write_byte(bytes[i]) == 0) {
            link.lost = true;
            return false;
        }
    }
    if (net_push() != 0) return true;
    link.lost = true;
    return false;
}

void net_port_discard(link_state&) { net_discard_input(); }

// rfc2217: the speed, 8N1 and DTR go to the server; tcp: the line is the
// server's business. Input that came before is discarded. A connection
// found dead here (closed while the worker waited, or keepalive gave up on
// it) fails before any byte of the request is sent: the request never
// reached the printer.
bool net_port_set_line(link_state& link, int speed, int dtroff) {
    net_discard_input();
    if (net_set_line(baud_of(speed), dtroff) != 0) return true;
    link.lost = true;
    port_error(link, "ERRO: Falha ao configurar porta serial [%s]. [conexao: %s]", link.path, net_lost_reason());
    return false;
}

// The endpoint's lock first (entries naming one endpoint connect in turns,
// since a server takes one connection per port), then the connection and
// the line settings.
bool net_port_open(link_state& link, const char* word, int speed, int dtroff) {
    std::snprintf(link.path, sizeof link.path, "%s", word);
    link.transport = &net_transport;
    if (!link.lock_folder.empty()) {
        // Named as the line's mark (line_mark.h) is.
        const std::string lock_path = link.lock_folder + "/" + LINK_LOCK_PREFIX + escaped_file_name(word) + LINK_LOCK_SUFFIX;
        link.lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    }
    if (!lock_line(link)) {
        const int err = errno;
        close_port(link);
        port_error(link, "ERRO: Falha abertura porta serial. [%s: %s]", word, std::strerror(err));
        return false;
    }
    char why[160];
    if (net_open(word, why, sizeof why) == 0) {
        close_port(link);
        port_error(link, "ERRO: Falha abertura porta serial. [%s: %s]", word, why);
        return false;
    }
    link.fd = net_fd();
    if (!net_port_set_line(link, speed, dtroff)) {
        close_port(link);
        return false;
    }
    return true;
}

void net_port_close(link_state& link) {
    net_close();
    if (link.lock_fd >= 0) close(link.lock_fd);
}

// Takes what the server sent while no exchange ran (discarded, as an
// exchange's set-up would).
bool net_port_idle_lost(link_state& link) {
    net_discard_input();
    if (net_lost() == 0) return false;
    link.lost = true;
    return true;
}

}  // namespace

const link_transport net_transport = {
    .open = net_port_open,
    .read = net_port_read,
    .take_pending = net_port_take_pending,
    .write = net_port_write,
    .discard = net_port_discard,
    .set_line = net_port_set_line,
    .close = net_port_close,
    .idle_lost = net_port_idle_lost,
};
