// Decoding of the C escapes that reply texts on the command line may carry.
#include "escapes.h"

#include "options.h"

namespace printer_sim {
namespace {

// Gives the value of one hex digit in either case, or -1 for any other character; decode_escapes
// tells from the sign where an \x escape ends.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decode_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; the size test comes first, so text[i] in
        // the switch is in range.
        if (++i == text.size()) throw UsageError("lone backslash at the end of \"" + std::string(text) + "\"");
        switch (text[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            int value = 0;
            int digits = 0;
            // Peeks at text[i + 1] before moving, so i rests on the last digit used and the outer
            // ++i goes on after it: \x414 gives the byte 0x41, then the character '4'.
            while (digits < 2 && i + 1 < text.size() && hex_value(text[i + 1]) >= 0) {
                value = value * 16 + hex_value(text[++i]);
                ++digits;
            }
            if (digits == 0) throw UsageError("\\x without hex digits in \"" + std::string(text) + "\"");
            out += static_cast<char>(value);
            break;
        }
        default:
            throw UsageError(std::string("unknown escape \\") + text[i] + " in \"" + std::string(text) + "\"");
        }
    }
    return out;
}

}  // namespace printer_sim
