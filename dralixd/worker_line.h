// A worker's hold on its printer's line: the port opened when the worker
// starts (or its printer is enabled again), the line taken for each
// exchange and given up after it, and let fall quiet first when an
// exchange on it may have been cut short.
//
// A port that will not open, or whose lock cannot be taken, is a failure
// of the printer: counted in its state and reported (quiet_log.h) as
// "ERRO: comunicacoes [WHERE:NAME]", WHERE 1 at the start and 2 for a
// request; nothing is reported when a stop cut the wait for the line.
#pragma once

#include "conf.h"
#include "worker_run.h"

// A port held only for each exchange: DTR dropped (#dtroff), or a device
// server's endpoint that other entries use too.
bool port_per_request(const printer_conf& entry);

// Opens the entry's port; `where` as the failure's line says.
bool open_port(const worker_run& run, int where);

// Takes the line for one exchange, set up for this entry: a port held only
// per request is opened; any other's lock is taken, and a device found
// dead since the last exchange (a printer power-cycled, a pty whose other
// end went away and came back) is opened once again first, so that a
// printer that is back is served at once. False when the port failed.
bool take_line(const worker_run& run);

// Ends an exchange: a port held only per request is closed, any other
// gives up its lock.
void give_up_line(const worker_run& run);

// With the line's lock held: lets the line fall quiet first when an
// exchange on it may have been cut short (line_mark.h), at most once per
// such exchange whichever entry on the device comes first.
void settle_line();

// Opens the port at the worker's start, or when its printer is enabled
// again (`after_others`: another program may have used the device
// meanwhile, so the line is let fall quiet whatever its mark says), and
// reports the printer serving. A port that will not open: false, after
// making the request queue unless a stop was asked (a client is then
// answered 1008, not told that no daemon runs); the worker then ends, as
// at any start.
bool start_port(const worker_run& run, bool after_others);
