// A worker's failure lines, kept quiet when they repeat, and its lines
// printed at most once a minute. Their counts live in the worker's
// published state (worker_state.h).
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

// Until begin_worker_state (worker_state.h) is called, report_failure
// prints every line.

// A line of the port (inic_stxetx) that explains the failure about to be
// reported: printed with it, and counted as part of it.
void hold_failure_detail(const char* line);

// One failure: `line` is the full text without its line end.
void report_failure(const char* line);

// The port is open and the worker waits for requests.
void report_serving();

// Lines a worker prints at most once a minute per printer, whatever the
// interval of repeated failures.
enum class notice_kind { client_gone, reply_dropped };

// True when a line of `kind` may be printed now, and then counts it as
// printed. The time of the last one lives in the state file, so the limit
// holds across worker restarts.
bool notice_due(notice_kind kind);

// The interval between two lines of one repeating failure, in seconds.
long quiet_interval();
