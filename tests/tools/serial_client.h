// The host's side of a simulated line in tests: opens the link path in raw
// mode and reads with generous time-outs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

class SerialClient {
public:
    // Long enough for a loaded machine; only failing tests wait this long.
    static constexpr std::chrono::milliseconds kPatience{5000};

    explicit SerialClient(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
        tcflush(fd_, TCIFLUSH);
    }
    ~SerialClient() { close(fd_); }
    SerialClient(const SerialClient&) = delete;
    SerialClient& operator=(const SerialClient&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("write failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Up to `count` bytes; fewer when nothing more comes within `patience`.
    std::string read(std::size_t count, std::chrono::milliseconds patience = kPatience) {
        std::string out;
        while (out.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(patience.count())) <= 0) break;
            char buffer[256];
            ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Bytes until `silence` passes without one (after waiting up to
    // `first` for the first byte).
    std::string read_until_silence(std::chrono::milliseconds silence,
                                   std::chrono::milliseconds first = kPatience) {
        std::string out = read(1, first);
        while (!out.empty()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(silence.count())) <= 0) break;
            char buffer[256];
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// STX, data, ETX and the block check byte (XOR from STX to ETX).
inline std::string stx_frame(std::string_view data) {
    std::string frame = "\x02";
    frame += data;
    frame += '\x03';
    unsigned char bcc = 0;
    for (char c : frame) bcc ^= static_cast<unsigned char>(c);
    frame += static_cast<char>(bcc);
    return frame;
}

}  // namespace test_support
