// Quorbit's log (Quorbit.Log) read back by tests: each CR LF line taken
// apart into port prefix, time stamp and message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A line has the form "[<prefix> - ]dd/mm/yyyy - hh:nn:ss:  <message>",
// the prefix at most four characters, the separators the regional ones.
struct quorbit_log_line {
    std::string text;     // the whole line
    bool well_formed = false;
    bool has_prefix = false;
    std::string prefix;   // without " - "
    std::string stamp;    // "dd/mm/yyyy - hh:nn:ss: " with its trailing blank
    std::string message;  // after the blank that follows the stamp
};

// The lines of the log's bytes (a last line without CR LF included).
std::vector<quorbit_log_line> parse_quorbit_log(std::string_view bytes, char date_separator = '/',
                                                char time_separator = ':');

}  // namespace test_support
