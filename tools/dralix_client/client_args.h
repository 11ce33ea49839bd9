// Command line of dralix-client: which printer, and the request record to send.
#pragma once

#include "dralix_msg.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct client_args {
    std::optional<int> key;            // queue key given directly
    std::string name;                  // or a printer name to look up
    std::string conf_path;             // "": the service's file (paths.h)
    std::vector<unsigned char> bytes;  // letter first, then the appended bytes
    unsigned char fill = 0;            // rest of the payload
    std::optional<int> payload_len;    // default: bytes.size()
    int result_code = 0;
    int timeout_s = 120;
    std::string raw_path;              // where to write the reply's message text
    bool any_letter = false;           // --any-letter: a letter outside the command table is sent as it is
    bool help = false;                 // --help: nothing else is checked
    bool version = false;              // --version
};

// Parses argv with getopt_long (options and the letter in any order); on failure returns nothing and sets `error`.
std::optional<client_args> parse_client_args(int argc, char** argv, std::string& error);

// "\x41B\n" -> 41 42 0a: C escapes \xNN, \n, \r, \t, \0, \\ and \e.
std::optional<std::vector<unsigned char>> parse_escaped(std::string_view text);

// "41 42ff" -> 41 42 ff; blanks and colons between bytes are allowed.
std::optional<std::vector<unsigned char>> parse_hex(std::string_view text);

// The request record for the arguments, replying to `reply_queue`.
printer_msg build_request(const client_args& args, int reply_queue);

extern const char* const client_usage;
