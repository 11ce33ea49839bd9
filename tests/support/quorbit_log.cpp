// Quorbit's log read back (see quorbit_log.h).
#include "quorbit_log.h"

#include <cctype>
#include <cstddef>

namespace test_support {

namespace {

// "dd/mm/yyyy - hh:nn:ss: " and the blank before the message.
constexpr std::string_view stamp_form = "99/99/9999 - 99:99:99:  ";

// Compares 24 characters with the form: '9' stands for any digit, '/' and ':' for the separators
// passed in, and the rest for itself. The colon that closes the stamp counts as a time separator
// too. Only the shape is checked, so a month of 99 passes.
bool stamp_at(std::string_view line, std::size_t at, char date, char time) {
    if (line.size() < at + stamp_form.size()) return false;
    for (std::size_t i = 0; i < stamp_form.size(); ++i) {
        const char c = line[at + i];
        switch (stamp_form[i]) {
        case '9':
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            break;
        case '/':
            if (c != date) return false;
            break;
        case ':':
            if (c != time) return false;
            break;
        default:
            if (c != stamp_form[i]) return false;
        }
    }
    return true;
}

quorbit_log_line parse_line(std::string_view line, char date, char time) {
    quorbit_log_line out;
    out.text = line;
    std::size_t stamp = 0;
    // The start is tried first because a stamp contains " - " itself. With the prefix "COM1" the
    // dash is found at 4, the stamp begins at 7 and the message at 7 + 24 = 31. A line that fits
    // neither form keeps only its text.
    if (!stamp_at(line, 0, date, time)) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos || dash > 4 || !stamp_at(line, dash + 3, date, time)) return out;
        out.has_prefix = true;
        out.prefix = line.substr(0, dash);
        stamp = dash + 3;
    }
    out.well_formed = true;
    out.stamp = line.substr(stamp, stamp_form.size() - 1);
    out.message = line.substr(stamp + stamp_form.size());
    return out;
}

}  // namespace

std::vector<quorbit_log_line> parse_quorbit_log(std::string_view bytes, char date_separator, char time_separator) {
    std::vector<quorbit_log_line> lines;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find("\r\n", pos);
        if (end == std::string_view::npos) end = bytes.size();
        lines.push_back(parse_line(bytes.substr(pos, end - pos), date_separator, time_separator));
        // After a last line without CR LF this goes past the end, which stops the loop. A closing
        // CR LF adds no empty line, but an empty line in between is kept.
        pos = end + 2;
    }
    return lines;
}

}  // namespace test_support
