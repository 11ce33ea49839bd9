// The STX/ETX frames of the check printer's line, with no I/O and no clock:
// a frame built for sending, and a decoder that is fed the printer's bytes
// one at a time and says what each one means for the exchange under way.
//
// Contract:
// - A frame is STX, the data bytes unchanged (no escaping), ETX and the
//   block check byte, the XOR of every byte from the STX to the ETX. The
//   receiver of a frame answers with one byte: ACK when the check byte is
//   right, NAK when it is wrong.
// - encode_frame() builds the frame of 1 to MAX_BLOCK data bytes.
// - A frame_decoder is told what the exchange waits for, then fed bytes:
//   - answer: the answer to a frame just sent. ACK accepts it; an STX
//     starts a frame of the printer's (a late answer to an earlier
//     exchange), read to its end (ETX and check byte) and reported as
//     late_frame, after which the answer is still awaited; any other byte
//     is a refusal. A frame that the line was still in when the answer
//     began to be awaited (see track) is read to its end first, silently.
//   - reply(capacity): a reply frame. Bytes before its STX are noise; an
//     STX inside the data is data; the first ETX ends the data. A frame
//     whose data reach the capacity without ETX is given up on (full). A
//     whole frame is reported as frame (the data in data(), answer ACK)
//     or bad_check (answer NAK), after which the next frame is awaited.
//   - track: only where the line stands in a frame (in_frame()); used to
//     discard input without cutting a frame in two.
//   In every mode a run of more than MAX_BLOCK bytes without ETX is not a
//   frame; a frame's length counts its data bytes only.
// - The decoder does no system call, allocates nothing and prints
//   nothing; every call is total, any byte sequence is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace stxetx {

// The line's control bytes. printer-sim (tools/printer_sim) and dralixser
// keep copies of their own: each is a program of its own.
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;

// Largest block in either direction (the request record's payload), and
// the largest frame that carries it.
constexpr int MAX_BLOCK = 1200;
constexpr std::size_t FRAME_MAX = MAX_BLOCK + 3;

// The frame of `data` (1 to MAX_BLOCK bytes) in `out`; its size, or 0 for
// a block of another length (nothing written).
std::size_t encode_frame(std::span<const std::uint8_t> data, std::span<std::uint8_t, FRAME_MAX> out);

// What one byte meant.
enum class frame_event : std::uint8_t {
    none,        // taken inside something under way; nothing to decide
    ack,         // answer: the frame sent was accepted
    refusal,     // answer: NAK or any other byte; the frame goes again
    late_frame,  // answer: a frame of the printer's ended and was dropped
    noise,       // reply: a byte outside a frame, skipped
    started,     // reply: the STX of the reply frame
    data,        // reply: a data byte, kept
    ended,       // reply: the ETX; the check byte comes next
    frame,       // reply: a whole frame with a right check byte
    bad_check,   // reply: a whole frame with a wrong check byte
    full,        // reply: the data reached the capacity without ETX
};

// Where the line stands in a frame of the printer's.
enum class frame_place : std::uint8_t { outside, data, check };

class frame_decoder {
public:
    // Awaits the answer to a frame just sent, after reading the rest of a
    // frame the line is in (as track() left it).
    void await_answer();
    // Awaits a reply frame of at most `capacity` - 1 data bytes (1 to
    // MAX_BLOCK; any other value is taken as MAX_BLOCK).
    void await_reply(int capacity);
    // Tracks frames only, from outside one.
    void track();

    frame_event feed(std::uint8_t c);

    frame_place in_frame() const { return at_; }
    // The answer a whole reply frame calls for: ACK after frame, NAK after
    // bad_check.
    std::uint8_t answer() const { return answer_; }
    // The data of the last frame reported as frame.
    std::span<const std::uint8_t> data() const { return {store_, count_}; }

private:
    enum class mode : std::uint8_t { track, answer, reply };
    frame_event feed_answer(std::uint8_t c);
    frame_event feed_reply(std::uint8_t c);
    void step_tracked(std::uint8_t c);

    mode mode_ = mode::track;
    frame_place at_ = frame_place::outside;
    // Answer mode: whether the frame in progress began in place of the
    // answer (reported when it ends), or before it (read silently).
    bool late_ = false;
    std::size_t count_ = 0;
    std::size_t capacity_ = MAX_BLOCK;
    std::uint8_t bcc_ = 0;
    std::uint8_t answer_ = 0;
    std::uint8_t store_[MAX_BLOCK] = {};
};

}  // namespace stxetx
