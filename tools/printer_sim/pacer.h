// One clock for every paced line of the simulator: bytes go out at the pace
// of an 8N1 line, each line on its own schedule, all written by one thread
// that sleeps until the next byte of any line is due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace printer_sim {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(unsigned baud);
    ~Pacer();
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // Writes `bytes` to the non-blocking `fd`, byte i due i byte times after
    // the first, which goes no earlier than `next_at` (then updated to when
    // the byte after the last may go). Bytes that fell due while the writer
    // was late go out together, as from a UART's buffer. Returns once the
    // last byte is written; throws StopRequested after stop(), and
    // std::system_error when the write fails.
    void send(int fd, std::string_view bytes, Clock::time_point& next_at);

    // Ends every send in progress and every later one.
    void stop();

private:
    struct Job {
        int fd = -1;
        std::string_view bytes;
        Clock::time_point start;  // when bytes[0] is due
        std::size_t sent = 0;
        int error = 0;
        bool done = false;
        std::condition_variable finished;
    };

    void run();
    // Writes what of `job` is due at `now`; returns when its next byte is.
    Clock::time_point advance(Job& job, Clock::time_point now);

    std::chrono::nanoseconds byte_time_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::vector<Job*> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace printer_sim
