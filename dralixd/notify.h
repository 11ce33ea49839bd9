// The supervisor's word to systemd (sd_notify(3)) when the unit is of
// Type=notify: READY=1 once every entry's worker has opened its port or
// failed for the first time; STATUS= a one-line count of the printers
// ("60 printers: 58 serving, 2 failing"), sent again whenever it changes;
// WATCHDOG=1 at half the interval the unit's WatchdogSec= gives; RELOADING=1
// and READY=1 around a reload, STOPPING=1 at stop. Without NOTIFY_SOCKET
// nothing is sent and the supervisor is never woken for it.
#pragma once

#include "conf.h"

// Reads NOTIFY_SOCKET and the watchdog's interval; once, before the
// workers start.
void notify_begin();

// On every pass of the supervisor's loop: READY=1 and STATUS= when due, and
// the watchdog's ping when due.
void notify_tick(const conf_table& conf);

// The supervisor's wait (nanoseconds; negative: until a signal), shortened
// so that the next notify_tick comes in time.
long long notify_wait(long long wait_ns);

void notify_reloading();
void notify_reloaded();
void notify_stopping();
