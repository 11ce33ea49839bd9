// A worker's failure lines, kept quiet when they repeat, and the state it
// publishes in the runtime folder (state.h).
//
// A failure (the worker's line with the port's line that explains it) that
// differs from the printer's last one is printed as it is. The same line again is counted and printed at most once per
// interval, as the line followed by " [repetido N vezes]" with the count
// since it was last printed. When the printer serves again after failing,
// "AVISO: comunicacoes restabelecidas [NAME: N falhas]" is printed once.
// The counts live in the printer's state file, so they survive the worker
// restarts that a lasting failure causes.
//
// The interval is 60 seconds; DRALIXD_QUIET_INTERVAL (seconds, at least 1)
// sets another, for tests.
#pragma once

#include "conf.h"

// Binds this process to the entry's state file (in runtime_dir()) and
// publishes the worker's process id. Until it is called, report_failure
// prints every line.
void begin_worker_state(const printer_conf& entry);

// A line of the port (inic_stxetx) that explains the failure about to be
// reported: printed with it, and counted as part of it.
void hold_failure_detail(const char* line);

// One failure: `line` is the full text without its line end.
void report_failure(const char* line);

// The port is open and the worker waits for requests.
void report_serving();

// A request was answered: its command letter and result_code. Published
// at once unless the state was published less than a quarter of a second
// ago; then it is held until held_report_due_ms says it is due.
void report_served(int letter, int result);

// Milliseconds until a held report is due (0: now), or -1 when none is held.
long long held_report_due_ms();

// Publishes a held report, if there is one.
void publish_held_report();

// Lines a worker prints at most once a minute per printer, whatever the
// interval of repeated failures.
enum class notice_kind { client_gone, reply_dropped };

// True when a line of `kind` may be printed now, and then counts it as
// printed. The time of the last one lives in the state file, so the limit
// holds across worker restarts.
bool notice_due(notice_kind kind);

// The interval between two lines of one repeating failure, in seconds.
long quiet_interval();
