// Stand-ins for systemd's sockets: an AF_UNIX datagram socket bound in a
// test's scratch folder (the notify socket, or the journal's socket seen
// through a mount namespace), and the reading of the journal's native
// protocol.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dtest {

// One datagram and the process that sent it (SO_PASSCRED).
struct datagram {
    std::string bytes;
    pid_t sender = -1;
};

class datagram_sink {
public:
    explicit datagram_sink(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof a.sun_path) return;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        const int on = 1;
        // Room for a daemon's burst of lines while the test looks elsewhere.
        const int room = 4 << 20;
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~datagram_sink() {
        if (fd_ >= 0) close(fd_);
    }
    datagram_sink(const datagram_sink&) = delete;
    datagram_sink& operator=(const datagram_sink&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // The next datagram, or nothing once `limit` has passed.
    std::optional<datagram> next(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        std::vector<char> buf(1 << 20);
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        datagram d;
        d.bytes.assign(buf.data(), static_cast<std::size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred{};
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                d.sender = cred.pid;
            }
        }
        return d;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The fields of one entry in the journal's native protocol: "KEY=VALUE\n",
// or "KEY\n", a 64-bit little-endian length, the value and "\n". Empty
// when the datagram is not such an entry.
inline std::map<std::string, std::string> journal_fields(const std::string& d) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < d.size()) {
        const std::size_t end = d.find('\n', at);
        if (end == std::string::npos) return {};
        const std::size_t eq = d.find('=', at);
        if (eq != std::string::npos && eq < end) {
            out[d.substr(at, eq - at)] = d.substr(eq + 1, end - eq - 1);
            at = end + 1;
            continue;
        }
        const std::string key = d.substr(at, end - at);
        if (end + 1 + 8 > d.size()) return {};
        std::uint64_t len = 0;
        for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(d[end + 1 + static_cast<std::size_t>(i)]);
        const std::size_t value_at = end + 1 + 8;
        if (len > d.size() - value_at || value_at + len >= d.size() || d[value_at + len] != '\n') return {};
        out[key] = d.substr(value_at, len);
        at = value_at + len + 1;
    }
    return out;
}

// A shell script, for `sh -c SCRIPT sh SOCKET PROGRAM...` run by
// `unshare -m --propagation private`: the host's /run hidden under a tmpfs,
// SOCKET mounted where libsystemd sends journal entries
// (/run/systemd/journal/socket), JOURNAL_STREAM set to the standard error
// it was given, then PROGRAM run. Root only.
constexpr const char* JOURNAL_STAND_IN_SCRIPT =
    "set -e; mount -t tmpfs -o mode=0755 tmpfs /run; mkdir -p /run/systemd/journal; "
    ": > /run/systemd/journal/socket; mount --bind \"$1\" /run/systemd/journal/socket; "
    "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); export JOURNAL_STREAM; shift; exec \"$@\"";

}  // namespace dtest
