// The simulated fiscal printer: raw command bytes in, a set reply out.
#include <string>

#include "modes.h"

namespace printer_sim {
namespace {

// Babble bytes follow each other this closely: far under the 100 ms of
// silence that ends a reply, without flooding the pty.
constexpr std::chrono::milliseconds kBabbleInterval{2};
constexpr std::string_view kBabbleBytes = "0123456789";

std::string read_command(Line& line, std::chrono::milliseconds cmd_gap) {
    std::string command;
    command += static_cast<char>(*line.read_byte(std::nullopt));
    while (auto byte = line.read_byte(Clock::now() + cmd_gap)) command += static_cast<char>(*byte);
    return command;
}

void send_reply(Line& line, const Options& options) {
    std::string_view reply = options.reply;
    for (std::size_t size : options.split) {
        if (reply.empty()) break;
        std::string_view chunk = reply.substr(0, size);
        reply.remove_prefix(chunk.size());
        line.send(chunk);
        if (!reply.empty()) line.pause(options.gap);
    }
    if (!reply.empty()) line.send(reply);
}

void babble(Line& line, std::chrono::milliseconds duration, std::size_t chunk) {
    const bool forever = duration.count() == 0;
    const auto until = Clock::now() + duration;
    std::string bytes;
    for (std::size_t i = 0; forever || Clock::now() < until;) {
        bytes.clear();
        for (std::size_t n = 0; n < chunk; ++n, ++i) bytes += kBabbleBytes[i % kBabbleBytes.size()];
        line.send(bytes);
        line.pause(kBabbleInterval);
    }
}

}  // namespace

void run_fiscal(Line& line, const Options& options, Recorder& recorder) {
    while (true) {
        std::string command = read_command(line, options.cmd_gap);
        recorder.record(command);
        if (options.silent) continue;
        line.pause(options.delay);
        send_reply(line, options);
        if (options.babble) babble(line, *options.babble, options.babble_chunk);
    }
}

}  // namespace printer_sim
