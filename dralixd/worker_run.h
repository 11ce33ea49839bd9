// A running worker's state in one record, handed by reference to the
// modules that serve its printer (worker_line.h, probe.h,
// worker_control.h) so that none of them keeps it in globals of its own.
// talk_to_dralix (worker.h) makes the one record of its process.
#pragma once

#include "conf.h"

#include <csignal>
#include <string>
#include <sys/types.h>

struct worker_run {
    worker_run(const printer_conf& served, const volatile std::sig_atomic_t& stop_flag)
        : entry(served), stop(stop_flag) {}

    const printer_conf& entry;
    // Set by the signal that asks the worker to stop (SIGTERM, SIGINT or
    // SIGUSR1): a wait for the line it cut short is no failure.
    const volatile std::sig_atomic_t& stop;
    // The runtime folder when it is the daemon's own, "" when not: state
    // files, endpoint locks and line marks only there.
    std::string rundir;
    // The supervisor that started this worker.
    pid_t supervisor_pid = -1;

    // Whether an operator has disabled the printer: the port is closed and
    // every request is answered 1008 at once.
    bool disabled = false;

    // The health probe while idle (probe.h): its interval (0: none), when
    // the worker last had the printer's answer or its silence (the start,
    // each request and each probe; monotonic ms), and whether the probe has
    // reported the printer failing since it last answered well.
    long long probe_ms = 0;
    long long last_exchange_ms = 0;
    bool probe_trouble = false;

    // Set when the request queue was removed under the wait: the queue of
    // the key now is a new one, whose requests are the replacement worker's.
    bool queue_lost = false;
};
