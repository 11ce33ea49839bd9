// A printer's control by its operator through the state folder: the
// printer is disabled while its NAME.disabled file (state.h) is there,
// looked at when its worker starts and whenever SIGUSR2 from the
// supervisor says the folder may say something new.
//
// Disabled: the port is closed (its lock given up with it, so that another
// program may use the device), the log says "AVISO: impressora desativada
// [NAME: REASON]" ("[NAME]" without a reason) and then the state phase
// "disabled" with its time and reason; what waits is the worker's to
// answer 1008. Enabled again: "AVISO: impressora reativada [NAME]" and the
// port opened as at the start, the line let fall quiet first
// (worker_line.h).
#pragma once

#include "worker_run.h"

#include <string>

// The state folder the supervisor found to be the daemon's own ("" for
// none), for the workers it starts: a printer with a NAME.disabled file
// there (state.h) is disabled. Set before the workers are started.
void set_control_folder(const std::string& dir);

// SIGUSR2's handler, installed by the worker: the state folder is due to
// be looked at.
void on_control(int);

// True once after SIGUSR2 came.
bool control_asked();

// What a look at the state folder left to the worker: nothing, what waits
// to be answered 1008 (the printer was disabled), or its end (the port
// would not open again, start_port).
enum class control_change { none, disabled, port_failed };

// At the worker's start: a disabled printer's port is never opened; any
// other's is (start_port).
control_change start_control(worker_run& run);

// Carries out what the state folder says now: disable a serving printer,
// enable a disabled one.
control_change apply_control(worker_run& run);
