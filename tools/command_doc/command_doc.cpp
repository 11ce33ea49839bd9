// command-doc: prints the command table as manual-page text (roff), so that
// the pages list exactly the letters the daemon serves and the library
// accepts. Run at build time; the output replaces a page's
// ".\" @COMMAND_TABLE@" line.
#include "commands.h"

#include <cstdio>
#include <string>

namespace {

std::string letter_name(unsigned char c) {
    switch (c) {
    case '"': return "\\(dq";
    case '\'': return "\\(aq";
    case '\\': return "\\e";
    case '.': return "\\&.";
    default: return std::string(1, static_cast<char>(c));
    }
}

std::string bytes_sent(const command_row& row) {
    switch (row.len_rule) {
    case length_rule::fixed: return std::to_string(row.length);
    case length_rule::from_request: return "payload_len";
    case length_rule::currency: return "1 + currency text";
    }
    return "";
}

std::string time_out(const command_row& row) {
    if (row.digits_at == NO_DIGITS) return std::to_string(row.timeout) + " s";
    return "digits at " + std::to_string(row.digits_at) + ".." + std::to_string(row.digits_at + 2) + ", plus 1 s";
}

// What the printer is asked for: the kind of answer the row reads.
std::string answer(const command_row& row) {
    switch (row.reply) {
    case reply_rule::status_at_1: return "its status";
    case reply_rule::data: return "data, copied to payload (result 0)";
    case reply_rule::data_status_at_1: return "data with its status, copied to payload";
    case reply_rule::status_or_data: return "its status (5 bytes) or data, copied to payload";
    case reply_rule::status_at_2: return "its status";
    }
    return "";
}

}  // namespace

int main() {
    std::puts(".TS");
    std::puts("tab(|);");
    std::puts("l l l l lx.");
    std::puts("Letter|Sent (bytes)|Reply time-out|Reply (bytes)|The printer answers with");
    std::puts("_");
    for (const command_row& row : COMMAND_TABLE) {
        std::string letter = letter_name(row.letter);
        char code[16];
        std::snprintf(code, sizeof code, " (0x%02X)", row.letter);
        letter += code;
        if (row.sub != ANY_SUB) letter += std::string(", payload[1] ") + static_cast<char>(row.sub);
        else if (row.letter == 'B') letter += ", other payload[1]";
        std::printf("%s|%s|%s|%d|T{\n%s\nT}\n", letter.c_str(), bytes_sent(row).c_str(), time_out(row).c_str(),
                    reply_capacity(row.reply) - 1, answer(row).c_str());
    }
    std::puts(".TE");
    return 0;
}
