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
    for (Job* job : jobs_) job->finished.notify_one();
    work_.notify_one();
}

void Pacer::send(int fd, std::string_view bytes, Clock::time_point& next_at) {
    if (bytes.empty()) return;
    std::unique_lock lock(mutex_);
    Job job;
    job.fd = fd;
    job.bytes = bytes;
    job.start = std::max(Clock::now(), next_at);
    jobs_.push_back(&job);
    work_.notify_one();
    job.finished.wait(lock, [&] { return job.done || stopping_; });
    if (!job.done) {
        std::erase(jobs_, &job);
        throw StopRequested{};
    }
    if (job.error != 0) throw std::system_error(job.error, std::generic_category(), "write");
    next_at = job.start + byte_time_ * static_cast<std::int64_t>(bytes.size());
}

Pacer::Clock::time_point Pacer::advance(Job& job, Clock::time_point now) {
    const auto due = now < job.start ? 0 : (now - job.start) / byte_time_ + 1;
    const std::size_t until = std::min<std::size_t>(job.bytes.size(), static_cast<std::size_t>(due));
    if (until > job.sent) {
        const ssize_t n = ::write(job.fd, job.bytes.data() + job.sent, until - job.sent);
        if (n > 0) {
            job.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            job.error = errno;
        }
        if (n <= 0 && job.error == 0) return now + kFullRetry;
    }
    if (job.error != 0 || job.sent == job.bytes.size()) {
        job.done = true;
        job.finished.notify_one();
        return Clock::time_point::max();
    }
    return job.start + byte_time_ * static_cast<std::int64_t>(job.sent);
}

void Pacer::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto next = Clock::time_point::max();
        const auto now = Clock::now();
        for (Job* job : jobs_) next = std::min(next, advance(*job, now));
        std::erase_if(jobs_, [](const Job* job) { return job->done; });
        if (next == Clock::time_point::max()) {
            work_.wait(lock);
        } else {
            work_.wait_until(lock, on_grid(next));
        }
    }
}

}  // namespace printer_sim
