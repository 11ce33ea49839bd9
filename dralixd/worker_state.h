// The state a worker publishes about its printer in the runtime folder
// (state.h): its process id, what it is doing and the last request served.
// The failure lines (quiet_log.h) keep their counts in the same record.
#pragma once

#include "conf.h"
#include "log.h"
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
// The journal fields of a line about this worker's printer (log.h): its
// name and queue key, and `kind`.
log_fields worker_log_fields(log_kind kind);
void publish_worker_state();

// A request was answered: its command letter and result_code, and whether
// the letter has an exchange with the printer (for its outcome). Published
// at once unless the state was published less than a quarter of a second
// ago; then it is held until held_report_due_ms says it is due (a busy
// printer would otherwise write its state file for every exchange).
void report_served(int letter, int result, bool exchanged);

// The printer's counters (printer_counters), counted in memory and
// published with the state: an exchange that took `us` microseconds; a
// request refused before it was carried out (published with the next
// change, or by itself when the state was last written a quiet interval
// ago: a flood of them writes the file at most that often); a request answered by a worker on its way out
// (1008); the port failed; the port opened by a worker that took over
// from an earlier one of the same entry (a reopening, or a device server's
// reconnection).
void count_exchange(long long us);
void count_refused();
void count_answered(int result);
void count_port_failure();
void count_port_opened(bool device_server);

// An exchange with the printer begins now: its start is published (held
// as report_served holds a report), so that status shows a printer whose
// exchange lasts far longer than its wire time (a hung device server).
// report_served clears it.
void report_exchange_start();

// Milliseconds until a held report is due (0: now), or -1 when none is held.
long long held_report_due_ms();

// Publishes a held report, if there is one.
void publish_held_report();

// What the supervisor sees of the entries' workers in the shared memory: how
// many entries have had a worker that opened its port or failed since the
// daemon started (settled), and how many of those serve and fail now.
struct workers_seen {
    int settled = 0;
    int serving = 0;
    int failing = 0;
};
workers_seen look_at_workers(const conf_table& conf);
