// Command-line options of the printer simulator: one table that both the
// parser and the --help text are made from.
#include "options.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>
#include <string_view>

#include "escapes.h"

namespace printer_sim {
namespace {

// Accepts a text only when from_chars uses all of it: "12a", " 12", "+12" and "-12" are refused,
// and so is a value too large for unsigned long. In base 16 or 8 the digits stand without a
// prefix, since "0x15" would stop at the x.
unsigned long parse_number(std::string_view flag, std::string_view text, int base = 10) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        throw UsageError(std::string(flag) + ": not a number: \"" + std::string(text) + "\"");
    }
    return value;
}

// Zero passes here; an option that needs at least 1 ms, such as --cmd-gap, checks that itself.
std::chrono::milliseconds parse_ms(std::string_view flag, std::string_view text) {
    return std::chrono::milliseconds(parse_number(flag, text));
}

// Reads one size per round and cuts it off together with its comma: "2,3" gives {2, 3}. A trailing
// or doubled comma leaves an empty piece, which parse_number refuses.
std::vector<std::size_t> parse_split(std::string_view text) {
    std::vector<std::size_t> sizes;
    while (true) {
        std::size_t comma = text.find(',');
        std::size_t size = parse_number("--split", text.substr(0, comma));
        // A zero chunk would make send_reply send nothing and still pause, without getting any
        // further in the reply.
        if (size == 0) throw UsageError("--split: chunk sizes must be at least 1");
        sizes.push_back(size);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return sizes;
}

// A user or group by name, or by number when no entry has that name.
template <typename Id, typename Entry>
Id parse_id(std::string_view flag, std::string_view text, int (*lookup)(const char*, Entry*, char*, size_t, Entry**),
            Id Entry::*id) {
    // Tested first because all_of below is true for an empty text, which would then end in a less
    // helpful message from parse_number.
    if (text.empty()) throw UsageError(std::string(flag) + ": expected a name or a number");
    const std::string name(text);
    Entry entry{};
    Entry* found = nullptr;
    // Room for the strings that the entry points to; the lookup fills both, while only the numeric
    // id is read from them.
    std::vector<char> buffer(16384);
    // A name that does not exist is no error for these lookups: they return 0 and leave found
    // null, so both tests are needed.
    if (lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->*id;
    }
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned long number = parse_number(flag, text);
        // The highest Id is left out because chown takes -1 as "leave unchanged". Comparing before
        // the cast also keeps a larger number from wrapping to another id: with a 32-bit Id,
        // 4294967294 is the last one accepted.
        if (number < static_cast<unsigned long>(static_cast<Id>(-1))) return static_cast<Id>(number);
    }
    throw UsageError(std::string(flag) + ": no such " + (flag == "--owner" ? "user" : "group") + ": \"" + name + "\"");
}

// "C=TEXT", where C is one character or an escape such as \x41.
void parse_reply_for(std::string_view text, Options& options) {
    // The search starts at 1 so that '=' can itself be the command byte: "==X" sets the reply "X"
    // for '='. A text such as "=X", with no character before its only '=', is refused.
    std::size_t eq = text.find('=', 1);
    if (eq == std::string_view::npos) throw UsageError("--reply-for: expected C=TEXT");
    // Decoded before its length is checked, so that the four characters of \x41 count as the one
    // byte they stand for.
    std::string key = decode_escapes(text.substr(0, eq));
    if (key.size() != 1) throw UsageError("--reply-for: the command byte must be one character");
    // The cast keeps a byte above 0x7F from becoming a negative index where char is signed. Giving
    // the same byte again replaces its earlier reply.
    options.reply_for[static_cast<std::uint8_t>(key[0])] = decode_escapes(text.substr(eq + 1));
}

// What the parse has gathered beyond Options itself.
struct Parse {
    Options options;
    // Kept apart from Options because its default depends on the mode, which may come later on the
    // command line. Being optional, it also tells a reply given as an empty text from none given.
    std::optional<std::string> reply;
    // Lets parse_options insist on --mode, which the value of options.mode alone could not show.
    bool mode_given = false;
};

// The part of the help text an option is listed in; an option of one
// mode's part has no effect in the other mode.
enum class Section { common, fiscal, check };

// One row of the option table. parse_options uses flag, arg and apply; list_options uses flag,
// arg, section and help, so a new option needs no change in either.
struct OptionSpec {
    std::string_view flag;
    std::string_view arg;  // empty: the option takes no value
    Section section;
    // Lines are separated by \n with none after the last; list_options adds the indent and the
    // final line end.
    std::string_view help;  // lines of the help text, without indent
    // A plain function pointer, so the lambdas in the table capture nothing and leave their
    // results in p. It gets an empty value when arg is empty, and throws UsageError on a value it
    // refuses.
    void (*apply)(Parse& p, std::string_view flag, std::string_view value);
};

// Within a section, the help lists options in the order they have here. Each row is applied as
// soon as its option is read, so the last use of a repeated option wins, except that --link and
// --reply-for gather their values.
constexpr auto kOptions = std::to_array<OptionSpec>({
    {"--link", "PATH", Section::common,
     "symlink PATH to the pty slave; an existing symlink is\n"
     "replaced, any other file is refused; removed on exit.\n"
     "Repeated: one printer per PATH, all served by this\n"
     "process with the same options",
     [](Parse& p, std::string_view, std::string_view v) { p.options.links.emplace_back(v); }},
    {"--owner", "USER", Section::common,
     "give each pty and its link this owner (a name or a\n"
     "number); needs root unless it is already yours",
     [](Parse& p, std::string_view f, std::string_view v) {
         // The lookup and the member pointer are all that differs between users and groups, so
         // --group shares parse_id by passing its own pair.
         p.options.access.owner = parse_id<uid_t, passwd>(f, v, getpwnam_r, &passwd::pw_uid);
     }},
    {"--group", "GROUP", Section::common,
     "give each pty and its link this group (a name or a\n"
     "number): a service of that group can open the printer\n"
     "with --pty-mode 0660",
     [](Parse& p, std::string_view f, std::string_view v) {
         p.options.access.group = parse_id<gid_t, group>(f, v, getgrnam_r, &group::gr_gid);
     }},
    {"--pty-mode", "OCTAL", Section::common,
     "permission bits of each pty, such as 0660 (the\n"
     "system's default is 0620: only the owner can read)",
     [](Parse& p, std::string_view f, std::string_view v) {
         // Read in base 8, so 0660 and 660 mean the same and a digit 8 or 9 is refused.
         const unsigned long mode = parse_number(f, v, 8);
         // The bound leaves room for the nine rwx bits only; set-user-ID, set-group-ID and sticky
         // bits, as in 1777, are refused.
         if (mode > 0777) throw UsageError("--pty-mode: permission bits, 0 to 0777");
         p.options.access.mode = static_cast<mode_t>(mode);
     }},
    {"--mode", "MODE", Section::common, "fiscal or check: the printer to play",
     [](Parse& p, std::string_view, std::string_view v) {
         if (v == "fiscal") {
             p.options.mode = Mode::fiscal;
         } else if (v == "check") {
             p.options.mode = Mode::check;
         } else {
             throw UsageError("--mode: expected fiscal or check");
         }
         p.mode_given = true;
     }},
    {"--record", "FILE", Section::common,
     "append one line per command received: its bytes in\n"
     "lowercase hex without separators (check mode: the data\n"
     "bytes of each frame with a good block check, resends\n"
     "included); written at once. The file is created\n"
     "with its first line",
     [](Parse& p, std::string_view, std::string_view v) { p.options.record = std::string(v); }},
    {"--delay", "MS", Section::common,
     "wait this long before answering a command (default 0);\n"
     "in check mode the ACK goes out at once and the reply\n"
     "frame after the delay",
     [](Parse& p, std::string_view f, std::string_view v) { p.options.delay = parse_ms(f, v); }},
    {"--pace", "BAUD", Section::common,
     "send bytes as an 8N1 line at BAUD would (10 bits a\n"
     "byte): each reaches the host once its last bit would\n"
     "have arrived; one clock paces every link of the process",
     [](Parse& p, std::string_view f, std::string_view v) {
         p.options.pace_baud = static_cast<unsigned>(parse_number(f, v));
         // Zero cannot be a rate because main takes a pace_baud of 0 to mean that no pacer is
         // wanted.
         if (p.options.pace_baud == 0) throw UsageError("--pace: the baud rate must be at least 1");
     }},
    {"--fifo", "N", Section::common,
     "with --pace, hand bytes over as a receiver with an\n"
     "N-byte FIFO (1 to 4096) would: bytes that follow each\n"
     "other without a pause go together once the line falls\n"
     "idle or N have gathered, never before the last has\n"
     "arrived (an ideal receiver: a real one also waits a\n"
     "few character times of silence). Default: one by one",
     [](Parse& p, std::string_view f, std::string_view v) {
         p.options.fifo = parse_number(f, v);
         // The lower bound matters beyond the FIFO itself: parse_options reads a fifo of 0 as
         // "--fifo not given".
         if (p.options.fifo < 1 || p.options.fifo > 4096) throw UsageError("--fifo: expected 1 to 4096 bytes");
     }},
    {"--reply", "TEXT", Section::common,
     "fiscal: bytes sent after each command (default \"OK\");\n"
     "check: data of the reply frame (default \" 000\": a\n"
     "blank, then the status 000)",
     [](Parse& p, std::string_view, std::string_view v) { p.reply = decode_escapes(v); }},
    {"--help", "", Section::common, "print this text",
     [](Parse& p, std::string_view, std::string_view) { p.options.help = true; }},
    {"--version", "", Section::common, "print the version and end",
     [](Parse& p, std::string_view, std::string_view) { p.options.version = true; }},

    {"--cmd-gap", "MS", Section::fiscal, "silence that ends a command (default 30)",
     [](Parse& p, std::string_view f, std::string_view v) {
         p.options.cmd_gap = parse_ms(f, v);
         // With a gap of 0 the deadline in read_command would have passed at once, and a command
         // would end wherever the first read happened to stop.
         if (p.options.cmd_gap.count() == 0) throw UsageError("--cmd-gap: must be at least 1 ms");
     }},
    {"--split", "N[,N..]", Section::fiscal,
     "send the reply in chunks of these sizes, the rest in a\n"
     "last chunk ...",
     [](Parse& p, std::string_view, std::string_view v) { p.options.split = parse_split(v); }},
    {"--gap", "MS", Section::fiscal, "... with this pause between chunks (default 0)",
     [](Parse& p, std::string_view f, std::string_view v) { p.options.gap = parse_ms(f, v); }},
    {"--babble", "MS", Section::fiscal,
     "after the reply, stream bytes (\"0123456789\" repeated, one\n"
     "every 2 ms) for MS ms; 0 streams for ever",
     [](Parse& p, std::string_view f, std::string_view v) { p.options.babble = parse_ms(f, v); }},
    {"--babble-chunk", "N", Section::fiscal, "stream N bytes at each 2 ms tick instead of one (1 to 4096)",
     [](Parse& p, std::string_view f, std::string_view v) {
         p.options.babble_chunk = parse_number(f, v);
         // A chunk of 0 would leave babble sending empty strings at each tick.
         if (p.options.babble_chunk == 0 || p.options.babble_chunk > 4096)
             throw UsageError("--babble-chunk: 1 to 4096 bytes");
     }},
    {"--silent", "", Section::fiscal, "never answer (commands are still recorded)",
     [](Parse& p, std::string_view, std::string_view) { p.options.silent = true; }},

    {"--reply-for", "C=TEXT", Section::check,
     "reply data for commands whose first data byte is C\n"
     "(one character or \\xNN); may be repeated",
     [](Parse& p, std::string_view, std::string_view v) { parse_reply_for(v, p.options); }},
    {"--ack-byte", "HEX", Section::check,
     "answer good frames with this byte instead of ACK\n"
     "(15: NAK always, 41: junk); no reply follows",
     [](Parse& p, std::string_view f, std::string_view v) {
         unsigned long byte = parse_number(f, v, 16);
         // Checked on the wide value, before the cast: 115 would otherwise be cut down to 15 and
         // pass for NAK.
         if (byte > 0xFF) throw UsageError("--ack-byte: one byte in hex, 00 to ff");
         p.options.ack_byte = static_cast<std::uint8_t>(byte);
     }},
    {"--bad-bcc", "N", Section::check,
     "send the reply with a wrong BCC the first N times\n"
     "for each command, then with a good one",
     [](Parse& p, std::string_view f, std::string_view v) {
         p.options.bad_bcc = static_cast<unsigned>(parse_number(f, v));
     }},
    {"--no-ack", "", Section::check, "ignore every frame (a silent printer)",
     [](Parse& p, std::string_view, std::string_view) { p.options.no_ack = true; }},
    {"--no-reply", "", Section::check, "ACK frames but never send a reply",
     [](Parse& p, std::string_view, std::string_view) { p.options.no_reply = true; }},
    {"--noise", "", Section::check,
     "send a few bytes that are not STX (ff 00 7e 41)\n"
     "before each reply frame",
     [](Parse& p, std::string_view, std::string_view) { p.options.noise = true; }},
    {"--half-frame", "", Section::check,
     "send STX and the first half of the reply data, then\n"
     "nothing",
     [](Parse& p, std::string_view, std::string_view) { p.options.half_frame = true; }},
    {"--echo", "", Section::check,
     "reply data is the reply text followed by the\n"
     "command's own data (a request id comes back)",
     [](Parse& p, std::string_view, std::string_view) { p.options.echo = true; }},
    {"--echo-speed", "", Section::check,
     "the reply data end with the speed in baud the host\n"
     "had set its side of the line to when the command\n"
     "came (decimal; 0 when unknown)",
     [](Parse& p, std::string_view, std::string_view) { p.options.echo_speed = true; }},
    {"--vanish-every", "N", Section::check,
     "every Nth command (good frames, counted from 1) the\n"
     "printer leaves the line: the pty is closed, so the\n"
     "host's side hangs up, and the link removed; after\n"
     "--vanish-for a new pty is linked at the same path",
     [](Parse& p, std::string_view f, std::string_view v) {
         p.options.vanish_every = static_cast<unsigned>(parse_number(f, v));
     }},
    {"--vanish-for", "MS", Section::check, "how long the printer stays away (default 1000)",
     [](Parse& p, std::string_view f, std::string_view v) { p.options.vanish_for = parse_ms(f, v); }},
    {"--vanish-in", "WHERE", Section::check,
     "ack: it leaves in place of the command's ACK\n"
     "(default); reply: it sends the ACK and half the reply\n"
     "frame, waits a second, then leaves",
     [](Parse& p, std::string_view, std::string_view v) {
         if (v == "ack") {
             p.options.vanish_in = VanishPoint::ack;
         } else if (v == "reply") {
             p.options.vanish_in = VanishPoint::reply;
         } else {
             throw UsageError("--vanish-in: expected ack or reply");
         }
     }},
});

// Finds the row for an exact flag, after turning the two short forms into their long ones; a
// joined form such as --mode=check matches nothing. The pointer leads into the constant table and
// stays valid for the whole run, so parse_options can collect such pointers.
const OptionSpec* find_option(std::string_view flag) {
    if (flag == "-h") flag = "--help";
    if (flag == "-V") flag = "--version";
    for (const OptionSpec& spec : kOptions) {
        if (spec.flag == flag) return &spec;
    }
    return nullptr;
}

// The prose parts of the help are written by hand, unlike the option lists, so a change in
// behaviour has to be carried over here. Each part ends with a line end, because help_text adds
// only the blank lines between them.
constexpr std::string_view kIntro =
    "printer-sim - a simulated fiscal or check printer on a pseudo-terminal\n"
    "\n"
    "USAGE\n"
    "  printer-sim --link PATH [--link PATH..] --mode fiscal|check [options]\n"
    "\n"
    "For each --link the simulator opens a pty, keeps its slave side open\n"
    "itself (so a client may open and close the line as often as it likes)\n"
    "and makes PATH a symlink to that slave. A client opens PATH as if it\n"
    "were a serial port: with the relay, link ./COM1 in its working folder.\n"
    "Once every link exists the simulator prints \"ready\" on a line of its\n"
    "own on stdout. SIGTERM or SIGINT removes the links and ends it with\n"
    "status 0. A bad command line gives status 2, a set-up failure status 1.\n"
    "One process serves many links, each a printer of its own (one thread\n"
    "each), all paced by one clock.\n";

// Opens the fiscal part; the list of its options follows directly, without a blank line.
constexpr std::string_view kFiscal =
    "FISCAL MODE (raw bytes)\n"
    "  A command is the bytes received until --cmd-gap ms of silence.\n";

// The byte values repeat kStx, kEtx, kAck and kNak from frame.h as text, so the two have to be
// changed together.
constexpr std::string_view kCheck =
    "CHECK MODE (STX data ETX BCC)\n"
    "  A frame is STX (02), the data, ETX (03) and the block check byte BCC,\n"
    "  the XOR of every byte from STX to ETX. The receiver of a frame answers\n"
    "  ACK (06) or NAK (15).\n"
    "  A frame with a good BCC is answered with ACK, one with a bad BCC with\n"
    "  NAK (the host then sends it again). After the ACK and --delay the reply\n"
    "  frame goes out; the host's answer to it is read: ACK ends the command,\n"
    "  NAK makes the simulator send it again (three sends at most). A new frame\n"
    "  from the host also ends the wait for that answer.\n";

// Backslashes are doubled for the compiler: \\x prints as \x, and the four before the full stop
// print as two.
constexpr std::string_view kOutro =
    "TEXT ESCAPES\n"
    "  TEXT may hold \\xNN (one or two hex digits), \\r, \\n, \\t, \\0 and \\\\.\n"
    "\n"
    "EXAMPLES\n"
    "  printer-sim --link ./COM1 --mode fiscal --reply 'OK\\r\\n' --split 2 --gap 150\n"
    "  printer-sim --link ./COM2 --mode check --reply-for 'V= 000V1.0' --bad-bcc 1\n"
    "  printer-sim --mode check --pace 9600 --link ./p1 --link ./p2 --link ./p3\n"
    "  printer-sim --mode check --link /run/printer-sim/caixa1 --group dralixd --pty-mode 0660\n";

// Appends the options of one section to out, with the flag and its argument on the left and the
// help text from column 21 on. Further help lines are indented to the same column.
void list_options(std::string& out, Section section) {
    constexpr std::size_t kColumn = 21;  // where the help of every option starts
    for (const OptionSpec& spec : kOptions) {
        if (spec.section != section) continue;
        // Appended piece by piece: GCC 12 at -O3 takes "  " + std::string(...)
        // for an overlapping copy (-Wrestrict).
        std::string head = "  ";
        head += spec.flag;
        if (!spec.arg.empty()) {
            head += ' ';
            head += spec.arg;
        }
        // Pads the head to the column, or by one space when it is too long, so flag and help never
        // touch. "  --link PATH" has 13 characters and gets 8 spaces; "  --reply-for C=TEXT" has
        // 20 and gets one.
        head += std::string(head.size() + 1 < kColumn ? kColumn - head.size() : 1, ' ');
        std::string_view help = spec.help;
        bool first = true;
        while (!help.empty()) {
            // On the last line find gives npos, the largest size_t, and min turns that into the
            // length of what is left.
            const std::size_t end = std::min(help.find('\n'), help.size());
            out += first ? head : std::string(kColumn, ' ');
            out += help.substr(0, end);
            out += '\n';
            // Skips the line end as well. After the last line there is none, so end + 1 would be
            // past the end, which remove_prefix does not allow; the min then empties help and ends
            // the loop.
            help.remove_prefix(std::min(end + 1, help.size()));
            first = false;
        }
    }
}

}  // namespace

// Puts the hand-written parts and the three option lists together; every Section needs its own
// list_options call here, or its options would be missing from the help.
std::string help_text() {
    std::string text(kIntro);
    text += "\nCOMMON OPTIONS\n";
    list_options(text, Section::common);
    text += "\n";
    text += kFiscal;
    list_options(text, Section::fiscal);
    text += "\n";
    text += kCheck;
    list_options(text, Section::check);
    text += "\n";
    text += kOutro;
    return text;
}

// Works in two steps: the loop applies each option by itself, then the checks that involve several
// options run on the complete result. That way the order of options on the command line does not
// matter to them.
Options parse_options(int argc, char** argv) {
    Parse p;
    std::vector<const OptionSpec*> seen;

    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        const OptionSpec* spec = find_option(flag);
        if (spec == nullptr) throw UsageError("unknown option " + std::string(flag));
        std::string_view value;
        if (!spec->arg.empty()) {
            if (i + 1 >= argc) throw UsageError(std::string(flag) + " needs a value");
            // The next argument is the value whatever it looks like, so a reply may begin with a
            // dash; it also means that a forgotten value swallows the following option.
            value = argv[++i];
        }
        // Passes the flag as the table spells it. The spec is remembered even on a repeat, so the
        // warning below comes once for each use.
        spec->apply(p, spec->flag, value);
        seen.push_back(spec);
    }
    Options& options = p.options;
    // Returns before the required options are checked, so --help works alone. An unknown option or
    // a bad value anywhere on the line has still thrown by now.
    if (options.help || options.version) return options;
    if (options.links.empty()) throw UsageError("--link PATH is required");
    if (!p.mode_given) throw UsageError("--mode fiscal|check is required");
    if (options.fifo != 0 && options.pace_baud == 0) throw UsageError("--fifo needs --pace");

    // Chosen only now that the mode is known. The test is whether --reply was given, not whether
    // its text is empty, so an empty reply stays empty.
    options.reply = p.reply ? *p.reply : (options.mode == Mode::fiscal ? std::string("OK") : std::string(" 000"));
    // Options of the other mode only cause a warning on stderr; their values stay in options.
    const Section other = options.mode == Mode::check ? Section::fiscal : Section::check;
    for (const OptionSpec* spec : seen) {
        if (spec->section == other) std::cerr << "printer-sim: " << spec->flag << " has no effect in this mode\n";
    }
    return options;
}

}  // namespace printer_sim
