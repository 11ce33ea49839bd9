// A worker's failure lines, kept quiet when they repeat, and its lines
// printed at most once a minute. Their counts live in the worker's
// published state (worker_state.h).
//
// A failure (the worker's line with the port's line that explains it) that
// differs from the printer's last one is printed as it is. The same line again is counted and printed at most once per
// interval, as the line followed by " [repetido N vezes]" with the count
// since it was last printed, and by " [causa: DETAIL]" when a port's line
// explained it (DETAIL: that line less its "ERRO: "), so that the repeat
// says which failure it repeats. When the printer serves again after failing,
// "AVISO: comunicacoes restabelecidas [NAME: N falhas]" is printed once.
// The counts live in the printer's state (worker_state.h), kept in memory
// the supervisor shares with its workers and in the state file, so they
// survive the worker restarts that a lasting failure causes, whatever the
// disk does.
//
// The interval is 60 seconds; DRALIXD_QUIET_INTERVAL (seconds, at least 1)
// sets another, for tests.
#pragma once

#include "log.h"

// Until begin_worker_state (worker_state.h) is called, report_failure
// prints every line.

// A line of the port (inic_stxetx) that explains the failure about to be
// reported: printed with it, and counted as part of it.
void hold_failure_detail(const char* line);

// One failure: `line` is the full text without its line end; `kind` the
// kind of line for the journal (log.h).
void report_failure(const char* line, log_kind kind = log_kind::port_failure);

// The port is open and the worker waits for requests.
void report_serving();

// Lines a worker prints at most once a minute per printer, whatever the
// interval of repeated failures (client_gone, reply_dropped), and lines
// about refused records (admission.h), at most once an interval per
// printer and kind.
enum class notice_kind { client_gone, reply_dropped, bad_size, reply_to_request_queue, reply_private, unpledged, reply_full };

// True when a line of `kind` may be printed now, and then counts it as
// printed. The limit is kept in memory, so it holds whatever the disk
// does; the times of client_gone and reply_dropped also go to the
// printer's state (worker_state.h), so that their limit holds across
// worker restarts.
bool notice_due(notice_kind kind);

// An exchange of the printer `printer` that ended with `result` after
// `exchange_ms`: one that ran out of time (1000 or 1001 after waiting at
// least a second: a printer or device server that does not answer) is
// logged the first time, "ERRO: Tempo esgotado na troca com a impressora
// [NAME: N vezes]", and then at most once an interval with the count
// since the last line, so that a hung device server, whose every request
// ends in doubt after its full time-out, is seen in the journal.
void note_timeout(const char* printer, int result, long long exchange_ms);

// The interval between two lines of one repeating failure, in seconds.
long quiet_interval();
