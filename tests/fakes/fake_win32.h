// A scripted serial port and clock under Quorbit's units: the Windows calls
// of the serial route, faked so that every result and every timing path can
// be chosen by a test (the driver library's fake is fake_dralixser.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "win32api.h"

namespace fake {

struct Port {
    // Which call fails (by name: "CreateFileA", "GetCommState", ...).
    std::vector<std::string> failing;
    bool cts = true;
    // Bytes that arrive, each at a virtual time in ms.
    struct Arrival {
        std::uint32_t atMs;
        char byte;
    };
    std::deque<Arrival> arrivals;
    // A read fails once this many bytes have been delivered (-1: never).
    int failReadAfter = -1;
    // Virtual clock, advanced by Sleep, by each GetTickCount call and by
    // reads that wait for a byte.
    std::uint32_t nowMs = 0;
    std::uint32_t tickStepMs = 0;
    // What happened.
    std::vector<std::string> calls;
    std::string written;
    std::string openedName;
    DCB lastDcb{};
    COMMTIMEOUTS timeouts{};
    bool timeoutsSet = false;
    int delivered = 0;
    std::uint64_t sleptMs = 0;
    std::uint64_t reads = 0;
    // Time the reads spent waiting in the "system" for a byte, and each wait.
    std::uint64_t waitedMs = 0;
    std::vector<std::uint32_t> waits;

    bool fails(const std::string& call) const;
};

Port& port();
// A fresh port and clock, and the driver library's fake reset too.
void reset();

}  // namespace fake
