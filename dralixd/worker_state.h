// The state a worker publishes about its printer in the runtime folder
// (state.h): its process id, what it is doing and the last request served.
// The failure lines (quiet_log.h) keep their counts in the same record.
#pragma once

#include "conf.h"
#include "state.h"

// Binds this process to the entry's state file (in runtime_dir()), takes
// over what an earlier worker of the printer left there and publishes the
// worker's process id.
void begin_worker_state(const printer_conf& entry);

// Whether begin_worker_state was called in this process.
bool worker_state_bound();

// The record of this worker's printer; publish_worker_state() writes it out.
printer_state& worker_state();
const char* worker_printer_name();
void publish_worker_state();

// A request was answered: its command letter and result_code. Published
// at once unless the state was published less than a quarter of a second
// ago; then it is held until held_report_due_ms says it is due (a busy
// printer would otherwise write its state file for every exchange).
void report_served(int letter, int result);

// Milliseconds until a held report is due (0: now), or -1 when none is held.
long long held_report_due_ms();

// Publishes a held report, if there is one.
void publish_held_report();
