// The --help text: this tool's README, built into the program.
#pragma once

#include <string_view>

namespace printer_sim {

extern const std::string_view kHelpText;

}  // namespace printer_sim
