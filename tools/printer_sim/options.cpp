// Command-line parsing of the printer simulator.
#include "options.h"

#include <charconv>
#include <iostream>
#include <string_view>

#include "escapes.h"

namespace printer_sim {
namespace {

unsigned long parse_number(std::string_view flag, std::string_view text, int base = 10) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        throw UsageError(std::string(flag) + ": not a number: \"" + std::string(text) + "\"");
    }
    return value;
}

std::chrono::milliseconds parse_ms(std::string_view flag, std::string_view text) {
    return std::chrono::milliseconds(parse_number(flag, text));
}

std::vector<std::size_t> parse_split(std::string_view text) {
    std::vector<std::size_t> sizes;
    while (true) {
        std::size_t comma = text.find(',');
        std::size_t size = parse_number("--split", text.substr(0, comma));
        if (size == 0) throw UsageError("--split: chunk sizes must be at least 1");
        sizes.push_back(size);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return sizes;
}

// "C=TEXT", where C is one character or an escape such as \x41.
void parse_reply_for(std::string_view text, Options& options) {
    std::size_t eq = text.find('=', 1);
    if (eq == std::string_view::npos) throw UsageError("--reply-for: expected C=TEXT");
    std::string key = decode_escapes(text.substr(0, eq));
    if (key.size() != 1) throw UsageError("--reply-for: the command byte must be one character");
    options.reply_for[static_cast<std::uint8_t>(key[0])] = decode_escapes(text.substr(eq + 1));
}

bool is_fiscal_only(std::string_view flag) {
    return flag == "--cmd-gap" || flag == "--split" || flag == "--gap" || flag == "--babble" ||
           flag == "--babble-chunk" ||
           flag == "--silent";
}

bool is_check_only(std::string_view flag) {
    return flag == "--reply-for" || flag == "--ack-byte" || flag == "--bad-bcc" || flag == "--no-ack" ||
           flag == "--no-reply" || flag == "--noise" || flag == "--half-frame" || flag == "--echo" || flag == "--echo-speed" ||
           flag == "--vanish-every" || flag == "--vanish-for" || flag == "--vanish-in";
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options options;
    std::optional<std::string> reply;
    std::vector<std::string> seen;
    bool mode_given = false;

    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) throw UsageError(std::string(flag) + " needs a value");
            return argv[++i];
        };
        seen.emplace_back(flag);
        if (flag == "--help" || flag == "-h") {
            options.help = true;
        } else if (flag == "--version" || flag == "-V") {
            options.version = true;
        } else if (flag == "--link") {
            options.link = value();
        } else if (flag == "--mode") {
            std::string_view mode = value();
            if (mode == "fiscal") {
                options.mode = Mode::fiscal;
            } else if (mode == "check") {
                options.mode = Mode::check;
            } else {
                throw UsageError("--mode: expected fiscal or check");
            }
            mode_given = true;
        } else if (flag == "--record") {
            options.record = std::string(value());
        } else if (flag == "--delay") {
            options.delay = parse_ms(flag, value());
        } else if (flag == "--pace") {
            options.pace_baud = static_cast<unsigned>(parse_number(flag, value()));
            if (options.pace_baud == 0) throw UsageError("--pace: the baud rate must be at least 1");
        } else if (flag == "--cmd-gap") {
            options.cmd_gap = parse_ms(flag, value());
            if (options.cmd_gap.count() == 0) throw UsageError("--cmd-gap: must be at least 1 ms");
        } else if (flag == "--reply") {
            reply = decode_escapes(value());
        } else if (flag == "--split") {
            options.split = parse_split(value());
        } else if (flag == "--gap") {
            options.gap = parse_ms(flag, value());
        } else if (flag == "--babble") {
            options.babble = parse_ms(flag, value());
        } else if (flag == "--babble-chunk") {
            options.babble_chunk = parse_number(flag, value());
            if (options.babble_chunk == 0 || options.babble_chunk > 4096)
                throw UsageError("--babble-chunk: 1 to 4096 bytes");
        } else if (flag == "--silent") {
            options.silent = true;
        } else if (flag == "--reply-for") {
            parse_reply_for(value(), options);
        } else if (flag == "--ack-byte") {
            unsigned long byte = parse_number(flag, value(), 16);
            if (byte > 0xFF) throw UsageError("--ack-byte: one byte in hex, 00 to ff");
            options.ack_byte = static_cast<std::uint8_t>(byte);
        } else if (flag == "--bad-bcc") {
            options.bad_bcc = static_cast<unsigned>(parse_number(flag, value()));
        } else if (flag == "--no-ack") {
            options.no_ack = true;
        } else if (flag == "--no-reply") {
            options.no_reply = true;
        } else if (flag == "--noise") {
            options.noise = true;
        } else if (flag == "--half-frame") {
            options.half_frame = true;
        } else if (flag == "--echo") {
            options.echo = true;
        } else if (flag == "--echo-speed") {
            options.echo_speed = true;
        } else if (flag == "--vanish-every") {
            options.vanish_every = static_cast<unsigned>(parse_number(flag, value()));
        } else if (flag == "--vanish-for") {
            options.vanish_for = parse_ms(flag, value());
        } else if (flag == "--vanish-in") {
            std::string_view point = value();
            if (point == "ack") {
                options.vanish_in = VanishPoint::ack;
            } else if (point == "reply") {
                options.vanish_in = VanishPoint::reply;
            } else {
                throw UsageError("--vanish-in: expected ack or reply");
            }
        } else {
            throw UsageError("unknown option " + std::string(flag));
        }
    }
    if (options.help || options.version) return options;
    if (options.link.empty()) throw UsageError("--link PATH is required");
    if (!mode_given) throw UsageError("--mode fiscal|check is required");

    options.reply = reply ? *reply : (options.mode == Mode::fiscal ? std::string("OK") : std::string(" 000"));
    for (const std::string& flag : seen) {
        if ((options.mode == Mode::check && is_fiscal_only(flag)) ||
            (options.mode == Mode::fiscal && is_check_only(flag))) {
            std::cerr << "printer-sim: " << flag << " has no effect in this mode\n";
        }
    }
    return options;
}

}  // namespace printer_sim
