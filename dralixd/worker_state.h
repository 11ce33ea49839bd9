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

// A request was answered: its command letter and result_code.
void report_served(int letter, int result);
