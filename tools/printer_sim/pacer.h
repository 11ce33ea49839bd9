// One clock for every paced line of the simulator: bytes go out at the pace
// of an 8N1 line, each line on its own schedule, all written by one thread
// that sleeps until the next byte of any line is due. A byte is handed to
// the host once its last bit would have arrived on the wire: one by one,
// or, as through a receiver's FIFO, in bursts.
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

    // One line's output: what is queued on it and when it arrives. Made by
    // its line, handed to every call about it.
    class Channel {
        friend class Pacer;
        int fd_ = -1;
        std::string out_;                     // queued bytes, not yet written
        std::deque<Clock::time_point> ends_;  // when each has fully arrived
        Clock::time_point next_at_{};  // when a byte queued now may start, at the earliest
        int error_ = 0;
        bool listed_ = false;
        std::condition_variable drained_;
    };

    // `fifo` 0: every byte is handed over as soon as it has arrived. Else
    // the receiver gathers bytes that follow each other without a pause and
    // hands them over together once the line falls idle or `fifo` of them
    // have gathered, never before the last of them has arrived.
    Pacer(unsigned baud, std::size_t fifo);
    ~Pacer();
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // Queues `bytes` for the non-blocking `fd` and returns at once: byte i
    // arrives i + 1 byte times after the first starts, which is when the
    // line's last queued byte has arrived, or now when the line is idle.
    // Bytes that arrived while the clock was late go out together. Throws
    // std::system_error when an earlier write on the line failed.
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
    // When the line's next bytes are to be handed over.
    Clock::time_point handover_at(const Channel& channel) const;
    // Writes what of the line is due at `now`; returns when its next bytes are.
    Clock::time_point advance(Channel& channel, Clock::time_point now);

    std::chrono::nanoseconds byte_time_;
    std::size_t fifo_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::vector<Channel*> busy_;  // lines with bytes queued
    bool stopping_ = false;
    // When the clock's wait ends (max: it waits for work); a line whose
    // bytes are due earlier wakes it.
    Clock::time_point wake_at_ = Clock::time_point::max();
    std::thread thread_;
};

}  // namespace printer_sim
