// Console text on Windows: the texts are the system's own code page's
// bytes already and go out unchanged.
#include "classlib.h"

std::string ConsoleText(std::string_view text) { return std::string(text); }
