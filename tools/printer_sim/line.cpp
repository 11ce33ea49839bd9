// The simulator's side of the serial line.
#include "line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace printer_sim {
namespace {

// How long to back off when the master reports a hang-up without data, so
// such a state cannot turn the loop into a spin.
constexpr std::chrono::milliseconds kHangupBackoff{20};

}  // namespace

Line::Line(int master_fd, int stop_fd, Pacer* pacer) : master_(master_fd), stop_fd_(stop_fd), pacer_(pacer) {}

// The channel is a member of this object, while the pacer belongs to the caller and may live
// longer, so the pacer is told to forget the channel before it is destroyed.
Line::~Line() {
    if (pacer_ != nullptr) pacer_->forget(channel_);
}

// The pacer drops the channel before master_ changes, because earlier paced sends handed it the
// old descriptor.
void Line::attach(int master_fd) {
    if (pacer_ != nullptr) pacer_->forget(channel_);
    master_ = master_fd;
    pending_.clear();
}

bool Line::wait(short events, std::optional<Clock::time_point> deadline) {
    while (true) {
        int timeout_ms = -1;
        if (deadline) {
            // Rounding up keeps a last 0.3 ms as a 1 ms poll; rounded down, it would count as the
            // deadline passed. The cap of 60 s keeps the value within an int, and the loop works
            // out the rest anew for longer waits.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        std::array<pollfd, 2> fds{{{master_, events, 0}, {stop_fd_, POLLIN, 0}}};
        int n = ::poll(fds.data(), fds.size(), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Tested before the master, so a stop wins even while data keep arriving.
        if (fds[1].revents != 0) throw StopRequested{};
        if (fds[0].revents & events) return true;
        // poll reports these two states unasked and at once, so the back-off waits on the stop
        // descriptor alone. Its result can be ignored: the next round sees a stop again.
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            ::poll(fds.data() + 1, 1, static_cast<int>(kHangupBackoff.count()));
        }
    }
}

std::optional<std::uint8_t> Line::read_byte(std::optional<Clock::time_point> deadline) {
    while (pending_.empty()) {
        if (!wait(POLLIN, deadline)) return std::nullopt;
        std::array<std::uint8_t, 256> buffer{};
        ssize_t n = ::read(master_, buffer.data(), buffer.size());
        if (n > 0) {
            pending_.insert(pending_.end(), buffer.begin(), buffer.begin() + n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            // EIO is what Linux gives on a pty master while no slave is open, so like EAGAIN and
            // EINTR it leads to another wait.
            throw std::system_error(errno, std::generic_category(), "read");
        }
    }
    std::uint8_t byte = pending_.front();
    pending_.pop_front();
    return byte;
}

void Line::write_some(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without a deadline this returns only once the master is ready, or throws, so the result
        // needs no test.
        wait(POLLOUT, std::nullopt);
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "write");
        }
    }
}

void Line::send(std::string_view bytes) {
    if (pacer_ == nullptr) {
        write_some(bytes);
    } else {
        pacer_->send(channel_, master_, bytes);
    }
}

void Line::flush() {
    if (pacer_ != nullptr) pacer_->drain(channel_);
}

void Line::pause(std::chrono::milliseconds duration) {
    // Returns before the flush, so a caller that needs the bytes out whatever the duration must
    // call flush itself.
    if (duration.count() <= 0) return;
    flush();
    auto until = Clock::now() + duration;
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return;
        pollfd stop{stop_fd_, POLLIN, 0};
        int n = ::poll(&stop, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (n > 0) throw StopRequested{};
    }
}

}  // namespace printer_sim

unsigned printer_sim::Line::host_baud() const {
    termios settings{};
    if (tcgetattr(master_, &settings) != 0) return 0;
    switch (cfgetospeed(&settings)) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    default: return 0;
    }
}
