// Forced into the link's source in the fuzz build only: the system headers
// come first with their own declarations, then the link's system calls are
// routed to the simulated line of fake_port.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termio.h>
#include <time.h>
#include <unistd.h>

#include "fake_port.h"

#define open(...) fuzz_open(__VA_ARGS__)
#define close(...) fuzz_close(__VA_ARGS__)
#define read(...) fuzz_read(__VA_ARGS__)
#define write(...) fuzz_write(__VA_ARGS__)
#define ioctl(...) fuzz_ioctl(__VA_ARGS__)
#define poll(...) fuzz_poll(__VA_ARGS__)
#define flock(...) fuzz_flock(__VA_ARGS__)
#define nanosleep(...) fuzz_nanosleep(__VA_ARGS__)
#define clock_gettime(...) fuzz_clock_gettime(__VA_ARGS__)
