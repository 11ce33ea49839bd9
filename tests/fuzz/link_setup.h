// Start of the fuzz targets over the simulated line: the header bytes of an
// input that set up the line, and a fresh port for every input.
#pragma once

#include "fake_port.h"
#include "fuzz_check.h"
#include "stxetx.h"

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace linksetup {

// Where the fake clock starts: far from zero, at a sub-second phase taken
// from the input so that deadlines fall at every point of a second.
constexpr std::int64_t CLOCK_BASE_NS = 1'000'000'000'000;
constexpr std::int64_t CLOCK_STEP_NS = 3'900'000;  // 256 steps span about one second

// Reads one header byte (0 once the input is used up).
inline std::uint8_t Take(std::span<const std::uint8_t>& in)
{
    if (in.empty())
        return 0;
    const std::uint8_t b = in.front();
    in = in.subspan(1);
    return b;
}

// Line flags: bit 0 escapes in the script, bits 1-2 the end of the script,
// bit 3 DTR off at opening, bits 4-7 the write that fails (0: none).
struct Line {
    bool escapes = false;
    fakeport::End end = fakeport::End::silence;
    bool dtroff = false;
    long fail_write_at = -1;
    std::int64_t start_ns = CLOCK_BASE_NS;
};

inline Line TakeLine(std::span<const std::uint8_t>& in)
{
    const std::uint8_t flags = Take(in);
    Line l;
    l.escapes = (flags & 1) != 0;
    constexpr fakeport::End ends[] = {fakeport::End::silence, fakeport::End::hangup, fakeport::End::read_errors,
                                      fakeport::End::hangup};
    l.end = ends[(flags >> 1) & 3];
    l.dtroff = (flags & 8) != 0;
    l.fail_write_at = (flags >> 4) == 0 ? -1 : (flags >> 4) - 1;
    l.start_ns = CLOCK_BASE_NS + Take(in) * CLOCK_STEP_NS;
    return l;
}

// Opens the fake port anew (which also forgets a line lost by the last
// input) and loads the script.
inline void Open(const Line& l, std::vector<fakeport::Event> script, std::size_t arrived, bool endless_wait)
{
    SilenceModuleMessages();
    if (inic_stxetx("/dev/fuzz-printer", B9600, l.dtroff ? 4 : 0) != 1)
        std::abort();
    // A wait without deadline on a silent line never ends: such a line
    // hangs up when its script is over.
    const fakeport::End end = endless_wait && l.end == fakeport::End::silence ? fakeport::End::hangup : l.end;
    fakeport::Reset(std::move(script), end, arrived, l.fail_write_at, l.start_ns);
}

}  // namespace linksetup
