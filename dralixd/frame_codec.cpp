// The STX/ETX frame codec of frame_codec.h.
#include "frame_codec.h"

namespace stxetx {

// Builds outgoing frames and decodes incoming bytes with a small state machine. One of
// await_answer, await_reply or track selects the mode, and feed then hands each byte to that
// mode's step. The modes share at_ and count_, and answer mode advances through step_tracked,
// which lets it finish a frame that tracking had already entered.
std::size_t encode_frame(std::span<const std::uint8_t> data, std::span<std::uint8_t, FRAME_MAX> out) {
    if (data.empty() || data.size() > static_cast<std::size_t>(MAX_BLOCK)) return 0;
    out[0] = STX;
    std::uint8_t bcc = STX;
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[i + 1] = data[i];
        bcc ^= data[i];
    }
    out[data.size() + 1] = ETX;
    // For the single data byte 0x41 the check is 02 ^ 41 ^ 03 = 40, so the frame is 02 41 03 40.
    out[data.size() + 2] = static_cast<std::uint8_t>(bcc ^ ETX);
    return data.size() + 3;
}

// Unlike the other two mode changes, this leaves at_ alone; resetting it would make the rest of a
// frame under way look like refusals.
void frame_decoder::await_answer() {
    mode_ = mode::answer;
    late_ = false;
    // A frame cut in two is read to its end, counted afresh.
    count_ = 0;
}

void frame_decoder::await_reply(int capacity) {
    mode_ = mode::reply;
    at_ = frame_place::outside;
    capacity_ = capacity > 0 && capacity <= MAX_BLOCK ? static_cast<std::size_t>(capacity) : MAX_BLOCK;
    // This also empties data(), so a reply must be used before the next wait starts.
    count_ = 0;
}

void frame_decoder::track() {
    mode_ = mode::track;
    at_ = frame_place::outside;
    count_ = 0;
}

void frame_decoder::step_tracked(std::uint8_t c) {
    switch (at_) {
    case frame_place::outside:
        if (c == STX) {
            at_ = frame_place::data;
            count_ = 0;
        }
        break;
    case frame_place::data:
        if (c == ETX) {
            at_ = frame_place::check;
        } else if (++count_ > static_cast<std::size_t>(MAX_BLOCK)) {
            // Reached on byte 1201 without ETX; in answer mode this too is reported as late_frame
            // when late_ is set.
            at_ = frame_place::outside;
        }
        break;
    // The check byte is consumed whatever its value, so one equal to STX does not open a new
    // frame.
    case frame_place::check: at_ = frame_place::outside; break;
    }
}

frame_event frame_decoder::feed_answer(std::uint8_t c) {
    if (at_ == frame_place::outside) {
        if (c == ACK) return frame_event::ack;
        if (c != STX) return frame_event::refusal;
        late_ = true;
        step_tracked(c);
        return frame_event::none;
    }
    step_tracked(c);
    if (at_ != frame_place::outside || !late_) return frame_event::none;
    late_ = false;
    return frame_event::late_frame;
}

frame_event frame_decoder::feed_reply(std::uint8_t c) {
    switch (at_) {
    case frame_place::outside:
        if (c != STX) return frame_event::noise;
        at_ = frame_place::data;
        count_ = 0;
        bcc_ = STX;
        return frame_event::started;
    case frame_place::data:
        // Folding in the byte before testing for ETX makes bcc_ cover the ETX as well, matching
        // encode_frame.
        bcc_ ^= c;
        if (c == ETX) {
            at_ = frame_place::check;
            return frame_event::ended;
        }
        // The index stays below capacity_, itself at most MAX_BLOCK, because reaching it leaves
        // the data state: with capacity 3, the third byte gives full.
        store_[count_++] = c;
        if (count_ < capacity_) return frame_event::data;
        at_ = frame_place::outside;  // given up on: what follows is noise
        return frame_event::full;
    case frame_place::check:
        // count_ is kept here, so data() stays readable through later noise until the next STX.
        at_ = frame_place::outside;
        answer_ = c == bcc_ ? ACK : NAK;
        return c == bcc_ ? frame_event::frame : frame_event::bad_check;
    }
    return frame_event::none;
}

frame_event frame_decoder::feed(std::uint8_t c) {
    switch (mode_) {
    case mode::track: step_tracked(c); return frame_event::none;
    case mode::answer: return feed_answer(c);
    case mode::reply: return feed_reply(c);
    }
    return frame_event::none;
}

}  // namespace stxetx
