// The simulated check printer: STX/ETX frames acknowledged with ACK/NAK, a
// reply frame per command, and the faults a test can ask for.
#include <optional>
#include <string>

#include "frame.h"
#include "modes.h"

namespace printer_sim {
namespace {

// A sender that stops in the middle of a frame for this long has given it
// up; the partial frame is dropped and the next STX starts a new one.
constexpr std::chrono::seconds kFrameByteTimeout{3};
// Frames larger than this are no printer's commands; dropped unread.
constexpr std::size_t kMaxFrameData = 64 * 1024;
// How often a reply frame goes out when the host keeps refusing it.
constexpr int kReplySends = 3;
// With --vanish-in reply, the printer stays this long after its half reply
// frame before it hangs up, so that the host has read the ACK and the half
// frame (a hang-up drops input not yet read).
constexpr std::chrono::milliseconds kVanishLinger{1000};
// Line noise sent before a reply frame with --noise: no STX among it.
constexpr std::string_view kNoise{"\xFF\x00\x7E\x41", 4};

struct Frame {
    std::string data;
    bool bcc_ok = false;
};

// The next complete frame; bytes outside frames are skipped.
Frame receive_frame(Line& line) {
    while (true) {
        while (*line.read_byte(std::nullopt) != kStx) {
        }
        Frame frame;
        std::uint8_t bcc = kStx;
        bool complete = false;
        while (auto byte = line.read_byte(Clock::now() + kFrameByteTimeout)) {
            bcc ^= *byte;
            if (*byte == kEtx) {
                if (auto check = line.read_byte(Clock::now() + kFrameByteTimeout)) {
                    frame.bcc_ok = *check == bcc;
                    complete = true;
                }
                break;
            }
            if (frame.data.size() == kMaxFrameData) break;
            frame.data += static_cast<char>(*byte);
        }
        if (complete) return frame;
    }
}

const std::string& reply_for(const Options& options, const std::string& command) {
    if (!command.empty()) {
        auto it = options.reply_for.find(static_cast<std::uint8_t>(command[0]));
        if (it != options.reply_for.end()) return it->second;
    }
    return options.reply;
}

// Sends the reply until the host acknowledges it or refuses it three times.
// A new frame from the host ends the wait; it is left to be read next.
void deliver_reply(Line& line, const Options& options, const std::string& reply) {
    for (int send = 1; send <= kReplySends; ++send) {
        if (options.noise) line.send(kNoise);
        if (options.half_frame) {
            line.send(make_frame(reply).substr(0, 1 + reply.size() / 2));
            return;
        }
        line.send(make_frame(reply, static_cast<unsigned>(send) <= options.bad_bcc));
        while (true) {
            std::uint8_t answer = *line.read_byte(std::nullopt);
            if (answer == kAck) return;
            if (answer == kNak) break;
            if (answer == kStx) {
                line.unread(answer);
                return;
            }
        }
    }
}

}  // namespace

void run_check(Line& line, const Options& options, Recorder& recorder, const Vanish& vanish) {
    unsigned long commands = 0;  // good frames so far, for --vanish-every
    while (true) {
        Frame frame = receive_frame(line);
        if (options.no_ack) {
            if (frame.bcc_ok) recorder.record(frame.data);
            continue;
        }
        if (!frame.bcc_ok) {
            line.send(std::string(1, static_cast<char>(kNak)));
            continue;
        }
        recorder.record(frame.data);
        std::string reply = options.echo ? reply_for(options, frame.data) + frame.data
                                         : reply_for(options, frame.data);
        if (options.echo_speed) reply += std::to_string(line.host_baud());
        if (options.vanish_every != 0 && ++commands % options.vanish_every == 0) {
            if (options.vanish_in == VanishPoint::reply) {
                line.send(std::string(1, static_cast<char>(kAck)));
                line.send(make_frame(reply).substr(0, 1 + reply.size() / 2));
                line.pause(kVanishLinger);
            }
            vanish();
            continue;
        }
        line.send(std::string(1, static_cast<char>(options.ack_byte)));
        if (options.ack_byte != kAck || options.no_reply) continue;
        line.pause(options.delay);
        deliver_reply(line, options, reply);
    }
}

}  // namespace printer_sim
