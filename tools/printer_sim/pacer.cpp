// The simulator's one clock for paced lines.
#include "pacer.h"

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

Pacer::Clock::time_point on_grid(Pacer::Clock::time_point t) {
    const auto since = t.time_since_epoch();
    const auto steps = (since + kWakeStep - std::chrono::nanoseconds(1)) / kWakeStep;
    return Pacer::Clock::time_point(std::chrono::duration_cast<Pacer::Clock::duration>(steps * kWakeStep));
}

}  // namespace

Pacer::Pacer(unsigned baud)
    : byte_time_(kBitsPerByte * 1'000'000'000 / baud), thread_([this] { run(); }) {}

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
    channel.chunks_.push_back({std::string(bytes), start, 0});
    channel.next_at_ = start + byte_time_ * static_cast<std::int64_t>(bytes.size());
    if (!channel.listed_) {
        channel.listed_ = true;
        busy_.push_back(&channel);
    }
    work_.notify_one();
}

void Pacer::drain(Channel& channel) {
    std::unique_lock lock(mutex_);
    channel.drained_.wait(lock, [&] { return !channel.listed_ || stopping_; });
    if (channel.listed_) throw StopRequested{};
    if (channel.error_ != 0) throw std::system_error(channel.error_, std::generic_category(), "write");
}

void Pacer::forget(Channel& channel) {
    std::lock_guard lock(mutex_);
    channel.chunks_.clear();
    std::erase(busy_, &channel);
    channel.listed_ = false;
}

Pacer::Clock::time_point Pacer::advance(Channel& channel, Clock::time_point now) {
    while (!channel.chunks_.empty() && channel.error_ == 0) {
        Channel::Chunk& chunk = channel.chunks_.front();
        const auto due = now < chunk.start ? 0 : (now - chunk.start) / byte_time_ + 1;
        const std::size_t until = std::min<std::size_t>(chunk.bytes.size(), static_cast<std::size_t>(due));
        if (until > chunk.sent) {
            const ssize_t n = ::write(channel.fd_, chunk.bytes.data() + chunk.sent, until - chunk.sent);
            if (n > 0) {
                chunk.sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                channel.error_ = errno;
                break;
            } else {
                return now + kFullRetry;
            }
        }
        if (chunk.sent < chunk.bytes.size()) return chunk.start + byte_time_ * static_cast<std::int64_t>(chunk.sent);
        channel.chunks_.pop_front();
    }
    channel.chunks_.clear();
    channel.listed_ = false;
    channel.drained_.notify_all();
    return Clock::time_point::max();
}

void Pacer::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto next = Clock::time_point::max();
        const auto now = Clock::now();
        for (Channel* channel : busy_) next = std::min(next, advance(*channel, now));
        std::erase_if(busy_, [](const Channel* channel) { return !channel->listed_; });
        if (next == Clock::time_point::max()) {
            work_.wait(lock);
        } else {
            work_.wait_until(lock, on_grid(next));
        }
    }
}

}  // namespace printer_sim
