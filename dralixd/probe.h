// The printer's health probe while its worker is idle: after the probe
// interval without a request the printer is asked for its status, under
// the line's lock like a request, and the answer recorded as the
// printer's health; its answer is never a served request.
//
// No answer, or a status other than 0, is a failure of the printer
// (quiet_log.h): "ERRO: Impressora nao responde [NAME: RESULT]" for 1000
// and 1001, else "ERRO: Impressora em falha [NAME: RESULT]". An answer of
// 0 after one, from the probe or a request, restores it.
#pragma once

#include "conf.h"
#include "worker_run.h"

// The entry's probe interval in milliseconds (0: no probe): the line's
// "#probe=N", else DRALIXD_PROBE_INTERVAL (seconds, 1 to 65535; anything
// else: off).
long long probe_interval_ms(const printer_conf& entry);

// Whether the probe may talk to the printer now: a printer taken out of
// service by its operator is left alone.
bool probe_allowed(const worker_run& run);

// Whether the probe is due `now` (monotonic ms). When it is not, its
// deadline (or none) is set for the wait (set_probe_due, worker_wakeups.h).
bool probe_due(const worker_run& run, long long now);

// A printer the probe found failing that answers well (`result` 0), to
// the probe or to a request, is restored.
void probe_note_answer(worker_run& run, int result);

// Asks the printer for its status, with the line's lock held for the one
// exchange, and records the answer. False when the worker must end: the
// port would not open again or was lost.
bool run_probe(worker_run& run);
