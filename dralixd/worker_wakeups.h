// A waiting worker's wake-ups: the deadlines it keeps while no request
// comes, on the one interval timer of the process.
//
// Four things fall due while the worker waits for a request: a held
// report of a served request (worker_state.h), the next look at the
// request queue (every queue-check period), for a device server's
// connection held open between requests, the look at that connection
// (once a second), and the printer's health probe (set_probe_due). The
// module keeps the queue check's and the probe's times and arms the timer
// (ITIMER_REAL) for the nearest of them; the timer repeats
// every queue-check period as well, so that a signal that came just before
// the wait began is followed by another during it.
//
// Why the wait comes back: the timer's SIGALRM cuts the wait for a request
// (msgrcv) short because System V message calls are never restarted after
// a signal handler has run, whatever SA_RESTART says: msgrcv fails with
// EINTR and the worker looks at its deadlines. SIGALRM is caught with
// SA_RESTART, so every other call (an exchange's reads and writes, the
// wait for the port's lock) goes on through it.
#pragma once

// How often the request queue is looked at while the worker waits, so
// that a queue that changes under it (its owner, creator or mode) is
// noticed: QUEUE_CHECK_S, or the quiet interval when shorter.
constexpr long QUEUE_CHECK_S = 60;
long queue_check_s();

// The interval at which a device server's connection is looked at.
constexpr long long WATCH_MS = 1000;

// True when the request queue is due to be looked at `now` (monotonic
// ms); the next look is then set one period later. Due at the first call.
bool queue_check_due(long long now);

// Arms the timer for the nearest deadline after `now`: the next queue
// check, a held report due in `report_in_ms` (0 or less: none), with
// `watch` the connection's look, and the probe (set_probe_due). A timer that fires by then already is
// left as it is: a busy worker would otherwise set it again for every
// request, to the same moment.
void arm_wakeup(long long now, long long report_in_ms, bool watch);

// When the health probe is next due (monotonic ms), or 0 for none: a
// deadline arm_wakeup takes into account from then on.
void set_probe_due(long long at_ms);

// SIGALRM's handler, installed by the worker with SA_RESTART: the timer is
// no longer armed.
void on_report_due(int);
