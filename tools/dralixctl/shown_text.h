// Texts from files others may write (names, devices, error lines) made
// safe to show: on a terminal, and in JSON; and the times and command
// letters dralixctl shows.
#pragma once

#include <string>
#include <string_view>

// The text with its valid UTF-8 kept, and every control character (C0,
// DEL, C1), invalid byte and backslash written as an escape: \xNN for a
// byte, \u00NN for a C1 control, \\ for the backslash.
std::string terminal_text(std::string_view text);

// The text as a JSON string, quotes included, always valid UTF-8: valid
// UTF-8 is kept; a byte that is not part of it is taken as the Latin-1
// character of that value (as older configuration files hold them);
// control characters are \u escapes.
std::string json_text(std::string_view text);

// The text as a Prometheus label value, without the quotes: valid UTF-8
// kept, other bytes taken as Latin-1 (as json_text does), and the
// backslash, the double quote and the line end escaped as the exposition
// format wants.
std::string label_text(std::string_view text);

// A wall-clock time (seconds since 1970) as the local "YYYY-MM-DD HH:MM:SS",
// and as UTC in ISO 8601 ("YYYY-MM-DDTHH:MM:SSZ").
std::string local_time(long long t);
std::string iso_time(long long t);

// A command letter as itself when it is visible ASCII, else as "0xNN".
std::string letter_text(int letter);
