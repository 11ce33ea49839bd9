// A simulated check printer on the master side of a pty: the link under
// test opens the slave path, the test reads and writes the printer's bytes.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pty_line.h"
#include "stx_frame.h"

using Bytes = std::vector<unsigned char>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string_view text_of(std::span<const unsigned char> data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The frame STX, data, ETX, block check byte; `bcc_delta` spoils the check byte.
inline Bytes frame_of(std::span<const unsigned char> data, unsigned char bcc_delta = 0) {
    return bytes_of(test_support::stx_frame(text_of(data), bcc_delta));
}

class PtyPrinter {
public:
    // Raw until the link applies its own settings; the slave stays open
    // here so that the master side never sees the line closed.
    PtyPrinter() : line_(held_slave()) {}

    const char* path() const { return line_.slave_path().c_str(); }
    int slave() const { return line_.slave(); }

    // Closing the master hangs the line up, as an unplugged adapter does.
    void hang_up() { line_.hang_up(); }

    void send(std::span<const unsigned char> data) const { line_.write(text_of(data)); }

    // Waits until what was sent is readable on the link's side.
    bool delivered(int timeout_ms = 5000) const {
        pollfd p{line_.slave(), POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }

    // Up to `n` bytes from the link, stopping early when none comes for
    // `timeout_ms`.
    Bytes read(std::size_t n, int timeout_ms = 5000) const {
        return bytes_of(line_.read(n, std::chrono::milliseconds(timeout_ms)));
    }

    // Whatever the link sends until it stays silent for `quiet_ms`.
    Bytes drain(int quiet_ms = 300) const { return read(SIZE_MAX, quiet_ms); }

private:
    static test_support::pty_options held_slave() {
        test_support::pty_options o;
        o.hold_slave = true;
        return o;
    }
    test_support::pty_line line_;
};
