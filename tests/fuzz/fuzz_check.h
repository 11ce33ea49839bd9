// The fuzz targets' invariant check: a broken invariant aborts, which
// libFuzzer reports as a finding and keeps the input that caused it.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Written straight to descriptor 2, which stays the fuzzer's own output
// even when the modules' stream is silenced.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            dprintf(STDERR_FILENO, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

// The modules' messages on stderr would flood the fuzzer's output. Only
// the stream the code under test writes to is swapped; libFuzzer keeps the
// stream it took at start and the sanitizers write to descriptor 2.
inline void SilenceModuleMessages()
{
    static FILE* const sink = std::fopen("/dev/null", "w");
    if (sink != nullptr)
        stderr = sink;
}
