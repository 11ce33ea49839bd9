// Decoding of the C escapes that reply texts on the command line may carry.
#pragma once

#include <string>
#include <string_view>

namespace printer_sim {

// Turns \xNN (one or two hex digits), \r, \n, \t, \0 and \\ into their bytes;
// throws UsageError on any other escape or a lone backslash at the end.
std::string decode_escapes(std::string_view text);

}  // namespace printer_sim
