// One clock for every paced line of the simulator: bytes go out at the pace
// of an 8N1 line, each line on its own schedule, all written by one thread
// that sleeps until the next byte of any line is due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace printer_sim {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // One line's output: what is queued on it and when it is due. Made by
    // its line, handed to every call about it.
    class Channel {
        friend class Pacer;
        struct Chunk {
            std::string bytes;
            Clock::time_point start;  // when bytes[0] is due
            std::size_t sent = 0;
        };
        int fd_ = -1;
        std::deque<Chunk> chunks_;
        Clock::time_point next_at_{};  // when a byte queued now may go, at the earliest
        int error_ = 0;
        bool listed_ = false;
        std::condition_variable drained_;
    };

    explicit Pacer(unsigned baud);
    ~Pacer();
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // Queues `bytes` for the non-blocking `fd` and returns at once: byte i
    // is due i byte times after the first, which goes when the line's last
    // queued byte has had its time, or now when the line is idle. Bytes that
    // fell due while the clock was late go out together, as from a UART's
    // buffer. Throws std::system_error when an earlier write on the line
    // failed.
    void send(Channel& channel, int fd, std::string_view bytes);

    // Waits until everything queued on the line is written; throws
    // StopRequested after stop().
    void drain(Channel& channel);

    // Drops what is queued on the line and forgets it (before it goes).
    void forget(Channel& channel);

    // Ends every drain in progress and every later one.
    void stop();

private:
    void run();
    // Writes what of the line is due at `now`; returns when its next byte is.
    Clock::time_point advance(Channel& channel, Clock::time_point now);

    std::chrono::nanoseconds byte_time_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::vector<Channel*> busy_;  // lines with bytes queued
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace printer_sim
