// The two printers the simulator can play; each runs until StopRequested.
#pragma once

#include <functional>

#include "line.h"
#include "options.h"
#include "recorder.h"

namespace printer_sim {

[[noreturn]] void run_fiscal(Line& line, const Options& options, Recorder& recorder);
// Takes the printer off the line and puts it back: its pty is closed (the
// host's side hangs up), the link removed, and after --vanish-for a new pty
// is linked at the same path.
using Vanish = std::function<void()>;

[[noreturn]] void run_check(Line& line, const Options& options, Recorder& recorder, const Vanish& vanish);

}  // namespace printer_sim
