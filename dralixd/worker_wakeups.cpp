// A waiting worker's wake-ups (worker_wakeups.h).
#include "worker_wakeups.h"

#include "quiet_log.h"

#include <sys/time.h>

#include <algorithm>
#include <csignal>

namespace {

// When the request queue is next looked at (monotonic ms; 0: at once).
long long next_queue_check_ms = 0;

// When the health probe is due (monotonic ms; 0: none).
long long probe_due_ms = 0;

volatile std::sig_atomic_t timer_armed = 0;
// When the armed timer first fires (monotonic ms), while timer_armed.
long long timer_fires_ms = 0;

}  // namespace

long queue_check_s() { return std::min(QUEUE_CHECK_S, quiet_interval()); }

bool queue_check_due(long long now) {
    if (now < next_queue_check_ms) return false;
    next_queue_check_ms = now + queue_check_s() * 1000LL;
    return true;
}

void set_probe_due(long long at_ms) { probe_due_ms = at_ms; }

void on_report_due(int) { timer_armed = 0; }

void arm_wakeup(long long now, long long report_in_ms, bool watch) {
    long long ms = next_queue_check_ms - now;
    if (watch && WATCH_MS < ms) ms = WATCH_MS;
    if (report_in_ms > 0 && report_in_ms < ms) ms = report_in_ms;
    if (probe_due_ms > 0 && probe_due_ms - now < ms) ms = probe_due_ms - now;
    if (ms < 1) ms = 1;
    if (timer_armed != 0 && timer_fires_ms <= now + ms) return;
    timer_fires_ms = now + ms;
    itimerval t{};
    t.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    t.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    t.it_interval.tv_sec = static_cast<time_t>(queue_check_s());
    timer_armed = 1;
    (void)setitimer(ITIMER_REAL, &t, nullptr);
}
