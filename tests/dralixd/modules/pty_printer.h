// A simulated check printer on the master side of a pty: the link under
// test opens the slave path, the test reads and writes the printer's bytes.
#pragma once

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The frame STX, data, ETX, block check byte; `bcc_delta` spoils the check byte.
inline Bytes frame_of(std::span<const unsigned char> data, unsigned char bcc_delta = 0) {
    Bytes f{0x02};
    unsigned char bcc = 0x02;
    for (unsigned char c : data) {
        f.push_back(c);
        bcc ^= c;
    }
    f.push_back(0x03);
    bcc ^= 0x03;
    f.push_back(static_cast<unsigned char>(bcc ^ bcc_delta));
    return f;
}

class PtyPrinter {
public:
    PtyPrinter() {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        path_ = name;
        // Raw until the link applies its own settings; the slave stays open
        // here so that the master side never sees the line closed.
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    PtyPrinter(const PtyPrinter&) = delete;
    PtyPrinter& operator=(const PtyPrinter&) = delete;
    ~PtyPrinter() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }

    const char* path() const { return path_.c_str(); }
    int slave() const { return slave_; }

    // Closing the master hangs the line up, as an unplugged adapter does.
    void hang_up() {
        close(master_);
        master_ = -1;
    }

    void send(std::span<const unsigned char> data) const {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(master_, data.data() + done, data.size() - done);
            if (n <= 0) throw std::runtime_error("pty write failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // Waits until what was sent is readable on the link's side.
    bool delivered(int timeout_ms = 5000) const {
        pollfd p{slave_, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }

    // Up to `n` bytes from the link, stopping early when none comes for
    // `timeout_ms`.
    Bytes read(std::size_t n, int timeout_ms = 5000) const {
        Bytes out;
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) != 1) break;
            unsigned char buf[256];
            const std::size_t want = std::min(sizeof buf, n - out.size());
            const ssize_t got = ::read(master_, buf, want);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // Whatever the link sends until it stays silent for `quiet_ms`.
    Bytes drain(int quiet_ms = 300) const { return read(SIZE_MAX, quiet_ms); }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};
