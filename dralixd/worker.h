// The worker side of dralixd: one process per check printer that relays
// request records from its queue to the printer and back.
//
// Result codes a worker puts into result_code (dralix_msg.h): the printer's
// status passed through (see trata_erro), 0 for a data reply, 1000 no valid
// reply, 1001 the frame was not delivered (a length outside 1 to 1200
// included), 1002 a status outside the known list, 1008 the port could not
// be opened for this request (it never reached the printer).
#pragma once

#include "conf.h"
#include "dralix_msg.h"


// The exchange handlers: send `length` bytes of payload (send time-out 10 s),
// await the reply for `timeout` seconds and set result_code: 1001 when the
// frame was not delivered, 1000 when no valid reply came (payload and
// payload_len then untouched), else as each handler's reply rule says:
//   comando1: status from reply bytes 1..3; payload untouched.
//   comando2: the reply copied to payload, payload_len := its length; 0.
//   comando3: the reply copied; status from reply bytes 1..3.
//   comando4: a 5-byte reply is a status (bytes 2..4), payload untouched;
//             any other is copied as data, with 0.
//   comando5: status from reply bytes 2..4; payload untouched.
// A copied reply overwrites only its own bytes of payload. Each handler
// waits for the printer at most 10 s times three attempts plus the reply
// time-out (three frames); prints nothing.
void comando1(printer_msg* message, int length, int timeout);
void comando2(printer_msg* message, int length, int timeout);
void comando3(printer_msg* message, int length, int timeout);
void comando4(printer_msg* message, int length, int timeout);
void comando5(printer_msg* message, int length, int timeout);

// Result code of a three-character printer status text: its decimal
// reading when it is a known printer status, else 1002.
int trata_erro(const unsigned char* status);

// Length of the currency text of command M (0 to 21), counted from
// payload[1]: single blanks inside the text count, two blanks end it.
int acerta_tam_moeda(const printer_msg* message);

// Serves the command letter payload[0] in place by the command table: sets
// the bytes the row sets before sending, then runs the row's handler with
// the row's length and reply time-out (time-outs read from the request's
// digits are at least 1 s). Letters outside the table leave the record
// untouched and make no exchange. Needs the port open (inic_stxetx).
void serve_request(printer_msg* message);


// Answers every request waiting in the key's queue with 1008 (it never
// reached the printer), as a worker that ends does: only a record that
// admission accepts (admission.h) gets a reply, with the mtype of its
// reply, and none waits on a full queue. For the supervisor, whose workers
// are gone; prints nothing.
void answer_waiting_requests(int key);

// The worker body, in the order things happen to each request: take it from
// the entry's queue, open the port (option #dtroff), serve it, close the
// port (#dtroff), reply to the queue the request names, end if the port
// was lost. Before the first request it opens the port, and ends with
// status 1 when it cannot (its line names the printer). Whenever it holds
// the line (at the start and for each request) and the device's mark
// (line_mark.h) says an exchange on it was cut short, or no worker has
// settled it yet, it first lets the line fall quiet, dropping any frame in
// progress. A port that cannot be reopened for a request is reported, that
// request answered with 1008 and the worker ends with status 1; a port
// lost during an exchange ends the worker with status 1 after the reply.
//
// Every record is judged by admit (admission.h) before use; nothing is
// sent for one that is refused, and the refusal's line is printed at most
// once an interval per kind (once a minute for a client that is gone). A
// reply whose queue was filled during the exchange is dropped at once, its
// line printed at most once a minute. The lines are listed in dralixd(8),
// DIAGNOSTICS.
//
// The request queue's lines (ipc.h) are the printer's failures, quiet-
// logged; the queue is looked at once a minute (or the quiet interval)
// while the worker waits, so that a queue changed under it is noticed.
//
// A port found dead between requests (stxetx_port_dead: a printer
// power-cycled) is opened again before the exchange; only a port that will
// not open answers 1008. An exchange that runs out of time (1000 or 1001
// after at least a second) prints "ERRO: Tempo esgotado na troca com a
// impressora [%s: %lld vezes]" the first time and then at most once an
// interval with the count since the last line; the exchange's start is
// published in the state (report_exchange_start).
//
// SIGTERM or SIGINT asks the worker to stop: the exchange in progress
// finishes and is answered, and the worker ends with status 0; any other
// wait (a queue the system refuses, a full reply queue, a connection to a
// device server) ends within a second or two. Whenever it ends, the worker
// first answers every request still waiting in its queue with 1008; a
// worker whose queue was removed leaves the new queue of the key to its
// replacement. SIGUSR1 stops it as SIGTERM does, but leaves the waiting
// requests to the key's next worker (a reload that changed the entry and
// kept its key), unless the supervisor is gone.
//
// Disabled (its NAME.disabled file in the state folder when the worker
// starts, or when SIGUSR2 tells it to look): the port is never opened, or
// is closed once the exchange in progress has been answered, giving up the
// device's lock; every request, waiting or new, is answered 1008 at once;
// the state says phase "disabled" with its time and reason, and the log
// "AVISO: impressora desativada [NAME: REASON]". Enabled again (the file
// gone): "AVISO: impressora reativada [NAME]", the port opened as at the
// start (the line let fall quiet first) and the printer served. Never
// returns.
[[noreturn]] void talk_to_dralix(const printer_conf& entry);
