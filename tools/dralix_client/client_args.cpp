// Parsing of dralix-client's command line into the request record.
#include "client_args.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// Turns the command line into one request message in two steps. parse_client_args gathers the
// options and the command letter into a client_args record, using the number, hex and escape
// parsers, and stops at the first bad argument with a text in error. build_request then lays that
// record out as a printer_msg, so it relies on the payload size check made during parsing. The
// parsers signal bad input with an empty optional, which keeps a valid zero or an empty byte list
// distinct from a failure.
const char* const client_usage =
    "usage: dralix-client (--key KEY | --name NAME [--conf FILE]) [options] LETTER\n"
    "       dralix-client --help | --version\n"
    "Sends one request to a dralixd printer queue and prints the reply.\n"
    "  LETTER          command letter: one character, or 0xNN\n"
    "  --key KEY       queue key of the printer (decimal, or hex with 0x)\n"
    "  --name NAME     printer name, looked up in the configuration file\n"
    "  --conf FILE     configuration file for --name (default: arq_conf.dat in $DRALIX_CONF_DIR,\n"
    "                  else the service's)\n"
    "  --text TEXT     append TEXT after the letter (escapes \\xNN \\n \\r \\t \\0 \\\\)\n"
    "  --hex HEX       append bytes given in hex (\"41 42 ff\")\n"
    "  --fill HEX      byte for the rest of the payload (default 00)\n"
    "  --len N         payload_len of the request (default: letter plus appended bytes)\n"
    "  --result N      result_code of the request (default 0)\n"
    "  --timeout SEC   how long to wait for the reply (default 120)\n"
    "  --raw FILE      write the reply's 1212 bytes after mtype to FILE\n"
    "  --any-letter    send a letter outside the command table as it is\n"
    "  --help          show this text;  --version  show the version\n"
    "Exit status follows the request's fate:\n"
    "  0 carried out: the printer answered (its status is result_code)\n"
    "  1 bad arguments or system error\n"
    "  2 in doubt: the printer may have acted (no reply within the time-out, or a code such as 1000)\n"
    "  3 interrupted (Ctrl-C, SIGTERM, SIGHUP)\n"
    "  4 not carried out: withdrawn, or a code such as 1008; safe to send again\n"
    "  5 no daemon serves the printer (dralixd not running)\n";

namespace {

// Base 0 lets the text choose its base: "16" and "0x10" both give 16, and a leading zero means
// octal, so "010" gives 8. Both limits are inclusive.
std::optional<long> parse_long(std::string_view text, long low, long high) {
    const std::string s(text);
    // strtol would read an empty text as 0 with end on the terminator, which the check below would
    // accept.
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure here.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < low || v > high) return std::nullopt;
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Digits pair up into bytes, and separators may stand between bytes but not inside one: "41 42",
// "41:42" and "4142" give the same two bytes, while "4 1" is refused. Empty text gives an empty
// list, not a failure.
std::optional<std::vector<unsigned char>> parse_hex(std::string_view text) {
    std::vector<unsigned char> out;
    // The first digit of a pair waiting for its second; -1 means none is waiting, since 0 is a
    // valid digit.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t') {
            if (high >= 0) return std::nullopt;  // half a byte
            continue;
        }
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + d));
            high = -1;
        }
    }
    // An odd digit is left over at the end, as in "414".
    if (high >= 0) return std::nullopt;
    return out;
}

// Text outside escapes is copied byte for byte; an unknown escape fails the whole text instead of
// being passed through.
std::optional<std::vector<unsigned char>> parse_escaped(std::string_view text) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(static_cast<unsigned char>(text[i]));
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text has none.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '0': out.push_back(0); break;
        case 'e': out.push_back(0x1B); break;
        case '\\': out.push_back('\\'); break;
        case 'x': {
            // i stands on the x, so both digits must lie at i + 1 and i + 2. In "\x41" the x is at
            // 1 and the size is 4, so 3 is still inside.
            if (i + 2 >= text.size()) return std::nullopt;
            const int h = hex_digit(text[i + 1]);
            const int l = hex_digit(text[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out.push_back(static_cast<unsigned char>(h * 16 + l));
            // Moves to the second digit; the loop's own step then goes past it.
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

// error is written only when the result is empty. A result with help or version set has skipped
// the checks after the option loop, so its letter, key and name may be missing; test those flags
// first.
std::optional<client_args> parse_client_args(int argc, char** argv, std::string& error) {
    client_args args;
    std::optional<unsigned char> letter;
    std::vector<unsigned char> appended;

    // Starting at 256 keeps these values apart from the characters getopt_long returns, such as
    // 'h', 'V', ':' and '?'.
    enum : int { OPT_KEY = 256, OPT_NAME, OPT_CONF, OPT_TEXT, OPT_HEX, OPT_FILL, OPT_LEN, OPT_RESULT, OPT_TIMEOUT, OPT_RAW, OPT_ANY };
    static const option options[] = {
        {"key", required_argument, nullptr, OPT_KEY},
        {"name", required_argument, nullptr, OPT_NAME},
        {"conf", required_argument, nullptr, OPT_CONF},
        {"text", required_argument, nullptr, OPT_TEXT},
        {"hex", required_argument, nullptr, OPT_HEX},
        {"fill", required_argument, nullptr, OPT_FILL},
        {"len", required_argument, nullptr, OPT_LEN},
        {"result", required_argument, nullptr, OPT_RESULT},
        {"timeout", required_argument, nullptr, OPT_TIMEOUT},
        {"raw", required_argument, nullptr, OPT_RAW},
        {"any-letter", no_argument, nullptr, OPT_ANY},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages below name the option as given
    optind = 0;  // a fresh scan (also when called again)
    // The leading colon makes a missing value come back as ':' instead of '?', so the two errors
    // get different messages.
    for (int opt; (opt = getopt_long(argc, argv, ":hV", options, nullptr)) != -1;) {
        // optarg is null for options without a value, and a string_view must not be built from a
        // null pointer.
        const std::string_view value = optarg != nullptr ? std::string_view(optarg) : std::string_view();
        switch (opt) {
        case OPT_KEY: {
            const auto v = parse_long(value, INT_MIN, INT_MAX);
            if (!v) { error = "bad key: " + std::string(value); return std::nullopt; }
            args.key = static_cast<int>(*v);
            break;
        }
        case OPT_NAME: args.name = value; break;
        case OPT_CONF: args.conf_path = value; break;
        case OPT_TEXT:
        case OPT_HEX: {
            const bool text = opt == OPT_TEXT;
            const auto bytes = text ? parse_escaped(value) : parse_hex(value);
            if (!bytes) { error = std::string(text ? "bad text: " : "bad hex: ") + std::string(value); return std::nullopt; }
            // Repeated --text and --hex options add up in the order given: --text A --hex 0a
            // appends 41 0a.
            appended.insert(appended.end(), bytes->begin(), bytes->end());
            break;
        }
        case OPT_FILL: {
            const auto bytes = parse_hex(value);
            if (!bytes || bytes->size() != 1) { error = "bad fill byte: " + std::string(value); return std::nullopt; }
            args.fill = (*bytes)[0];
            break;
        }
        case OPT_LEN: {
            const auto v = parse_long(value, INT_MIN, INT_MAX);
            if (!v) { error = "bad length: " + std::string(value); return std::nullopt; }
            args.payload_len = static_cast<int>(*v);
            break;
        }
        case OPT_RESULT: {
            const auto v = parse_long(value, INT_MIN, INT_MAX);
            if (!v) { error = "bad result code: " + std::string(value); return std::nullopt; }
            args.result_code = static_cast<int>(*v);
            break;
        }
        case OPT_TIMEOUT: {
            // Up to a day: the time-out in milliseconds stays within an int.
            const auto v = parse_long(value, 1, 86400);
            if (!v) { error = "bad time-out: " + std::string(value); return std::nullopt; }
            args.timeout_s = static_cast<int>(*v);
            break;
        }
        case OPT_RAW: args.raw_path = value; break;
        // Only recorded here; the letter is not compared with the command table in this function.
        case OPT_ANY: args.any_letter = true; break;
        case 'h': args.help = true; return args;
        case 'V': args.version = true; return args;
        case ':': error = "missing value for " + std::string(argv[optind - 1]); return std::nullopt;
        default: error = "unknown option " + std::string(argv[optind - 1]); return std::nullopt;
        }
    }

    for (int i = optind; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (letter) {
            error = "more than one command letter";
            return std::nullopt;
        }
        // A single character is taken as itself, so "0" is the digit character 0x30, not the value
        // zero.
        if (word.size() == 1) {
            letter = static_cast<unsigned char>(word[0]);
        } else {
            // Requiring 0x keeps a plain number such as "65" from passing as a letter; "0x41"
            // gives 'A'.
            const auto v = word.substr(0, 2) == "0x" ? parse_long(word, 0, 255) : std::nullopt;
            if (!v) { error = "the command letter is one character or 0xNN: " + std::string(word); return std::nullopt; }
            letter = static_cast<unsigned char>(*v);
        }
    }

    if (!letter) { error = "no command letter"; return std::nullopt; }
    // The two sides are equal when both or neither are given. Key 0 counts as given because the
    // key is optional, while an empty name counts as absent.
    if (args.key.has_value() == !args.name.empty()) { error = "give either --key or --name"; return std::nullopt; }
    // The added 1 is the letter, which takes the first payload byte. build_request copies without
    // a check of its own and depends on this one.
    if (appended.size() + 1 > static_cast<std::size_t>(DRALIX_PAYLOAD_MAX)) {
        error = "payload longer than 1200 bytes";
        return std::nullopt;
    }
    args.bytes.push_back(*letter);
    args.bytes.insert(args.bytes.end(), appended.begin(), appended.end());
    return args;
}

// args must come from a successful parse without help or version, so that bytes holds at least the
// letter and fits the payload.
printer_msg build_request(const client_args& args, int reply_queue) {
    printer_msg m{};
    m.mtype = 1;
    m.reply_queue = reply_queue;
    // Fill first, then copy over the start; the other order would wipe out the letter. With letter
    // B and fill ff the payload is 42 ff ff and so on.
    std::fill(std::begin(m.payload), std::end(m.payload), args.fill);
    std::copy(args.bytes.begin(), args.bytes.end(), m.payload);
    // A length given with --len wins over the real count, even when they differ; without it, a
    // letter and three appended bytes give 4.
    m.payload_len = args.payload_len.value_or(static_cast<int>(args.bytes.size()));
    m.result_code = args.result_code;
    return m;
}
