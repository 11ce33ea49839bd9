// The two printers the simulator can play; each runs until StopRequested.
#pragma once

#include "line.h"
#include "options.h"
#include "recorder.h"

namespace printer_sim {

[[noreturn]] void run_fiscal(Line& line, const Options& options, Recorder& recorder);
[[noreturn]] void run_check(Line& line, const Options& options, Recorder& recorder);

}  // namespace printer_sim
