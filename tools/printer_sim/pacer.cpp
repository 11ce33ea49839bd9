// The simulator's one clock for paced lines.
#include "pacer.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "line.h"

namespace printer_sim {
namespace {

// An 8N1 character is a start bit, eight data bits and a stop bit.
constexpr std::int64_t kBitsPerByte = 10;

// A pty that takes nothing now (its buffer full) is tried again this soon.
constexpr std::chrono::milliseconds kFullRetry{1};

// The clock wakes on a grid of this step, and each wake writes every byte
// due by then on every line: with many lines it wakes once for the bytes of
// many, at the cost of a byte coming at most one step late (never early,
// and the lateness never adds up along a frame).
constexpr std::chrono::microseconds kWakeStep{200};
constexpr unsigned long kTimerSlackNs = 1000;

Pacer::Clock::time_point on_grid(Pacer::Clock::time_point t) {
    const auto since = t.time_since_epoch();
    const auto steps = (since + kWakeStep - std::chrono::nanoseconds(1)) / kWakeStep;
    return Pacer::Clock::time_point(std::chrono::duration_cast<Pacer::Clock::duration>(steps * kWakeStep));
}

}  // namespace

Pacer::Pacer(unsigned baud, std::size_t fifo)
    : byte_time_(kBitsPerByte * 1'000'000'000 / baud), fifo_(fifo), thread_([this] { run(); }) {}

Pacer::~Pacer() {
    stop();
    thread_.join();
}

void Pacer::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Channel* channel : busy_) channel->drained_.notify_all();
    work_.notify_one();
}

void Pacer::send(Channel& channel, int fd, std::string_view bytes) {
    if (bytes.empty()) return;
    std::lock_guard lock(mutex_);
    if (channel.error_ != 0) throw std::system_error(channel.error_, std::generic_category(), "write");
    channel.fd_ = fd;
    const Clock::time_point start = std::max(Clock::now(), channel.next_at_);
    channel.out_.append(bytes);
    for (std::size_t i = 1; i <= bytes.size(); ++i) {
        channel.ends_.push_back(start + byte_time_ * static_cast<std::int64_t>(i));
    }
    channel.next_at_ = channel.ends_.back();
    if (!channel.listed_) {
        channel.listed_ = true;
        busy_.push_back(&channel);
    }
    // The clock needs waking only when these bytes are due before its wait ends.
    if (on_grid(handover_at(channel)) < wake_at_) work_.notify_one();
}

void Pacer::drain(Channel& channel) {
    std::unique_lock lock(mutex_);
    channel.drained_.wait(lock, [&] { return !channel.listed_ || stopping_; });
    if (channel.listed_) throw StopRequested{};
    if (channel.error_ != 0) throw std::system_error(channel.error_, std::generic_category(), "write");
}

void Pacer::forget(Channel& channel) {
    std::lock_guard lock(mutex_);
    channel.out_.clear();
    channel.ends_.clear();
    std::erase(busy_, &channel);
    channel.listed_ = false;
}

Pacer::Clock::time_point Pacer::handover_at(const Channel& channel) const {
    // Through a FIFO: the end of the run of bytes that follow each other
    // without a pause, or of its fifo-th byte.
    std::size_t last = 0;
    if (fifo_ > 0) {
        const std::size_t cap = std::min(channel.ends_.size(), fifo_) - 1;
        while (last < cap && channel.ends_[last + 1] - byte_time_ <= channel.ends_[last]) ++last;
    }
    return channel.ends_[last];
}

Pacer::Clock::time_point Pacer::advance(Channel& channel, Clock::time_point now) {
    while (!channel.out_.empty() && channel.error_ == 0) {
        const Clock::time_point at = handover_at(channel);
        if (at > now) return at;
        // Every byte that has arrived by now goes, in one write.
        std::size_t arrived = 0;
        while (arrived < channel.ends_.size() && channel.ends_[arrived] <= now) ++arrived;
        const ssize_t n = ::write(channel.fd_, channel.out_.data(), arrived);
        if (n > 0) {
            channel.out_.erase(0, static_cast<std::size_t>(n));
            channel.ends_.erase(channel.ends_.begin(), channel.ends_.begin() + static_cast<std::ptrdiff_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            channel.error_ = errno;
        } else {
            return now + kFullRetry;
        }
    }
    channel.out_.clear();
    channel.ends_.clear();
    channel.listed_ = false;
    channel.drained_.notify_all();
    return Clock::time_point::max();
}

void Pacer::run() {
    // Woken on time: the system's default timer slack (50 us) would add to
    // every byte's lateness on the grid.
    (void)prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto next = Clock::time_point::max();
        const auto now = Clock::now();
        for (Channel* channel : busy_) next = std::min(next, advance(*channel, now));
        std::erase_if(busy_, [](const Channel* channel) { return !channel->listed_; });
        if (next == Clock::time_point::max()) {
            wake_at_ = next;
            work_.wait(lock);
        } else {
            wake_at_ = on_grid(next);
            work_.wait_until(lock, wake_at_);
        }
        wake_at_ = Clock::time_point::min();  // awake: it looks at every line before it waits again
    }
}

}  // namespace printer_sim
