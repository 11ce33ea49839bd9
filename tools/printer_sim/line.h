// The simulator's side of the serial line: byte reads with deadlines,
// optionally paced writes, and pauses, all ended early by a stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "pacer.h"

namespace printer_sim {

using Clock = std::chrono::steady_clock;

// Thrown out of any wait once SIGTERM or SIGINT has arrived.
struct StopRequested {};

class Line {
public:
    // `stop_fd` becomes readable when the simulator must stop. With a
    // `pacer`, bytes go out at its pace; without one, as fast as the pty
    // takes them.
    Line(int master_fd, int stop_fd, Pacer* pacer);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // The next byte, or nothing once `deadline` (if any) has passed.
    std::optional<std::uint8_t> read_byte(std::optional<Clock::time_point> deadline);
    // Puts a byte back to be read first by the next read_byte.
    void unread(std::uint8_t byte) { pending_.push_front(byte); }

    // Continues on a new master (a new pty); unread bytes of the old one are dropped.
    void attach(int master_fd);

    // Paced: queues the bytes and returns at once (they go out in order at
    // the line's pace); else writes them all.
    void send(std::string_view bytes);
    // Returns once every byte sent has gone out.
    void flush();
    // The speed in baud the host's side of the line is set to now (0 when
    // unknown): a pty's settings are shared by both sides.
    unsigned host_baud() const;
    // Waits `duration` from when the bytes sent so far have gone out.
    void pause(std::chrono::milliseconds duration);

private:
    // True when the master is ready for `events`, false at the deadline.
    bool wait(short events, std::optional<Clock::time_point> deadline);
    void write_some(std::string_view bytes);

    int master_;
    int stop_fd_;
    Pacer* pacer_;
    Pacer::Channel channel_;
    std::deque<std::uint8_t> pending_;
};

}  // namespace printer_sim
