// Command-line options of the printer simulator.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace printer_sim {

enum class Mode { fiscal, check };

// Who may open the simulated printer: the owner, group and mode its pty is
// given, the owner and group its link is given. Unset: as the system made them.
struct Access {
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
    std::optional<mode_t> mode;  // permission bits, 0 to 0777
};

// Where in an exchange the printer leaves the line with --vanish-every:
// in place of the ACK of the command, or half way through its reply frame.
enum class VanishPoint { ack, reply };

struct Options {
    std::vector<std::string> links;  // one printer per link
    Access access;                   // of every link and its pty
    Mode mode = Mode::fiscal;
    std::optional<std::string> record;
    std::chrono::milliseconds delay{0};
    unsigned pace_baud = 0;  // 0: bytes go out as fast as the pty takes them
    std::size_t fifo = 0;    // paced: 0, bytes handed over one by one; else the receiver's FIFO size

    // Fiscal printer.
    std::chrono::milliseconds cmd_gap{30};
    std::vector<std::size_t> split;
    std::chrono::milliseconds gap{0};
    std::optional<std::chrono::milliseconds> babble;  // zero: forever
    std::size_t babble_chunk = 1;  // bytes streamed at each babble tick
    bool silent = false;

    // Check printer.
    std::string reply;  // defaulted per mode when not given
    std::map<std::uint8_t, std::string> reply_for;
    std::uint8_t ack_byte = 0x06;
    unsigned bad_bcc = 0;
    bool no_ack = false;
    bool no_reply = false;
    bool noise = false;
    bool half_frame = false;
    bool echo_speed = false;             // reply data ends with the line's speed as the host set it
    bool echo = false;                   // reply data: the reply text, then the command's data
    unsigned vanish_every = 0;           // 0: never leave the line
    std::chrono::milliseconds vanish_for{1000};
    VanishPoint vanish_in = VanishPoint::ack;

    bool help = false;
    bool version = false;
};

// A command line that cannot be used; the text says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses argv; warnings about options the chosen mode ignores go to stderr.
Options parse_options(int argc, char** argv);

// The --help text, made from the table of options that parse_options reads.
std::string help_text();

}  // namespace printer_sim
