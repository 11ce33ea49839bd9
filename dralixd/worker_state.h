// The state a worker publishes about its printer in the runtime folder
// (state.h): its process id, what it is doing and the last request served.
// The failure lines (quiet_log.h) keep their counts in the same record.
#pragma once

#include "conf.h"
#include "state.h"

// Called by the supervisor before it starts workers: memory that every
// worker shares, where a worker's state outlives it for its successor.
void share_worker_states();

// Binds this process to the entry's state file in `rundir`, the runtime
// folder found to be the daemon's own (check_runtime_dir), takes over what
// an earlier worker of the printer left (in the shared memory, else in the
// file) and publishes the worker's process id. `rundir` "": the runtime
// folder is not the daemon's own, and no state file is read or written.
void begin_worker_state(const printer_conf& entry, const std::string& rundir);

// Whether begin_worker_state was called in this process.
bool worker_state_bound();

// The record of this worker's printer; publish_worker_state() writes it
// out, printing "ERRO: Falha gravacao arquivo de estado [%s: %s]" (file,
// error) at most once an interval when it cannot.
printer_state& worker_state();
const char* worker_printer_name();
void publish_worker_state();

// A request was answered: its command letter and result_code. Published
// at once unless the state was published less than a quarter of a second
// ago; then it is held until held_report_due_ms says it is due (a busy
// printer would otherwise write its state file for every exchange).
void report_served(int letter, int result);

// An exchange with the printer begins now: its start is published (held
// as report_served holds a report), so that status shows a printer whose
// exchange lasts far longer than its wire time (a hung device server).
// report_served clears it.
void report_exchange_start();

// Milliseconds until a held report is due (0: now), or -1 when none is held.
long long held_report_due_ms();

// Publishes a held report, if there is one.
void publish_held_report();
